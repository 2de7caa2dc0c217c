#pragma once
// The quick-capture window and shortcut commands, the quick-capture resize
// worker beside them, and the screen capture for attachments.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "command_handlers/capture_support.hpp"
#include "command_handlers/command_support.hpp"
#include "core/types.hpp"
#include "support/result.hpp"

namespace quenvale::shortcut_diagnostics::types {
struct ShortcutStatus;
}  // namespace quenvale::shortcut_diagnostics::types

namespace quenvale::command_handlers {

// What these commands need of the desktop beyond the host: the global
// shortcut with its binding state, and screen capture. Managed state; the
// desktop program gives the X11 one.
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // The ShortcutStatus JSON for the trigger registered now; registers nothing.
  [[nodiscard]] virtual std::string shortcut_status_json() const = 0;
  // Registers the quick-capture shortcut (already registered succeeds),
  // records its description and answers the status JSON. A failure leaves
  // the binding state as it was. Blocks; never on the main thread.
  virtual support::Result<std::string> configure_shortcut() = 0;
  // The main display as PNG bytes. Blocks; run on the blocking pool.
  virtual support::Result<std::vector<std::uint8_t>> capture_png(core::CaptureMode mode) = 0;
  // Why screenshots cannot be taken in this session; none when they can.
  [[nodiscard]] virtual std::optional<std::string> screen_capture_unavailable() const = 0;
};

namespace quick_capture_commands {

// Resize requests so far; only the newest request's worker keeps resizing.
inline std::atomic<std::uint64_t> QUICK_CAPTURE_RESIZE_GENERATION{0};

using Sleep = std::function<void(std::chrono::nanoseconds)>;

struct QuickCaptureResizeRequest {
  host::Host* host = nullptr;
  std::string label;
  std::uint64_t generation = 0;
  double start_height = 0;
  double target_height = 0;
  // The pause between steps; a plain sleep unless a test replaces it.
  Sleep sleep;
};

inline constexpr int kResizeSteps = 12;
inline constexpr std::chrono::milliseconds kResizeStepPause{12};

// Height of step k (1..12): an ease-out cubic that lands on the target at step 12.
double quick_capture_frame_height(double start, double target, int step);

// The worker's body: twelve frames handed to the main thread, stopping as
// soon as a newer request has moved the counter.
void animate_quick_capture_height(const QuickCaptureResizeRequest& request);
// Main thread: sets the window to 640 x height; a failure is only logged.
void apply_quick_capture_frame(host::Host& host, const std::string& label, double height);

// Takes the next generation and starts a detached worker. Fails only when no
// thread could be started.
support::Status start_quick_capture_resize(host::Host& host, const std::string& label, bool expanded);

Answer<void> show_quick_capture(AppHandle app);
Answer<void> hide_quick_capture(CallingWindow window, AppHandle app);
Answer<void> set_quick_capture_expanded(bool expanded, CallingWindow window, AppHandle app);
Answer<shortcut_diagnostics::types::ShortcutStatus> get_quick_capture_shortcut_status(const DesktopServices& desktop);
// Background task.
Answer<shortcut_diagnostics::types::ShortcutStatus> configure_quick_capture_shortcut(DesktopServices& desktop);
// Background task.
Answer<core::CaptureAssetDraftInput> prepare_capture_asset(std::string mode, DesktopServices& desktop);
// {"screenUnavailable": reason or null}.
Answer<CaptureSupport> get_capture_support(const DesktopServices& desktop);

}  // namespace quick_capture_commands
}  // namespace quenvale::command_handlers
