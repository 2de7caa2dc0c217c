#pragma once
// The webview host as the rest of the program sees it: windows by label,
// events to every page and to in-process subscriptions, the main thread, file
// dialogs, the opener, the clipboard, and process control. Commands, shell
// logic, sync and backups talk only to this interface, so they run in tests
// against the in-memory fake without a display.
//
// Threads: unless a method says otherwise it may be called from any thread.
// Window operations are carried out on the main thread; called from another
// thread they wait for it, called on it they run inline.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quenvale::host {

using support::Error;
using support::Result;
using support::Status;

// Labels of the program's two windows.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kQuickCaptureWindow = "quick-capture";

// One call of a program command by a page.
struct Invocation {
  std::string command;
  // The arguments as the page sent them: JSON text, an object for every
  // shipped call. Left unparsed so the command layer applies its own strict reader.
  std::string args;
  // Label of the window whose page made the call; empty when the caller is not
  // a window's page.
  std::string window_label;
};

// Settles one pending page call. Move-only; answers at most once. A responder
// destroyed without an answer rejects the call, so no page promise hangs.
// May be moved to and answered from any thread.
class Responder {
 public:
  // ok = true: `text` is the JSON text of the value; ok = false: `text` is the
  // error text and `kind` the kind of its cause.
  using Settle = std::function<void(bool ok, std::string text, support::ErrorKind kind)>;

  Responder() = default;
  // `command` names the call in the text used when the responder is dropped.
  Responder(std::string command, Settle settle);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Both return false (and do nothing) when the call was already settled.
  bool resolve(std::string json_text);
  bool reject(std::string error_text, support::ErrorKind kind = support::ErrorKind::other);

  [[nodiscard]] bool pending() const { return static_cast<bool>(settle_); }
  [[nodiscard]] const std::string& command() const { return command_; }

 private:
  bool settle(bool ok, std::string text, support::ErrorKind kind);

  std::string command_;
  Settle settle_;
};

// Text a dropped responder rejects with.
std::string dropped_answer_text(std::string_view command);
// Text a call is rejected with when no handler takes its name.
std::string command_not_found_text(std::string_view command);
// Text a call is rejected with when its argument text is `bytes` long (or,
// with `at_least`, that long or longer) and its command takes `cap` at most.
std::string arguments_too_long_text(std::string_view command, std::size_t bytes, std::size_t cap,
                                    bool at_least = false);

// Largest argument text each command takes, by name.
using ArgumentCap = std::function<std::size_t(std::string_view command)>;

// Takes a page call. Returns true when it owns the call (it has moved the
// responder away or answered it); false leaves the call to the host, which
// rejects it as not found.
using CommandHandler = std::function<bool(Invocation&& invocation, Responder&& responder)>;

// Hands one call to the handler: an unknown name is rejected with the not-found
// text, an exception escaping the handler with its description; either way the
// call is answered exactly once.
void deliver_invocation(const CommandHandler& handler, Invocation invocation, Responder responder);

// Addresses the opener accepts: http and https only, no control characters or blanks.
Status check_openable_url(std::string_view url);

// Event names: non-empty, letters, digits and "-/:_" only.
bool is_valid_event_name(std::string_view name);

// ---- windows ----

struct WindowSpec {
  std::string label;
  std::string title;
  // Page on the app scheme, relative to its root; may carry a hash ("index.html#/quick-capture").
  std::string page = "index.html";
  // Inner size in logical pixels.
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = false;
  // Native file drops become drag-and-drop events for the page.
  bool file_drop = true;
};

// The main window of the compiled-in configuration.
WindowSpec main_window_spec();

// Called on the main thread when the user or a page asks to close a window.
// Return true to keep the window (the handler usually hides it instead).
using CloseRequestHandler = std::function<bool(const std::string& label)>;

// ---- events ----

using EventListener = std::function<void(const std::string& payload_json)>;
using ListenerId = std::uint64_t;

// ---- dialogs ----

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

enum class FileDialogKind { open_file, open_files, save_file };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::open_file;
  std::string title;
  std::vector<FileFilter> filters;
  std::string proposed_name;  // save dialogs
  std::optional<std::filesystem::path> start_folder;
  std::string parent_label;  // window the dialog belongs to; empty for none
};

// Chosen paths; empty when the user cancelled. Called exactly once, never on the main thread.
using FileDialogCallback = std::function<void(std::vector<std::filesystem::path> chosen)>;

// ---- clipboard ----

struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // four bytes a pixel, rows top to bottom, no padding
};

// Text of a clipboard read that finds no image.
inline constexpr std::string_view kClipboardEmpty = "clipboard is empty";

class Host {
 public:
  virtual ~Host() = default;

  // Registers the single handler of page calls. Set before pages load.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_close_request_handler(CloseRequestHandler handler) = 0;

  // Fails when a window with the label exists or cannot be created.
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual bool window_exists(std::string_view label) = 0;
  virtual Result<bool> window_visible(std::string_view label) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  // Inner size in logical pixels (fractions are rounded by the window system).
  virtual Status set_window_size(std::string_view label, double width, double height) = 0;
  // Shows a warning bar with `text` above the window's page until the person
  // closes it; it stays when the page loads again, so it reaches them even
  // while the page is not listening yet.
  virtual Status show_notice(std::string_view label, std::string_view text) = 0;
  // The same with a button on the bar: pressing it hides the bar and emits
  // `button.event` with `button.payload_json` to the pages.
  struct NoticeButton {
    std::string label;
    std::string event;
    std::string payload_json;
  };
  virtual Status show_notice_with_button(std::string_view label, std::string_view text, const NoticeButton& button) = 0;

  // Delivers the event to the page of every window, then to the in-process
  // listeners of that name (on the calling thread, inside this call). A name
  // failing is_valid_event_name is refused and reaches no one.
  virtual Status emit(std::string_view event, const std::string& payload_json) = 0;
  // Listeners must not block; they run on whichever thread emits.
  virtual ListenerId listen(std::string event, EventListener listener) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // Runs `work` on the main thread: inline when already on it, else queued.
  virtual void run_on_main(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;
  // Runs `work` on the host's task pool (background commands and their blocking steps).
  virtual void spawn_task(std::function<void()> work) = 0;

  virtual void show_file_dialog(FileDialogRequest request, FileDialogCallback done) = 0;

  // Opens a file or folder with the desktop's default application.
  virtual Status open_path(const std::filesystem::path& path) = 0;
  // Opens an http or https address in the default browser; other schemes are refused.
  virtual Status open_url(std::string_view url) = 0;

  // Fails with kClipboardEmpty when the clipboard holds no image.
  virtual Result<ClipboardImage> read_clipboard_image() = 0;

  // Ends the event loop; the process then ends with `status`.
  virtual void exit(int status) = 0;
  // Starts the program file again in place of this process, with the same arguments.
  virtual Status restart() = 0;
};

}  // namespace quenvale::host
