/*
 * Checks PNG capture, the choice of monitor and the detection of Wayland sessions without needing
 * a display. ScriptedScreens takes the place of the real screen facility: it answers from its
 * fields and records each call, so a test can see how far a capture got. The capture tests follow
 * that path from the mode check through listing and picking to the encoded image. The session
 * tests pass values directly or set the two environment variables involved.
 */
#include "capture/capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "capture/display_session.hpp"
#include "scoped_env.hpp"

namespace quenvale::capture {
namespace {

using core::CaptureMode;
using support::image::Image;

// Set list_error or capture_error before the call to make that step fail; otherwise both steps
// succeed.
class ScriptedScreens final : public ScreenCaptureFacility {
 public:
  Result<std::vector<Monitor>> list_monitors() override {
    // Counted before the error check, so a failed listing counts as an attempt too.
    ++list_calls;
    if (list_error) return support::make_error(*list_error);
    return monitors;
  }
  Result<Image> capture_monitor(const Monitor& monitor) override {
    captured.push_back(monitor.name);
    if (capture_error) return support::make_error(*capture_error);
    Image image;
    image.width = 2;
    image.height = 1;
    // Two pixels of four bytes each, matching the 2 by 1 size. All colour values differ, so a
    // swapped channel or pixel would show.
    image.pixels = {1, 2, 3, 255, 4, 5, 6, 255};
    return image;
  }
  // The primary monitor comes second on purpose. Code that simply took the first one would capture
  // "left" and fail.
  std::vector<Monitor> monitors{{"left", 0, 0, 2, 1, false}, {"right", 2, 0, 2, 1, true}};
  std::optional<std::string> list_error;
  std::optional<std::string> capture_error;
  int list_calls = 0;
  std::vector<std::string> captured;
};

// The refusal depends on the mode alone and has to come before the monitors are listed, which the
// count of zero proves.
TEST(CapturePng, SelectionModesAreRefusedBeforeTouchingADisplay) {
  const std::vector<std::pair<CaptureMode, std::string>> cases = {
      {CaptureMode::area, "area selection capture is not supported on this platform yet"},
      {CaptureMode::window, "window selection capture is not supported on this platform yet"},
      {CaptureMode::file, "file attachments are not screen captures"},
  };
  for (const auto& [mode, message] : cases) {
    ScriptedScreens screens;
    auto png = capture_png_bytes_blocking(mode, screens);
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error().full(), message);
    EXPECT_EQ(screens.list_calls, 0);
  }
}

// Paste mode takes the same route as screen mode. PNG is lossless, so the decoded bytes must equal
// the scripted ones exactly.
TEST(CapturePng, ScreenAndPasteCaptureTheMainDisplay) {
  for (CaptureMode mode : {CaptureMode::screen, CaptureMode::paste}) {
    ScriptedScreens screens;
    auto png = capture_png_bytes_blocking(mode, screens);
    ASSERT_TRUE(png.ok()) << png.error().full();
    EXPECT_EQ(screens.captured, std::vector<std::string>{"right"});
    auto decoded = support::image::decode_png(*png);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->width, 2u);
    EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  }
}

// Each failing step adds its own context in front of the cause: "list monitors: " precedes the
// listing error. An empty list is no failed call, so its message stands alone.
TEST(CapturePng, FailuresCarryTheirStep) {
  ScriptedScreens listing;
  listing.list_error = "cannot connect to the X11 display";
  auto listed = capture_png_bytes_blocking(CaptureMode::screen, listing);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().full(), "list monitors: cannot connect to the X11 display");

  ScriptedScreens none;
  none.monitors.clear();
  auto empty = capture_png_bytes_blocking(CaptureMode::screen, none);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().full(), "no monitor found");

  ScriptedScreens grabbing;
  grabbing.capture_error = "read screen pixels: X error 8";
  auto grabbed = capture_png_bytes_blocking(CaptureMode::paste, grabbing);
  ASSERT_FALSE(grabbed.ok());
  // Only the outer context is compared here, not the full chain with the scripted cause.
  EXPECT_EQ(grabbed.error().outermost(), "capture primary monitor");
}

// The flag wins over the position: b is chosen from the middle. Without a flagged monitor the
// first is used, and an empty list is an error.
TEST(PickMainMonitor, PrimaryElseFirst) {
  const Monitor a{"a", 0, 0, 1, 1, false};
  const Monitor b{"b", 1, 0, 1, 1, true};
  const Monitor c{"c", 2, 0, 1, 1, false};
  EXPECT_EQ(pick_main_monitor({a, b, c})->name, "b");
  EXPECT_EQ(pick_main_monitor({a, c})->name, "a");
  EXPECT_EQ(pick_main_monitor({}).error().full(), "no monitor found");
}

// Either sign is enough. A session type of x11 does not outweigh a socket name such as wayland-0.
TEST(DisplaySession, WaylandIsToldBySessionTypeOrSocket) {
  EXPECT_TRUE(is_wayland_session("wayland", std::nullopt));
  EXPECT_TRUE(is_wayland_session("x11", "wayland-0"));
  EXPECT_FALSE(is_wayland_session("x11", std::nullopt));
  EXPECT_FALSE(is_wayland_session(std::nullopt, ""));
}

// The reason the quick-capture window shows beside Screen and on its screenshot button.
TEST(DisplaySession, ScreenshotsAreUnavailableOnlyInAWaylandSession) {
  // Each row holds the session type, the Wayland display and the expected reason. No reason means
  // that screenshots are available.
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>>
      cases{
          {"x11", std::nullopt, std::nullopt},
          {"wayland", std::nullopt, "Screenshots cannot be taken in a Wayland session"},
          {std::nullopt, "wayland-0", "Screenshots cannot be taken in a Wayland session"},
      };
  for (const auto& [session_type, wayland_display, reason] : cases) {
    // Both variables are controlled for every row, so the desktop session in which the tests run
    // cannot decide the result.
    testing_support::ScopedEnv type("XDG_SESSION_TYPE", session_type);
    testing_support::ScopedEnv display("WAYLAND_DISPLAY", wayland_display);
    EXPECT_EQ(screen_capture_unavailable(), reason) << session_type.value_or("<unset>");
  }
}

}  // namespace
}  // namespace quenvale::capture
