#pragma once
// An in-memory Host for tests of everything above the host: windows are
// records, emitted events are kept in order, dialogs answer what the test
// scripted, the opener records its calls. Main-thread work and tasks run
// inline, or wait in queues the test pumps.

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "host/host.hpp"

namespace quenvale::host {

class FakeHost final : public Host {
 public:
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool focused = false;
    double width = 0;
    double height = 0;
    std::vector<std::string> notices;
    // The event each notice's button emits; empty for a notice without one.
    std::vector<std::string> notice_events;
  };
  struct EmittedEvent {
    std::string name;
    std::string payload_json;
  };
  struct Answer {
    bool ok = false;
    std::string text;
    support::ErrorKind kind = support::ErrorKind::other;  // of a failure
  };

  FakeHost();

  // ---- test controls ----
  // When false, run_on_main and spawn_task queue their work until pumped.
  void set_inline(bool run_inline);
  // Runs queued main-thread work (also work queued while pumping); returns how many ran.
  std::size_t pump_main();
  std::size_t run_tasks();

  // Dialog answers, used in order; with none left a dialog is cancelled.
  void script_dialog_answer(std::vector<std::filesystem::path> chosen);
  std::vector<FileDialogRequest> dialog_requests() const;

  void set_clipboard_image(std::optional<ClipboardImage> image);
  // Makes the next window operations on `label` fail with `text` (empty clears).
  void fail_window_operations(std::string label, std::string text);

  std::vector<EmittedEvent> emitted() const;
  // The events emitted since the last call, which forgets them.
  std::vector<EmittedEvent> take_emitted();
  // Events and answers of invoke() calls in the order they happened:
  // "event <name>", "answer <command>".
  std::vector<std::string> timeline() const;
  std::vector<std::filesystem::path> opened_paths() const;
  std::vector<std::string> opened_urls() const;
  std::optional<Window> window(std::string_view label) const;
  std::optional<int> exit_status() const;
  int restart_count() const;

  // Simulates a page call from the window `label`; the answer is returned once settled
  // (run queued work first when the handler queues it). The host must outlive
  // the responders these calls hand out.
  std::shared_ptr<std::optional<Answer>> invoke(std::string command, std::string args_json, std::string label);
  // Simulates the user closing a window: asks the close handler, removes the window if allowed.
  bool request_close(std::string_view label);

  // ---- Host ----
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

 private:
  Status window_op(std::string_view label, const std::function<void(Window&)>& change);

  mutable std::mutex mutex_;
  std::thread::id main_thread_;
  bool inline_ = true;
  std::deque<std::function<void()>> main_queue_;
  std::deque<std::function<void()>> task_queue_;
  CommandHandler command_handler_;
  CloseRequestHandler close_handler_;
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, std::string, std::less<>> window_failures_;
  std::vector<EmittedEvent> emitted_;
  std::vector<std::string> timeline_;
  struct Listener {
    std::string event;
    EventListener fn;
  };
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_listener_ = 1;
  std::deque<std::vector<std::filesystem::path>> dialog_answers_;
  std::vector<FileDialogRequest> dialog_requests_;
  std::optional<ClipboardImage> clipboard_;
  std::vector<std::filesystem::path> opened_paths_;
  std::vector<std::string> opened_urls_;
  std::optional<int> exit_status_;
  int restarts_ = 0;
};

}  // namespace quenvale::host
