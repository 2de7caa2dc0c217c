// A small program on the desktop host for the end-to-end test: the main and
// the hidden quick-capture window with the embedded page, and a few probe
// commands. Arguments: --data-root=<folder>; anything else is ignored (the
// WebDriver adds its own).

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/asset_scope.hpp"
#include "host/bridge_protocol.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/shared_host_cases.hpp"

using namespace quenvale::host;

namespace {

// The texts of the labels inside the shown notice bars under `widget`.
void notice_texts(GtkWidget* widget, bool in_bar, nlohmann::json& out) {
  if (!gtk_widget_get_visible(widget)) return;
  in_bar = in_bar || GTK_IS_INFO_BAR(widget);
  if (in_bar && GTK_IS_LABEL(widget)) out.push_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr; c = c->next) notice_texts(GTK_WIDGET(c->data), in_bar, out);
  g_list_free(children);
}

// What the main window says above its page; main thread.
nlohmann::json main_window_notices() {
  nlohmann::json out = nlohmann::json::array();
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (title != nullptr && std::string_view(title) == "Quenvale") notice_texts(GTK_WIDGET(w->data), false, out);
  }
  g_list_free(windows);
  return out;
}

}  // namespace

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
  // One command with a small cap of its own; the rest take the host's bound.
  options.argument_cap = [](std::string_view command) {
    return command == "probe_capped" ? std::size_t{1024} : kPageArgumentBytes;
  };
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
               "\xE2\x80\xA8 \0 after a NUL"s,
               quenvale::support::ErrorKind::disk_full);
    } else if (inv.command == "probe_capped") {
      r.resolve(std::to_string(inv.args.size()));
    } else if (inv.command == "probe_reject_args") {
      r.reject(inv.args, quenvale::support::ErrorKind::not_found);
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
    } else if (inv.command == "probe_notices") {
      auto texts = std::make_shared<std::promise<nlohmann::json>>();
      auto ready = texts->get_future();
      host.run_on_main([texts] { texts->set_value(main_window_notices()); });
      r.resolve(ready.get().dump());
    } else if (inv.command == "probe_watch_notices") {
      // Says on stderr what the main window shows above its page once it shows
      // anything: a page that lost its web process cannot answer a driver.
      host.run_on_main([] {
        g_timeout_add(
            50,
            [](gpointer) -> gboolean {
              const auto texts = main_window_notices();
              if (texts.empty()) return G_SOURCE_CONTINUE;
              std::fprintf(stderr, "probe notices: %s\n", texts.dump().c_str());
              return G_SOURCE_REMOVE;
            },
            nullptr);
      });
      r.resolve("null");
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
