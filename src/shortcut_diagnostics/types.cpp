/*
 * Builds the shortcut status record, turns records into JSON through the shared record helpers,
 * and guards the active trigger's description with a mutex.
 */
#include "shortcut_diagnostics/types.hpp"

#include "support/record_json.hpp"

namespace quenvale::shortcut_diagnostics::types {

std::string_view to_string(ShortcutProvider provider) { return support::records::text_of(provider); }

std::string_view to_string(ShortcutConflictScope scope) { return support::records::text_of(scope); }

// The preferred trigger is filled in even when none is active, so an empty
// active_trigger_description is what marks an unregistered shortcut. The conflicts list stays
// empty here.
ShortcutStatus shortcut_status(std::optional<std::string> active_trigger_description) {
  ShortcutStatus status;
  status.preferred_trigger = std::string(kPreferredTrigger);
  status.active_trigger_description = std::move(active_trigger_description);
  status.provider = kPlatformProvider;
  status.configure_supported = true;
  status.app_private_scan_supported = false;
  return status;
}

std::string to_json_text(const ShortcutConflict& conflict) { return support::records::to_json_text(conflict); }

std::string to_json_text(const ShortcutStatus& status) { return support::records::to_json_text(status); }

// Returns a copy made while the lock is held; a reference would let a reader see the text while a
// setter replaces it.
std::optional<std::string> ShortcutBindingState::trigger_description() const {
  std::lock_guard lock(mutex_);
  return description_;
}

void ShortcutBindingState::set_trigger_description(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  description_ = std::move(description);
}

}  // namespace quenvale::shortcut_diagnostics::types
