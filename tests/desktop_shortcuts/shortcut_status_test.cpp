#include "shortcut_diagnostics/types.hpp"

#include <gtest/gtest.h>

namespace quenvale::shortcut_diagnostics::types {
namespace {

TEST(ShortcutStatus, JsonWithoutActiveTrigger) {
  EXPECT_EQ(to_json_text(shortcut_status(std::nullopt)),
            R"({"preferredTrigger":"CTRL+SHIFT+SPACE","activeTriggerDescription":null,"provider":"unsupported",)"
            R"("configureSupported":true,"conflicts":[],"appPrivateScanSupported":false})");
}

TEST(ShortcutStatus, JsonWithActiveTriggerAndConflict) {
  auto status = shortcut_status(std::string(kActiveTriggerDescription));
  status.conflicts.push_back({ShortcutConflictScope::app_private_unsupported, "CTRL+SHIFT+SPACE", "o", "s", "a"});
  EXPECT_EQ(to_json_text(status),
            R"({"preferredTrigger":"CTRL+SHIFT+SPACE","activeTriggerDescription":"Ctrl+Shift+Space",)"
            R"("provider":"unsupported","configureSupported":true,"conflicts":[{"scope":"app-private-unsupported",)"
            R"("trigger":"CTRL+SHIFT+SPACE","owner":"o","source":"s","action":"a"}],"appPrivateScanSupported":false})");
}

TEST(ShortcutStatus, EnumerationTexts) {
  EXPECT_EQ(to_string(ShortcutProvider::xdg_desktop_portal), "xdg-desktop-portal");
  EXPECT_EQ(to_string(ShortcutProvider::windows_global_shortcut), "windows-global-shortcut");
  EXPECT_EQ(to_string(ShortcutProvider::macos_global_shortcut), "macos-global-shortcut");
  EXPECT_EQ(to_string(ShortcutConflictScope::gnome_system), "gnome-system");
  EXPECT_EQ(to_string(ShortcutConflictScope::gnome_custom), "gnome-custom");
  EXPECT_EQ(to_string(ShortcutConflictScope::quenvale_app), "quenvale-app");
}

TEST(ShortcutBindingState, HoldsTheLastDescription) {
  ShortcutBindingState state;
  EXPECT_EQ(state.trigger_description(), std::nullopt);
  state.set_trigger_description("Ctrl+Shift+Space");
  EXPECT_EQ(state.trigger_description(), "Ctrl+Shift+Space");
  state.set_trigger_description(std::nullopt);
  EXPECT_EQ(state.trigger_description(), std::nullopt);
}

}  // namespace
}  // namespace quenvale::shortcut_diagnostics::types
