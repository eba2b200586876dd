#include "transfer/recv/sidecar.hpp"

#include "tarvo/base/strict_json.hpp"

namespace tarvo::core {

std::string write_sidecar(const Sidecar& s) {
  base::json::OrderedJson j;
  j["rename"] = base::json::OrderedJson::object();
  for (const auto& [from, to] : s.rename) j["rename"][from] = to;
  j["complete"] = base::json::OrderedJson::array();
  for (auto i : s.complete) j["complete"].push_back(i);
  j["total_files"] = s.total_files;
  return j.dump();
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
  s.complete.insert(complete.begin(), complete.end());
  TARVO_TRY(total, o.req<std::uint32_t>("total_files"));
  s.total_files = total;
  return s;
}

}  // namespace tarvo::core
