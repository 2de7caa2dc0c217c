#pragma once
// The quick-capture shortcut's state and the status record the settings page reads.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/record_fields.hpp"

namespace quenvale::shortcut_diagnostics::types {

// The one trigger, as written in status fields and log lines.
inline constexpr std::string_view kPreferredTrigger = "CTRL+SHIFT+SPACE";
// What the binding state holds once the shortcut is registered.
inline constexpr std::string_view kActiveTriggerDescription = "Ctrl+Shift+Space";
// Platform word of the shortcut log lines.
inline constexpr std::string_view kPlatformName = "Linux";

enum class ShortcutProvider { xdg_desktop_portal, windows_global_shortcut, macos_global_shortcut, unsupported };
std::string_view to_string(ShortcutProvider provider);

// The X11 key grab has no value of its own; the front end shows "unsupported"
// as the desktop shortcut service.
inline constexpr ShortcutProvider kPlatformProvider = ShortcutProvider::unsupported;

enum class ShortcutConflictScope { gnome_system, gnome_custom, quenvale_app, app_private_unsupported };
std::string_view to_string(ShortcutConflictScope scope);

struct ShortcutConflict {
  ShortcutConflictScope scope = ShortcutConflictScope::gnome_system;
  std::string trigger;
  std::string owner;
  std::string source;
  std::string action;
};

struct ShortcutStatus {
  std::string preferred_trigger;
  std::optional<std::string> active_trigger_description;
  ShortcutProvider provider = kPlatformProvider;
  bool configure_supported = true;
  std::vector<ShortcutConflict> conflicts;
  bool app_private_scan_supported = false;
};

}  // namespace quenvale::shortcut_diagnostics::types

namespace quenvale::support::records {

template <>
struct EnumInfo<shortcut_diagnostics::types::ShortcutProvider> {
  static constexpr std::string_view name = "ShortcutProvider";
  static constexpr std::array<std::string_view, 4> texts{"xdg-desktop-portal", "windows-global-shortcut",
                                                         "macos-global-shortcut", "unsupported"};
};

template <>
struct EnumInfo<shortcut_diagnostics::types::ShortcutConflictScope> {
  static constexpr std::string_view name = "ShortcutConflictScope";
  static constexpr std::array<std::string_view, 4> texts{"gnome-system", "gnome-custom", "quenvale-app",
                                                         "app-private-unsupported"};
};

template <>
struct RecordInfo<shortcut_diagnostics::types::ShortcutConflict> {
  using R = shortcut_diagnostics::types::ShortcutConflict;
  static constexpr std::string_view name = "ShortcutConflict";
  static constexpr auto fields =
      std::make_tuple(field("scope", &R::scope), field("trigger", &R::trigger), field("owner", &R::owner),
                      field("source", &R::source), field("action", &R::action));
};

template <>
struct RecordInfo<shortcut_diagnostics::types::ShortcutStatus> {
  using R = shortcut_diagnostics::types::ShortcutStatus;
  static constexpr std::string_view name = "ShortcutStatus";
  static constexpr auto fields = std::make_tuple(
      field("preferredTrigger", &R::preferred_trigger),
      field("activeTriggerDescription", &R::active_trigger_description), field("provider", &R::provider),
      field("configureSupported", &R::configure_supported), field("conflicts", &R::conflicts),
      field("appPrivateScanSupported", &R::app_private_scan_supported));
};

}  // namespace quenvale::support::records

namespace quenvale::shortcut_diagnostics::types {

// The status this build answers for the given active trigger.
ShortcutStatus shortcut_status(std::optional<std::string> active_trigger_description);

// Compact JSON with the keys in declared order.
std::string to_json_text(const ShortcutConflict& conflict);
std::string to_json_text(const ShortcutStatus& status);

// Managed state: the description of the registered trigger, none while no
// global shortcut is active. Each call holds the lock for one copy or one replacement.
class ShortcutBindingState {
 public:
  [[nodiscard]] std::optional<std::string> trigger_description() const;
  void set_trigger_description(std::optional<std::string> description);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> description_;
};

}  // namespace quenvale::shortcut_diagnostics::types
