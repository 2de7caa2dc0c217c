// qv-invoke: runs program commands against a real store through the
// in-memory host. One JSON request a line on standard input:
//   {"cmd": NAME, "args": {...}, "window": "main"}
// For each request it prints, one JSON object a line, every event the
// command emitted ({"event": NAME, "payload": ...}) and then its answer
// ({"answer": VALUE} or {"error": TEXT}). Each address the command would
// open in a browser comes as {"opened": URL} before the answer, so a script
// can play the browser's part of a sign-in.
//
// The set-up is the desktop program's (one store at the profile's database
// path, the pending browser sign-in, the run slot, the desktop services,
// the updater), without a display: the global shortcut is refused and the
// updater has no program file to replace.
//
// QUENVALE_DB names the database file. File dialogs answer the paths in
// QV_INVOKE_DIALOG_PATHS (colon-separated; empty or unset means cancelled).
// QV_INVOKE_UPDATE_BASE_URL replaces the update host (plain http allowed on
// this machine).

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/assets/work_files.hpp"
#include "core/store.hpp"
#include "desktop_app/app_state_setup.hpp"
#include "desktop_app/dispatch.hpp"
#include "desktop_app/platform/desktop_services.hpp"
#include "host/fake_host.hpp"
#include "profile/profile.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "updates/app_updates.hpp"
#include "web_config/generated_context.hpp"

namespace {

namespace json = quenvale::support::json;
using quenvale::host::FakeHost;

std::string error_line(const std::string& text) {
  std::string out = "{\"error\":";
  json::append_quoted(out, text);
  return out + "}";
}

// Without a desktop session there is no key grab to take.
class NoGlobalShortcuts final : public quenvale::desktop_shortcuts::GlobalShortcutFacility {
 public:
  [[nodiscard]] bool is_registered(std::string_view /*accelerator*/) const override { return false; }
  quenvale::support::Status register_shortcut(std::string /*accelerator*/,
                                              quenvale::desktop_shortcuts::ShortcutHandler /*handler*/) override {
    return quenvale::support::make_error("the global shortcut needs a desktop session");
  }
};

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
  namespace qv = quenvale;
  std::signal(SIGPIPE, SIG_IGN);
  if (auto curl = qv::support::http::global_init(); !curl.ok()) {
    std::cerr << "qv-invoke: " << curl.error().full() << "\n";
    return 1;
  }
  qv::support::log::Config log_config;
  log_config.to_stdout = false;
  qv::support::log::configure(log_config);

  // As in the program: SQLite's own temporary files go into a folder of ours.
  const auto sqlite_temp = qv::core::assets::work_files::SqliteTempFolder::claim_for_process();
  if (!sqlite_temp.ok()) std::cerr << "qv-invoke: " << sqlite_temp.error().full() << "\n";
  const char* db = std::getenv("QUENVALE_DB");
  if (db == nullptr || *db == '\0') {
    std::cerr << "qv-invoke: QUENVALE_DB must name the database file\n";
    return 2;
  }
  // As in the program: the path resolved once through the profile, and every command on the one store opened there.
  auto database = qv::profile::runtime_db_path_from_env();
  auto store = database.ok() ? qv::core::QuenvaleStore::open_at(database.value())
                             : qv::support::Result<qv::core::StoreHandle>(database.error());
  if (!store.ok()) {
    std::cerr << "qv-invoke: open store: " << store.error().full() << "\n";
    return 1;
  }

  // Lives until the process ends: the sign-in listener's detached thread may still reach it.
  FakeHost& host = *new FakeHost();
  const auto app_context = qv::web_config::create_generated_context();
  qv::updates::UpdaterSettings updater;
  updater.pubkey = app_context.updater.pubkey;
  updater.current_version = app_context.version;
  // Scripts and tests keep the update check on this machine.
  std::string update_base_url(qv::updates::kUpdateBaseUrl);
  if (const char* base = std::getenv("QV_INVOKE_UPDATE_BASE_URL"); base != nullptr && *base != '\0') {
    update_base_url = base;
    updater.allow_loopback_http = true;
  }
  qv::desktop_app::ManagedState managed;
  managed.app_state = qv::desktop_app::make_app_state(std::move(store).value());
  managed.desktop = std::make_shared<qv::desktop_app::SessionDesktopServices>(
      host, std::make_unique<NoGlobalShortcuts>(),
      std::make_shared<qv::shortcut_diagnostics::types::ShortcutBindingState>());
  managed.updates = std::make_shared<qv::app_updates::UpdateService>(update_base_url, std::move(updater));
  auto context = std::make_shared<const qv::desktop_app::DispatchContext>(
      qv::desktop_app::DispatchContext{host, std::move(managed)});
  host.set_command_handler(qv::desktop_app::make_command_handler(context));
  std::size_t opened = 0;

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
    const auto urls = host.opened_urls();
    for (; opened < urls.size(); ++opened) {
      std::string out = "{\"opened\":";
      json::append_quoted(out, urls[opened]);
      std::cout << out << "}\n";
    }
    if (!answer->has_value()) {
      std::cout << error_line("qv-invoke: the command did not answer") << std::endl;
    } else if ((*answer)->ok) {
      std::cout << "{\"answer\":" << (*answer)->text << "}" << std::endl;
    } else {
      std::cout << error_line((*answer)->text) << std::endl;
    }
  }
  std::cout.flush();
  if (sqlite_temp.ok()) {
    std::error_code ec;
    std::filesystem::remove_all(*sqlite_temp, ec);
  }
  // Detached threads (a sign-in listener, the task pool) may still run: end without static destructors under them.
  std::_Exit(0);
}
