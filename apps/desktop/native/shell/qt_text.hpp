#pragma once
// Our strings are UTF-8; Qt's are UTF-16.

#include <QString>

#include <string_view>

namespace tarvo::shell {

inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace tarvo::shell
