#pragma once
// The quick-capture window: created hidden once at start-up, afterwards only
// shown, focused, hidden and resized; closing it hides it.

#include <string_view>

#include "host/host.hpp"
#include "support/result.hpp"

namespace quenvale::quick_capture {

using support::Status;

// Width and the two heights of the surface, logical pixels.
inline constexpr double kWidth = 640;
inline constexpr double kCollapsedHeight = 280;
inline constexpr double kExpandedHeight = 356;

host::WindowSpec quick_capture_window_spec();

// Succeeds when the window exists afterwards; a creation error is returned unchanged.
Status ensure_quick_capture_window(host::Host& host);

// How showing code reaches the window.
class QuickCaptureWindow {
 public:
  virtual ~QuickCaptureWindow() = default;
  virtual Status show() = 0;
  virtual Status focus() = 0;
};

class AppQuickCaptureWindow final : public QuickCaptureWindow {
 public:
  explicit AppQuickCaptureWindow(host::Host& host) : host_(host) {}
  // Both fail with "quick-capture window is not available" when the window is gone.
  Status show() override;
  Status focus() override;

 private:
  host::Host& host_;
};

// Ensures the window, then shows it, then focuses it; stops at the first failure.
Status show_quick_capture_window(host::Host& host);

}  // namespace quenvale::quick_capture
