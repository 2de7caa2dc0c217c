// qv-invoke: runs program commands against a real store through the
// in-memory host. One JSON request a line on standard input:
//   {"cmd": NAME, "args": {...}, "window": "main"}
// For each request it prints, one JSON object a line, every event the
// command emitted ({"event": NAME, "payload": ...}) and then its answer
// ({"answer": VALUE} or {"error": TEXT}).
//
// QUENVALE_DB names the database file. File dialogs answer the paths in
// QV_INVOKE_DIALOG_PATHS (colon-separated; empty or unset means cancelled).

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "command_handlers/app_state.hpp"
#include "core/store.hpp"
#include "desktop_app/dispatch.hpp"
#include "host/fake_host.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace {

namespace json = quenvale::support::json;
using quenvale::host::FakeHost;

std::string error_line(const std::string& text) {
  std::string out = "{\"error\":";
  json::append_quoted(out, text);
  return out + "}";
}

std::vector<std::filesystem::path> dialog_paths() {
  std::vector<std::filesystem::path> out;
  const char* env = std::getenv("QV_INVOKE_DIALOG_PATHS");
  const std::string list = env != nullptr ? env : "";
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t colon = list.find(':', start);
    const std::string part = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!part.empty()) out.emplace_back(part);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace

int main() {
  quenvale::support::log::Config log_config;
  log_config.to_stdout = false;
  quenvale::support::log::configure(log_config);

  const char* db = std::getenv("QUENVALE_DB");
  if (db == nullptr || *db == '\0') {
    std::cerr << "qv-invoke: QUENVALE_DB must name the database file\n";
    return 2;
  }
  auto store = quenvale::core::QuenvaleStore::open_at(db);
  if (!store.ok()) {
    std::cerr << "qv-invoke: open store: " << store.error().full() << "\n";
    return 1;
  }

  FakeHost host;
  auto state = std::make_shared<quenvale::command_handlers::AppState>();
  state->store = std::move(store).value();
  quenvale::desktop_app::ManagedState managed;
  managed.app_state = state;
  auto context = std::make_shared<const quenvale::desktop_app::DispatchContext>(
      quenvale::desktop_app::DispatchContext{host, std::move(managed)});
  host.set_command_handler(quenvale::desktop_app::make_command_handler(context));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = json::parse(line);
    if (!request.ok() || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
      std::cout << error_line("qv-invoke: a request is an object with a text \"cmd\"") << std::endl;
      continue;
    }
    const std::string cmd = (*request)["cmd"].get<std::string>();
    const std::string args = request->contains("args") ? json::dump((*request)["args"]) : "{}";
    std::string window = "main";
    if (request->contains("window") && (*request)["window"].is_string()) {
      window = (*request)["window"].get<std::string>();
    }
    if (cmd.rfind("choose_", 0) == 0) host.script_dialog_answer(dialog_paths());

    auto answer = host.invoke(cmd, args, window);
    // Background commands run on the host's task queue; drain it until the call is answered.
    while (!answer->has_value() && (host.run_tasks() > 0 || host.pump_main() > 0)) {
    }

    // Taken, not copied: a long session must not copy every earlier event per request.
    for (const auto& event : host.take_emitted()) {
      std::string out = "{\"event\":";
      json::append_quoted(out, event.name);
      out += ",\"payload\":" + event.payload_json + "}";
      std::cout << out << "\n";
    }
    if (!answer->has_value()) {
      std::cout << error_line("qv-invoke: the command did not answer") << std::endl;
    } else if ((*answer)->ok) {
      std::cout << "{\"answer\":" << (*answer)->text << "}" << std::endl;
    } else {
      std::cout << error_line((*answer)->text) << std::endl;
    }
  }
  return 0;
}
