/*
 * Checks which built-in operations a page may call. The answer depends on the operation's name,
 * the window's label and a flag telling whether the page is the program's own, and all three must
 * fit.
 */
#include "host/permissions.hpp"

#include <gtest/gtest.h>

namespace quenvale::host {
namespace {

TEST(Permissions, GrantedOperationsByWindow) {
  struct Case {
    std::string_view operation;
    bool allowed;
  };
  // Refused rows include neighbours of granted ones, such as write_text beside read_image, so a
  // grant for a whole plugin would fail. The trailing space in the last row shows that names are
  // matched exactly.
  const Case cases[] = {
      {"plugin:window|start_dragging", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|close", true},
      {"plugin:clipboard-manager|read_image", true},
      {"plugin:updater|check", true},
      {"plugin:event|listen", true},
      {"plugin:window|set_size", false},
      {"plugin:window|show", false},
      {"plugin:window|hide", false},
      {"plugin:window|set_focus", false},
      {"plugin:clipboard-manager|write_text", false},
      {"plugin:clipboard-manager|read_text", false},
      {"plugin:clipboard-manager|clear", false},
      {"plugin:dialog|open", false},
      {"plugin:opener|open_url", false},
      {"plugin:log|log", false},
      {"plugin:process|exit", false},
      {"plugin:global-shortcut|register", false},
      {"plugin:window|start_dragging ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(operation_allowed(c.operation, "main", true), c.allowed) << c.operation;
    EXPECT_EQ(operation_allowed(c.operation, "quick-capture", true), c.allowed) << c.operation;
  }
  // Pins the size of the list, so a grant added or removed elsewhere fails here even if the table
  // does not name it.
  EXPECT_EQ(granted_operation_count(), 101u);
}

TEST(Permissions, OtherWindowsAndForeignPagesGetNothing) {
  EXPECT_FALSE(operation_allowed("plugin:window|start_dragging", "settings", true));
  EXPECT_FALSE(operation_allowed("plugin:window|start_dragging", "", true));
  // Operation and window are both granted here; the flag alone refuses.
  EXPECT_FALSE(operation_allowed("plugin:window|start_dragging", "main", false));
}

TEST(Permissions, RefusalText) {
  EXPECT_EQ(operation_refused_text("plugin:window|set_size"), "Command plugin:window|set_size not allowed by ACL");
}

}  // namespace
}  // namespace quenvale::host
