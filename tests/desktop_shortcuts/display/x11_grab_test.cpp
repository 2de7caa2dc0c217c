// Runs under Xvfb: real key grabs on GDK's display, keys typed by xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "desktop_shortcuts/global_shortcuts.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace quenvale::desktop_shortcuts {
namespace {

void init_gtk_on_x11() {
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  gdk_set_allowed_backends("x11");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
}

// Pumps GTK's loop until `done` holds; gives up after a generous bound.
void pump_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(X11GlobalShortcut, TypedShortcutFiresPressThenRelease) {
  init_gtk_on_x11();
  auto facility = make_x11_global_shortcuts();
  std::vector<ShortcutState> states;
  ASSERT_TRUE(facility
                  ->register_shortcut("Ctrl+Shift+Space",
                                      [&](const std::string& accelerator, ShortcutState state) {
                                        EXPECT_EQ(accelerator, "Ctrl+Shift+Space");
                                        states.push_back(state);
                                      })
                  .ok());
  EXPECT_TRUE(facility->is_registered("Ctrl+Shift+Space"));

  ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0);
  pump_until([&] { return states.size() >= 2; });
  ASSERT_EQ(states, (std::vector<ShortcutState>{ShortcutState::pressed, ShortcutState::released}));

  // With Num Lock on the grab still matches.
  states.clear();
  ASSERT_EQ(std::system("xdotool key Num_Lock key ctrl+shift+space key Num_Lock"), 0);
  pump_until([&] { return states.size() >= 2; });
  EXPECT_EQ(states.size(), 2u);

  // Ctrl+Space is not the shortcut: once the server has handled the keys
  // (a round trip on our connection) and our queue is drained, nothing fired.
  states.clear();
  ASSERT_EQ(std::system("xdotool key ctrl+space"), 0);
  XSync(gdk_x11_display_get_xdisplay(gdk_display_get_default()), False);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(states.empty());
}

TEST(X11GlobalShortcut, GrabHeldByAnotherClientIsAlreadyTaken) {
  init_gtk_on_x11();
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode space = XKeysymToKeycode(other, XK_space);
  XGrabKey(other, space, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto facility = make_x11_global_shortcuts();
  auto registered = facility->register_shortcut("Ctrl+Shift+Space", [](const std::string&, ShortcutState) {});
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().full(), "global shortcut Ctrl+Shift+Space is already taken by another application");
  EXPECT_FALSE(facility->is_registered("Ctrl+Shift+Space"));

  // Once the other client lets go, registration works.
  XCloseDisplay(other);
  EXPECT_TRUE(facility->register_shortcut("Ctrl+Shift+Space", [](const std::string&, ShortcutState) {}).ok());
}

}  // namespace
}  // namespace quenvale::desktop_shortcuts
