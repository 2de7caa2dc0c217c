/*
 * Creates the quick-capture window through the host and brings it to the front on request. The
 * window itself lives in the host under one fixed label, so the code here keeps no state and asks
 * the host each time whether it exists.
 */
#include "quick_capture/quick_capture.hpp"

#include <string>

#include "support/log.hpp"

namespace quenvale::quick_capture {

namespace log = support::log;

host::WindowSpec quick_capture_window_spec() {
  host::WindowSpec spec;
  spec.label = std::string(host::kQuickCaptureWindow);
  spec.title = "Quenvale Quick Capture";
  spec.page = "index.html#/quick-capture";
  spec.width = static_cast<int>(kWidth);
  // Starts at the collapsed height; the minimums below lie under this size, 420 against 640 and
  // 230 against 280.
  spec.height = static_cast<int>(kCollapsedHeight);
  spec.min_width = 420;
  spec.min_height = 230;
  spec.resizable = false;
  // Hidden at creation, so making the window early shows nothing until show_window is called.
  spec.visible = false;
  spec.decorations = false;
  return spec;
}

Status ensure_quick_capture_window(host::Host& host) {
  // Makes repeated calls harmless: a second one returns success without creating another window
  // under the same label.
  if (host.window_exists(host::kQuickCaptureWindow)) {
    log::debug(log::target::kQuickCapture, "quick capture window already exists");
    return {};
  }
  log::info(log::target::kQuickCapture, "creating hidden quick capture window");
  QV_CHECK(host.create_window(quick_capture_window_spec()));
  log::info(log::target::kQuickCapture, "hidden quick capture window created");
  return {};
}

namespace {
Status window_missing() { return support::make_error("quick-capture window is not available"); }
}  // namespace

Status AppQuickCaptureWindow::show() {
  if (!host_.window_exists(host::kQuickCaptureWindow)) return window_missing();
  log::info(log::target::kQuickCapture, "showing quick capture window");
  return host_.show_window(host::kQuickCaptureWindow);
}

// Checks again for itself, as the window may have gone since show().
Status AppQuickCaptureWindow::focus() {
  if (!host_.window_exists(host::kQuickCaptureWindow)) return window_missing();
  log::info(log::target::kQuickCapture, "focusing quick capture window");
  return host_.focus_window(host::kQuickCaptureWindow);
}

Status show_quick_capture_window(host::Host& host) {
  QV_CHECK(ensure_quick_capture_window(host));
  AppQuickCaptureWindow window(host);
  QV_CHECK(window.show());
  return window.focus();
}

}  // namespace quenvale::quick_capture
