/*
 * Registers the quick-capture key on the main thread, answers its presses and reports its status.
 * A registration is posted to the host while the caller waits on a future for the result.
 * Configuring builds on that: it registers first, records the trigger only on success, then reads
 * the status back from the same state. A press takes a separate path later, through the handler
 * stored in the facility.
 */
#include "desktop_shortcuts/global_shortcuts.hpp"

#include <fmt/format.h>

#include <future>
#include <memory>

#include "capture/display_session.hpp"
#include "shortcut_diagnostics/types.hpp"
#include "support/log.hpp"

namespace quenvale::desktop_shortcuts {

namespace log = support::log;
using shortcut_diagnostics::types::kPlatformName;
using shortcut_diagnostics::types::kPreferredTrigger;

Status register_global_quick_capture_shortcut(host::Host& host, GlobalShortcutFacility& facility,
                                              ShowQuickCapture show_quick_capture) {
  // Shared so that work the host drops unrun breaks the promise instead of dangling.
  auto done = std::make_shared<std::promise<Status>>();
  auto answer = done->get_future();
  // Capturing the facility by reference relies on the caller's wait below, which lasts until the
  // work has run or been dropped.
  host.run_on_main([&facility, done, show = std::move(show_quick_capture)]() mutable {
    // When the key is already bound, the earlier handler stays in force and the callback passed in
    // this time is discarded.
    if (facility.is_registered(kQuickCaptureAccelerator)) {
      done->set_value(Status{});
      return;
    }
    auto registered =
        facility.register_shortcut(std::string(kQuickCaptureAccelerator),
                                   [show = std::move(show)](const std::string& accelerator, ShortcutState state) {
                                     handle_quick_capture_shortcut(show, accelerator, state);
                                   });
    if (registered.ok())
      log::info(log::target::kShortcuts, "Quenvale {} shortcut registered: {}", kPlatformName, kPreferredTrigger);
    done->set_value(std::move(registered));
  });
  // Leaves the posted work as the promise's only owner. If the host drops that work, the promise
  // is destroyed and get() throws; with this reference still held, get() would wait forever.
  done.reset();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return support::make_error("the main thread did not run the shortcut registration");
  }
}

void handle_quick_capture_shortcut(const ShowQuickCapture& show_quick_capture, const std::string&,
                                   ShortcutState state) {
  // One keystroke yields a press and a release, so acting on both would show the window twice.
  if (state != ShortcutState::pressed) return;
  auto shown = show_quick_capture();
  if (shown.ok()) return;
  log::error(log::target::kShortcuts, "Quenvale {} shortcut activation failed trigger={} error={}", kPlatformName,
             kPreferredTrigger, shown.error().full());
  // The facility's handler returns nothing, so a failure ends here, in the log and on stderr.
  log::to_stderr(fmt::format("Quenvale {} shortcut activation failed trigger={}: {}", kPlatformName, kPreferredTrigger,
                             shown.error().full()));
}

shortcut_diagnostics::types::ShortcutStatus quick_capture_shortcut_status(
    const shortcut_diagnostics::types::ShortcutBindingState& state) {
  auto status = shortcut_diagnostics::types::shortcut_status(state.trigger_description());
  // Key grabs on XWayland fire only while one of its own windows has the focus,
  // so registering is refused there.
  status.configure_supported = !capture::wayland_session();
  return status;
}

support::Result<shortcut_diagnostics::types::ShortcutStatus> configure_quick_capture_shortcut(
    host::Host& host, GlobalShortcutFacility& facility, shortcut_diagnostics::types::ShortcutBindingState& state,
    ShowQuickCapture show_quick_capture) {
  auto registered = register_global_quick_capture_shortcut(host, facility, std::move(show_quick_capture));
  // Returning before the state is touched keeps the old trigger description after a failure.
  if (!registered) return std::move(registered).error();
  state.set_trigger_description(std::string(shortcut_diagnostics::types::kActiveTriggerDescription));
  return quick_capture_shortcut_status(state);
}

}  // namespace quenvale::desktop_shortcuts
