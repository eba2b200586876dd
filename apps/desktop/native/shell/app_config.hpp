#pragma once
// The application configuration built into the program.

#include <string_view>

namespace tarvo::shell {

inline constexpr std::string_view kProductName = "Tarvo";
inline constexpr std::string_view kIdentifier = "com.vantorelle.tarvo";
inline constexpr std::string_view kPackageName = "tarvo-desktop";
inline constexpr std::string_view kDescription = "Tarvo \u2014 send files device to device";

// Pages come from the program's own secure scheme; nothing else is ever loaded in a window.
inline constexpr std::string_view kScheme = "tarvo";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kOrigin = "tarvo://app";

// Every page's content security policy: its own origin, inline styles, images also from data:
// URLs; no remote script, style, image or connection.
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'";

struct WindowSpec {
  std::string_view label;
  std::string_view path_and_query;
  int width;
  int height;
};

inline constexpr WindowSpec kPopover{"popover", "/index.html?window=popover", 300, 500};
inline constexpr std::string_view kPopoverTitle = "Tarvo";
inline constexpr WindowSpec kSettings{"settings", "/index.html?window=settings", 460, 640};
inline constexpr std::string_view kSettingsTitle = "Tarvo Settings";
inline constexpr int kSettingsMinWidth = 380;
inline constexpr int kSettingsMinHeight = 480;
inline constexpr int kDropWidth = 300;
inline constexpr int kDropHeight = 360;

// A hide of the popover this recent makes a tray click leave it hidden (the click that took
// its focus away).
inline constexpr int kRecentHideMs = 350;

}  // namespace tarvo::shell
