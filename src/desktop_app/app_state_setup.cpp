/*
 * Builds the shared state the command handlers work on and owns the folder where attachment drafts
 * wait. The state is assembled once around the given store. Staging starts in `open`, which makes
 * the locked folder first and then the drafts object that writes within it, and ends in the
 * destructor, which undoes both in reverse.
 */
#include "desktop_app/app_state_setup.hpp"

#include <system_error>

#include "command_handlers/browser_auth_listener.hpp"
#include "commands/application/capture_service.hpp"
#include "diagnostics/renderer_log.hpp"
#include "sync/services/run_coordinator.hpp"

namespace quenvale::desktop_app {

std::shared_ptr<command_handlers::AppState> make_app_state(const std::shared_ptr<core::LocalStore>& store) {
  auto state = std::make_shared<command_handlers::AppState>();
  state->hold_store(store);
  state->browser_auth = std::make_shared<command_handlers::BrowserAuthState>();
  state->sync_runs = std::make_shared<sync::services::SyncRunCoordinator>();
  state->renderer_log = std::make_shared<diagnostics::RendererLogIntake>();
  return state;
}

namespace {

// A page stages at most what one capture takes, refused with the capture's own texts.
host::StagingLimits capture_staging_limits() {
  namespace capture = commands::application::capture_service;
  host::StagingLimits limits;
  limits.draft_bytes = capture::kMaxAttachmentBytes;
  limits.draft_too_large = std::string(capture::kAttachmentTooLarge);
  limits.page_drafts = capture::kMaxAttachmentsPerCapture;
  limits.too_many_drafts = std::string(capture::kTooManyAttachments);
  limits.page_bytes = capture::kMaxCaptureAttachmentBytes;
  limits.page_too_large = std::string(capture::kCaptureTooLarge);
  return limits;
}

}  // namespace

// `folder_` is declared before `drafts_`, so it is already filled when its path is read here;
// swapping the members would hand over the path of an unset folder.
DraftStaging::DraftStaging(core::assets::work_files::LockedDirectory folder)
    : folder_(std::move(folder)),
      drafts_(std::make_shared<host::StagedDrafts>(folder_.path, capture_staging_limits())) {}

support::Result<DraftStaging> DraftStaging::open(const std::filesystem::path& data_root) {
  QV_TRY_CTX(auto folder, core::assets::work_files::create_locked_directory(data_root),
             "make the folder for attachment drafts");
  return DraftStaging(std::move(folder));
}

DraftStaging::~DraftStaging() {
  // A move leaves `drafts_` null, so only the last holder cleans up; without this test the
  // temporary in `open` could delete the live folder.
  if (!drafts_) return;  // moved from
  drafts_->clear();
  // The error code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_.path, ignored);
}

}  // namespace quenvale::desktop_app
