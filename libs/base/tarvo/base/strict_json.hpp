#pragma once
// A strict JSON reader for records: one value with nothing but white space after it, keys that
// repeat noted so that a record can refuse a known key seen twice (unknown keys may repeat), null
// told from missing, unsigned integers told from negatives, fractions and exponents.

#include "tarvo/base/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class Document {
 public:
  // Parses exactly one JSON value; white space (space, tab, line feed, carriage return) may follow.
  static Result<Document> parse(std::string_view text);

  const Json& root() const { return *root_; }
  bool duplicated(const Json& object, std::string_view key) const;

 private:
  friend class DomBuilder;
  std::unique_ptr<Json> root_;
  // Keyed by the heap object that an object value owns, which stays put when the value moves.
  std::map<const Json::object_t*, std::set<std::string, std::less<>>> duplicates_;
};

// One value of a document together with where it stands, for error texts.
struct Value {
  const Document* doc;
  const Json* json;
  std::string path;

  bool is_null() const { return json->is_null(); }
};

Value root_value(const Document& doc);

class ObjectReader {
 public:
  // The key's value; missing (named), duplicated and null fail.
  Result<Value> required(std::string_view key) const;
  // Absent or null give nullopt; duplicated fails.
  Result<std::optional<Value>> optional(std::string_view key) const;
  // Absent gives nullopt; null and duplicated fail.
  Result<std::optional<Value>> defaulted(std::string_view key) const;

  template <typename T>
  Result<T> req(std::string_view key) const;
  template <typename T>
  Result<std::optional<T>> opt(std::string_view key) const;
  template <typename T>
  Result<T> def(std::string_view key, T fallback) const;

  const Value& value() const { return v_; }

 private:
  friend Result<ObjectReader> as_object(const Value& v);
  explicit ObjectReader(Value v) : v_(std::move(v)) {}
  Result<std::optional<Value>> lookup(std::string_view key) const;
  Value v_;
};

Result<ObjectReader> as_object(const Value& v);
Result<std::vector<Value>> as_array(const Value& v);
Result<bool> as_bool(const Value& v);
Result<std::string> as_string(const Value& v);
// Only a plain non-negative integer within the bound; everything else fails.
Result<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max, std::string_view type_name);

Error value_error(const Value& v, std::string_view what);

// read_value<T>: the reader of a value type, for the templated helpers.
template <typename T>
struct ValueReader;

template <>
struct ValueReader<bool> {
  static Result<bool> read(const Value& v) { return as_bool(v); }
};
template <>
struct ValueReader<std::string> {
  static Result<std::string> read(const Value& v) { return as_string(v); }
};
template <>
struct ValueReader<std::uint64_t> {
  static Result<std::uint64_t> read(const Value& v) { return as_unsigned(v, UINT64_MAX, "u64"); }
};
template <>
struct ValueReader<std::uint32_t> {
  static Result<std::uint32_t> read(const Value& v) {
    TARVO_TRY(n, as_unsigned(v, UINT32_MAX, "u32"));
    return static_cast<std::uint32_t>(n);
  }
};
template <>
struct ValueReader<std::uint16_t> {
  static Result<std::uint16_t> read(const Value& v) {
    TARVO_TRY(n, as_unsigned(v, UINT16_MAX, "u16"));
    return static_cast<std::uint16_t>(n);
  }
};
template <>
struct ValueReader<std::uint8_t> {
  static Result<std::uint8_t> read(const Value& v) {
    TARVO_TRY(n, as_unsigned(v, UINT8_MAX, "u8"));
    return static_cast<std::uint8_t>(n);
  }
};
template <typename T>
struct ValueReader<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    TARVO_TRY(items, as_array(v));
    std::vector<T> out;
    out.reserve(items.size());
    for (const auto& item : items) {
      TARVO_TRY(x, ValueReader<T>::read(item));
      out.push_back(std::move(x));
    }
    return out;
  }
};

template <typename T>
Result<T> read_value(const Value& v) {
  return ValueReader<T>::read(v);
}

template <typename T>
Result<T> ObjectReader::req(std::string_view key) const {
  TARVO_TRY(v, required(key));
  return read_value<T>(v);
}

template <typename T>
Result<std::optional<T>> ObjectReader::opt(std::string_view key) const {
  TARVO_TRY(v, optional(key));
  if (!v) return std::optional<T>{};
  TARVO_TRY(x, read_value<T>(*v));
  return std::optional<T>(std::move(x));
}

template <typename T>
Result<T> ObjectReader::def(std::string_view key, T fallback) const {
  TARVO_TRY(v, defaulted(key));
  if (!v) return fallback;
  return read_value<T>(*v);
}

}  // namespace tarvo::base::json
