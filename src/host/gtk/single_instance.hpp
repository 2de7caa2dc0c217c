#pragma once
// One running program per data folder: the first to start owns a well-known
// name on the session bus; a later start asks it, through that name, to show
// its main window (org.freedesktop.Application's Activate) and ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/result.hpp"

namespace quenvale::host {

// "com.quenvale.desktop.i" and 16 hex digits of the SHA-256 of the data
// folder's absolute path: one name per profile (and per database override).
std::string instance_bus_name(const std::filesystem::path& data_folder);

// Held by the running program for its whole life.
class InstanceName {
 public:
  virtual ~InstanceName() = default;
  // Called on the main thread when a later start asks to be shown.
  virtual void on_activate(std::function<void()> show) = 0;
};

struct InstanceClaim {
  // Owned by this process; null when another instance was asked to show itself.
  std::unique_ptr<InstanceName> owned;
};

// Main thread, before anything is written. Fails when there is no session
// bus or the running instance does not answer within `answer_within`.
support::Result<InstanceClaim> claim_instance(const std::string& bus_name,
                                              std::chrono::milliseconds answer_within = std::chrono::seconds(10));

}  // namespace quenvale::host
