// A small program on the desktop host for the end-to-end test: the main and
// the hidden quick-capture window with the embedded page, and a few probe
// commands. Arguments: --data-root=<folder>; anything else is ignored (the
// WebDriver adds its own).

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/asset_scope.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/shared_host_cases.hpp"

using namespace quenvale::host;

int main(int argc, char** argv) {
  std::filesystem::path data_root;
  GtkHostOptions options;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    options.arguments.push_back(arg);
    if (arg.rfind("--data-root=", 0) == 0) data_root = arg.substr(12);
  }
  if (data_root.empty()) return 2;
  std::ofstream(data_root / "probe.pid") << ::getpid() << '\n';

  options.asset_roots = asset_roots_for_data_root(data_root);
  options.webview_data_dir = data_root / "webview";
  options.automation = true;
  auto created = GtkHost::create(options);
  if (!created.ok()) return 3;
  GtkHost& host = **created;

  host.set_close_request_handler([&host](const std::string& label) {
    if (label != kMainWindow && label != kQuickCaptureWindow) return false;
    (void)host.hide_window(label);
    return true;
  });
  host.set_command_handler([&host](Invocation&& inv, Responder&& r) {
    if (inv.command == "probe_echo") {
      r.resolve(inv.args);
    } else if (inv.command == "probe_label") {
      r.resolve("\"" + inv.window_label + "\"");
    } else if (inv.command == "probe_not_json") {
      r.resolve("{oops");
    } else if (inv.command == "probe_fail") {
      using namespace std::string_literals;
      r.reject(R"(probe failure: "quoted" </script> )"
               "\xE2\x80\xA8 \0 after a NUL"s);
    } else if (inv.command == "probe_emit") {
      // The event goes out before the answer, like every changing command's.
      (void)host.emit("quenvale://items-changed", inv.args);
      r.resolve("null");
    } else if (inv.command == "probe_task") {
      auto later = std::make_shared<Responder>(std::move(r));
      host.spawn_task([later] { later->resolve("\"from the pool\""); });
    } else if (inv.command == "probe_dialog") {
      auto later = std::make_shared<Responder>(std::move(r));
      FileDialogRequest request;
      request.kind = FileDialogKind::open_files;
      request.title = "Attach files";
      request.parent_label = inv.window_label;
      host.show_file_dialog(request, [later](std::vector<std::filesystem::path> chosen) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& p : chosen) list.push_back(p.string());
        later->resolve(list.dump());
      });
    } else if (inv.command == "probe_clipboard") {
      auto image = host.read_clipboard_image();
      if (image.ok()) {
        r.resolve(std::to_string(image->width));
      } else {
        r.reject(image.error().outermost());
      }
    } else if (inv.command == "probe_window") {
      // Window operations from the command thread wait for the main thread.
      const auto args = nlohmann::json::parse(inv.args);
      const std::string label = args.at("label");
      quenvale::support::Status done;
      if (args.contains("height")) done = host.set_window_size(label, 640, args.at("height").get<double>());
      if (done.ok() && args.value("show", false)) done = host.show_window(label);
      if (!done.ok()) {
        r.reject(done.error().outermost());
      } else {
        auto visible = host.window_visible(label);
        r.resolve(
            nlohmann::json({{"exists", host.window_exists(label)}, {"visible", visible.ok() && *visible}}).dump());
      }
    } else if (inv.command == "probe_exit") {
      r.resolve("null");
      host.exit(7);
    } else if (inv.command == "probe_shared_cases") {
      // The lines of the shared cases this host answers differently from the fake host's.
      const auto lines = shared_cases::run(host);
      nlohmann::json differing = nlohmann::json::array();
      for (std::size_t i = 0; i < std::max(lines.size(), shared_cases::kExpected.size()); ++i) {
        const std::string got = i < lines.size() ? lines[i] : "(none)";
        const std::string want = i < shared_cases::kExpected.size() ? shared_cases::kExpected[i] : "(none)";
        if (got != want) differing.push_back(got + " (the fake host: " + want + ")");
      }
      r.resolve(differing.dump());
    } else if (inv.command == "probe_main_thread") {
      r.resolve(host.on_main_thread() ? "true" : "false");
    } else {
      return false;
    }
    return true;
  });

  if (!host.create_window(main_window_spec()).ok()) return 4;
  WindowSpec quick;
  quick.label = std::string(kQuickCaptureWindow);
  quick.title = "Quenvale Quick Capture";
  quick.page = "index.html#/quick-capture";
  quick.width = 640;
  quick.height = 280;
  quick.min_width = 420;
  quick.min_height = 230;
  quick.resizable = false;
  quick.decorations = false;
  quick.visible = false;
  if (!host.create_window(quick).ok()) return 5;
  return host.run();
}
