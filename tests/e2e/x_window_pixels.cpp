// Writes what the X server shows of a window as a binary PPM (P6) on standard
// output: the screen's pixels over the window's area, read from the root, so
// whatever is painted over the window (a stale frame, another window's
// leftover) is in it too. Argument: the window's id (decimal or 0x hex).

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ImageDestroy {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: x_window_pixels <window id>\n", stderr);
    return 2;
  }
  const std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("x_window_pixels: no display\n", stderr);
    return 1;
  }
  const auto window = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display.get(), window, &attributes) == 0 || attributes.map_state != IsViewable) {
    std::fputs("x_window_pixels: the window is not shown\n", stderr);
    return 1;
  }
  const Window root = DefaultRootWindow(display.get());
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(display.get(), window, root, 0, 0, &x, &y, &child);
  const std::unique_ptr<XImage, ImageDestroy> image(
      XGetImage(display.get(), root, x, y, static_cast<unsigned>(attributes.width),
                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap));
  if (!image) {
    std::fputs("x_window_pixels: the screen could not be read\n", stderr);
    return 1;
  }
  // Each channel as its 8 highest bits, wherever the visual keeps it.
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    if (mask == 0) return static_cast<unsigned char>(0);
    const unsigned long value = (pixel & mask) >> std::countr_zero(mask);
    const int bits = std::popcount(mask);
    return static_cast<unsigned char>(bits >= 8 ? value >> (bits - 8) : value << (8 - bits));
  };
  std::vector<unsigned char> rgb;
  rgb.reserve(static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 3);
  for (int row = 0; row < image->height; ++row) {
    for (int column = 0; column < image->width; ++column) {
      const unsigned long pixel = XGetPixel(image.get(), column, row);
      rgb.push_back(channel(pixel, image->red_mask));
      rgb.push_back(channel(pixel, image->green_mask));
      rgb.push_back(channel(pixel, image->blue_mask));
    }
  }
  std::printf("P6\n%d %d\n255\n", image->width, image->height);
  std::fwrite(rgb.data(), 1, rgb.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
