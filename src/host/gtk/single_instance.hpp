#pragma once
// How a later start reaches the program that runs on a data folder: the
// running one owns a well-known name on the session bus, and a later start
// asks it, through that name, to show its main window
// (org.freedesktop.Application's Activate). The data folder's lock, not the
// name, decides which program runs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quenvale::host {

// "com.quenvale.desktop.i" and 16 hex digits of the SHA-256 of the store's
// identity (its database file's device and inode): one name per store,
// whichever of its names a start was given.
std::string instance_bus_name(std::string_view store_identity);

// Held by the running program for its whole life.
class InstanceName {
 public:
  virtual ~InstanceName() = default;
  // Called on the main thread when a later start asks to be shown.
  virtual void on_activate(std::function<void()> show) = 0;
  // Called on the main thread when a later start asks for Quick Capture
  // (org.freedesktop.Application's ActivateAction "quick-capture").
  virtual void on_quick_capture(std::function<void()> show) = 0;
};

// Taken by the program that holds the data folder's lock, for its whole life.
// An owner that is ending (the program before a restart into an update)
// gives the name up a moment later: asks again until `within` has passed.
// Fails when there is no session bus (kind unreachable) or the name stays
// taken (kind locked).
support::Result<std::unique_ptr<InstanceName>> own_instance_name(
    const std::string& bus_name, std::chrono::milliseconds within = std::chrono::seconds(5));

// What a later start asks the running program to show.
enum class InstanceWindow { main, quick_capture };

// A start that found the store locked asks the program holding it to show
// its main window or Quick Capture. Fails when there is no session bus (kind
// unreachable), when the program has no window to show yet (kind
// unavailable), or when nobody answers on the name within `within`.
support::Status ask_instance_to_show(const std::string& bus_name, std::chrono::milliseconds within,
                                     InstanceWindow window = InstanceWindow::main);

}  // namespace quenvale::host
