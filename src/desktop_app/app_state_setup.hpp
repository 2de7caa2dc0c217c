#pragma once
// The managed state of the store-backed commands as the program makes it at
// start-up, shared by the desktop program and the headless command runner.

#include <filesystem>
#include <memory>

#include "command_handlers/app_state.hpp"
#include "core/assets/work_files.hpp"
#include "core/store_handle.hpp"
#include "host/staged_drafts.hpp"

namespace quenvale::desktop_app {

// The start-up store, an empty pending browser sign-in and the one
// coordinator of sync runs and backup imports.
std::shared_ptr<command_handlers::AppState> make_app_state(const std::shared_ptr<core::LocalStore>& store);

// Where the pages stage attachment drafts: a locked folder of this run in the
// data folder, beside the attachments they become, so a crash's leftovers go
// at the next start. The drafts and the folder go with this object.
class DraftStaging {
 public:
  static support::Result<DraftStaging> open(const std::filesystem::path& data_root);
  DraftStaging(DraftStaging&&) noexcept = default;
  DraftStaging& operator=(DraftStaging&&) = delete;
  DraftStaging(const DraftStaging&) = delete;
  DraftStaging& operator=(const DraftStaging&) = delete;
  ~DraftStaging();

  [[nodiscard]] const std::shared_ptr<host::StagedDrafts>& drafts() const { return drafts_; }

 private:
  explicit DraftStaging(core::assets::work_files::LockedDirectory folder);

  core::assets::work_files::LockedDirectory folder_;
  std::shared_ptr<host::StagedDrafts> drafts_;
};

}  // namespace quenvale::desktop_app
