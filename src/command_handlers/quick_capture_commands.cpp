/*
 * Shows, hides and resizes the quick-capture window, reports and registers its shortcut, and turns
 * a screenshot into an attachment draft. A resize runs on a detached worker that computes the
 * heights and hands every frame to the main thread. A shared generation counter ties the workers
 * together: a newer request moves it, and the older worker stops at its next check. Hiding and
 * resizing are refused unless the call comes from the quick-capture window itself. Failures reach
 * the caller as error replies, except those inside a running resize, which are only logged.
 */
#include "command_handlers/quick_capture_commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/application/capture_service.hpp"
#include "quick_capture/quick_capture.hpp"
#include "support/image/image.hpp"
#include "support/log.hpp"
#include "support/record_json.hpp"

namespace quenvale::command_handlers::quick_capture_commands {

namespace log = support::log;
namespace qc = quenvale::quick_capture;

// The cast matters: in integer division, steps 1 to 11 would all give 0 and the window would jump
// at the end. From 100 to 200, step 6 has u = 0.5, so the height is 100 + 100 * (1 - 0.125) =
// 187.5; most of the way is covered early. At step 12 u is 0 and the target is reached. The same
// formula shrinks the window when target is below start.
double quick_capture_frame_height(double start, double target, int step) {
  const double u = 1.0 - static_cast<double>(step) / kResizeSteps;
  return start + (target - start) * (1.0 - u * u * u);
}

void apply_quick_capture_frame(host::Host& host, const std::string& label, double height) {
  auto resized = host.set_window_size(label, qc::kWidth, height);
  if (!resized.ok()) {
    log::error(log::target::kQuickCapture, "resize quick capture frame failed error={}", resized.error().full());
  }
}

// Runs on the worker thread, so it never touches the window directly. Twelve frames with eleven
// pauses of 12 ms spread the change over at least 132 ms.
void animate_quick_capture_height(const QuickCaptureResizeRequest& request) {
  for (int step = 1; step <= kResizeSteps; ++step) {
    // Checked before each frame, so a replaced worker stops sending heights that would compete
    // with those of the newer one.
    if (QUICK_CAPTURE_RESIZE_GENERATION.load(std::memory_order_acquire) != request.generation) return;
    const double height = quick_capture_frame_height(request.start_height, request.target_height, step);
    // An exception leaving a detached thread would end the whole program, so a failed dispatch is
    // logged and the animation given up.
    try {
      host::Host* host = request.host;
      // The closure owns copies of the label and height and does not depend on this loop's
      // variables. The host is a plain pointer and must outlive the worker.
      host->run_on_main([host, label = request.label, height] { apply_quick_capture_frame(*host, label, height); });
    } catch (const std::exception& e) {
      log::error(log::target::kQuickCapture, "dispatch resize quick capture frame failed error={}", e.what());
      return;
    }
    // Leaves before the pause, since nothing follows the last frame.
    if (step == kResizeSteps) return;
    if (request.sleep) {
      request.sleep(kResizeStepPause);
    } else {
      // sleep_for resumes after a signal until the whole pause has passed.
      std::this_thread::sleep_for(kResizeStepPause);
    }
  }
}

// Success means the worker was started, not that the window has its new height. The start height
// is the fixed one of the opposite state, not a measured one.
support::Status start_quick_capture_resize(host::Host& host, const std::string& label, bool expanded) {
  QuickCaptureResizeRequest request;
  request.host = &host;
  request.label = label;
  // fetch_add returns the old value, so adding 1 gives the number the counter now holds: the first
  // request gets 1. The worker keeps going while the two are equal.
  request.generation = QUICK_CAPTURE_RESIZE_GENERATION.fetch_add(1, std::memory_order_acq_rel) + 1;
  request.start_height = expanded ? qc::kCollapsedHeight : qc::kExpandedHeight;
  request.target_height = expanded ? qc::kExpandedHeight : qc::kCollapsedHeight;
  try {
    std::thread(animate_quick_capture_height, std::move(request)).detach();
  } catch (const std::system_error& e) {
    return support::make_error(fmt::format("start quick capture resize: {}", e.what()));
  }
  return {};
}

[[quenvale::command]] Answer<void> show_quick_capture(AppHandle app) {
  log::info(log::target::kQuickCapture, "show quick capture command requested");
  auto shown = qc::show_quick_capture_window(app);
  if (!shown.ok())
    return CommandReply::error(text_ending_in_cause(shown.error(), log::target::kQuickCapture), shown.error().kind());
  // The JSON text null is how a command without a result reports success.
  return CommandReply::value("null");
}

[[quenvale::command]] Answer<void> hide_quick_capture(CallingWindow window, AppHandle app) {
  // Compared by window label before anything is logged or hidden, so a call from another window
  // changes nothing.
  if (window.label != host::kQuickCaptureWindow) {
    return CommandReply::error("hide_quick_capture can only be called from the quick-capture window");
  }
  log::info(log::target::kQuickCapture, "hide quick capture requested");
  auto hidden = app.hide_window(window.label);
  if (!hidden.ok()) {
    const std::string text = hidden.error().full();
    log::error(log::target::kQuickCapture, "hide quick capture failed error={}", text);
    return CommandReply::error(text);
  }
  return CommandReply::value("null");
}

[[quenvale::command]] Answer<void> set_quick_capture_expanded(bool expanded, CallingWindow window, AppHandle app) {
  if (window.label != host::kQuickCaptureWindow) {
    return CommandReply::error("set_quick_capture_expanded can only be called from the quick-capture window");
  }
  auto started = start_quick_capture_resize(app, window.label, expanded);
  if (!started.ok())
    return CommandReply::error(text_ending_in_cause(started.error(), log::target::kQuickCapture),
                               started.error().kind());
  return CommandReply::value("null");
}

[[quenvale::command]] Answer<shortcut_diagnostics::types::ShortcutStatus> get_quick_capture_shortcut_status(
    const DesktopServices& desktop) {
  // The desktop already answers JSON text, so it is passed on as it is.
  return CommandReply::value(desktop.shortcut_status_json());
}

[[quenvale::command]] Answer<shortcut_diagnostics::types::ShortcutStatus> configure_quick_capture_shortcut(
    DesktopServices& desktop) {
  auto configured = desktop.configure_shortcut();
  if (!configured.ok())
    return CommandReply::error(text_ending_in_cause(configured.error(), log::target::kShortcuts),
                               configured.error().kind());
  return CommandReply::value(std::move(configured).value());
}

[[quenvale::command]] Answer<CaptureSupport> get_capture_support(const DesktopServices& desktop) {
  return CommandReply::value(support::records::to_json_text(CaptureSupport{desktop.screen_capture_unavailable()}));
}

[[quenvale::command]] Answer<core::CaptureAssetDraftInput> prepare_capture_asset(std::string mode,
                                                                                 DesktopServices& desktop) {
  // Parsed first, so an unknown mode is answered without taking a screenshot.
  auto parsed = core::capture_mode_from_text(mode);
  if (!parsed.ok())
    return CommandReply::error(text_ending_in_cause(parsed.error(), log::target::kQuickCapture), parsed.error().kind());
  const core::CaptureMode capture_mode = parsed.value();

  auto captured = run_blocking_step([&desktop, capture_mode] { return desktop.capture_png(capture_mode); });
  // Two kinds of failure are kept apart: the worker did not finish, or it finished and the capture
  // itself answered an error. The value may be read only after the first check.
  if (!captured.completed()) return CommandReply::error("capture worker failed: " + captured.failure);
  if (!captured.value->ok()) {
    return CommandReply::error(text_ending_in_cause(captured.value->error(), log::target::kQuickCapture),
                               captured.value->error().kind());
  }
  std::vector<std::uint8_t> png = std::move(*captured.value).value();

  // Decoded once only to learn the size; the PNG bytes are kept as captured.
  auto measured = run_blocking_step([&png]() -> support::Result<support::image::Dimensions> {
    auto image = support::image::decode(png);
    if (!image.ok()) return std::move(image).error().context("decode captured image");
    return support::image::Dimensions{image.value().width, image.value().height};
  });
  if (!measured.completed()) return CommandReply::error("image normalization worker failed: " + measured.failure);
  if (!measured.value->ok()) {
    return CommandReply::error(text_ending_in_cause(measured.value->error(), log::target::kQuickCapture),
                               measured.value->error().kind());
  }

  // Width and height come from the decoded image, so they describe the very bytes stored beside
  // them.
  core::DecodedCaptureAsset asset;
  asset.mode = capture_mode;
  asset.kind = core::AssetKind::image;
  asset.mime_type = "image/png";
  asset.width = measured.value->value().width;
  asset.height = measured.value->value().height;
  asset.bytes = std::move(png);
  return CommandReply::value(
      core::serialize_capture_asset_draft(commands::application::capture_service::draft_from_decoded(asset)));
}

}  // namespace quenvale::command_handlers::quick_capture_commands
