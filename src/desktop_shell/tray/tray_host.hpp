#pragma once
// Whether the desktop shows status icons: a StatusNotifier watcher (the tray
// host's registry) owns its name on the session bus. Without one the tray's
// icon and menu are nowhere to be seen.

#include <atomic>
#include <memory>

namespace quenvale::desktop_shell::tray {

class TrayHostWatch {
 public:
  virtual ~TrayHostWatch() = default;
  // Safe from any thread; false without a session bus.
  [[nodiscard]] virtual bool present() const = 0;
};

// Main thread, after GTK is initialised: asks the bus once, then follows the
// watcher's name as it comes and goes.
std::unique_ptr<TrayHostWatch> watch_tray_host();

}  // namespace quenvale::desktop_shell::tray
