#include "transfer/recv/sidecar.hpp"

#include "tarvo/base/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tarvo::core {

namespace {

// A name as a JSON string; the names are the manifest's, which are UTF-8.
void append_json_text(std::string& out, std::string_view text) {
  out += base::json::Json(text).dump(-1, ' ', false, base::json::Json::error_handler_t::replace);
}

template <typename Number>
void append_number(std::string& out, Number n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace

std::string write_sidecar(const Sidecar& s) {
  // Rewritten while files arrive, so the record is formatted straight into one buffer rather than
  // through a JSON tree: with thousands of files or names that made receiving quadratic.
  std::string out = "{\"rename\":{";
  for (const auto& [from, to] : s.rename) {
    if (out.back() != '{') out += ',';
    append_json_text(out, from);
    out += ':';
    append_json_text(out, to);
  }
  out += "},\"complete\":[";
  out.reserve(out.size() + s.complete.size() * (std::numeric_limits<std::uint32_t>::digits10 + 2) + 64);
  for (auto i : s.complete) {
    if (out.back() != '[') out += ',';
    append_number(out, i);
  }
  out += "],\"total_files\":";
  append_number(out, s.total_files);
  out += ",\"made\":{";
  for (const auto& [name, id] : s.made) {
    if (out.back() != '{') out += ',';
    append_json_text(out, name);
    out += ":[";
    append_number(out, id.device);
    out += ',';
    append_number(out, id.inode);
    out += ',';
    append_number(out, id.birth_ns);
    out += ']';
  }
  out += "}}";
  return out;
}

base::Result<Sidecar> read_sidecar(std::string_view text) {
  using namespace base::json;
  TARVO_TRY(doc, Document::parse(text));
  TARVO_TRY(o, as_object(root_value(doc)));
  Sidecar s;
  TARVO_TRY(rename, o.required("rename"));
  TARVO_CHECK(as_object(rename));
  for (const auto& [from, to] : rename.json->items()) {
    if (!to.is_string())
      return value_error(Value{&doc, &to, "rename." + from}, "invalid type, expected a string");
    s.rename.emplace(from, to.get<std::string>());
  }
  TARVO_TRY(complete, o.req<std::vector<std::uint32_t>>("complete"));
  for (auto i : complete) s.complete.insert(i);
  TARVO_TRY(total, o.req<std::uint32_t>("total_files"));
  s.total_files = total;
  // Records of earlier versions have none: nothing there is then known to be the transfer's.
  TARVO_TRY(made, o.optional("made"));
  if (made) {
    TARVO_CHECK(as_object(*made));
    for (const auto& [name, id] : made->json->items()) {
      TARVO_TRY(parts, read_value<std::vector<std::uint64_t>>(Value{&doc, &id, "made." + name}));
      if (parts.size() != 3) return value_error(Value{&doc, &id, "made." + name}, "expected three numbers");
      s.made.emplace(name, FileIdentity{parts[0], parts[1], parts[2]});
    }
  }
  return s;
}

}  // namespace tarvo::core
