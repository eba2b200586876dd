#include "transfer/recv/sidecar.hpp"

#include "tarvo/base/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tarvo::core {

std::string write_sidecar(const Sidecar& s) {
  // Rewritten after every verified file, so "complete" is formatted straight into one buffer
  // rather than through a JSON tree: with thousands of files that made receiving quadratic.
  auto rename = base::json::OrderedJson::object();
  for (const auto& [from, to] : s.rename) rename[from] = to;
  const std::string head = "{\"rename\":" + rename.dump() + ",\"complete\":[";
  constexpr std::size_t kDigits = std::numeric_limits<std::uint32_t>::digits10 + 1;
  std::string out(head.size() + s.complete.size() * (kDigits + 1) + 32 + kDigits, '\0');
  char* at = std::copy(head.begin(), head.end(), out.data());
  char* const end = out.data() + out.size();
  for (auto i : s.complete) {
    if (at[-1] != '[') *at++ = ',';
    at = std::to_chars(at, end, i).ptr;
  }
  constexpr std::string_view kTotal = "],\"total_files\":";
  at = std::copy(kTotal.begin(), kTotal.end(), at);
  at = std::to_chars(at, end, s.total_files).ptr;
  *at++ = '}';
  out.resize(static_cast<std::size_t>(at - out.data()));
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
  return s;
}

}  // namespace tarvo::core
