#pragma once
// The managed state of the store-backed commands, created once at start-up
// and kept for the program's life.

#include <memory>

#include "core/store_handle.hpp"

namespace quenvale::sync::services {
class SyncRunCoordinator;
}  // namespace quenvale::sync::services

namespace quenvale::commands::application::sync_service {
struct SyncRunServices;
}  // namespace quenvale::commands::application::sync_service

namespace quenvale::diagnostics {
class RendererLogIntake;
}  // namespace quenvale::diagnostics

namespace quenvale::host {
class StagedDrafts;
}  // namespace quenvale::host

namespace quenvale::command_handlers {

// The mutex over the pending browser sign-in; defined with the sign-in commands.
struct BrowserAuthState;

struct AppState {
  // The start-up store, by the role each command uses (all share the one
  // store): in-call commands use it directly, background tasks keep a shared
  // reference for their blocking step. Set together by hold_store.
  std::shared_ptr<core::ItemStore> items;
  std::shared_ptr<core::SpaceStore> spaces;
  std::shared_ptr<core::SyncStore> sync;
  std::shared_ptr<core::BackupStore> backup;
  // Every role at once, for what uses several: a sync run, a backup import.
  std::shared_ptr<core::LocalStore> store;
  std::shared_ptr<BrowserAuthState> browser_auth;
  // The one coordinator that admits a sync run or a backup import at a time.
  std::shared_ptr<sync::services::SyncRunCoordinator> sync_runs;
  // What a sync run reaches beyond the store; none means the program's own.
  std::shared_ptr<const commands::application::sync_service::SyncRunServices> sync_services;
  // The rate bound of the pages' log lines; none takes every line (each still cut to its bound).
  std::shared_ptr<diagnostics::RendererLogIntake> renderer_log;
  // The attachment drafts pages staged ahead of their captures; none takes no staged draft.
  std::shared_ptr<host::StagedDrafts> staged_drafts;

  // Holds `local` in every role reference.
  void hold_store(const std::shared_ptr<core::LocalStore>& local);
};

}  // namespace quenvale::command_handlers
