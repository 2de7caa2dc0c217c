// Runs under Xvfb with a 640x480 screen whose root is painted one colour.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/capture.hpp"

namespace quenvale::capture {
namespace {

TEST(XcbScreenCapture, CapturesTheWholeScreenOpaque) {
  // Values inherited from a desktop session would mark this process as Wayland, although it
  // captures from an X11 server.
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  // Without the painted root, the pixel check below would have no known colour to compare with.
  ASSERT_EQ(std::system("xsetroot -solid '#1f5e4a'"), 0);

  for (core::CaptureMode mode : {core::CaptureMode::screen, core::CaptureMode::paste}) {
    auto png = capture_png_bytes_blocking(mode);
    ASSERT_TRUE(png.ok()) << png.error().full();
    auto image = support::image::decode_png(*png);
    ASSERT_TRUE(image.ok()) << image.error().full();
    ASSERT_EQ(image->width, 640u);
    ASSERT_EQ(image->height, 480u);
    ASSERT_EQ(image->channels, 4);
    std::size_t wrong = 0;
    // Pixels are four bytes in the order red, green, blue, alpha, so #1f5e4a reads as 0x1f, 0x5e,
    // 0x4a, 255. Counting gives one failure instead of up to 307,200.
    for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
      const auto* p = &image->pixels[i];
      if (p[0] != 0x1f || p[1] != 0x5e || p[2] != 0x4a || p[3] != 255) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(XcbScreenCapture, ListsTheScreensMonitor) {
  XcbScreenCapture screens;
  auto monitors = screens.list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().full();
  ASSERT_FALSE(monitors->empty());
  auto main = pick_main_monitor(*monitors);
  ASSERT_TRUE(main.ok());
  EXPECT_EQ(main->width, 640u);
  EXPECT_EQ(main->height, 480u);
}

}  // namespace
}  // namespace quenvale::capture
