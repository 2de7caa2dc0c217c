#include "desktop_shell/tray/tray.hpp"

#include <gtest/gtest.h>

#include "desktop_shell/tray/actions.hpp"
#include "host/fake_host.hpp"

namespace quenvale::desktop_shell::tray {
namespace {

class RecordingTray final : public TrayFacility {
 public:
  Status build_tray_icon(TrayIconRequest request) override {
    requests.push_back(std::move(request));
    if (fail_with) return support::make_error(*fail_with);
    return {};
  }
  std::vector<TrayIconRequest> requests;
  std::optional<std::string> fail_with;
};

class RecordingActions final : public actions::TrayMenuActions {
 public:
  Status show_main_window() override {
    calls.emplace_back("main");
    return main_result;
  }
  Status show_quick_capture() override {
    calls.emplace_back("quick");
    return {};
  }
  void quit() override { calls.emplace_back("quit"); }
  std::vector<std::string> calls;
  Status main_result;
};

profile::ProfileName profile_named(std::string_view name) { return profile::ProfileName::parse(name).value(); }

TEST(SetupTray, BuildsTheIconWithTheProfilesIdentityAndMenu) {
  RecordingTray tray;
  auto actions = std::make_shared<RecordingActions>();
  ASSERT_TRUE(setup_tray(tray, profile_named("work"), actions).ok());
  ASSERT_EQ(tray.requests.size(), 1u);
  const auto& request = tray.requests[0];
  EXPECT_EQ(request.id, "quenvale-tray-work");
  EXPECT_EQ(request.title, "work");
  EXPECT_EQ(request.icon.width, 256u);
  EXPECT_EQ(request.icon.height, 256u);
  EXPECT_EQ(request.icon.channels, 4);
  ASSERT_EQ(request.menu.size(), 4u);
  EXPECT_EQ(request.menu[0].id, "open-quenvale");
  EXPECT_TRUE(request.menu[2].separator);
  EXPECT_EQ(request.menu[3].label, "Quit Quenvale");

  request.on_menu_event("quit-quenvale");
  EXPECT_EQ(actions->calls, std::vector<std::string>{"quit"});
}

TEST(SetupTray, StableProfileHasNoTitleAndBuildFailureIsReturned) {
  RecordingTray tray;
  tray.fail_with = "no status notifier";
  auto built = setup_tray(tray, profile_named("stable"), std::make_shared<RecordingActions>());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().outermost(), "no status notifier");
  ASSERT_EQ(tray.requests.size(), 1u);
  EXPECT_EQ(tray.requests[0].id, "quenvale-tray");
  EXPECT_EQ(tray.requests[0].title, std::nullopt);
}

TEST(TrayMenuEvent, DispatchesByIdAndIgnoresUnknownIds) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
  };
  for (const Case& c : std::vector<Case>{{"open-quenvale", {"main"}},
                                         {"quick-capture", {"quick"}},
                                         {"quit-quenvale", {"quit"}},
                                         {"separator", {}},
                                         {"bogus", {}}}) {
    RecordingActions actions;
    handle_tray_menu_event(actions, c.id);
    EXPECT_EQ(actions.calls, c.calls) << c.id;
  }
}

// A failure is logged (standard output until the log is configured) and written to standard error.
TEST(TrayMenuEvent, FailedActionIsLoggedAndPrintedWithItsWholeChain) {
  RecordingActions actions;
  actions.main_result = support::make_error("window gone").context("show main window");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  handle_tray_menu_event(actions, "open-quenvale");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "Quenvale tray action failed: show main window: window gone\n");
  EXPECT_NE(out.find("[quenvale_desktop::tray][ERROR] tray menu action failed id=open-quenvale "
                     "error=show main window: window gone\n"),
            std::string::npos)
      << out;
}

TEST(AppTrayMenuActions, ShowsAndFocusesTheMainWindow) {
  host::FakeHost host;
  actions::AppTrayMenuActions actions(host, [] { return Status{}; });
  auto missing = actions.show_main_window();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().outermost(), "main window is not available");

  auto spec = host::main_window_spec();
  spec.visible = false;
  ASSERT_TRUE(host.create_window(spec).ok());
  ASSERT_TRUE(actions.show_main_window().ok());
  EXPECT_TRUE(host.window("main")->visible);
  EXPECT_TRUE(host.window("main")->focused);
  // Already visible: still succeeds and stays focused.
  ASSERT_TRUE(actions.show_main_window().ok());
  EXPECT_TRUE(host.window("main")->focused);
}

TEST(AppTrayMenuActions, QuitAsksTheHostToExitWithZero) {
  host::FakeHost host;
  actions::AppTrayMenuActions actions(host, [] { return Status{}; });
  handle_tray_menu_event(actions, "quit-quenvale");
  EXPECT_EQ(host.exit_status(), 0);
}

}  // namespace
}  // namespace quenvale::desktop_shell::tray
