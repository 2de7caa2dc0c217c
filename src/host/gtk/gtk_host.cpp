#include "host/gtk/gtk_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <csignal>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "host/asset_scope.hpp"
#include "host/bridge_protocol.hpp"
#include "host/embedded_assets.hpp"
#include "host/mime.hpp"
#include "host/parcels.hpp"
#include "host/permissions.hpp"
#include "host/uri.hpp"
#include "support/channel.hpp"
#include "support/env.hpp"
#include "support/log.hpp"
#include "support/thread_pool.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::host {
namespace {

namespace log = support::log;
using log::target::kHost;

constexpr std::string_view kAppScheme = "quenvale";
constexpr std::string_view kAppOrigin = "quenvale://localhost/";
constexpr std::string_view kAssetScheme = "asset";
constexpr std::string_view kAssetOrigin = "asset://localhost/";
constexpr const char* kContentSecurityPolicy = "default-src 'self'; img-src 'self' asset: data: blob:";
constexpr const char* kDeliverScript =
    "if (window.__QUENVALE_HOST__) window.__QUENVALE_HOST__.__deliver(name, payload, handle);";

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

// A page call waiting for its answer. Touched on the main thread only.
//
// The answer's value is made in the script context of the message it answers,
// which the reference to that message keeps alive until then. A context of the
// host's own would be a second engine on this thread: values from it handed to
// WebKit left dangling strings in WebKit's context, which crashed the process
// when WebKit let that context go after a few idle seconds.
//
// The value is always one short string (ReplyForm): a large text waits as a
// parcel for the page to fetch, for script values of megabytes made here have
// reached the page as nothing, or ended this process or the page's.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCValue* message = nullptr;     // the page's message; its context makes the answer
  ParcelStore* parcels = nullptr;  // the host's; main thread only
  std::string owner;               // label of the window that asked

  PendingReply(WebKitScriptMessageReply* r, JSCValue* m, ParcelStore* store, std::string label)
      : reply(webkit_script_message_reply_ref(r)),
        message(JSC_VALUE(g_object_ref(m))),
        parcels(store),
        owner(std::move(label)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() = default;  // released when answered; an unanswered one is left to process end

  // A value goes back as its JSON text, which the page parses.
  void resolve(const std::string& json_text) { answer(json_text, ReplyForm::value, ReplyForm::value_parcel); }
  void reject(const std::string& error_text) { answer(error_text, ReplyForm::error, ReplyForm::error_parcel); }

 private:
  void answer(const std::string& text, ReplyForm inline_form, ReplyForm parcel_form) {
    if (!reply) return;
    std::string marked(1, static_cast<char>(inline_form));
    if (text.size() < kParcelBytes) {
      marked += text;
    } else {
      marked[0] = static_cast<char>(parcel_form);
      marked += parcels->put(owner, std::make_shared<const std::string>(text));
    }
    // By length, so a NUL inside a text does not cut it; converted at once, so
    // the bytes need not outlive the call.
    GBytes* bytes = g_bytes_new_static(marked.data(), marked.size());
    JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(message), bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
    g_object_unref(message);
    message = nullptr;
  }
};

}  // namespace

struct GtkHost::Impl {
  struct EventFree {
    void operator()(GdkEvent* event) const { gdk_event_free(event); }
  };

  struct Window {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // A bar above the page saying that its web process ended; hidden until then.
    GtkWidget* notice = nullptr;
    GtkWidget* notice_text = nullptr;
    // Known only to the script injected into this window's top page.
    std::string bridge_key;
    std::string page;  // full address on the app scheme
    // When the page was last loaded again after its web process ended (g_get_monotonic_time).
    gint64 reloaded_at = 0;
    bool resizable = true;
    // Last primary press on the view: a window drag must start from a real press.
    guint press_button = 0;
    gint press_x = 0;
    gint press_y = 0;
    guint32 press_time = 0;
    // External file drag over the view.
    bool drag_active = false;
    bool dropping = false;
    double drag_x = 0;
    double drag_y = 0;
    // A window created hidden can be shown and typed into before its page's
    // scripts run; the keys wait here until the page has sent its first message.
    bool hold_keys = false;
    bool page_spoke = false;
    bool replaying = false;
    std::deque<std::unique_ptr<GdkEvent, EventFree>> held_keys;
  };

  // First, so they outlive the command thread and the task pool.
  std::atomic<bool> stopped{false};
  std::atomic<int> exit_status{0};

  GtkHostOptions options;
  AssetScope scope;
  // Read at start: after an update has replaced the file, /proc/self/exe still
  // names the old, running one.
  std::filesystem::path program_file;
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;
  ParcelStore parcels;                                                  // main thread only
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;  // main thread only

  std::mutex handlers_mutex;
  CommandHandler command_handler;
  CloseRequestHandler close_handler;

  std::mutex listeners_mutex;
  struct Listener {
    std::string event;
    EventListener fn;
  };
  std::map<ListenerId, Listener> listeners;
  ListenerId next_listener = 1;

  // Held while an emission is queued to the pages, so events keep one order.
  std::mutex emit_mutex;

  std::optional<support::Sender<std::function<void()>>> command_queue;
  std::thread command_thread;
  support::ThreadPool tasks;

  explicit Impl(GtkHostOptions o) : options(std::move(o)), scope(options.asset_roots) {}

  // ---- main thread plumbing ----

  // Queues work for the main loop, after everything queued before it.
  static void post(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Runs `work` on the main thread and waits for its value; inline when already there.
  template <class T>
  Result<T> on_main_wait(std::function<Result<T>()> work) {
    if (on_main()) return work();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    post([promise, work = std::move(work)] { promise->set_value(work()); });
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (stopped.load()) return support::make_error("the event loop has stopped");
    }
    return future.get();
  }

  Status on_main_status(std::function<Status()> work) {
    auto r = on_main_wait<bool>([work = std::move(work)]() -> Result<bool> {
      Status s = work();
      if (!s.ok()) return std::move(s).error();
      return true;
    });
    if (!r.ok()) return std::move(r).error();
    return {};
  }

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // ---- pages ----

  static bool page_is_own(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && starts_with(uri, kAppOrigin);
  }

  // A payload of kParcelBytes or more goes as the handle of a parcel instead
  // (see PendingReply), the text shared by every page it goes to.
  void deliver_to_view(Window& w, const std::string& name, const std::shared_ptr<const std::string>& payload) {
    const bool large = payload->size() >= kParcelBytes;
    const std::string handle = large ? parcels.put(w.label, payload) : std::string();
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "name", g_variant_new_string(name.c_str()));
    g_variant_dict_insert_value(&dict, "payload", g_variant_new_string(large ? "" : payload->c_str()));
    g_variant_dict_insert_value(&dict, "handle", g_variant_new_string(handle.c_str()));
    WebKitWebView* view = w.view;
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(
        view, kDeliverScript, -1, args, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);  // a page that is loading or gone misses the event
        },
        nullptr);
  }

  void deliver_to_pages(const std::string& name, const std::shared_ptr<const std::string>& payload) {
    for (auto& [label, w] : windows) {
      if (page_is_own(w->view)) deliver_to_view(*w, name, payload);
    }
  }

  // ---- page messages ----

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<Window*>(data);
    page_spoke(*w);
    w->impl->handle_page_message(*w, value, reply);
    return TRUE;
  }

  // ---- keys typed before a hidden window's page listens ----

  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->replaying || !w->hold_keys || (w->page_spoke && w->held_keys.empty())) return FALSE;
    w->held_keys.emplace_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
    return TRUE;
  }

  // Delivers the held keys in order, before any key still queued behind them.
  static void page_spoke(Window& w) {
    if (w.page_spoke) return;
    w.page_spoke = true;
    if (w.held_keys.empty()) return;
    log::info(kHost, "delivering {} key events typed before the page listened label={}", w.held_keys.size(), w.label);
    w.replaying = true;
    while (!w.held_keys.empty()) {
      auto event = std::move(w.held_keys.front());
      w.held_keys.pop_front();
      gtk_widget_event(w.window, event.get());
    }
    w.replaying = false;
  }

  void handle_page_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, value, &parcels, w.label);
    if (!page_is_own(w.view)) {
      const char* uri = webkit_web_view_get_uri(w.view);
      log::warn(kHost, "refused host call from a foreign page label={} uri={}", w.label,
                escape_for_log(uri ? uri : ""));
      pending->reject(std::string(kForeignCallerText));
      return;
    }
    gchar* raw = jsc_value_to_string(value);
    auto message = parse_page_message(raw ? raw : "", w.bridge_key);
    g_free(raw);
    if (!message.ok()) {
      if (message.error().outermost() == kForeignCallerText) {
        log::warn(kHost, "refused host call from a frame without the page's key label={}", w.label);
      }
      pending->reject(message.error().outermost());
      return;
    }
    switch (message->kind) {
      case PageMessageKind::invoke: queue_invocation(w.label, std::move(message).value(), pending); return;
      case PageMessageKind::clipboard_files:
        // Like a file drop: paths only, for the application's own pages.
        request_clipboard_files([pending](const std::vector<std::filesystem::path>& paths) {
          pending->resolve(clipboard_files_json(paths));
        });
        return;
      case PageMessageKind::window:
      case PageMessageKind::clipboard_image:
      case PageMessageKind::host_operation: host_operation(w, message->operation, pending); return;
    }
  }

  // A page call of one of the host's own operations, checked against the page permissions.
  void host_operation(Window& w, const std::string& operation, const std::shared_ptr<PendingReply>& pending) {
    if (!operation_allowed(operation, w.label, true)) {
      pending->reject(operation_refused_text(operation));
      return;
    }
    if (operation == "plugin:clipboard-manager|read_image") {
      request_clipboard_image([pending](Result<ClipboardImage> image) {
        if (image.ok()) {
          pending->resolve(clipboard_image_json(*image));
        } else {
          pending->reject(image.error().outermost());
        }
      });
      return;
    }
    if (window_operation(w, operation)) {
      pending->resolve("null");
      return;
    }
    pending->reject(operation_unsupported_text(operation));
  }

  void queue_invocation(const std::string& label, PageMessage message, const std::shared_ptr<PendingReply>& pending) {
    Responder responder(message.command, [pending](bool ok, std::string text) {
      post([pending, ok, text = std::move(text)] {
        if (ok) {
          pending->resolve(text);
        } else {
          pending->reject(text);
        }
      });
    });
    Invocation invocation{std::move(message.command), std::move(message.args), label};
    auto job = std::make_shared<std::pair<Invocation, Responder>>(std::move(invocation), std::move(responder));
    if (!command_queue || !command_queue->send([this, job] {
          CommandHandler handler;
          {
            std::lock_guard lock(handlers_mutex);
            handler = command_handler;
          }
          deliver_invocation(handler, std::move(job->first), std::move(job->second));
        })) {
      job->second.reject("the host is shutting down");
    }
  }

  // False for an operation that is not one of the window actions.
  bool window_operation(Window& w, std::string_view operation) {
    GtkWindow* win = GTK_WINDOW(w.window);
    if (operation == "plugin:window|start_dragging") {
      if (w.press_button != 0) {
        gtk_window_begin_move_drag(win, static_cast<gint>(w.press_button), w.press_x, w.press_y, w.press_time);
      }
    } else if (operation == "plugin:window|minimize") {
      gtk_window_iconify(win);
    } else if (operation == "plugin:window|toggle_maximize" || operation == "plugin:window|internal_toggle_maximize") {
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
    } else if (operation == "plugin:window|close") {
      // Goes through delete-event, so the close rule of the shell applies.
      gtk_window_close(win);
    } else {
      return false;
    }
    return true;
  }

  // ---- clipboard ----

  static ClipboardImage rgba_from_pixbuf(GdkPixbuf* pixbuf) {
    ClipboardImage image;
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    std::size_t o = 0;
    for (int y = 0; y < height; ++y) {
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < width; ++x) {
        const guchar* p = row + static_cast<std::ptrdiff_t>(x) * channels;
        image.rgba[o++] = p[0];
        image.rgba[o++] = p[1];
        image.rgba[o++] = p[2];
        image.rgba[o++] = channels == 4 ? p[3] : 255;
      }
    }
    return image;
  }

  // Main thread; `done` runs on the main thread.
  static void request_clipboard_image(std::function<void(Result<ClipboardImage>)> done) {
    auto* boxed = new std::function<void(Result<ClipboardImage>)>(std::move(done));
    gtk_clipboard_request_image(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
          std::unique_ptr<std::function<void(Result<ClipboardImage>)>> cb(
              static_cast<std::function<void(Result<ClipboardImage>)>*>(data));
          if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
            (*cb)(support::make_error(std::string(kClipboardEmpty)));
          } else {
            (*cb)(rgba_from_pixbuf(pixbuf));
          }
        },
        boxed);
  }

  // Files copied in a file manager: the standard list first, then the form
  // GNOME's file manager (and others after it) offers. Main thread; `done`
  // runs on the main thread, with no paths when the clipboard holds no files.
  using FilesDone = std::function<void(std::vector<std::filesystem::path>)>;
  static constexpr std::array<const char*, 2> kClipboardFileTargets{"text/uri-list", "x-special/gnome-copied-files"};

  static void request_clipboard_files(FilesDone done, std::size_t target = 0) {
    if (target >= kClipboardFileTargets.size()) {
      done({});
      return;
    }
    struct Request {
      FilesDone done;
      std::size_t target;
    };
    gtk_clipboard_request_contents(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern_static_string(kClipboardFileTargets[target]),
        [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
          std::unique_ptr<Request> request(static_cast<Request*>(data));
          const guchar* bytes = selection != nullptr ? gtk_selection_data_get_data(selection) : nullptr;
          const gint length = selection != nullptr ? gtk_selection_data_get_length(selection) : -1;
          std::vector<std::filesystem::path> paths;
          if (bytes != nullptr && length > 0) {
            // The GNOME form's first line ("copy" or "cut") is no address and is skipped.
            paths = paths_from_uri_list(
                std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
          }
          if (!paths.empty()) {
            request->done(std::move(paths));
          } else {
            request_clipboard_files(std::move(request->done), request->target + 1);
          }
        },
        new Request{std::move(done), target});
  }

  // ---- window signals ----

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    CloseRequestHandler handler;
    {
      std::lock_guard lock(w->impl->handlers_mutex);
      handler = w->impl->close_handler;
    }
    const bool keep = handler && handler(w->label);
    return keep ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* impl = w->impl;
    std::string label = w->label;
    impl->parcels.drop_owner(label);
    // Erasing frees `w`; nothing may touch it afterwards.
    impl->windows.erase(impl->windows.find(label));
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
      w->press_button = event->button;
      w->press_x = static_cast<gint>(event->x_root);
      w->press_y = static_cast<gint>(event->y_root);
      w->press_time = event->time;
    }
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(target, kAppOrigin)) {
      return FALSE;
    }
    log::warn(kHost, "refused navigation away from the application label={} uri={}", w->label, escape_for_log(target));
    (void)view;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // A page whose web process ended (crashed, or over its memory limit) stays
  // blank: load it again, but not in a loop when the new process ends at once.
  // Either way the window says so above the page.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    const gint64 now = g_get_monotonic_time();
    const bool again_soon = w->reloaded_at != 0 && now - w->reloaded_at < kReloadPause;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      log::error(kHost, "web process {} label={}; the page stays blank", why, w->label);
      return;
    }
    if (again_soon) {
      log::error(kHost, "web process {} label={}; the page stays blank", why, w->label);
      show_notice(*w,
                  fmt::format("The page stopped again: its web process {}. Quit Quenvale and start it again.", why));
      return;
    }
    log::warn(kHost, "web process {} label={}; loading the page again", why, w->label);
    w->reloaded_at = now;
    webkit_web_view_load_uri(view, w->page.c_str());
    show_notice(*w, fmt::format("The page stopped (its web process {}) and was loaded again.", why));
  }

  static void show_notice(Window& w, const std::string& text) {
    gtk_label_set_text(GTK_LABEL(w.notice_text), text.c_str());
    gtk_widget_show(w.notice);
  }

  static GtkWidget* new_notice(GtkWidget** text) {
    GtkWidget* bar = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
    *text = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(*text), TRUE);
    gtk_label_set_xalign(GTK_LABEL(*text), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), *text);
    gtk_widget_show(*text);
    g_signal_connect(bar, "response",
                     G_CALLBACK(+[](GtkInfoBar* b, gint, gpointer) { gtk_widget_hide(GTK_WIDGET(b)); }), nullptr);
    return bar;
  }
  static constexpr gint64 kReloadPause = 10 * G_USEC_PER_SEC;

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // What the page before had not fetched, the new one will never ask for.
    if (event == WEBKIT_LOAD_STARTED) {
      w->impl->parcels.drop_owner(w->label);
      w->page_spoke = false;
    }
    if (event == WEBKIT_LOAD_FINISHED) log::info(kHost, "page loaded label={}", w->label);
  }

  // ---- native file drops ----

  static bool is_external_file_drag(GtkWidget* widget, GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    (void)widget;
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
  }

  void deliver_drag(Window& w, std::string_view type, const std::vector<std::filesystem::path>& paths) {
    deliver_to_view(w, std::string(kDragDropEvent),
                    std::make_shared<const std::string>(drag_drop_payload(type, paths, w.drag_x, w.drag_y)));
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!is_external_file_drag(widget, context)) return FALSE;
    w->drag_x = x;
    w->drag_y = y;
    w->impl->deliver_drag(*w, w->drag_active ? "over" : "enter", {});
    w->drag_active = true;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->drag_active) return;
    // GTK sends a leave just before every drop; only a leave without a drop is one.
    Impl* impl = w->impl;
    std::string label = w->label;
    post([impl, label] {
      Window* win = impl->find(label);
      if (win == nullptr || win->dropping || !win->drag_active) return;
      win->drag_active = false;
      impl->deliver_drag(*win, "leave", {});
    });
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!is_external_file_drag(widget, context)) return FALSE;
    w->dropping = true;
    w->drag_x = x;
    w->drag_y = y;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->dropping) return;
    w->dropping = false;
    w->drag_active = false;
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    std::vector<std::filesystem::path> paths;
    if (bytes != nullptr && length > 0) {
      paths =
          paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    }
    w->impl->deliver_drag(*w, "drop", paths);
    gtk_drag_finish(context, TRUE, FALSE, time);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
  }

  // ---- schemes ----

  // with_policy: the page's content security policy (app-scheme pages).
  static void finish_with(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* body,
                          bool with_policy) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Setting the headers replaces the type given above; without it nosniff makes WebKit drop the
    // style sheet (the page would load unstyled).
    soup_message_headers_append(headers, "Content-Type", content_type);
    if (with_policy) soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void finish_text(WebKitURISchemeRequest* request, int status, const char* text) {
    GBytes* body = g_bytes_new(text, std::char_traits<char>::length(text));
    finish_with(request, status, "text/plain; charset=utf-8", body, false);
    g_bytes_unref(body);
  }

  // A parcel goes to the page of the window it was made for, once, as bytes.
  void serve_parcel(WebKitURISchemeRequest* request, std::string_view handle) {
    WebKitWebView* asking = webkit_uri_scheme_request_get_web_view(request);
    std::shared_ptr<const std::string> text;
    for (auto& [label, w] : windows) {
      if (w->view == asking) text = parcels.take(handle, label);
    }
    if (!text) {
      finish_text(request, 404, "Not Found");
      return;
    }
    auto* owned = new std::shared_ptr<const std::string>(std::move(text));
    GBytes* body = g_bytes_new_with_free_func(
        (*owned)->data(), (*owned)->size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, owned);
    finish_with(request, 200, "application/json; charset=utf-8", body, false);
    g_bytes_unref(body);
  }

  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = path_after_prefix(uri ? uri : "", "quenvale://localhost");
    if (path && starts_with(*path, kParcelPath)) {
      static_cast<Impl*>(data)->serve_parcel(request, std::string_view(*path).substr(kParcelPath.size()));
      return;
    }
    const EmbeddedAsset* asset = path ? find_embedded_asset(embedded_assets(), *path) : nullptr;
    if (asset == nullptr) {
      finish_text(request, 404, "Not Found");
      return;
    }
    auto bytes = brotli_decompress(asset->compressed);
    if (!bytes.ok()) {
      log::error(kHost, "embedded front-end file is damaged path={} error={}", asset->path, bytes.error().full());
      finish_text(request, 500, "Internal Server Error");
      return;
    }
    auto* owned = new std::string(std::move(bytes).value());
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    const std::string mime(mime_type_for_path(asset->path));
    finish_with(request, 200, mime.c_str(), body, true);
    g_bytes_unref(body);
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto encoded = path_after_prefix(uri ? uri : "", kAssetOrigin);
    const AssetDecision decision = impl->scope.decide(encoded ? *encoded : std::string());
    switch (decision.verdict) {
      case AssetVerdict::forbidden:
        log::warn(kHost, "{}", escape_for_log(asset_refusal_text(decision.requested)));
        finish_text(request, 403, "Forbidden");
        return;
      case AssetVerdict::missing: finish_text(request, 404, "Not Found"); return;
      case AssetVerdict::serve: break;
    }
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(decision.file.c_str(), &contents, &length, nullptr)) {
      finish_text(request, 404, "Not Found");
      return;
    }
    GBytes* body = g_bytes_new_take(contents, length);
    const std::string mime(mime_type_for_path(decision.file.string()));
    finish_with(request, 200, mime.c_str(), body, false);
    g_bytes_unref(body);
  }

  // ---- automation ----

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Window* w = impl->find(kMainWindow);
    if (w == nullptr && !impl->windows.empty()) w = impl->windows.begin()->second.get();
    return w ? w->view : nullptr;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->options.app_name.c_str());
    webkit_application_info_set_version(info, 0, 3, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
  }

  bool automation_on() const {
#ifdef QUENVALE_AUTOMATION
    return options.automation;
#else
    return false;
#endif
  }

  // ---- set-up ----

  Status init_context() {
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

  Status create_window(const WindowSpec& spec) {
    if (find(spec.label) != nullptr) {
      return support::make_error(fmt::format("a window with the label {} already exists", spec.label));
    }
    auto entry = std::make_unique<Window>();
    Window* w = entry.get();
    w->impl = this;
    w->label = spec.label;
    w->resizable = spec.resizable;
    w->hold_keys = !spec.visible;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    w->bridge_key = new_bridge_key();
    const std::string script = bridge_script(spec.label, w->bridge_key);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    const std::string handler_name(kMessageHandlerName);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(),
                                                                                nullptr)) {
      g_object_unref(content);
      return support::make_error("register the page message handler");
    }
    g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                     G_CALLBACK(on_script_message), w);

    // Every view after the first shares its web process: the hidden quick-capture
    // page would otherwise hold a whole second renderer in memory all day. A
    // related view takes its context and automation flag from the first.
    WebKitWebView* related = windows.empty() ? nullptr : windows.begin()->second->view;
    w->view = related != nullptr ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                                "user-content-manager", content, nullptr))
                                 : WEBKIT_WEB_VIEW(g_object_new(
                                       WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", automation_on() ? TRUE : FALSE, nullptr));
    g_object_unref(content);  // the view holds it

    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_decorated(win, spec.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(win, spec.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_focus_on_map(win, spec.focus ? TRUE : FALSE);
    if (spec.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(win, spec.width, spec.height);
    if (spec.resizable) {
      GdkGeometry geometry{};
      int hints = 0;
      if (spec.min_width || spec.min_height) {
        geometry.min_width = spec.min_width.value_or(0);
        geometry.min_height = spec.min_height.value_or(0);
        hints |= GDK_HINT_MIN_SIZE;
      }
      if (spec.max_width || spec.max_height) {
        geometry.max_width = spec.max_width.value_or(G_MAXINT);
        geometry.max_height = spec.max_height.value_or(G_MAXINT);
        hints |= GDK_HINT_MAX_SIZE;
      }
      if (hints != 0) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    } else {
      pin_size(w->window, spec.width, spec.height);
    }

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    w->notice = new_notice(&w->notice_text);
    gtk_box_pack_start(GTK_BOX(column), w->notice, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    gtk_widget_show(column);
    gtk_container_add(GTK_CONTAINER(w->window), column);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w);
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(on_key), w);
    g_signal_connect(w->window, "key-release-event", G_CALLBACK(on_key), w);
    if (spec.file_drop) {
      g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
      g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
      g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
      g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w);
    }
    windows.emplace(spec.label, std::move(entry));

    w->page = std::string(kAppOrigin) + spec.page;
    webkit_web_view_load_uri(w->view, w->page.c_str());
    gtk_widget_show(GTK_WIDGET(w->view));
    if (spec.visible) {
      gtk_widget_show(w->window);
      if (spec.focus) gtk_window_present(win);
    }
    return {};
  }

  // A window the user may not resize still changes size in code. GTK sizes a
  // non-resizable window to its content's natural size (a web page's height),
  // so such a window stays resizable for GTK with its minimum and maximum pinned.
  static void pin_size(GtkWidget* window, int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }

  void set_size(Window& w, double width, double height) {
    const int iw = static_cast<int>(std::lround(width));
    const int ih = static_cast<int>(std::lround(height));
    if (!w.resizable) pin_size(w.window, iw, ih);
    gtk_window_resize(GTK_WINDOW(w.window), iw, ih);
  }
};

// ---------------------------------------------------------------------------

GtkHost::GtkHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Status GtkHost::open_display(const std::vector<std::string>& arguments) {
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  argv.reserve(copies.size());
  for (auto& a : copies) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  char** argv_ptr = argv.data();
  // A second call after a successful one only answers that the display is open.
  if (!gtk_init_check(&argc, &argv_ptr)) {
    return support::make_error("open the display: no X11 or Wayland display could be opened");
  }
  return {};
}

void GtkHost::show_startup_failure(const std::vector<std::string>& arguments, const std::string& text) {
  if (!open_display(arguments).ok()) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             "Quenvale could not start");
  // The text goes in as an argument, never as a format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Quenvale could not start");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  log::info(kHost, "start-up failure shown in a dialog");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

namespace {

// Every window made afterwards carries it; a picture that does not decode is
// logged and leaves the toolkit's default.
void set_default_window_icon(const std::vector<std::uint8_t>& png) {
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

}  // namespace

Result<std::unique_ptr<GtkHost>> GtkHost::create(GtkHostOptions options) {
  QV_CHECK(open_display(options.arguments));

  set_default_window_icon(options.window_icon_png);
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
  // A session's logout ends programs with SIGTERM, a terminal with SIGINT:
  // either ends the loop as Quit does, so what follows the loop (an unfinished
  // update download's removal) still happens. Once only: the source goes with
  // it, the default action comes back, and a second signal ends a program
  // whose loop no longer turns.
  const auto on_signal = [](gpointer data) -> gboolean {
    static_cast<GtkHost*>(data)->exit(0);
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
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

Status GtkHost::create_window(const WindowSpec& spec) {
  return impl_->on_main_status([this, spec] { return impl_->create_window(spec); });
}

bool GtkHost::window_exists(std::string_view label) {
  auto r =
      impl_->on_main_wait<bool>([this, l = std::string(label)]() -> Result<bool> { return impl_->find(l) != nullptr; });
  return r.ok() && *r;
}

Result<bool> GtkHost::window_visible(std::string_view label) {
  return impl_->on_main_wait<bool>([this, l = std::string(label)]() -> Result<bool> {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    return gtk_widget_get_visible(w->window) != FALSE;
  });
}

Status GtkHost::show_window(std::string_view label) {
  return impl_->on_main_status([this, l = std::string(label)]() -> Status {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    gtk_widget_show(w->window);
    return {};
  });
}

Status GtkHost::hide_window(std::string_view label) {
  return impl_->on_main_status([this, l = std::string(label)]() -> Status {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    gtk_widget_hide(w->window);
    return {};
  });
}

Status GtkHost::focus_window(std::string_view label) {
  return impl_->on_main_status([this, l = std::string(label)]() -> Status {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  });
}

Status GtkHost::set_window_size(std::string_view label, double width, double height) {
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
    return support::make_error(fmt::format("invalid window size {}x{}", width, height));
  }
  return impl_->on_main_status([this, l = std::string(label), width, height]() -> Status {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    impl_->set_size(*w, width, height);
    return {};
  });
}

Status GtkHost::show_notice(std::string_view label, std::string_view text) {
  return impl_->on_main_status([this, l = std::string(label), t = std::string(text)]() -> Status {
    auto* w = impl_->find(l);
    if (w == nullptr) return window_missing(l);
    Impl::show_notice(*w, t);
    return {};
  });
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

void GtkHost::show_file_dialog(FileDialogRequest request, FileDialogCallback done) {
#ifdef QUENVALE_AUTOMATION
  if (impl_->options.automation) {
    if (const auto scripted = support::env_raw("QV_INVOKE_DIALOG_PATHS")) {
      std::vector<std::filesystem::path> chosen;
      std::string_view rest(*scripted);
      while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view part = rest.substr(0, colon);
        if (!part.empty()) chosen.emplace_back(part);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
      if (request.kind != FileDialogKind::open_files && chosen.size() > 1) chosen.resize(1);
      spawn_task([done = std::move(done), chosen = std::move(chosen)]() mutable { done(std::move(chosen)); });
      return;
    }
  }
#endif
  auto shared_done = std::make_shared<FileDialogCallback>(std::move(done));
  Impl* impl = impl_.get();
  run_on_main([this, impl, request = std::move(request), shared_done] {
    GtkWindow* parent = nullptr;
    if (auto* w = impl->find(request.parent_label)) parent = GTK_WINDOW(w->window);
    const bool save = request.kind == FileDialogKind::save_file;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.kind == FileDialogKind::open_files ? TRUE : FALSE);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!request.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    }
    // Without a folder of its own the chooser would open in the program's
    // working folder, which means nothing to the user; the home folder does.
    gtk_file_chooser_set_current_folder(chooser,
                                        request.start_folder ? request.start_folder->c_str() : g_get_home_dir());
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // Patterns are case-sensitive; match every case of the extension.
        std::string pattern = "*.";
        for (char c : ext) {
          const char lo = static_cast<char>(g_ascii_tolower(c));
          const char up = static_cast<char>(g_ascii_toupper(c));
          if (lo == up) {
            pattern.push_back(c);
          } else {
            pattern += {'[', lo, up, ']'};
          }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    struct Pending {
      GtkHost* host;
      std::shared_ptr<FileDialogCallback> done;
    };
    auto* pending = new Pending{this, shared_done};
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          std::vector<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* n = names; n != nullptr; n = n->next) {
              chosen.emplace_back(static_cast<const char*>(n->data));
            }
            g_slist_free_full(names, g_free);
          }
          auto done_fn = p->done;
          p->host->spawn_task([done_fn, chosen = std::move(chosen)]() mutable { (*done_fn)(std::move(chosen)); });
          g_object_unref(d);
        }),
        pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

namespace {
Status launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no application";
    if (error) g_error_free(error);
    return support::make_error(text);
  }
  return {};
}
}  // namespace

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

Result<ClipboardImage> GtkHost::read_clipboard_image() {
  if (impl_->on_main()) {
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (pixbuf == nullptr) return support::make_error(std::string(kClipboardEmpty));
    ClipboardImage image = Impl::rgba_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    return image;
  }
  auto promise = std::make_shared<std::promise<Result<ClipboardImage>>>();
  auto future = promise->get_future();
  Impl::post([promise] {
    Impl::request_clipboard_image([promise](Result<ClipboardImage> image) { promise->set_value(std::move(image)); });
  });
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (impl_->stopped.load()) return support::make_error("the event loop has stopped");
  }
  return future.get();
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
