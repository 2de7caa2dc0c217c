#pragma once
// The managed state of the store-backed commands as the program makes it at
// start-up, shared by the desktop program and the headless command runner.

#include <memory>

#include "command_handlers/app_state.hpp"
#include "core/store_handle.hpp"

namespace quenvale::desktop_app {

// The start-up store, an empty pending browser sign-in and the one
// coordinator of sync runs and backup imports.
std::shared_ptr<command_handlers::AppState> make_app_state(core::StoreHandle store);

}  // namespace quenvale::desktop_app
