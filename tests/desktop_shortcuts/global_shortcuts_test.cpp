#include "desktop_shortcuts/global_shortcuts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/fake_host.hpp"
#include "scoped_env.hpp"

namespace quenvale::desktop_shortcuts {
namespace {

using testing_support::ScopedEnv;

class RecordingFacility final : public GlobalShortcutFacility {
 public:
  [[nodiscard]] bool is_registered(std::string_view accelerator) const override {
    return handlers.contains(std::string(accelerator));
  }
  Status register_shortcut(std::string accelerator, ShortcutHandler handler) override {
    ++register_calls;
    if (refuse) return support::make_error(*refuse);
    handlers[accelerator] = std::move(handler);
    return {};
  }
  std::map<std::string, ShortcutHandler> handlers;
  int register_calls = 0;
  std::optional<std::string> refuse;
};

TEST(QuickCaptureShortcut, RegistersOnceAndPressesShowTheWindow) {
  host::FakeHost host;
  RecordingFacility facility;
  int shown = 0;
  auto show = [&shown] {
    ++shown;
    return Status{};
  };
  ASSERT_TRUE(register_global_quick_capture_shortcut(host, facility, show).ok());
  ASSERT_TRUE(register_global_quick_capture_shortcut(host, facility, show).ok());
  EXPECT_EQ(facility.register_calls, 1);
  ASSERT_TRUE(facility.handlers.contains("Ctrl+Shift+Space"));

  auto& handler = facility.handlers["Ctrl+Shift+Space"];
  handler("Ctrl+Shift+Space", ShortcutState::pressed);
  handler("Ctrl+Shift+Space", ShortcutState::released);
  EXPECT_EQ(shown, 1);
}

TEST(QuickCaptureShortcut, RefusalIsReturnedAsIs) {
  host::FakeHost host;
  RecordingFacility facility;
  facility.refuse = "global shortcut Ctrl+Shift+Space is already taken by another application";
  auto registered = register_global_quick_capture_shortcut(host, facility, [] { return Status{}; });
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().full(), *facility.refuse);
}

TEST(QuickCaptureShortcut, StatusThenConfigureTwice) {
  host::FakeHost host;
  RecordingFacility facility;
  shortcut_diagnostics::types::ShortcutBindingState state;
  EXPECT_EQ(quick_capture_shortcut_status(state).active_trigger_description, std::nullopt);
  EXPECT_EQ(facility.register_calls, 0);
  for (int round = 0; round < 2; ++round) {
    auto status = configure_quick_capture_shortcut(host, facility, state, [] { return Status{}; });
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->active_trigger_description, "Ctrl+Shift+Space");
    EXPECT_TRUE(status->configure_supported);
  }
  EXPECT_EQ(facility.register_calls, 1);
}

// Registering always fails in a Wayland session, so configuring is not offered there.
TEST(QuickCaptureShortcut, ConfigureIsOfferedOnlyOutsideWayland) {
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, bool>> cases{
      {"x11", std::nullopt, true},
      {std::nullopt, std::nullopt, true},
      {"wayland", std::nullopt, false},
      {"x11", "wayland-0", false},
  };
  shortcut_diagnostics::types::ShortcutBindingState state;
  for (const auto& [session_type, wayland_display, supported] : cases) {
    ScopedEnv type("XDG_SESSION_TYPE", session_type);
    ScopedEnv display("WAYLAND_DISPLAY", wayland_display);
    EXPECT_EQ(quick_capture_shortcut_status(state).configure_supported, supported)
        << session_type.value_or("<unset>") << " " << wayland_display.value_or("<unset>");
  }
}

TEST(QuickCaptureShortcut, FailedConfigureKeepsTheState) {
  host::FakeHost host;
  RecordingFacility facility;
  facility.refuse = "global shortcuts need an X11 display";
  shortcut_diagnostics::types::ShortcutBindingState state;
  state.set_trigger_description("earlier");
  auto status = configure_quick_capture_shortcut(host, facility, state, [] { return Status{}; });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().outermost(), "global shortcuts need an X11 display");
  EXPECT_EQ(state.trigger_description(), "earlier");
}

// A failure is logged (standard output until the log is configured) and written to standard error.
TEST(QuickCaptureShortcut, FailedActivationIsLoggedAndPrinted) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  handle_quick_capture_shortcut([] { return Status(support::make_error("no window").context("show quick capture")); },
                                "Ctrl+Shift+Space", ShortcutState::pressed);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "Quenvale Linux shortcut activation failed trigger=CTRL+SHIFT+SPACE: show quick capture: no window\n");
  EXPECT_NE(out.find("[ERROR] Quenvale Linux shortcut activation failed trigger=CTRL+SHIFT+SPACE "
                     "error=show quick capture: no window\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace quenvale::desktop_shortcuts
