#include "host/gtk/host_impl.hpp"

#include <glib-unix.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "support/unique_fd.hpp"

namespace quenvale::host {
namespace {

namespace log = support::log;
using log::target::kHost;

// Every window made afterwards carries it: the installed icon of that name
// when the icon theme has it (every size the theme holds), else the built-in
// picture. A picture that does not decode is logged and leaves the toolkit's
// default.
void set_default_window_icon(const std::string& name, const std::vector<std::uint8_t>& png) {
  if (!name.empty() && GtkHost::icon_installed(name)) {
    gtk_window_set_default_icon_name(name.c_str());
    return;
  }
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  GError* error = nullptr;
  const bool loaded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) != 0 &&
                      gdk_pixbuf_loader_close(loader, &error) != 0;
  if (loaded) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    log::warn(kHost, "window icon could not be decoded error={}", error != nullptr ? error->message : "unknown");
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(loader);
}

// The kinds of the file faults a launch meets first (a missing attachment
// above all), which the page words for the user.
support::ErrorKind kind_of(const GError* error) {
  if (error == nullptr || error->domain != G_IO_ERROR) return support::ErrorKind::other;
  switch (error->code) {
    case G_IO_ERROR_NOT_FOUND: return support::ErrorKind::not_found;
    case G_IO_ERROR_PERMISSION_DENIED: return support::ErrorKind::permission_denied;
    case G_IO_ERROR_NO_SPACE: return support::ErrorKind::disk_full;
    case G_IO_ERROR_READ_ONLY: return support::ErrorKind::read_only;
    default: return support::ErrorKind::other;
  }
}

Status launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no application";
    const support::ErrorKind kind = kind_of(error);
    if (error) g_error_free(error);
    return support::make_error(text, kind);
  }
  return {};
}

}  // namespace

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Control characters of outside text (addresses, paths) never reach the log raw.
std::string escape_for_log(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Error window_missing(std::string_view label) {
  return support::make_error(fmt::format("window {} not found", label), support::ErrorKind::not_found);
}

// Queues work for the main loop, after everything queued before it.
void GtkHost::Impl::post(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Status GtkHost::Impl::on_main_status(std::function<Status()> work) {
  auto r = on_main_wait<bool>([work = std::move(work)]() -> Result<bool> {
    Status s = work();
    if (!s.ok()) return std::move(s).error();
    return true;
  });
  if (!r.ok()) return std::move(r).error();
  return {};
}

GtkHost::Impl::Window* GtkHost::Impl::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

Status GtkHost::Impl::init_context() {
  std::filesystem::path data = options.webview_data_dir;
  if (data.empty()) return support::make_error("no folder for the webview's storage");
  const std::string data_dir = (data / "data").string();
  const std::string cache_dir = (data / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {kAppScheme, kAssetScheme}) {
    const std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_web_context_register_uri_scheme(context, "quenvale", on_app_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", on_asset_request, this, nullptr);

  if (automation_on()) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return {};
}

GtkHost::GtkHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Status GtkHost::open_display(const std::vector<std::string>& arguments) {
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  argv.reserve(copies.size());
  for (auto& a : copies) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  char** argv_ptr = argv.data();
  choose_web_renderer();
  // Named after the desktop entry, whatever the program file is called: a
  // Wayland compositor matches the window's app id (the program name) to the
  // entry, an X11 dock its WM_CLASS to the entry's StartupWMClass.
  if (g_strcmp0(g_get_prgname(), kApplicationId) != 0) g_set_prgname(kApplicationId);
  // A second call after a successful one only answers that the display is open.
  if (!gtk_init_check(&argc, &argv_ptr)) {
    return support::make_error("open the display: no X11 or Wayland display could be opened");
  }
  gdk_set_program_class(kApplicationId);
  return {};
}

bool GtkHost::icon_installed(const std::string& name) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return false;
  // A lookup, not gtk_icon_theme_has_icon, which misses icons outside a theme's folders.
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), 48, static_cast<GtkIconLookupFlags>(0));
  if (info == nullptr) return false;
  g_object_unref(info);
  return true;
}

Result<std::unique_ptr<GtkHost>> GtkHost::create(GtkHostOptions options) {
  QV_CHECK(open_display(options.arguments));

  set_default_window_icon(options.window_icon_name, options.window_icon_png);
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->main_thread = std::this_thread::get_id();
  std::error_code ec;
  impl->program_file = std::filesystem::read_symlink("/proc/self/exe", ec);
  QV_CHECK(impl->init_context(), "set up the webview context");

  auto [sender, receiver] = support::make_channel<std::function<void()>>();
  impl->command_queue.emplace(std::move(sender));
  impl->command_thread = std::thread([rx = std::move(receiver)]() mutable {
    while (auto job = rx.recv()) {
      try {
        (*job)();
      } catch (...) {
        // deliver_invocation answers every call itself; nothing escapes to here.
      }
    }
  });
  return std::unique_ptr<GtkHost>(new GtkHost(std::move(impl)));
}

GtkHost::~GtkHost() {
  impl_->stopped = true;
  impl_->command_queue.reset();
  if (impl_->command_thread.joinable()) impl_->command_thread.join();
}

int GtkHost::run() {
  // A session's logout ends programs with SIGTERM, a terminal with SIGINT,
  // a closed terminal with SIGHUP: each ends the loop as Quit does, so what
  // follows the loop (an unfinished update download's removal) still
  // happens, and the log says why. Once only: the source goes with it, the
  // default action comes back, and a second signal ends a program whose loop
  // no longer turns.
  struct Ending {
    GtkHost* host;
    const char* name;
  };
  const auto on_signal = [](gpointer data) -> gboolean {
    const auto* ending = static_cast<const Ending*>(data);
    log::info(kHost, "{} received: Quenvale ends as Quit does", ending->name);
    ending->host->exit(0);
    return G_SOURCE_REMOVE;
  };
  for (const auto& [signal, name] :
       {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, on_signal, new Ending{this, name},
                           [](gpointer data) { delete static_cast<Ending*>(data); });
  }
  gtk_main();
  impl_->stopped = true;
  return impl_->exit_status.load();
}

void GtkHost::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->command_handler = std::move(handler);
}

void GtkHost::set_close_request_handler(CloseRequestHandler handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->close_handler = std::move(handler);
}

Status GtkHost::emit(std::string_view event, const std::string& payload_json) {
  if (!is_valid_event_name(event)) return support::make_error(fmt::format("invalid event name {}", event));
  if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
    return support::make_error("event payload is not valid UTF-8");
  }
  {
    std::lock_guard lock(impl_->emit_mutex);
    Impl* impl = impl_.get();
    Impl::post([impl, name = std::string(event), payload = std::make_shared<const std::string>(payload_json)] {
      impl->deliver_to_pages(name, payload);
    });
  }
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(impl_->listeners_mutex);
    for (const auto& [id, l] : impl_->listeners) {
      if (l.event == event) targets.push_back(l.fn);
    }
  }
  for (const auto& fn : targets) fn(payload_json);
  return {};
}

ListenerId GtkHost::listen(std::string event, EventListener listener) {
  std::lock_guard lock(impl_->listeners_mutex);
  const ListenerId id = impl_->next_listener++;
  impl_->listeners.emplace(id, Impl::Listener{std::move(event), std::move(listener)});
  return id;
}

void GtkHost::unlisten(ListenerId id) {
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->listeners.erase(id);
}

void GtkHost::run_on_main(std::function<void()> work) {
  if (impl_->on_main()) {
    work();
  } else {
    Impl::post(std::move(work));
  }
}

bool GtkHost::on_main_thread() const { return impl_->on_main(); }

void GtkHost::spawn_task(std::function<void()> work) { impl_->tasks.spawn(std::move(work)); }

Status GtkHost::open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string text = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return impl_->on_main_status([text] { return launch_default_for_uri(text); });
}

Status GtkHost::open_url(std::string_view url) {
  QV_CHECK(check_openable_url(url));
  return impl_->on_main_status([text = std::string(url)] { return launch_default_for_uri(text); });
}

void GtkHost::exit(int status) {
  impl_->exit_status = status;
  run_on_main([] { gtk_main_quit(); });
}

Status GtkHost::restart() {
  const auto& args = impl_->options.arguments;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (impl_->program_file.empty() || argv.size() < 2) {
    return support::make_error("restart the program: its file is unknown");
  }
  // The new program opens its own log file, display connection and sockets;
  // inherited ones would only stay open, unseen, for its whole life.
  if (auto marked = support::set_close_on_exec_above_stderr(); !marked.ok()) {
    log::warn(kHost, "restart keeps some open descriptors: {}", marked.error().full());
  }
  support::log::flush();
  ::execv(impl_->program_file.c_str(), argv.data());
  return support::make_error(fmt::format("restart the program: {}", support::errno_text(errno)));
}

}  // namespace quenvale::host
