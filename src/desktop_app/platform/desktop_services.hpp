/*
 * Ties the command interface to one session's shortcut facility, which it owns, a binding state it
 * shares and a host it borrows. Commands come in through the overridden methods, while start-up
 * code calls the registration method directly.
 */
#pragma once
// The desktop session's global shortcut and screen capture behind the
// commands' DesktopServices.

#include <memory>

#include "command_handlers/quick_capture_commands.hpp"
#include "desktop_shortcuts/global_shortcuts.hpp"
#include "shortcut_diagnostics/types.hpp"

namespace quenvale::desktop_app {

class SessionDesktopServices final : public command_handlers::DesktopServices {
 public:
  SessionDesktopServices(host::Host& host, std::unique_ptr<desktop_shortcuts::GlobalShortcutFacility> shortcuts,
                         std::shared_ptr<shortcut_diagnostics::types::ShortcutBindingState> binding);

  [[nodiscard]] std::string shortcut_status_json() const override;
  support::Result<std::string> configure_shortcut() override;
  support::Result<std::vector<std::uint8_t>> capture_png(core::CaptureMode mode) override;
  [[nodiscard]] std::optional<std::string> screen_capture_unavailable() const override;

  // Main thread: the start-up registration.
  support::Status register_quick_capture_shortcut();
  // Dereferences the pointer without a check, so the constructor must be given a non-null binding.
  shortcut_diagnostics::types::ShortcutBindingState& binding() { return *binding_; }
  desktop_shortcuts::ShowQuickCapture show_quick_capture() const;

 private:
  // Borrowed: the host must outlive this object and the callbacks made from it.
  host::Host& host_;
  std::unique_ptr<desktop_shortcuts::GlobalShortcutFacility> shortcuts_;
  // Shared ownership keeps the state alive for other holders even after this object is destroyed.
  std::shared_ptr<shortcut_diagnostics::types::ShortcutBindingState> binding_;
};

}  // namespace quenvale::desktop_app
