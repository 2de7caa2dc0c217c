// Watches the X server for a top-level window of the given name and prints
// the wall-clock time at which it first shows more than one colour: the
// first frame with content, as a person sees it. The program under test is
// not touched (no WebDriver, no probe in its page), so the program and the
// bare window are measured the same way.
//
// Start it before the launch; it waits for the window to map, then reads the
// window's pixels after every damage report until one frame is not a flat
// fill (the window background or the view's blank page are flat).
//
// usage: first_frame <window name> [seconds to wait]
// Prints "frame_epoch_ms=<ms>" and "map_epoch_ms=<ms>"; exits 1 when no
// such frame came in time.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "x11_events.hpp"

namespace {

using bench_x11::Clock;
using bench_x11::next_event;
using bench_x11::window_name;

double epoch_ms_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A window that goes away while it is read answers BadMatch or BadWindow;
// that only means "no frame yet".
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// True when the window's pixels hold more than one colour.
bool shows_content(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return false;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool varied = false;
  for (int y = 0; y < image->height && !varied; ++y) {
    for (int x = 0; x < image->width; ++x) {
      if (XGetPixel(image, x, y) != first) {
        varied = true;
        break;
      }
    }
  }
  XDestroyImage(image);
  return varied;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: first_frame <window name> [seconds to wait]\n");
    return 2;
  }
  const std::string_view target = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  int damage_event = 0;
  int damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    std::fprintf(stderr, "the X server has no DAMAGE extension\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  // Ready: the runner launches the program only after this line.
  std::printf("watching\n");
  std::fflush(stdout);

  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  XEvent event;
  Window shown = None;
  while (shown == None && next_event(display, event, deadline)) {
    if (event.type == MapNotify && window_name(display, event.xmap.window) == target) shown = event.xmap.window;
  }
  if (shown == None) {
    std::fprintf(stderr, "window \"%s\" was not mapped within %d s\n", argv[1], seconds);
    return 1;
  }
  const double mapped = epoch_ms_now();
  const Damage damage = XDamageCreate(display, shown, XDamageReportNonEmpty);
  XSync(display, False);
  // Painted before the damage object existed: look once right away.
  bool found = shows_content(display, shown);
  double at = epoch_ms_now();
  while (!found && next_event(display, event, deadline)) {
    if (event.type != damage_event + XDamageNotify) continue;
    at = epoch_ms_now();
    XDamageSubtract(display, damage, None, None);
    found = shows_content(display, shown);
  }
  if (!found) {
    std::fprintf(stderr, "window \"%s\" showed no content within %d s\n", argv[1], seconds);
    return 1;
  }
  std::printf("map_epoch_ms=%.3f\nframe_epoch_ms=%.3f\n", mapped, at);
  XDamageDestroy(display, damage);
  XCloseDisplay(display);
  return 0;
}
