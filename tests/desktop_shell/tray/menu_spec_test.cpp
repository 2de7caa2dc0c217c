#include "desktop_shell/tray/menu_spec.hpp"

#include <gtest/gtest.h>

namespace quenvale::desktop_shell::tray::menu_spec {
namespace {

TEST(TrayMenuSpec, EntriesInMenuOrder) {
  ASSERT_EQ(kTrayMenuItems.size(), 4u);
  EXPECT_EQ(kTrayMenuItems[0].id, "open-quenvale");
  EXPECT_EQ(kTrayMenuItems[0].label, "Open Quenvale");
  EXPECT_EQ(kTrayMenuItems[1].id, "quick-capture");
  EXPECT_EQ(kTrayMenuItems[1].label, "Quick Capture");
  EXPECT_EQ(kTrayMenuItems[2].kind, TrayMenuItemKind::separator);
  EXPECT_FALSE(kTrayMenuItems[2].enabled);
  EXPECT_EQ(to_string(kTrayMenuItems[2].kind), "separator");
  EXPECT_EQ(kTrayMenuItems[3].id, "quit-quenvale");
  EXPECT_EQ(kTrayMenuItems[3].label, "Quit Quenvale");
  EXPECT_EQ(to_string(kTrayMenuItems[3].kind), "action");
}

TEST(TrayMenuSpec, IdentityPerProfile) {
  struct Case {
    std::string profile;
    std::string id;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"stable", "quenvale-tray", std::nullopt},
      {"dev", "quenvale-tray-dev", "Dev"},
      {"beta", "quenvale-tray-beta", "beta"},
      {"work", "quenvale-tray-work", "work"},
      {"team--b", "quenvale-tray-team-b", "team--b"},
      {"-Lead-9-", "quenvale-tray-lead-9", "-Lead-9-"},
      {"caf\xc3\xa9 x", "quenvale-tray-caf-x", "caf\xc3\xa9 x"},
      {"--\xc3\xa9--", "quenvale-tray-profile", "--\xc3\xa9--"},
      {"", "quenvale-tray-profile", ""},
  };
  for (const auto& c : cases) {
    const auto identity = tray_icon_identity_for_profile(c.profile);
    EXPECT_EQ(identity.id, c.id) << c.profile;
    EXPECT_EQ(identity.title, c.title) << c.profile;
  }
}

}  // namespace
}  // namespace quenvale::desktop_shell::tray::menu_spec
