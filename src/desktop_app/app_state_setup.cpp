#include "desktop_app/app_state_setup.hpp"

#include "command_handlers/browser_auth_listener.hpp"
#include "diagnostics/renderer_log.hpp"
#include "sync/services/run_coordinator.hpp"

namespace quenvale::desktop_app {

std::shared_ptr<command_handlers::AppState> make_app_state(core::StoreHandle store) {
  auto state = std::make_shared<command_handlers::AppState>();
  state->store = std::move(store);
  state->browser_auth = std::make_shared<command_handlers::BrowserAuthState>();
  state->sync_runs = std::make_shared<sync::services::SyncRunCoordinator>();
  state->renderer_log = std::make_shared<diagnostics::RendererLogIntake>();
  return state;
}

}  // namespace quenvale::desktop_app
