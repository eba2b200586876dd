#pragma once
// Names as a destination that ignores case compares them: a FAT or exFAT stick, a case-folding
// folder, a Windows disk. Two names with one key are one entry there.

#include <string>
#include <string_view>

namespace tarvo::core {

// The key of one name (one path component): trailing dots and blanks dropped, as FAT and Windows
// drop them; canonically decomposed and case-folded, as case-folding folders compare; the dotless
// i taken as i, as the upper-case tables of FAT and NTFS have it. Plain ASCII takes a quick way.
std::string name_key(std::string_view name);

// Whether `name` is one entry with `other` on such a destination.
inline bool same_entry_name(std::string_view name, std::string_view other) {
  return name_key(name) == name_key(other);
}

}  // namespace tarvo::core
