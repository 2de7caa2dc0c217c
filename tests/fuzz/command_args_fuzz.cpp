// Fuzzes the command layer's argument readers through the dispatcher, as
// the page calls it: the input is a command name, a line break and the
// arguments' JSON text. Each command must answer exactly once, with a value
// or an error text, whatever the arguments. Commands that reach outside the
// process (files by path, dialogs, windows, the screen) are left out; the
// rest run against a store in memory, made afresh every few hundred inputs
// so its growth stays bounded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "command_handlers/app_state.hpp"
#include "core/store.hpp"
#include "desktop_app/dispatch.hpp"
#include "host/fake_host.hpp"
#include "support/log.hpp"

namespace {

namespace desktop = quenvale::desktop_app;

constexpr std::string_view kCommands[] = {
    "list_items",
    "search_items",
    "get_next_item",
    "reorder_items",
    "delete_item",
    "restore_item",
    "update_item_body",
    "update_item_space",
    "set_item_starred",
    "list_spaces",
    "create_space",
    "rename_space",
    "archive_space",
    "restore_space",
    "update_space_type",
    "list_space_types",
    "create_space_type",
    "rename_space_type",
    "archive_space_type",
    "restore_space_type",
    "capture_item",
    "capture_item_with_assets",
    "attach_assets_to_item",
    "detach_item_asset",
    "get_capture_preferences",
    "set_capture_preferences",
    "prepare_capture_asset_from_paste",
    "prepare_capture_asset_from_file_bytes",
    "resolve_item_asset_thumbnail_path",
    "get_app_version",
};

struct Session {
  quenvale::host::FakeHost host;
  std::shared_ptr<const desktop::DispatchContext> context;

  Session() {
    auto store = quenvale::core::QuenvaleStore::open_in_memory();
    if (!store.ok()) std::abort();
    auto state = std::make_shared<quenvale::command_handlers::AppState>();
    state->hold_store(std::move(store).value());
    desktop::ManagedState managed;
    managed.app_state = state;
    context = std::make_shared<const desktop::DispatchContext>(desktop::DispatchContext{host, std::move(managed)});
    host.set_command_handler(desktop::make_command_handler(context));
  }
};

bool allowed(std::string_view name) {
  for (const auto command : kCommands) {
    if (command == name) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenvale::support::log::Config config;
  config.to_stdout = false;
  quenvale::support::log::configure(config);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<Session> session;
  static int uses = 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string command(input.substr(0, newline));
  if (!allowed(command)) return 0;
  if (!session || ++uses > 500) {
    session.reset();
    session = std::make_unique<Session>();
    uses = 0;
  }
  auto answer = session->host.invoke(command, std::string(input.substr(newline + 1)), "main");
  while (!answer->has_value() && (session->host.run_tasks() > 0 || session->host.pump_main() > 0)) {
  }
  if (!answer->has_value()) std::abort();  // every call is answered
  if (!(*answer)->ok && (*answer)->text.empty()) std::abort();
  static_cast<void>(session->host.take_emitted());
  return 0;
}
