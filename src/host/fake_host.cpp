/*
 * Plays the host in memory: windows, events, dialogs, the clipboard and process control are plain
 * records that a driver can set up and read back. Work for the main thread and for tasks waits in
 * two queues until pump_main() or run_tasks() is called, unless inline mode runs it at once. One
 * mutex guards the shared state, and handlers, listeners and queued work are taken out under it
 * but called after it is released, so they can call back into the host.
 */
#include "host/fake_host.hpp"

#include <fmt/format.h>

#include <utility>

namespace quenvale::host {

namespace {
Error missing_window(std::string_view label) {
  return support::make_error(fmt::format("window {} not found", label), support::ErrorKind::not_found);
}
}  // namespace

// The thread that constructs the host counts as the main thread from then on.
FakeHost::FakeHost() : main_thread_(std::this_thread::get_id()) {}

// Affects only work handed in afterwards. What is already queued stays there until it is pumped.
void FakeHost::set_inline(bool run_inline) {
  std::lock_guard lock(mutex_);
  inline_ = run_inline;
}

// Runs until the queue is empty, including work that is added meanwhile: one item that queues
// another gives a result of 2.
std::size_t FakeHost::pump_main() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (main_queue_.empty()) return ran;
      work = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    // Called with the lock released, because the work may itself queue more or use other methods
    // of the host.
    work();
    ++ran;
  }
}

// Drains the task queue in the same way as pump_main(), on the calling thread, so tasks run one
// after another in the order they were spawned.
std::size_t FakeHost::run_tasks() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (task_queue_.empty()) return ran;
      work = std::move(task_queue_.front());
      task_queue_.pop_front();
    }
    work();
    ++ran;
  }
}

// Answers are used up in the order they were scripted, one for each dialog shown.
void FakeHost::script_dialog_answer(std::vector<std::filesystem::path> chosen) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(chosen));
}

std::vector<FileDialogRequest> FakeHost::dialog_requests() const {
  std::lock_guard lock(mutex_);
  return dialog_requests_;
}

void FakeHost::set_clipboard_image(std::optional<ClipboardImage> image) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(image);
}

// Makes the operations that go through window_op() fail with this text for the label, until an
// empty text lifts it. The window need not exist.
void FakeHost::fail_window_operations(std::string label, std::string text) {
  std::lock_guard lock(mutex_);
  if (text.empty()) {
    window_failures_.erase(label);
  } else {
    window_failures_[std::move(label)] = std::move(text);
  }
}

std::vector<FakeHost::EmittedEvent> FakeHost::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

// Hands over the record and leaves it empty, so the next call returns only newer events. The
// timeline is not cleared.
std::vector<FakeHost::EmittedEvent> FakeHost::take_emitted() {
  std::lock_guard lock(mutex_);
  return std::exchange(emitted_, {});
}

std::vector<std::string> FakeHost::timeline() const {
  std::lock_guard lock(mutex_);
  return timeline_;
}

std::vector<std::filesystem::path> FakeHost::opened_paths() const {
  std::lock_guard lock(mutex_);
  return opened_paths_;
}

std::vector<std::string> FakeHost::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

// Returns a copy, so later operations do not show in it.
std::optional<FakeHost::Window> FakeHost::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<int> FakeHost::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

int FakeHost::restart_count() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// The returned optional is empty until the command is answered, which may be during this call or
// later, for instance from a queued task.
std::shared_ptr<std::optional<FakeHost::Answer>> FakeHost::invoke(std::string command, std::string args_json,
                                                                  std::string label) {
  auto answer = std::make_shared<std::optional<Answer>>();
  // The callback holds the answer by shared ownership but the host by plain pointer, so the host
  // must still exist when the answer comes. The name is copied here because the original is moved
  // into the invocation below.
  Responder responder(command, [this, answer, command](bool ok, std::string text, support::ErrorKind kind) {
    std::lock_guard lock(mutex_);
    timeline_.push_back("answer " + command);
    *answer = Answer{ok, std::move(text), kind};
  });
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that no lock is held during delivery: the handler may answer at once, and the
    // answer callback takes the same lock.
    handler = command_handler_;
  }
  deliver_invocation(handler, Invocation{std::move(command), std::move(args_json), std::move(label)},
                     std::move(responder));
  return answer;
}

// True means that the window was closed. An unknown label gives false, and so does a handler that
// returns true to keep the window; without a handler the window closes.
bool FakeHost::request_close(std::string_view label) {
  CloseRequestHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (windows_.find(label) == windows_.end()) return false;
    handler = close_handler_;
  }
  const bool keep = handler && handler(std::string(label));
  if (!keep) {
    std::lock_guard lock(mutex_);
    windows_.erase(windows_.find(label));
  }
  return !keep;
}

void FakeHost::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

void FakeHost::set_close_request_handler(CloseRequestHandler handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
}

Status FakeHost::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  if (windows_.find(spec.label) != windows_.end()) {
    return support::make_error(fmt::format("a window with the label {} already exists", spec.label));
  }
  Window w;
  w.spec = spec;
  w.visible = spec.visible;
  // A window created hidden is not focused, even when its spec asks for focus.
  w.focused = spec.visible && spec.focus;
  w.width = spec.width;
  w.height = spec.height;
  windows_.emplace(spec.label, std::move(w));
  return {};
}

bool FakeHost::window_exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

Result<bool> FakeHost::window_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return missing_window(label);
  return it->second.visible;
}

// Common path of the operations that change a window. The change runs under the lock, so it should
// touch only the window it is given and not call the host.
Status FakeHost::window_op(std::string_view label, const std::function<void(Window&)>& change) {
  std::lock_guard lock(mutex_);
  // Looked up before the window itself, so a scripted failure wins over "not found".
  if (auto f = window_failures_.find(label); f != window_failures_.end()) {
    return support::make_error(f->second);
  }
  auto it = windows_.find(label);
  if (it == windows_.end()) return missing_window(label);
  change(it->second);
  return {};
}

Status FakeHost::show_window(std::string_view label) {
  return window_op(label, [](Window& w) { w.visible = true; });
}

Status FakeHost::hide_window(std::string_view label) {
  return window_op(label, [](Window& w) {
    w.visible = false;
    // Hiding also drops the focus, and showing the window again does not bring it back.
    w.focused = false;
  });
}

Status FakeHost::focus_window(std::string_view label) {
  return window_op(label, [](Window& w) { w.focused = true; });
}

Status FakeHost::set_window_size(std::string_view label, double width, double height) {
  return window_op(label, [&](Window& w) {
    w.width = width;
    w.height = height;
  });
}

Status FakeHost::show_notice(std::string_view label, std::string_view text) {
  return window_op(label, [&](Window& w) {
    w.notices.emplace_back(text);
    // An empty entry keeps the two lists in step, so that notice_events[i] always belongs to
    // notices[i].
    w.notice_events.emplace_back();
  });
}

Status FakeHost::show_notice_with_button(std::string_view label, std::string_view text, const NoticeButton& button) {
  return window_op(label, [&](Window& w) {
    w.notices.emplace_back(text);
    w.notice_events.push_back(button.event);
  });
}

// An invalid name is refused before anything is recorded. A valid event is recorded even when
// nobody listens, and its record comes before whatever the listeners add to the timeline.
Status FakeHost::emit(std::string_view event, const std::string& payload_json) {
  if (!is_valid_event_name(event)) {
    return support::make_error(fmt::format("invalid event name {}", event));
  }
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back(EmittedEvent{std::string(event), payload_json});
    timeline_.push_back("event " + std::string(event));
    for (const auto& [id, l] : listeners_) {
      if (l.event == event) targets.push_back(l.fn);
    }
  }
  // Works on copies, on the emitting thread. A listener may add or remove listeners here, but that
  // changes only later events: one removed by an earlier listener is still called this time.
  for (const auto& fn : targets) fn(payload_json);
  return {};
}

ListenerId FakeHost::listen(std::string event, EventListener listener) {
  std::lock_guard lock(mutex_);
  // The counter only goes up, so an old id does not come to name a newer listener.
  const ListenerId id = next_listener_++;
  listeners_.emplace(id, Listener{std::move(event), std::move(listener)});
  return id;
}

void FakeHost::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

// In inline mode the work runs on the calling thread, whichever that is, and is finished on
// return; otherwise it waits for pump_main().
void FakeHost::run_on_main(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!inline_) {
      main_queue_.push_back(std::move(work));
      return;
    }
  }
  work();
}

bool FakeHost::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void FakeHost::spawn_task(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!inline_) {
      task_queue_.push_back(std::move(work));
      return;
    }
  }
  work();
}

void FakeHost::show_file_dialog(FileDialogRequest request, FileDialogCallback done) {
  std::vector<std::filesystem::path> chosen;
  {
    std::lock_guard lock(mutex_);
    dialog_requests_.push_back(std::move(request));
    if (!dialog_answers_.empty()) {
      // The answer is fixed when the dialog is shown, not when the callback runs. With none
      // scripted, the callback gets an empty list.
      chosen = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
  }
  // Outside the block above because spawn_task() takes the lock itself. Unless inline mode is on,
  // the callback waits for run_tasks().
  spawn_task([done = std::move(done), chosen = std::move(chosen)]() mutable { done(std::move(chosen)); });
}

Status FakeHost::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  opened_paths_.push_back(path);
  return {};
}

Status FakeHost::open_url(std::string_view url) {
  QV_CHECK(check_openable_url(url));
  std::lock_guard lock(mutex_);
  opened_urls_.emplace_back(url);
  return {};
}

Result<ClipboardImage> FakeHost::read_clipboard_image() {
  std::lock_guard lock(mutex_);
  if (!clipboard_) return support::make_error(std::string(kClipboardEmpty));
  // Returns a copy, so the image stays for the next read.
  return *clipboard_;
}

// Only notes the status and returns, so the caller's code goes on; a second call replaces the
// first status.
void FakeHost::exit(int status) {
  std::lock_guard lock(mutex_);
  exit_status_ = status;
}

Status FakeHost::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
  return {};
}

}  // namespace quenvale::host
