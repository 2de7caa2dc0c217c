#include "shortcut_diagnostics/types.hpp"

#include "support/json.hpp"

namespace quenvale::shortcut_diagnostics::types {

namespace json = support::json;

std::string_view to_string(ShortcutProvider provider) {
  switch (provider) {
    case ShortcutProvider::xdg_desktop_portal: return "xdg-desktop-portal";
    case ShortcutProvider::windows_global_shortcut: return "windows-global-shortcut";
    case ShortcutProvider::macos_global_shortcut: return "macos-global-shortcut";
    case ShortcutProvider::unsupported: return "unsupported";
  }
  return "unsupported";
}

std::string_view to_string(ShortcutConflictScope scope) {
  switch (scope) {
    case ShortcutConflictScope::gnome_system: return "gnome-system";
    case ShortcutConflictScope::gnome_custom: return "gnome-custom";
    case ShortcutConflictScope::quenvale_app: return "quenvale-app";
    case ShortcutConflictScope::app_private_unsupported: return "app-private-unsupported";
  }
  return "gnome-system";
}

ShortcutStatus shortcut_status(std::optional<std::string> active_trigger_description) {
  ShortcutStatus status;
  status.preferred_trigger = std::string(kPreferredTrigger);
  status.active_trigger_description = std::move(active_trigger_description);
  status.provider = kPlatformProvider;
  status.configure_supported = true;
  status.app_private_scan_supported = false;
  return status;
}

namespace {

json::Ordered conflict_json(const ShortcutConflict& c) {
  json::Ordered out = json::Ordered::object();
  out["scope"] = std::string(to_string(c.scope));
  out["trigger"] = c.trigger;
  out["owner"] = c.owner;
  out["source"] = c.source;
  out["action"] = c.action;
  return out;
}

}  // namespace

std::string to_json_text(const ShortcutConflict& conflict) { return json::dump(conflict_json(conflict)); }

std::string to_json_text(const ShortcutStatus& status) {
  json::Ordered out = json::Ordered::object();
  out["preferredTrigger"] = status.preferred_trigger;
  out["activeTriggerDescription"] =
      status.active_trigger_description ? json::Ordered(*status.active_trigger_description) : json::Ordered(nullptr);
  out["provider"] = std::string(to_string(status.provider));
  out["configureSupported"] = status.configure_supported;
  json::Ordered conflicts = json::Ordered::array();
  for (const auto& c : status.conflicts) conflicts.push_back(conflict_json(c));
  out["conflicts"] = std::move(conflicts);
  out["appPrivateScanSupported"] = status.app_private_scan_supported;
  return json::dump(out);
}

std::optional<std::string> ShortcutBindingState::trigger_description() const {
  std::lock_guard lock(mutex_);
  return description_;
}

void ShortcutBindingState::set_trigger_description(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  description_ = std::move(description);
}

}  // namespace quenvale::shortcut_diagnostics::types
