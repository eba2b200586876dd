/*
 * Parses JSON into a Document that records, per object, which keys appeared more than once, and
 * offers typed readers that carry a path. DomBuilder takes nlohmann's SAX events and places each
 * value into the container on top of its stack of open ones. It notes a repeated key under the
 * address of that object's map, and Document::parse keeps the built root. A Value holds the
 * document, a pointer into it and a path such as "peers[2].addr" for error messages. ObjectReader
 * refuses any key noted as duplicated, and each as_ function checks the JSON type before
 * converting.
 */
#include "tarvo/base/strict_json.hpp"

#include <fmt/format.h>

namespace tarvo::base::json {

// Builds the value while noting repeated keys, with a nesting limit like common readers have.
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  // Only containers count toward the depth, since open() alone checks it.
  static constexpr std::size_t kMaxDepth = 128;

  explicit DomBuilder(Document& doc) : doc_(doc) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool b) override { return put(Json(b)); }
  bool number_integer(number_integer_t n) override { return put(Json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(Json(n)); }
  bool number_float(number_float_t x, const string_t&) override { return put(Json(x)); }
  bool string(string_t& s) override { return put(Json(std::move(s))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    if (obj.contains(k)) {
      doc_.duplicates_[obj.get_ptr<Json::object_t*>()].insert(k);
      // A repeated key's later value replaces the first; readers refuse it if the key is known.
    }
    // The key waits here until place() uses it for the next value.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // `position` is a byte offset into the input.
    error_ = fmt::format("{} (at byte {})", clean(ex.what()), position);
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  static std::string clean(std::string_view what) {
    // nlohmann prefixes "[json.exception.parse_error.101] parse error at line 1, column 2: ".
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return std::string(what);
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      // This pointer stays on the stack only while the element is open, and no sibling is appended
      // until it closes, so the array cannot reallocate under it.
      return &parent.back();
    }
    // A repeated key lands on the existing map slot, whose node address is stable; forget drops
    // the notes for the value being replaced.
    Json& slot = parent[key_];
    forget(slot);
    slot = std::move(v);
    return &slot;
  }

  // A repeated key's earlier value is freed here, and a later object may be built at its address:
  // the repeated keys noted for the objects inside it go with it.
  void forget(const Json& v) {
    // With no duplicates noted, there is nothing to drop and no need to walk the old value.
    if (doc_.duplicates_.empty()) return;
    if (v.is_object()) {
      doc_.duplicates_.erase(v.get_ptr<const Json::object_t*>());
      for (const auto& item : *v.get_ptr<const Json::object_t*>()) forget(item.second);
    } else if (v.is_array()) {
      for (const auto& item : v) forget(item);
    }
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    // Returning false stops sax_parse, and the message in error_ becomes the result.
    if (stack_.size() >= kMaxDepth) return fail("nesting too deep");
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Document& doc_;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

Result<Document> Document::parse(std::string_view text) {
  Document doc;
  DomBuilder builder(doc);
  // The final true makes trailing content after the value an error.
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  // Failures that left no message, if any, read "malformed JSON".
  if (!ok) return Error(builder.error().empty() ? "malformed JSON" : builder.error());
  // Moving a Json moves its pointer to the object map, not the map itself, so the addresses keyed
  // in duplicates_ stay valid.
  doc.root_ = std::make_unique<Json>(builder.take());
  return doc;
}

bool Document::duplicated(const Json& object, std::string_view key) const {
  auto it = duplicates_.find(object.get_ptr<const Json::object_t*>());
  return it != duplicates_.end() && it->second.contains(key);
}

// The empty path marks the root, for which value_error gives the bare message.
Value root_value(const Document& doc) { return Value{&doc, &doc.root(), ""}; }

namespace {

std::string_view type_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

Error type_error(const Value& v, std::string_view expected) {
  return value_error(v, fmt::format("invalid type: {}, expected {}", type_name(*v.json), expected));
}

std::string child_path(const std::string& parent, std::string_view key) {
  // For example, child_path("relay", "url") gives "relay.url"; as_array appends "[i]" instead.
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

}  // namespace

Error value_error(const Value& v, std::string_view what) {
  if (v.path.empty()) return Error(std::string(what));
  return Error::msg("{} at `{}`", what, v.path);
}

Result<std::optional<Value>> ObjectReader::lookup(std::string_view key) const {
  if (v_.doc->duplicated(*v_.json, key))
    return Error::msg("duplicate field `{}`{}", key, v_.path.empty() ? "" : " in `" + v_.path + "`");
  auto it = v_.json->find(key);
  if (it == v_.json->end()) return std::optional<Value>{};
  return std::optional<Value>(Value{v_.doc, &*it, child_path(v_.path, key)});
}

Result<Value> ObjectReader::required(std::string_view key) const {
  TARVO_TRY(v, lookup(key));
  if (!v)
    return Error::msg("missing field `{}`{}", key, v_.path.empty() ? "" : " in `" + v_.path + "`");
  return std::move(*v);
}

Result<std::optional<Value>> ObjectReader::optional(std::string_view key) const {
  TARVO_TRY(v, lookup(key));
  // optional treats an explicit null as absent; defaulted returns lookup's result as is, null
  // included.
  if (v && v->is_null()) return std::optional<Value>{};
  return v;
}

Result<std::optional<Value>> ObjectReader::defaulted(std::string_view key) const {
  return lookup(key);
}

Result<ObjectReader> as_object(const Value& v) {
  if (!v.json->is_object()) return type_error(v, "an object");
  return ObjectReader(v);
}

Result<std::vector<Value>> as_array(const Value& v) {
  if (!v.json->is_array()) return type_error(v, "an array");
  std::vector<Value> out;
  out.reserve(v.json->size());
  std::size_t i = 0;
  for (const auto& item : *v.json) out.push_back(Value{v.doc, &item, fmt::format("{}[{}]", v.path, i++)});
  return out;
}

Result<bool> as_bool(const Value& v) {
  if (!v.json->is_boolean()) return type_error(v, "a boolean");
  return v.json->get<bool>();
}

Result<std::string> as_string(const Value& v) {
  if (!v.json->is_string()) return type_error(v, "a string");
  return v.json->get<std::string>();
}

Result<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max, std::string_view type) {
  // The reader reports every non-negative integer as unsigned; "-0" and negatives come signed,
  // fractions, exponents and integers beyond u64 as floating point.
  if (v.json->is_number_integer() && !v.json->is_number_unsigned())
    return value_error(v, fmt::format("invalid value: integer {}, expected {}",
                                      v.json->get<std::int64_t>(), type));
  if (!v.json->is_number_unsigned()) return type_error(v, type);
  auto n = v.json->get<std::uint64_t>();
  // The upper bound is the caller's, for example max 65535 turning 70000 into "invalid value:
  // integer 70000, expected " and `type`.
  if (n > max) return value_error(v, fmt::format("invalid value: integer {}, expected {}", n, type));
  return n;
}

}  // namespace tarvo::base::json
