/*
 * Converts the update.json release manifest to and from JSON text, names the platform this binary
 * was built for, and orders version strings. Parsing requires version and platforms and treats
 * notes and pub_date as optional, wrapping any failure with manifest context. Writing always emits
 * all four keys. compare_versions turns both sides into the private Version form before comparing
 * them part by part.
 */
#include "tarvo/desktop/update/release_manifest.hpp"

#include "tarvo/base/strict_json.hpp"

#include <charconv>
#include <vector>

namespace tarvo::update {

namespace json = base::json;
using base::Error;
using base::Result;

// Chosen at compile time from the target architecture; it is the key under which this build's url
// and signature sit in the manifest's platforms object.
std::string_view current_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Result<ReleaseManifest> parse_release_manifest(std::string_view text) {
  auto read = [&]() -> Result<ReleaseManifest> {
    TARVO_TRY(doc, json::Document::parse(text));
    TARVO_TRY(root, json::as_object(json::root_value(doc)));
    ReleaseManifest m;
    TARVO_TRY(version, root.req<std::string>("version"));
    m.version = std::move(version);
    TARVO_TRY(notes, root.opt<std::string>("notes"));
    m.notes = notes.value_or("");
    TARVO_TRY(pub_date, root.opt<std::string>("pub_date"));
    m.pub_date = pub_date.value_or("");
    TARVO_TRY(platforms, root.required("platforms"));
    TARVO_TRY(platforms_obj, json::as_object(platforms));
    // Keys come from the raw JSON object, and each entry is fetched again through the checked
    // object, so a non-object entry or a missing url or signature fails the whole parse.
    for (const auto& [key, value] : platforms.json->items()) {
      (void)value;
      TARVO_TRY(entry_v, platforms_obj.required(key));
      TARVO_TRY(entry, json::as_object(entry_v));
      TARVO_TRY(url, entry.req<std::string>("url"));
      TARVO_TRY(signature, entry.req<std::string>("signature"));
      m.platforms[key] = {std::move(url), std::move(signature)};
    }
    return m;
  };
  return base::context(read(), "reading the release manifest");
}

std::string write_release_manifest(const ReleaseManifest& m) {
  json::OrderedJson j;
  j["version"] = m.version;
  j["notes"] = m.notes;
  j["pub_date"] = m.pub_date;
  j["platforms"] = json::OrderedJson::object();
  for (const auto& [key, p] : m.platforms) j["platforms"][key] = {{"url", p.url}, {"signature", p.signature}};
  // Indented by two spaces and ended with a newline.
  return j.dump(2) + "\n";
}

namespace {

struct Version {
  std::vector<unsigned long> parts;
  bool pre = false;
  std::string pre_text;
};

// Strips one leading `v` and splits off everything after the first dash as pre-release text. Each
// dot-separated piece must then be a nonempty run of digits that fits an unsigned long, so "1.2."
// fails on its empty last piece.
Result<Version> parse_version(std::string_view text) {
  const std::string whole(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = true;
    v.pre_text = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size())
      return Error::msg("`{}` is not a version", whole);
    v.parts.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

}  // namespace

Result<int> compare_versions(std::string_view a, std::string_view b) {
  TARVO_TRY(va, parse_version(a));
  TARVO_TRY(vb, parse_version(b));
  // The shorter version is padded with zeros, so "1.0" equals "1.0.0". At equal numbers a
  // pre-release sorts before the release, and two pre-releases compare by the plain string order
  // of their text.
  const auto n = std::max(va.parts.size(), vb.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = i < va.parts.size() ? va.parts[i] : 0;
    auto y = i < vb.parts.size() ? vb.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va.pre != vb.pre) return va.pre ? -1 : 1;
  if (va.pre_text != vb.pre_text) return va.pre_text < vb.pre_text ? -1 : 1;
  return 0;
}

}  // namespace tarvo::update
