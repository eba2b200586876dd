/*
 * Writes and reads a receive's resume record as compact JSON, and its journal as one JSON array
 * per line. The record is the base state. `replay_journal` then applies the journal's lines in
 * order with `apply_journal_entry`, until the first line that is cut short or unreadable. Names
 * are written through the JSON library so that they are escaped, while numbers and punctuation are
 * appended directly.
 */
#include "transfer/recv/sidecar.hpp"

#include "tarvo/base/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tarvo::core {

namespace {

// A name as a JSON string; the names are the manifest's, which are UTF-8.
void append_json_text(std::string& out, std::string_view text) {
  // Compact output; bytes that are not valid UTF-8 are replaced rather than raising an error.
  out += base::json::Json(text).dump(-1, ' ', false, base::json::Json::error_handler_t::replace);
}

template <typename Number>
void append_number(std::string& out, Number n) {
  // Twenty-four characters hold any 64-bit unsigned decimal, which has at most twenty digits.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// Three comma-separated decimals: device, inode, then birth time, such as `5,42,7`.
void append_identity(std::string& out, const FileIdentity& id) {
  append_number(out, id.device);
  out += ',';
  append_number(out, id.inode);
  out += ',';
  append_number(out, id.birth_ns);
}

// Needs exactly three numbers from `at` onward; with `at` 0, a list of two or four is rejected.
base::Result<FileIdentity> read_identity(const std::vector<std::uint64_t>& parts, std::size_t at) {
  if (parts.size() != at + 3) return base::Error("expected three numbers");
  return FileIdentity{parts[at], parts[at + 1], parts[at + 2]};
}

}  // namespace

std::string write_sidecar(const Sidecar& s) {
  // Formatted straight into one buffer rather than through a JSON tree: with thousands of files
  // or names that made writing it the receiver's largest cost.
  std::string out = "{\"rename\":{";
  for (const auto& [from, to] : s.rename) {
    // Separators come from the last character: only the first entry follows the opening brace,
    // since every entry ends with a quote.
    if (out.back() != '{') out += ',';
    append_json_text(out, from);
    out += ':';
    append_json_text(out, to);
  }
  out += "},\"complete\":[";
  // Room for each index: at most ten digits plus a comma. With 1000 indices, that is 11064 more
  // bytes.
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
    append_identity(out, id);
    out += ']';
  }
  out += "},\"placed\":{";
  // JSON object keys must be strings, so each index is written as quoted decimal.
  for (const auto& [index, local] : s.placed) {
    if (out.back() != '{') out += ',';
    out += '"';
    append_number(out, index);
    out += "\":";
    append_json_text(out, local);
  }
  out += "}}";
  return out;
}

// "rename", "complete" and "total_files" are required, and any error names the path of the bad
// value.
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
  // A repeated index in the list is kept once.
  for (auto i : complete) s.complete.insert(i);
  TARVO_TRY(total, o.req<std::uint32_t>("total_files"));
  s.total_files = total;
  // Records of earlier versions have neither.
  TARVO_TRY(made, o.optional("made"));
  if (made) {
    TARVO_CHECK(as_object(*made));
    for (const auto& [name, id] : made->json->items()) {
      const Value at{&doc, &id, "made." + name};
      TARVO_TRY(parts, read_value<std::vector<std::uint64_t>>(at));
      auto identity = read_identity(parts, 0);
      if (!identity.ok()) return value_error(at, identity.error().message());
      s.made.emplace(name, *identity);
    }
  }
  TARVO_TRY(placed, o.optional("placed"));
  if (placed) {
    TARVO_CHECK(as_object(*placed));
    for (const auto& [key, local] : placed->json->items()) {
      const Value at{&doc, &local, "placed." + key};
      std::uint32_t index = 0;
      // The whole key must be a decimal that fits in 32 bits. "12a" and "4294967296" are rejected,
      // while "07" reads as 7.
      const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), index);
      if (error != std::errc() || end != key.data() + key.size() || key.empty())
        return value_error(at, "expected a file index");
      TARVO_TRY(name, as_string(at));
      s.placed.emplace(index, std::move(name));
    }
  }
  return s;
}

// One line per change, such as `["c",3]` for file 3 being complete.
void append_journal_entry(std::string& out, const JournalEntry& e) {
  switch (e.kind) {
    case JournalEntry::Kind::complete:
      out += "[\"c\",";
      append_number(out, e.index);
      break;
    case JournalEntry::Kind::rename:
      out += "[\"r\",";
      append_json_text(out, e.name);
      out += ',';
      append_json_text(out, e.local);
      break;
    case JournalEntry::Kind::made:
      out += "[\"m\",";
      append_json_text(out, e.name);
      out += ',';
      append_identity(out, e.identity);
      break;
    case JournalEntry::Kind::placed:
      out += "[\"p\",";
      append_number(out, e.index);
      out += ',';
      append_json_text(out, e.local);
      break;
  }
  out += "]\n";
}

void apply_journal_entry(Sidecar& s, const JournalEntry& e) {
  switch (e.kind) {
    case JournalEntry::Kind::complete: s.complete.insert(e.index); break;
    case JournalEntry::Kind::rename:
      // A rename back to the manifest's own name removes the entry.
      if (e.local == e.name)
        s.rename.erase(e.name);
      else
        s.rename.insert_or_assign(e.name, e.local);
      break;
    case JournalEntry::Kind::made: s.made.insert_or_assign(e.name, e.identity); break;
    case JournalEntry::Kind::placed:
      // An empty local name means the file has its own name again, so its entry is removed.
      if (e.local.empty())
        s.placed.erase(e.index);
      else
        s.placed.insert_or_assign(e.index, e.local);
      break;
  }
}

namespace {

// Each tag needs its exact number of elements, and indices must fit in 32 bits; anything else is
// "not an entry".
base::Result<JournalEntry> read_journal_entry(std::string_view line) {
  using namespace base::json;
  TARVO_TRY(doc, Document::parse(line));
  const auto& j = doc.root();
  if (!j.is_array() || j.empty() || !j[0].is_string()) return base::Error("not an entry");
  const auto tag = j[0].get<std::string>();
  auto text = [&](std::size_t at) -> base::Result<std::string> {
    if (at >= j.size() || !j[at].is_string()) return base::Error("expected a name");
    return j[at].get<std::string>();
  };
  auto number = [&](std::size_t at, std::uint64_t max) -> base::Result<std::uint64_t> {
    if (at >= j.size() || !j[at].is_number_unsigned() || j[at].get<std::uint64_t>() > max)
      return base::Error("expected a number");
    return j[at].get<std::uint64_t>();
  };
  JournalEntry e;
  if (tag == "c" && j.size() == 2) {
    TARVO_TRY(index, number(1, UINT32_MAX));
    e.kind = JournalEntry::Kind::complete;
    e.index = static_cast<std::uint32_t>(index);
  } else if (tag == "r" && j.size() == 3) {
    TARVO_TRY(name, text(1));
    TARVO_TRY(local, text(2));
    e = {JournalEntry::Kind::rename, 0, std::move(name), std::move(local), {}};
  } else if (tag == "m" && j.size() == 5) {
    TARVO_TRY(name, text(1));
    TARVO_TRY(device, number(2, UINT64_MAX));
    TARVO_TRY(inode, number(3, UINT64_MAX));
    TARVO_TRY(birth, number(4, UINT64_MAX));
    e = {JournalEntry::Kind::made, 0, std::move(name), {}, {device, inode, birth}};
  } else if (tag == "p" && j.size() == 3) {
    TARVO_TRY(index, number(1, UINT32_MAX));
    TARVO_TRY(local, text(2));
    e = {JournalEntry::Kind::placed, static_cast<std::uint32_t>(index), {}, std::move(local), {}};
  } else {
    return base::Error("not an entry");
  }
  return e;
}

}  // namespace

// Returns the bytes of the whole entries applied. For `["c",1]\n["c",2` it applies index 1 and
// returns 8.
std::size_t replay_journal(Sidecar& sidecar, std::string_view journal) {
  std::size_t used = 0;
  while (used < journal.size()) {
    const auto end = journal.find('\n', used);
    // A last line without a newline is a cut-short write and is not applied.
    if (end == std::string_view::npos) break;
    auto entry = read_journal_entry(journal.substr(used, end - used));
    if (!entry.ok()) break;
    apply_journal_entry(sidecar, *entry);
    used = end + 1;
  }
  return used;
}

}  // namespace tarvo::core
