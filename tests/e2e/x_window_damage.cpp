// Prints the rectangles the X server reports painted in a window, one line
// each as "<wall-clock ms> <x> <y> <width> <height>" in the window's
// coordinates, after a first line "watching". Ends when its standard input
// closes, or after the seconds given (120 by default). Arguments: the
// window's id (decimal or 0x hex) [seconds].

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

double epoch_ms_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: x_window_damage <window id> [seconds]\n", stderr);
    return 2;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 120;
  const std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("no X display\n", stderr);
    return 2;
  }
  int damage_event = 0;
  int damage_error = 0;
  if (!XDamageQueryExtension(display.get(), &damage_event, &damage_error)) {
    std::fputs("the X server has no DAMAGE extension\n", stderr);
    return 2;
  }
  // Every rectangle as it is painted, not merged into the area since the last look.
  const Damage damage = XDamageCreate(display.get(), window, XDamageReportRawRectangles);
  XSync(display.get(), False);
  std::puts("watching");
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const int x_fd = ConnectionNumber(display.get());
  for (;;) {
    while (XPending(display.get()) > 0) {
      XEvent event;
      XNextEvent(display.get(), &event);
      if (event.type != damage_event + XDamageNotify) continue;
      const auto* notify = reinterpret_cast<const XDamageNotifyEvent*>(&event);
      std::printf("%.1f %d %d %d %d\n", epoch_ms_now(), notify->area.x, notify->area.y, notify->area.width,
                  notify->area.height);
      std::fflush(stdout);
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(x_fd, &fds);
    FD_SET(STDIN_FILENO, &fds);
    if (select(x_fd + 1, &fds, nullptr, nullptr, &tv) < 0) break;
    if (FD_ISSET(STDIN_FILENO, &fds)) {
      char byte = 0;
      if (read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
  }
  XDamageDestroy(display.get(), damage);
  return 0;
}
