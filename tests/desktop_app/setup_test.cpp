/*
 * Runs desktop start-up and window closing against a FakeHost and checks what they report. A test
 * sets the results it wants in a Recorder, hands the facilities it builds to setup_desktop_app,
 * then reads back the recorded calls, the trigger description and the auto-sync receiver. Steps
 * whose output matters run inside a helper that captures the log and standard error. The remaining
 * tests cover the close-request handler and the creation of the generated application context,
 * including its failure in a child process.
 */
#include "desktop_app/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "desktop_app/context_thread.hpp"
#include "host/fake_host.hpp"
#include "support/log.hpp"
#include "web_config/generated_context.hpp"

namespace quenvale::desktop_app {
namespace {

using host::FakeHost;
using testing::HasSubstr;

// Unwraps the parse result directly, so callers pass names that parse accepts.
profile::ProfileName profile_named(const char* name) { return profile::ProfileName::parse(name).value(); }

// What a step printed: the log (on standard output) and standard error.
struct Printed {
  std::string log;
  std::string errors;
};
// Runs the step once with both streams captured. An ASSERT inside a step's lambda leaves just the
// lambda, so the checks after this call still run.
template <class F>
Printed printed_by(F&& step) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::forward<F>(step)();
  // Flushed while standard output is still captured: a log line written after the capture ends
  // would be missing from out.log.
  support::log::flush();
  Printed out;
  out.errors = testing::internal::GetCapturedStderr();
  out.log = testing::internal::GetCapturedStdout();
  return out;
}

// Stands in for the tray, the shortcut and auto-sync. The callbacks hold a pointer to this object,
// so it must stay in place and outlive the facilities made from it.
struct Recorder {
  std::vector<std::string> calls;
  // The outer optional says whether the callback ran, the inner one whether it was given a text.
  // Not called is an empty outer value; called with nothing is an outer value holding an empty
  // one.
  std::optional<std::optional<std::string>> description;
  std::optional<AutoSyncReceiver> receiver;
  // Left as it is, this counts as success; a test that wants a failure assigns an error before
  // running the set-up.
  support::Status shortcut_result;
  support::Status tray_result;

  SetupFacilities facilities() {
    SetupFacilities f;
    f.create_tray = [this] {
      calls.emplace_back("tray");
      return tray_result;
    };
    f.register_quick_capture_shortcut = [this] {
      calls.emplace_back("shortcut");
      return shortcut_result;
    };
    // Not added to calls, so the expected call lists do not show when the description was set.
    f.set_trigger_description = [this](std::optional<std::string> d) { description = std::move(d); };
    // The receiver is moved in and kept here, so a test can read the channel after the set-up has
    // returned.
    f.start_auto_sync = [this](AutoSyncReceiver r) {
      calls.emplace_back("auto-sync");
      receiver.emplace(std::move(r));
    };
    return f;
  }
};

class SetupTest : public testing::Test {
 protected:
  // Cleared before each test, so that the outcome rests on the profile name and not on the
  // environment the tests were started from.
  void SetUp() override { ::unsetenv("QUENVALE_ENABLE_GLOBAL_SHORTCUTS"); }
};

TEST_F(SetupTest, StableProfileRegistersTheShortcut) {
  FakeHost host;
  Recorder recorder;
  ASSERT_TRUE(setup_desktop_app(host, SetupContext{profile_named("stable")}, recorder.facilities()).ok());
  EXPECT_TRUE(host.window_exists("quick-capture"));
  // The order is part of the check: tray first, then auto-sync, and the shortcut last.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"tray", "auto-sync", "shortcut"}));
  EXPECT_EQ(recorder.description, std::optional<std::string>("Ctrl+Shift+Space"));
}

TEST_F(SetupTest, OtherProfilesLeaveTheShortcutOff) {
  FakeHost host;
  Recorder recorder;
  const auto printed = printed_by(
      [&] { ASSERT_TRUE(setup_desktop_app(host, SetupContext{profile_named("dev")}, recorder.facilities()).ok()); });
  EXPECT_THAT(printed.log, HasSubstr("Quenvale global shortcut service disabled for profile dev"));
  // Compared whole, so any further output on standard error fails the test.
  EXPECT_EQ(printed.errors, "Quenvale global shortcut service disabled for profile dev\n");
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"tray", "auto-sync"}));
  // Tests the outer optional: with the shortcut off, the description callback is not called at
  // all.
  EXPECT_FALSE(recorder.description.has_value());
}

TEST_F(SetupTest, FailedRegistrationIsLoggedOnceAndStartUpContinues) {
  FakeHost host;
  Recorder recorder;
  // The context goes in front of the message, giving "grab Ctrl+Shift+Space: already taken" in the
  // texts below.
  recorder.shortcut_result = support::make_error("already taken").context("grab Ctrl+Shift+Space");
  const auto printed = printed_by(
      [&] { ASSERT_TRUE(setup_desktop_app(host, SetupContext{profile_named("stable")}, recorder.facilities()).ok()); });
  EXPECT_THAT(printed.log, HasSubstr("Quenvale Linux global shortcut registration failed on startup "
                                     "trigger=CTRL+SHIFT+SPACE error=grab Ctrl+Shift+Space: already taken"));
  EXPECT_EQ(printed.errors,
            "Quenvale Linux global shortcut registration failed on startup trigger=CTRL+SHIFT+SPACE: "
            "grab Ctrl+Shift+Space: already taken\n");
  ASSERT_TRUE(recorder.description.has_value());
  // The callback did run, but with no text: a failed registration clears the description, unlike a
  // profile that leaves it untouched.
  EXPECT_FALSE(recorder.description->has_value());
}

TEST_F(SetupTest, TrayFailureCarriesTheFatalText) {
  FakeHost host;
  Recorder recorder;
  recorder.tray_result = support::make_error("no status notifier");
  const auto result = setup_desktop_app(host, SetupContext{profile_named("stable")}, recorder.facilities());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full(), "create Quenvale tray menu: no status notifier");
}

TEST_F(SetupTest, ChannelGetsTheKickAndEventsAndClosesWithTheListeners) {
  // Declared outside the block so that the receiver outlives the host and can be read once the
  // listeners are gone.
  Recorder recorder;
  {
    FakeHost host;
    ASSERT_TRUE(setup_desktop_app(host, SetupContext{profile_named("dev")}, recorder.facilities()).ok());
    auto& receiver = *recorder.receiver;
    // This kick is queued by the set-up itself, before any event, and carries false; the one
    // caused by an event carries true.
    EXPECT_EQ(std::get<AutoSyncKick>(*receiver.try_recv()), AutoSyncKick{false});
    // The payload is arbitrary: the event alone causes the kick.
    ASSERT_TRUE(host.emit("quenvale://items-changed", "{\"anything\":1}").ok());
    EXPECT_EQ(std::get<AutoSyncKick>(*receiver.try_recv()), AutoSyncKick{true});
    // A payload that does not parse as a status is dropped: emit still succeeds and nothing
    // reaches the channel.
    ASSERT_TRUE(host.emit("quenvale://sync-status-changed", "not a status").ok());
    EXPECT_FALSE(receiver.try_recv().has_value());
    core::SyncStatus status;
    status.state = core::SyncUiState::synced;
    ASSERT_TRUE(host.emit("quenvale://sync-status-changed", status.serialize()).ok());
    EXPECT_EQ(std::get<core::SyncStatus>(*receiver.try_recv()), status);
  }
  // The host (and with it both listeners) is gone: the channel closes.
  EXPECT_FALSE(recorder.receiver->recv().has_value());
}

// A window that cannot be hidden is named in the log and on standard error.
TEST(CloseRequest, AFailedHideIsLoggedAndPrinted) {
  FakeHost host;
  bool handled = false;
  // No window was created, so hiding "main" fails. The request must still count as handled.
  const auto printed = printed_by([&] { handled = handle_close_request(host, "main", /*tray_host_present=*/true); });
  EXPECT_TRUE(handled);
  EXPECT_THAT(printed.log, HasSubstr("Quenvale failed to hide window on close label=main error="));
  EXPECT_THAT(printed.errors, testing::StartsWith("Quenvale failed to hide window on close: "));
  EXPECT_TRUE(printed.errors.ends_with("\n"));
  EXPECT_EQ(std::count(printed.errors.begin(), printed.errors.end(), '\n'), 1);
}

TEST(CloseRequest, AppWindowsHideAndOthersClose) {
  FakeHost host;
  // Returning true tells the host that the request was dealt with, so it keeps the window and
  // request_close gives false. The tray argument is left at its default, under which the main
  // window hides.
  host.set_close_request_handler([&host](const std::string& label) { return handle_close_request(host, label); });
  for (const char* label : {"main", "quick-capture", "other"}) {
    host::WindowSpec spec;
    spec.label = label;
    ASSERT_TRUE(host.create_window(spec).ok());
  }
  EXPECT_FALSE(host.request_close("main"));
  EXPECT_FALSE(host.request_close("quick-capture"));
  EXPECT_TRUE(host.request_close("other"));
  EXPECT_FALSE(host.window("main")->visible);
  EXPECT_TRUE(host.window_exists("main"));
  EXPECT_TRUE(host.window_exists("quick-capture"));
  EXPECT_FALSE(host.window_exists("other"));
}

// Without a tray host a hidden main window could never come back: closing it quits.
TEST(CloseRequest, WithoutATrayHostClosingTheMainWindowQuits) {
  FakeHost host;
  host.set_close_request_handler(
      [&host](const std::string& label) { return handle_close_request(host, label, /*tray_host_present=*/false); });
  for (const char* label : {"main", "quick-capture"}) {
    host::WindowSpec spec;
    spec.label = label;
    // Shown at first, so that the later visibility check proves a change.
    spec.visible = true;
    ASSERT_TRUE(host.create_window(spec).ok());
  }
  // Closed before the main window, because the exit status must still be empty after this step.
  EXPECT_FALSE(host.request_close("quick-capture"));
  EXPECT_FALSE(host.window("quick-capture")->visible);
  EXPECT_EQ(host.exit_status(), std::nullopt) << "the quick-capture window only hides";
  EXPECT_FALSE(host.request_close("main"));
  EXPECT_EQ(host.exit_status(), std::optional<int>(0));
  EXPECT_TRUE(host.window_exists("main"));
}

TEST(GeneratedContext, OneUndecoratedMainWindow) {
  const auto context = build_context_on_thread(web_config::create_generated_context).value();
  EXPECT_EQ(context.product_name, "Quenvale");
  EXPECT_EQ(context.version, "0.3.0");
  EXPECT_EQ(context.identifier, "com.quenvale.desktop");
  // Must stop the test on failure, since front() on an empty list is undefined.
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& main = context.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.width, 1120);
  EXPECT_EQ(main.height, 720);
  EXPECT_EQ(main.min_width, 520);
  EXPECT_EQ(main.min_height, 420);
  EXPECT_FALSE(main.max_width.has_value());
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(context.updater.endpoints.empty());
}

// The panic's fixed line is written to the log and to standard error before the process ends.
TEST(GeneratedContextDeathTest, PanicIsLoggedAndEndsWithStatus101) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-context-panic-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The block runs in a child process, so this process keeps its own log configuration; the file
  // in dir carries the child's log line back to the checks below. The exception must end the child
  // with status 101.
  EXPECT_EXIT(
      {
        support::log::Config config;
        config.to_stdout = false;
        config.file = dir / "quenvale.log";
        support::log::configure(config);
        static_cast<void>(
            build_context_on_thread([]() -> web_config::ApplicationContext { throw std::runtime_error("bad"); }));
      },
      testing::ExitedWithCode(101), "generated application context panicked during creation\n");
  std::ifstream in(dir / "quenvale.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[quenvale_desktop::startup][ERROR] generated application context panicked during creation"),
            std::string::npos)
      << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quenvale::desktop_app
