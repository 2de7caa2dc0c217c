/*
 * Checks the quick-capture window's life and the animation that changes its height, against a fake
 * host that records size, visibility and focus. The animation runs on the test's own thread with a
 * sleep function passed in, so pauses are counted instead of waited for. A process-wide generation
 * counter decides which resize request is current: a worker goes on while its own number matches
 * and stops once a newer one is issued.
 */
#include "quick_capture/quick_capture.hpp"

#include <gtest/gtest.h>

#include "command_handlers/quick_capture_commands.hpp"
#include "host/fake_host.hpp"

namespace quenvale {
namespace {

namespace qcc = command_handlers::quick_capture_commands;
using host::FakeHost;

// Start-up creates the window hidden; every later ensure, from the shortcut or the tray, finds
// that same window and leaves it as the user last saw it.
TEST(QuickCaptureWindow, EnsureCreatesTheOneWindowHiddenAndKeepsIt) {
  FakeHost host;
  ASSERT_TRUE(quick_capture::ensure_quick_capture_window(host).ok());
  auto window = host.window(host::kQuickCaptureWindow);
  ASSERT_TRUE(window.has_value());
  EXPECT_FALSE(window->visible);
  EXPECT_FALSE(window->spec.decorations);
  EXPECT_FALSE(window->spec.resizable);
  // The route the page serves the surface at, collapsed at the width the resize keeps.
  EXPECT_EQ(window->spec.page, "index.html#/quick-capture");
  EXPECT_DOUBLE_EQ(window->width, quick_capture::kWidth);
  EXPECT_DOUBLE_EQ(window->height, quick_capture::kCollapsedHeight);
  // A larger minimum would keep the window from shrinking to its collapsed height.
  EXPECT_LE(window->spec.min_height, quick_capture::kCollapsedHeight);

  ASSERT_TRUE(quick_capture::show_quick_capture_window(host).ok());
  // Gives the window a state that a fresh one would not have; if ensure made it anew or reset it,
  // the height below would be the collapsed one.
  ASSERT_TRUE(
      host.set_window_size(host::kQuickCaptureWindow, quick_capture::kWidth, quick_capture::kExpandedHeight).ok());
  ASSERT_TRUE(quick_capture::ensure_quick_capture_window(host).ok());
  ASSERT_TRUE(quick_capture::show_quick_capture_window(host).ok());
  window = host.window(host::kQuickCaptureWindow);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  EXPECT_DOUBLE_EQ(window->height, quick_capture::kExpandedHeight);
  // A second window under the label is refused, so the ensures above created none.
  EXPECT_FALSE(host.create_window(quick_capture::quick_capture_window_spec()).ok());
}

// No ensure comes first: show makes the missing window itself.
TEST(QuickCaptureWindow, ShowCreatesShowsAndFocuses) {
  FakeHost host;
  ASSERT_TRUE(quick_capture::show_quick_capture_window(host).ok());
  EXPECT_TRUE(host.window("quick-capture")->visible);
  EXPECT_TRUE(host.window("quick-capture")->focused);
}

// This wrapper, unlike the free function, does not create the window and reports an error instead.
TEST(QuickCaptureWindow, MissingWindowIsReported) {
  FakeHost host;
  quick_capture::AppQuickCaptureWindow window(host);
  EXPECT_EQ(window.show().error().full(), "quick-capture window is not available");
  EXPECT_EQ(window.focus().error().full(), "quick-capture window is not available");
}

TEST(QuickCaptureResize, EasedHeightsLandOnTheTarget) {
  // Cubic ease-out over 12 steps: height = start + (target - start) * (1 - (1 - step/12)^3). At
  // step 6 that is 280 + 76 * 0.875 = 346.5. The table is rounded to three decimals, hence the
  // tolerance.
  const double expected[] = {297.461, 312.019, 323.938, 333.481, 340.914, 346.5,
                             350.502, 353.185, 354.812, 355.648, 355.956, 356};
  for (int step = 1; step <= 12; ++step) {
    EXPECT_NEAR(qcc::quick_capture_frame_height(280, 356, step), expected[step - 1], 0.0005) << step;
  }
  EXPECT_DOUBLE_EQ(qcc::quick_capture_frame_height(356, 280, 12), 280);
}

// Makes a request that is current at once. fetch_add returns the old count, so adding 1 gives the
// number just issued; any request built earlier becomes stale. The request keeps a pointer to the
// host, which must outlive it.
qcc::QuickCaptureResizeRequest request_for(FakeHost& host, double start, double target, qcc::Sleep sleep) {
  qcc::QuickCaptureResizeRequest request;
  request.host = &host;
  request.label = "quick-capture";
  request.generation = qcc::QUICK_CAPTURE_RESIZE_GENERATION.fetch_add(1) + 1;
  request.start_height = start;
  request.target_height = target;
  request.sleep = std::move(sleep);
  return request;
}

TEST(QuickCaptureResize, WorkerSetsEveryFrameKeepingTheWidth) {
  FakeHost host;
  ASSERT_TRUE(quick_capture::ensure_quick_capture_window(host).ok());
  int sleeps = 0;
  const auto request = request_for(host, 280, 356, [&](std::chrono::nanoseconds pause) {
    EXPECT_EQ(pause, std::chrono::milliseconds(12));
    ++sleeps;
  });
  qcc::animate_quick_capture_height(request);
  // Twelve frames have eleven pauses between them, with none after the last.
  EXPECT_EQ(sleeps, 11);
  EXPECT_DOUBLE_EQ(host.window("quick-capture")->height, 356);
  EXPECT_DOUBLE_EQ(host.window("quick-capture")->width, 640);
}

TEST(QuickCaptureResize, NewerRequestStopsTheOlderWorker) {
  FakeHost host;
  ASSERT_TRUE(quick_capture::ensure_quick_capture_window(host).ok());
  int steps = 0;
  const auto first = request_for(host, 280, 356, [&](std::chrono::nanoseconds) {
    // A newer request arrives during the third pause.
    if (++steps == 3) qcc::QUICK_CAPTURE_RESIZE_GENERATION.fetch_add(1);
  });
  // The third frame is set before the third pause, and the check after that pause ends the worker,
  // so the height stays at step 3 of the table, 323.938.
  qcc::animate_quick_capture_height(first);
  EXPECT_EQ(steps, 3);
  EXPECT_NEAR(host.window("quick-capture")->height, 323.938, 0.0005);

  // A stale request performs no step at all.
  auto stale = request_for(host, 356, 280, {});
  qcc::QUICK_CAPTURE_RESIZE_GENERATION.fetch_add(1);
  qcc::animate_quick_capture_height(stale);
  EXPECT_NEAR(host.window("quick-capture")->height, 323.938, 0.0005);
}

}  // namespace
}  // namespace quenvale
