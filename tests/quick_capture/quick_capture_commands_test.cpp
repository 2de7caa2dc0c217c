/*
 * Drives the desktop commands as a page would: a command name, JSON arguments and the label of the
 * calling window go into a fake host, and the answer's text is compared. The fixture wires the
 * real dispatcher to that host and to a FakeDesktop, whose fields a test changes between calls to
 * choose what the desktop side reports. Window commands act on the fake host's windows, which have
 * to exist before the first call.
 */
#include "command_handlers/quick_capture_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop_app/dispatch.hpp"
#include "host/fake_host.hpp"
#include "quick_capture/quick_capture.hpp"
#include "support/image/image.hpp"
#include "updates/app_updates.hpp"
#include "updates/updates.hpp"

namespace quenvale {
namespace {

using host::FakeHost;

// Stands in for the desktop services with answers the tests can set. The fixture and the
// dispatcher share one instance, so a field changed in a test takes effect at the next command.
struct FakeDesktop final : command_handlers::DesktopServices {
  // Empty until a shortcut has been configured, which the status reports as null.
  std::optional<std::string> description;
  // Succeeds by default; a test puts an error here to make the registration fail.
  support::Status register_result;
  support::Result<std::vector<std::uint8_t>> capture = std::vector<std::uint8_t>{};

  // The description goes into the JSON without escaping, so it must hold no quotes or backslashes.
  std::string shortcut_status_json() const override {
    return description ? "{\"active\":\"" + *description + "\"}" : "{\"active\":null}";
  }
  support::Result<std::string> configure_shortcut() override {
    // Returns before the description is touched, so a failed registration leaves the earlier
    // status as it was.
    if (!register_result.ok()) return register_result.error();
    description = "Ctrl+Shift+Space";
    return shortcut_status_json();
  }
  // Ignores the mode: whichever one a command asks for, it gets the bytes or the error the test
  // stored.
  support::Result<std::vector<std::uint8_t>> capture_png(core::CaptureMode) override { return capture; }
  std::optional<std::string> screen_unavailable;
  [[nodiscard]] std::optional<std::string> screen_capture_unavailable() const override { return screen_unavailable; }
};

class CommandsTest : public testing::Test {
 protected:
  // Windows are made after the handler is installed, and both are needed: the tests call from the
  // labels "main" and "quick-capture".
  void SetUp() override {
    desktop_ = std::make_shared<FakeDesktop>();
    context_ = std::make_shared<const desktop_app::DispatchContext>(desktop_app::DispatchContext{
        host_, desktop_app::ManagedState{std::make_shared<command_handlers::AppState>(), desktop_,
                                         std::make_shared<app_updates::UpdateService>(
                                             std::string(updates::kUpdateBaseUrl), updates::UpdaterSettings{})}});
    host_.set_command_handler(desktop_app::make_command_handler(context_));
    ASSERT_TRUE(host_.create_window(host::main_window_spec()).ok());
    ASSERT_TRUE(quick_capture::ensure_quick_capture_window(host_).ok());
  }

  // Queued tasks are run before the answer is read, so a command that finishes in a task has
  // answered by then. If there is still no answer, the expectation fails and a default one is
  // returned, so the test goes on without reading an empty optional.
  host::FakeHost::Answer call(std::string command, std::string args, std::string label) {
    auto answer = host_.invoke(std::move(command), std::move(args), std::move(label));
    host_.run_tasks();
    EXPECT_TRUE(answer->has_value());
    return answer->value_or(host::FakeHost::Answer{});
  }

  // Members are destroyed in reverse order, so the host outlives the fixture's hold on the context
  // built over it.
  FakeHost host_;
  std::shared_ptr<FakeDesktop> desktop_;
  std::shared_ptr<const desktop_app::DispatchContext> context_;
};

// A refused command must leave the resize generation alone, because a changed generation stops a
// height animation that is still running.
TEST_F(CommandsTest, QuickCaptureWindowCommandsAreGuardedByTheCaller) {
  struct Case {
    const char* command;
    const char* args;
    const char* label;
    bool ok;
    const char* text;
  };
  // The last two rows depend on their order: show makes the window visible and hide, from the
  // window itself, puts it away, which the check after the loop relies on.
  const Case cases[] = {
      {"hide_quick_capture", "{}", "main", false,
       "hide_quick_capture can only be called from the quick-capture window"},
      {"set_quick_capture_expanded", "{\"expanded\":true}", "main", false,
       "set_quick_capture_expanded can only be called from the quick-capture window"},
      {"set_quick_capture_expanded", "{\"expanded\":true}", "", false, "current webview is not a window's webview"},
      {"set_quick_capture_expanded", "{}", "quick-capture", false,
       "invalid args `expanded` for command `set_quick_capture_expanded`: command set_quick_capture_expanded "
       "missing required key expanded"},
      {"show_quick_capture", "{}", "main", true, "null"},
      {"hide_quick_capture", "{}", "quick-capture", true, "null"},
  };
  for (const auto& c : cases) {
    // Read afresh for each row, because accepted commands are free to change it.
    const auto before = command_handlers::quick_capture_commands::QUICK_CAPTURE_RESIZE_GENERATION.load();
    const auto answer = call(c.command, c.args, c.label);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " from " << c.label;
    EXPECT_EQ(answer.text, c.text) << c.command << " from " << c.label;
    if (!c.ok) {
      EXPECT_EQ(command_handlers::quick_capture_commands::QUICK_CAPTURE_RESIZE_GENERATION.load(), before);
    }
  }
  EXPECT_FALSE(host_.window("quick-capture")->visible);
}

TEST_F(CommandsTest, VersionAnswersTheStableIdentity) {
  const auto answer = call("get_app_version", "{}", "main");
  ASSERT_TRUE(answer.ok) << answer.text;
  // Compares the whole text, so key order counts and a new version number has to be entered here
  // too.
  EXPECT_EQ(answer.text,
            "{\"version\":\"0.3.0\",\"channel\":\"stable\",\"appName\":\"Quenvale\",\"appIdentifier\":"
            "\"com.quenvale.desktop\",\"appSlug\":\"quenvale\",\"updaterEndpoint\":"
            "\"https://downloads.quenvale.com/stable/latest.json\",\"cloudSyncConfigured\":false,"
            "\"feedbackConfigured\":false,\"updatesConfigured\":false}");
}

// Level names are matched with their case: "error" is accepted, "Info" is not.
TEST_F(CommandsTest, RendererLogRefusesUnknownLevels) {
  EXPECT_EQ(call("record_renderer_log", "{\"level\":\"error\",\"message\":\"boom\"}", "main").text, "null");
  const auto refused = call("record_renderer_log", "{\"level\":\"Info\",\"message\":\"x\"}", "main");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "unsupported renderer log level: Info");
}

TEST_F(CommandsTest, CaptureSupportSaysWhyScreenshotsCannotBeTaken) {
  EXPECT_EQ(call("get_capture_support", "{}", "quick-capture").text, R"({"screenUnavailable":null})");
  // Set after the first call, which shows that the reason is asked for each time and not
  // remembered.
  desktop_->screen_unavailable = "Screenshots cannot be taken in a Wayland session";
  EXPECT_EQ(call("get_capture_support", "{}", "quick-capture").text,
            R"({"screenUnavailable":"Screenshots cannot be taken in a Wayland session"})");
}

TEST_F(CommandsTest, ShortcutStatusFollowsConfiguration) {
  EXPECT_EQ(call("get_quick_capture_shortcut_status", "{}", "main").text, "{\"active\":null}");
  // The context is put in front of the cause with a colon, and the command hands on the joined
  // text as its answer.
  desktop_->register_result = support::make_error("cause").context("register quick capture shortcut");
  const auto failed = call("configure_quick_capture_shortcut", "{}", "main");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "register quick capture shortcut: cause");
  // Clears the error, so the same command now succeeds and the status after it names the shortcut.
  desktop_->register_result = {};
  EXPECT_EQ(call("configure_quick_capture_shortcut", "{}", "main").text, "{\"active\":\"Ctrl+Shift+Space\"}");
  EXPECT_EQ(call("get_quick_capture_shortcut_status", "{}", "main").text, "{\"active\":\"Ctrl+Shift+Space\"}");
}

// One capture that works, then three ways to fail: an unknown mode, bytes that are no image, and
// an error from the desktop side.
TEST_F(CommandsTest, ScreenCaptureDraftCarriesTheMeasuredSize) {
  support::image::Image image;
  // Width and height differ so that swapping them would show in the answer.
  image.width = 3;
  image.height = 2;
  // Four bytes a pixel: 3 * 2 * 4 = 24 bytes, all 255.
  image.pixels.assign(3 * 2 * 4, 255);
  desktop_->capture = support::image::encode_png(image).value();
  const auto answer = call("prepare_capture_asset", "{\"mode\":\"paste\"}", "quick-capture");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_NE(answer.text.find("\"mode\":\"paste\",\"kind\":\"image\",\"mimeType\":\"image/png\""), std::string::npos)
      << answer.text;
  // The fake hands over bare PNG bytes, so these numbers can come from nowhere but the image.
  EXPECT_NE(answer.text.find("\"width\":3,\"height\":2"), std::string::npos) << answer.text;

  // Mode names are matched with their case, and a good image is still stored here, so the refusal
  // comes from the name.
  EXPECT_EQ(call("prepare_capture_asset", "{\"mode\":\"Screen\"}", "main").text, "unknown capture mode: Screen");
  // Three bytes match no image format. The decoding error gets a prefix of its own, while the
  // capture error below is passed on word for word.
  desktop_->capture = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_EQ(call("prepare_capture_asset", "{\"mode\":\"screen\"}", "main").text,
            "decode captured image: image format could not be determined");
  desktop_->capture = support::make_error("area selection capture is not supported on this platform yet");
  EXPECT_EQ(call("prepare_capture_asset", "{\"mode\":\"area\"}", "main").text,
            "area selection capture is not supported on this platform yet");
}

}  // namespace
}  // namespace quenvale
