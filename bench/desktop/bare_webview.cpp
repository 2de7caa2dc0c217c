// The baseline for the desktop start-up figures: one plain GTK window with one
// WebKitGTK view that loads a folder of static files over a custom scheme, as
// the program does with its embedded front end, and nothing else.
//
// usage: bare_webview <folder> [--stay]
// Prints key=value lines once the page has painted its first frame:
//   paint_epoch_ms  wall-clock time of that frame, as the page's clock has it
//   fcp_epoch_ms    first-contentful-paint time, when the engine reports one
//   load_epoch_ms   end of the page's load event
//   main_to_paint_ms  from entering main to that frame
// and exits, or with --stay prints "ready" and idles until it is ended (the
// runner reads its memory then).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

struct Bench {
  std::filesystem::path root;
  bool stay = false;
  double main_epoch_ms = 0;
  bool reported = false;
};

double epoch_ms_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

const char* mime_for(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

void fail_request(WebKitURISchemeRequest* request, int code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Serves <root>/<path>; a path that resolves outside the folder is refused.
void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* bench = static_cast<const Bench*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty()) path = "index.html";
  std::error_code ec;
  const auto wanted = std::filesystem::weakly_canonical(bench->root / path, ec);
  const auto root = bench->root.native();
  if (ec || wanted.native().compare(0, root.size(), root) != 0) {
    fail_request(request, G_IO_ERROR_PERMISSION_DENIED, "outside the page folder");
    return;
  }
  std::ifstream in(wanted, std::ios::binary);
  if (!in) {
    fail_request(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto size = static_cast<gssize>(bytes.size());
  GBytes* body = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  webkit_uri_scheme_request_finish(request, stream, size, mime_for(wanted));
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Runs in the page once loading has finished: one animation frame and a task
// after it, so the frame has been produced before the time is taken.
constexpr const char* kPaintProbe = R"js(
requestAnimationFrame(() => setTimeout(() => {
  const fcp = performance.getEntriesByName("first-contentful-paint")[0];
  const nav = performance.getEntriesByType("navigation")[0];
  window.webkit.messageHandlers.bench.postMessage(JSON.stringify({
    paint: performance.timeOrigin + performance.now(),
    fcp: fcp ? performance.timeOrigin + fcp.startTime : null,
    load: nav ? performance.timeOrigin + nav.loadEventEnd : null,
  }));
}));
)js";

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_evaluate_javascript(view, kPaintProbe, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The message is the page's own JSON text; its two numbers are read without
// a JSON library so this program links only GTK and WebKitGTK.
double number_after(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return -1;
  const std::string rest(text.substr(at + key.size()));
  char* end = nullptr;
  const double value = std::strtod(rest.c_str(), &end);
  return end == rest.c_str() ? -1 : value;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  if (bench->reported) return;
  bench->reported = true;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const std::string_view message(text);
  const double paint = number_after(message, "\"paint\":");
  const double fcp = number_after(message, "\"fcp\":");
  const double load = number_after(message, "\"load\":");
  std::printf("paint_epoch_ms=%.3f\n", paint);
  if (fcp > 0) std::printf("fcp_epoch_ms=%.3f\n", fcp);
  if (load > 0) std::printf("load_epoch_ms=%.3f\n", load);
  std::printf("main_to_paint_ms=%.3f\n", paint - bench->main_epoch_ms);
  g_free(text);
  if (bench->stay) {
    std::printf("ready\n");
    std::fflush(stdout);
    return;
  }
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  bench.main_epoch_ms = epoch_ms_now();
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_webview <folder> [--stay]\n");
    return 2;
  }
  std::error_code ec;
  bench.root = std::filesystem::canonical(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "no page folder %s: %s\n", argv[1], ec.message().c_str());
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--stay") bench.stay = true;
  }
  gtk_init(&argc, &argv);

  // A data folder of its own, as the program keeps one, so both pay for the
  // same storage set-up.
  const auto data = bench.root.parent_path() / "bare-webview-data";
  const std::string data_dir = (data / "data").string();
  const std::string cache_dir = (data / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  webkit_web_context_register_uri_scheme(context, "bench", on_request, &bench, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), &bench);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebView");
  // The main window's shape: same pixels to paint, no title bar.
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 720);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "bench://localhost/index.html");

  gtk_main();
  g_object_unref(context);
  return 0;
}
