/*
 * Produces a PNG of one display by listing the displays, choosing one, reading its pixels and
 * encoding them, in that order. The first step to fail ends the work, and its error is passed on,
 * mostly with the step's name added.
 */
#include "capture/capture.hpp"

namespace quenvale::capture {

// The empty check must come first, since `front()` needs an element. If several displays are
// marked primary, the first in the list wins.
Result<Monitor> pick_main_monitor(const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return support::make_error("no monitor found");
  for (const auto& monitor : monitors)
    if (monitor.primary) return monitor;
  return monitors.front();
}

Result<std::vector<std::uint8_t>> capture_png_bytes_blocking(core::CaptureMode mode, ScreenCaptureFacility& facility) {
  switch (mode) {
    case core::CaptureMode::screen:
    case core::CaptureMode::paste: break;
    case core::CaptureMode::area:
      return support::make_error("area selection capture is not supported on this platform yet");
    case core::CaptureMode::window:
      return support::make_error("window selection capture is not supported on this platform yet");
    case core::CaptureMode::file: return support::make_error("file attachments are not screen captures");
  }
  auto monitors = facility.list_monitors();
  if (!monitors) return std::move(monitors).error().context("list monitors");
  auto monitor = pick_main_monitor(*monitors);
  if (!monitor) return std::move(monitor).error();
  // The display list may be out of date by now, so the facility has to cope with a monitor that
  // has since moved or shrunk.
  auto image = facility.capture_monitor(*monitor);
  if (!image) return std::move(image).error().context("capture primary monitor");
  auto png = support::image::encode_png(*image);
  if (!png) return std::move(png).error().context("encode captured image as PNG");
  return std::move(png).value();
}

Result<std::vector<std::uint8_t>> capture_png_bytes_blocking(core::CaptureMode mode) {
  XcbScreenCapture facility;
  return capture_png_bytes_blocking(mode, facility);
}

}  // namespace quenvale::capture
