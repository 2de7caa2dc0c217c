#pragma once
// The global quick-capture shortcut: registration through the desktop's
// global-shortcut facility and the press handler.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "shortcut_diagnostics/types.hpp"
#include "support/result.hpp"

namespace quenvale::desktop_shortcuts {

using support::Status;

// The quick-capture trigger in the facility's accelerator form.
inline constexpr std::string_view kQuickCaptureAccelerator = "Ctrl+Shift+Space";

enum class ShortcutState { pressed, released };

using ShortcutHandler = std::function<void(const std::string& accelerator, ShortcutState state)>;

// A system-wide key binding service. Main thread only; handlers run on it.
class GlobalShortcutFacility {
 public:
  virtual ~GlobalShortcutFacility() = default;
  [[nodiscard]] virtual bool is_registered(std::string_view accelerator) const = 0;
  // Fails when the desktop refuses the binding (taken by another client, no X11 display).
  virtual Status register_shortcut(std::string accelerator, ShortcutHandler handler) = 0;
};

// Passive key grabs on GDK's X display. Create on the main thread after GTK is
// initialised; a non-X11 display is accepted here and refused at registration.
std::unique_ptr<GlobalShortcutFacility> make_x11_global_shortcuts();

// Shows (creating when needed) the quick-capture window.
using ShowQuickCapture = std::function<Status()>;

// Registers Ctrl+Shift+Space once: already registered succeeds without a
// second handler. The registration runs on the main thread and is awaited
// (inline when called on it). Failures are returned unlogged; the caller logs.
Status register_global_quick_capture_shortcut(host::Host& host, GlobalShortcutFacility& facility,
                                              ShowQuickCapture show_quick_capture);

// The press handler: presses show the quick-capture window, releases do nothing.
void handle_quick_capture_shortcut(const ShowQuickCapture& show_quick_capture, const std::string& accelerator,
                                   ShortcutState state);

// The shortcut-status command: the status of the trigger held in `state`; registers nothing.
// Configuring is not offered in a Wayland session, where registering always fails.
shortcut_diagnostics::types::ShortcutStatus quick_capture_shortcut_status(
    const shortcut_diagnostics::types::ShortcutBindingState& state);

// The reconfigure command: registers (or finds registered) the shortcut, then
// records "Ctrl+Shift+Space" and answers the status. A failure leaves `state` as it was.
support::Result<shortcut_diagnostics::types::ShortcutStatus> configure_quick_capture_shortcut(
    host::Host& host, GlobalShortcutFacility& facility, shortcut_diagnostics::types::ShortcutBindingState& state,
    ShowQuickCapture show_quick_capture);

}  // namespace quenvale::desktop_shortcuts
