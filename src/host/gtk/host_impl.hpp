#pragma once
// The desktop host's state, shared by the files of this folder, one a job:
// gtk_host.cpp (set-up, the main thread, events, the opener, process
// control), windows.cpp, page_bridge.cpp (page messages and their answers,
// events to the pages), app_scheme.cpp (the app and asset schemes, parcels),
// dialogs.cpp, clipboard.cpp, drag_drop.cpp and automation.cpp. Private to
// this folder.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/asset_scope.hpp"
#include "host/bridge_protocol.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/key_hold.hpp"
#include "host/parcels.hpp"
#include "host/web_renderer.hpp"
#include "support/channel.hpp"
#include "support/log.hpp"
#include "support/thread_pool.hpp"

namespace quenvale::host {

inline constexpr std::string_view kAppScheme = "quenvale";
inline constexpr std::string_view kAppOrigin = "quenvale://localhost/";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost/";

bool starts_with(std::string_view text, std::string_view prefix);
// Control characters of outside text (addresses, paths) never reach the log raw.
std::string escape_for_log(std::string_view text);
Error window_missing(std::string_view label);

// A page call waiting for its answer (page_bridge.cpp).
struct PendingReply;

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
    GtkWidget* notice_button = nullptr;
    // What the notice's button emits while it is shown.
    std::string notice_event;
    std::string notice_payload;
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
    // Keys typed into a window created hidden before its page takes them.
    KeyHold<std::unique_ptr<GdkEvent, EventFree>> keys{false};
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

  // ---- main thread plumbing (gtk_host.cpp) ----

  static void post(std::function<void()> work);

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

  Status on_main_status(std::function<Status()> work);
  Window* find(std::string_view label);
  Status init_context();

  // ---- pages (page_bridge.cpp) ----

  static bool page_is_own(WebKitWebView* view);
  void deliver_to_view(Window& w, const std::string& name, const std::shared_ptr<const std::string>& payload);
  void deliver_to_pages(const std::string& name, const std::shared_ptr<const std::string>& payload);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  void handle_page_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void host_operation(Window& w, const std::string& operation, const std::shared_ptr<PendingReply>& pending);
  void stage_draft(Window& w, const PageMessage& message, const std::shared_ptr<PendingReply>& pending);
  void queue_invocation(const std::string& label, PageMessage message, const std::shared_ptr<PendingReply>& pending);

  // ---- windows (windows.cpp) ----

  bool window_operation(Window& w, std::string_view operation);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static void show_notice(Window& w, const std::string& text, const Host::NoticeButton* button = nullptr);
  static void new_notice(Window& w);
  static constexpr gint64 kReloadPause = 10 * G_USEC_PER_SEC;
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  // Keys typed before a hidden window's page takes them.
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data);
  static void page_takes_keys(Window& w);
  static void focus_view_for_keys(Window& w);
  Status create_window(const WindowSpec& spec);
  static void pin_size(GtkWidget* window, int width, int height);
  void set_size(Window& w, double width, double height);

  // ---- clipboard (clipboard.cpp) ----

  static ClipboardImage rgba_from_pixbuf(GdkPixbuf* pixbuf);
  static void request_clipboard_image(std::function<void(Result<ClipboardImage>)> done);
  // Files copied in a file manager: the standard list first, then the form
  // GNOME's file manager (and others after it) offers. Main thread; `done`
  // runs on the main thread, with no paths when the clipboard holds no files.
  using FilesDone = std::function<void(std::vector<std::filesystem::path>)>;
  static constexpr std::array<const char*, 2> kClipboardFileTargets{"text/uri-list", "x-special/gnome-copied-files"};
  static void request_clipboard_files(FilesDone done, std::size_t target = 0);

  // ---- native file drops (drag_drop.cpp) ----

  static bool is_external_file_drag(GtkWidget* widget, GdkDragContext* context);
  void deliver_drag(Window& w, std::string_view type, const std::vector<std::filesystem::path>& paths);
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data);

  // ---- schemes (app_scheme.cpp) ----

  static void finish_with(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* body,
                          bool with_policy);
  static void finish_text(WebKitURISchemeRequest* request, int status, const char* text);
  void serve_parcel(WebKitURISchemeRequest* request, std::string_view handle);
  static void on_app_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data);

  // ---- automation (automation.cpp) ----

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

  bool automation_on() const {
#ifdef QUENVALE_AUTOMATION
    return options.automation;
#else
    return false;
#endif
  }
};

}  // namespace quenvale::host
