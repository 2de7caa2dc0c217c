#pragma once
// Screen capture for attachments: the main display as PNG bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "support/image/image.hpp"
#include "support/result.hpp"

namespace quenvale::capture {

using support::Result;

struct Monitor {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

// Lists the displays and captures one of them as RGBA.
class ScreenCaptureFacility {
 public:
  virtual ~ScreenCaptureFacility() = default;
  virtual Result<std::vector<Monitor>> list_monitors() = 0;
  // RGBA, alpha 255 everywhere.
  virtual Result<support::image::Image> capture_monitor(const Monitor& monitor) = 0;
};

// X11 through XCB and RandR, on a connection of its own for each call, so it
// may run on any thread without touching the toolkit's connection.
class XcbScreenCapture final : public ScreenCaptureFacility {
 public:
  Result<std::vector<Monitor>> list_monitors() override;
  Result<support::image::Image> capture_monitor(const Monitor& monitor) override;
};

// The main display, else the first one; "no monitor found" for none.
Result<Monitor> pick_main_monitor(const std::vector<Monitor>& monitors);

// Blocks for the capture and the encoding; run it on the blocking pool.
// Modes screen and paste capture the main display; area, window and file are
// refused before any display is touched.
Result<std::vector<std::uint8_t>> capture_png_bytes_blocking(core::CaptureMode mode);
Result<std::vector<std::uint8_t>> capture_png_bytes_blocking(core::CaptureMode mode, ScreenCaptureFacility& facility);

}  // namespace quenvale::capture
