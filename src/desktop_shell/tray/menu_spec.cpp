/*
 * Derives the tray's id and optional title from a profile name, and names menu item kinds for
 * logging. Names other than "stable" and "dev" go through the slug, so arbitrary text still gives
 * a plain ASCII id.
 */
#include "desktop_shell/tray/menu_spec.hpp"

namespace quenvale::desktop_shell::tray::menu_spec {

std::string_view to_string(TrayMenuItemKind kind) {
  return kind == TrayMenuItemKind::separator ? "separator" : "action";
}

std::string profile_slug(std::string_view profile) {
  std::string slug;
  bool pending_separator = false;
  for (char ch : profile) {
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    const bool digit = ch >= '0' && ch <= '9';
    if (!letter && !digit) {
      // Every byte of a non-ASCII character lands here too.
      pending_separator = true;
      continue;
    }
    // The dash is written only when a later letter or digit arrives, which drops trailing ones:
    // "My  Work!" becomes "my-work".
    if (pending_separator && !slug.empty()) slug += '-';
    pending_separator = false;
    slug += letter && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  return slug.empty() ? std::string("profile") : slug;
}

TrayIconIdentity tray_icon_identity_for_profile(std::string_view profile) {
  constexpr std::string_view base = "quenvale-tray";
  if (profile == "stable") return {std::string(base), std::nullopt};
  if (profile == "dev") return {std::string(base) + "-dev", std::string("Dev")};
  // The title keeps the profile's own spelling; only the id is slugged.
  return {std::string(base) + "-" + profile_slug(profile), std::string(profile)};
}

}  // namespace quenvale::desktop_shell::tray::menu_spec
