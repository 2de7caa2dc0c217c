// Presses Ctrl+Shift+Space through XTest and times how long a top-level window
// of the given name takes to be mapped, watching the root window's map events
// on one connection (no polling, so the figure has no look-up step in it).
// After each press the window is focused and sent Escape, and the next press
// waits until it is unmapped again.
//
// usage: shortcut_latency <window name> [presses]
// Prints one "press_ms=<ms>" line per press; exits 1 when a window never maps.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

#include "x11_events.hpp"

namespace {

using bench_x11::Clock;
using bench_x11::next_event;
using bench_x11::window_name;

void tap(Display* display, std::initializer_list<KeySym> chord) {
  for (KeySym sym : chord) XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), True, CurrentTime);
  for (auto it = std::rbegin(chord); it != std::rend(chord); ++it) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, *it), False, CurrentTime);
  }
  XFlush(display);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shortcut_latency <window name> [presses]\n");
    return 2;
  }
  const std::string_view target = argv[1];
  const int presses = argc > 2 ? std::atoi(argv[2]) : 1;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "the X server has no XTest\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  int status = 0;
  for (int press = 0; press < presses; ++press) {
    XEvent event;
    const auto start = Clock::now();
    tap(display, {XK_Control_L, XK_Shift_L, XK_space});
    Window shown = None;
    while (shown == None && next_event(display, event, start + std::chrono::seconds(5))) {
      if (event.type == MapNotify && window_name(display, event.xmap.window) == target) shown = event.xmap.window;
    }
    if (shown == None) {
      std::fprintf(stderr, "window \"%s\" was not mapped within 5 s\n", argv[1]);
      status = 1;
      break;
    }
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    std::printf("press_ms=%.2f\n", took.count());
    std::fflush(stdout);

    // Let the page settle, then hide it the way a person would.
    const auto settle = Clock::now() + std::chrono::milliseconds(500);
    while (next_event(display, event, settle)) {
    }
    XSetInputFocus(display, shown, RevertToParent, CurrentTime);
    XSync(display, False);
    tap(display, {XK_Escape});
    bool hidden = false;
    const auto hide_deadline = Clock::now() + std::chrono::seconds(5);
    while (!hidden && next_event(display, event, hide_deadline)) {
      hidden = event.type == UnmapNotify && event.xunmap.window == shown;
    }
    if (!hidden) {
      std::fprintf(stderr, "window \"%s\" did not hide after Escape\n", argv[1]);
      status = 1;
      break;
    }
    const auto rest = Clock::now() + std::chrono::milliseconds(500);
    while (next_event(display, event, rest)) {
    }
  }
  XCloseDisplay(display);
  return status;
}
