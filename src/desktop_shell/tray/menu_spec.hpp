#pragma once
// The tray's menu entries and its identity per runtime profile.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quenvale::desktop_shell::tray::menu_spec {

enum class TrayMenuItemKind { action, separator };
std::string_view to_string(TrayMenuItemKind kind);

struct TrayMenuItemSpec {
  std::string_view id;
  std::string_view label;
  bool enabled = true;
  TrayMenuItemKind kind = TrayMenuItemKind::action;
};

inline constexpr std::string_view kOpenQuenvale = "open-quenvale";
inline constexpr std::string_view kQuickCapture = "quick-capture";
inline constexpr std::string_view kSeparator = "separator";
inline constexpr std::string_view kQuitQuenvale = "quit-quenvale";

// In menu order. The separator's id and label serve only the log line.
inline constexpr std::array<TrayMenuItemSpec, 4> kTrayMenuItems{{
    {kOpenQuenvale, "Open Quenvale", true, TrayMenuItemKind::action},
    {kQuickCapture, "Quick Capture", true, TrayMenuItemKind::action},
    {kSeparator, "", false, TrayMenuItemKind::separator},
    {kQuitQuenvale, "Quit Quenvale", true, TrayMenuItemKind::action},
}};

struct TrayIconIdentity {
  std::string id;
  // Shown beside the icon; none for the stable profile.
  std::optional<std::string> title;
  bool operator==(const TrayIconIdentity&) const = default;
};

// Lower-case ASCII letters and digits, every other run of characters one '-',
// none leading or trailing; "profile" when nothing is left.
std::string profile_slug(std::string_view profile);

// Accepts any text, validated profile name or not.
TrayIconIdentity tray_icon_identity_for_profile(std::string_view profile);

}  // namespace quenvale::desktop_shell::tray::menu_spec
