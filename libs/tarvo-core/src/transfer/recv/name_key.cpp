/*
 * Computes the comparison key of one name: a plain ASCII name is only lowercased, and any other
 * name goes through ICU decomposition and case folding.
 */
#include "transfer/recv/name_key.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tarvo::core {

std::string name_key(std::string_view name) {
  const auto last = name.find_last_not_of(". ");
  // Only trailing dots and blanks are stripped, so "a. ." becomes "a", and a name made only of
  // them gives an empty key.
  name = last == std::string_view::npos ? std::string_view{} : name.substr(0, last + 1);
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string key(name);
    for (auto& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  }
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  // The dotless i is replaced before folding, because case folding alone leaves it distinct from
  // i.
  text.findAndReplace(icu::UnicodeString(u'\u0131'), icu::UnicodeString(u'i'));
  if (U_SUCCESS(err)) text = nfd->normalize(text, err);
  text.foldCase();
  // Decomposes both before and after folding, since folding can yield characters that decompose.
  // An ICU error skips the normalizing but still folds.
  if (U_SUCCESS(err)) text = nfd->normalize(text, err);
  std::string key;
  text.toUTF8String(key);
  return key;
}

}  // namespace tarvo::core
