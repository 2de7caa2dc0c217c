#pragma once
// What the tray's menu items do.

#include <functional>

#include "host/host.hpp"
#include "support/result.hpp"

namespace quenvale::desktop_shell::tray::actions {

using support::Status;

class TrayMenuActions {
 public:
  virtual ~TrayMenuActions() = default;
  virtual Status show_main_window() = 0;
  virtual Status show_quick_capture() = 0;
  // Asks the host to end the event loop with exit code 0.
  virtual void quit() = 0;
};

class AppTrayMenuActions final : public TrayMenuActions {
 public:
  // `show_quick_capture` shows (creating when needed) the quick-capture window.
  AppTrayMenuActions(host::Host& host, std::function<Status()> show_quick_capture)
      : host_(host), show_quick_capture_(std::move(show_quick_capture)) {}

  // Shows the main window, then focuses it; fails "main window is not available" without it.
  Status show_main_window() override;
  Status show_quick_capture() override;
  void quit() override;

 private:
  host::Host& host_;
  std::function<Status()> show_quick_capture_;
};

}  // namespace quenvale::desktop_shell::tray::actions
