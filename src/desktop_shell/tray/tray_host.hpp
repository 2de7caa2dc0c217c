#pragma once
// Whether the desktop shows status icons: a StatusNotifier watcher (the tray
// host's registry) owns its name on the session bus and says a host has
// registered with it. Without both the tray's icon and menu are nowhere to be seen.

#include <atomic>
#include <functional>
#include <memory>

namespace quenvale::desktop_shell::tray {

class TrayHostWatch {
 public:
  virtual ~TrayHostWatch() = default;
  // Safe from any thread; false without a session bus.
  [[nodiscard]] virtual bool present() const = 0;
  // Called on the main thread whenever presence changes; set once, before the loop runs.
  virtual void on_change(std::function<void(bool present)> changed) = 0;
};

// Main thread, after GTK is initialised: asks the bus once, then follows the
// watcher's name and its hosts as they come and go.
std::unique_ptr<TrayHostWatch> watch_tray_host();

}  // namespace quenvale::desktop_shell::tray
