/*
 * Points the five store references at one shared object, so each role works on the same data.
 */
#include "command_handlers/app_state.hpp"

#include "core/local_store.hpp"

namespace quenvale::command_handlers {

void AppState::hold_store(const std::shared_ptr<core::LocalStore>& local) {
  items = local;
  spaces = local;
  sync = local;
  backup = local;
  store = local;
}

}  // namespace quenvale::command_handlers
