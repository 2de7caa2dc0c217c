#pragma once
// The desktop Host: GTK 3 windows with one WebKitGTK view each. No GTK or
// WebKit header leaks out of this folder.
//
// Threads: create() and run() on the main thread (the one that calls
// gtk_init); every Host method from any thread. Page calls of program
// commands are delivered one at a time, in arrival order, on the host's
// command thread; answers go back to the pages through the main thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "host/staged_drafts.hpp"

namespace quenvale::host {

// The desktop entry's id, which the windows carry as program name and class
// (WM_CLASS, the Wayland app id) and the installed icons are named after.
inline constexpr const char* kApplicationId = "com.quenvale.desktop";

struct GtkHostOptions {
  // Folders whose files pages may load through the asset scheme (asset_roots_for_data_root).
  std::vector<std::filesystem::path> asset_roots;
  // Base folder of the webview's own storage (localStorage and caches).
  std::filesystem::path webview_data_dir;
  // Program arguments, the program's own name first; for the toolkit and for restart().
  std::vector<std::string> arguments;
  std::string app_name = "Quenvale";
  std::string app_version = "0.3.0";
  // The icon every window shows to the window manager (task switchers read it
  // from _NET_WM_ICON): the icon theme's icon of this name when it is
  // installed, else the PNG bytes; both empty leave the toolkit's default.
  std::string window_icon_name = kApplicationId;
  std::vector<std::uint8_t> window_icon_png;
  // The largest argument text of each command; a page call past it is refused
  // before its text is read. Empty: kPageArgumentBytes (host/bridge_protocol.hpp)
  // for every command.
  ArgumentCap argument_cap;
  // Where the pages stage attachment drafts ahead of their captures; none
  // refuses staging, and a page then sends its drafts inside the capture.
  std::shared_ptr<StagedDrafts> staged_drafts;
  // Lets WebKitWebDriver drive the windows and makes file dialogs answer from
  // QV_INVOKE_DIALOG_PATHS. Has an effect only in builds made with automation.
  bool automation = false;
};

class GtkHost final : public Host {
 public:
  // Connects the toolkit to the display; fails when there is none. Touches
  // nothing on disk, so the program can check it before anything else.
  static Status open_display(const std::vector<std::string>& arguments);
  // Fails when there is no display.
  static Result<std::unique_ptr<GtkHost>> create(GtkHostOptions options);
  // Whether the icon theme finds an icon of this name (the program's own icon
  // once it is installed). Main thread, after open_display.
  static bool icon_installed(const std::string& name);
  // A start-up failure in a small dialog, when a display can be opened; waits
  // until the user closes it. Without a display it does nothing.
  static void show_startup_failure(const std::vector<std::string>& arguments, const std::string& text);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // Runs the event loop until exit(); answers the exit status.
  int run();

  void set_command_handler(CommandHandler handler) override;
  void set_close_request_handler(CloseRequestHandler handler) override;
  Status create_window(const WindowSpec& spec) override;
  bool window_exists(std::string_view label) override;
  Result<bool> window_visible(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status set_window_size(std::string_view label, double width, double height) override;
  Status show_notice(std::string_view label, std::string_view text) override;
  Status show_notice_with_button(std::string_view label, std::string_view text, const NoticeButton& button) override;
  Status emit(std::string_view event, const std::string& payload_json) override;
  ListenerId listen(std::string event, EventListener listener) override;
  void unlisten(ListenerId id) override;
  void run_on_main(std::function<void()> work) override;
  bool on_main_thread() const override;
  void spawn_task(std::function<void()> work) override;
  void show_file_dialog(FileDialogRequest request, FileDialogCallback done) override;
  Status open_path(const std::filesystem::path& path) override;
  Status open_url(std::string_view url) override;
  Result<ClipboardImage> read_clipboard_image() override;
  void exit(int status) override;
  Status restart() override;

  struct Impl;

 private:
  explicit GtkHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenvale::host
