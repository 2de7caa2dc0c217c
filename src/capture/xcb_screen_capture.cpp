/*
 * Lists displays and reads their pixels from the X11 root window. Both public methods open a
 * connection of their own, so a monitor passed from one to the other is plain geometry that may
 * have gone stale. A capture first checks that the pixel format is one it can convert, then clips
 * the monitor to the screen, and fetches and converts the image strip by strip. Replies free
 * themselves through `Reply`, while X errors are freed by hand.
 */
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "capture/capture.hpp"
#include "capture/display_session.hpp"

namespace quenvale::capture {
namespace {

using support::image::Image;

// XCB allocates replies with `malloc`, so they must go back through `free`, not `delete`.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// One connection per capture; closed on every path.
class Connection {
 public:
  static Result<Connection> open() {
    if (wayland_session()) return support::make_error("screen capture is not available in a Wayland session");
    int screen_number = 0;
    // `xcb_connect` does not return null on failure; it returns a connection in an error state,
    // which still has to be disconnected.
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c) != 0) {
      xcb_disconnect(c);
      return support::make_error("cannot connect to the X11 display");
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // Walks to the screen the display name selects. If the list ends first, `rem` is 0 and the
    // open fails below.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      xcb_disconnect(c);
      return support::make_error("the X11 display has no screen");
    }
    return Connection(c, it.data);
  }
  // The source is left with a null connection, so only the new owner disconnects. `screen_` points
  // into setup data held by the connection and stays valid until that disconnect.
  Connection(Connection&& o) noexcept : c_(std::exchange(o.c_, nullptr)), screen_(o.screen_) {}
  // Assigning over an open connection would lose it without a disconnect, so it is not allowed.
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }

 private:
  Connection(xcb_connection_t* c, xcb_screen_t* s) : c_(c), screen_(s) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// The name in the reply has no terminating zero, so its length is passed along. A failed lookup
// gives an empty name and does not fail the listing.
std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

bool randr_has_monitors(xcb_connection_t* c) {
  // This reply is cached by the connection and must not be freed, hence the plain pointer. Its
  // `present` flag has to be checked first, because sending a request to an absent extension
  // breaks the connection.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext == nullptr || ext->present == 0) return false;
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  // Monitor queries came with RandR 1.5: 1.4 fails this test, while 1.5 and 2.0 pass.
  return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
}

// Pixel layout of the root window's ZPixmap images: 32 bits a pixel,
// 8-bit channels at the usual places, in the server's byte order.
struct PixelLayout {
  bool msb_first = false;
};

// Accepts only a layout the copy loop in `capture_monitor` can convert, and reports the one thing
// that still varies, the byte order.
Result<PixelLayout> root_pixel_layout(xcb_connection_t* c, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  bool found_format = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    // Depth and storage size differ: a pixel of depth 24 is often stored in 32 bits, and the copy
    // loop steps by those 4 bytes.
    if (it.data->depth == screen->root_depth && it.data->bits_per_pixel == 32) found_format = true;
  }
  if (!found_format || (screen->root_depth != 24 && screen->root_depth != 32))
    return support::make_error("unsupported screen depth " + std::to_string(screen->root_depth));
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      // Visuals are grouped under their depths, so every group is searched for the root window's
      // visual before its masks can be compared.
      if (v.data->visual_id != screen->root_visual) continue;
      if (v.data->red_mask != 0xff0000 || v.data->green_mask != 0xff00 || v.data->blue_mask != 0xff)
        return support::make_error("unsupported screen colour layout");
      return PixelLayout{setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST};
    }
  }
  return support::make_error("the screen's visual is unknown");
}

}  // namespace

Result<std::vector<Monitor>> XcbScreenCapture::list_monitors() {
  auto conn = Connection::open();
  if (!conn) return std::move(conn).error();
  xcb_connection_t* c = conn->get();
  const xcb_screen_t* screen = conn->screen();
  std::vector<Monitor> monitors;
  if (!randr_has_monitors(c)) {
    // Without RandR 1.5 the whole screen is the one display.
    monitors.push_back(Monitor{"screen", 0, 0, screen->width_in_pixels, screen->height_in_pixels, true});
    return monitors;
  }
  xcb_generic_error_t* error = nullptr;
  // The last argument asks for active monitors only.
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), &error));
  if (!reply) {
    // A missing reply without an error object means the connection itself failed, and it is
    // reported as code 0.
    const int code = error != nullptr ? error->error_code : 0;
    std::free(error);
    return support::make_error("RandR monitor query failed: X error " + std::to_string(code));
  }
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    // A monitor without area has nothing to capture. If all are skipped the list is empty, which
    // `pick_main_monitor` turns into an error.
    if (m->width == 0 || m->height == 0) continue;
    monitors.push_back(Monitor{atom_name(c, m->name), m->x, m->y, m->width, m->height, m->primary != 0});
  }
  return monitors;
}

Result<Image> XcbScreenCapture::capture_monitor(const Monitor& monitor) {
  auto conn = Connection::open();
  if (!conn) return std::move(conn).error();
  xcb_connection_t* c = conn->get();
  const xcb_screen_t* screen = conn->screen();
  // The layout is checked before the pixel buffer is allocated or any image is requested.
  auto layout = root_pixel_layout(c, screen);
  if (!layout) return std::move(layout).error();

  // Clip to the root window: a monitor may reach past it while the screen is reconfigured.
  const std::int64_t x0 = std::max<std::int64_t>(monitor.x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(monitor.y, 0);
  // The sums use 64 bits because a 32-bit position plus a 32-bit width could overflow. A monitor
  // at x -100 with width 1920 on a 3000 wide screen gives x0 0 and x1 1820, so 1820 columns are
  // read.
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{monitor.x} + monitor.width, screen->width_in_pixels);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{monitor.y} + monitor.height, screen->height_in_pixels);
  // This must come before the casts below: a negative difference would wrap to a huge size, and a
  // zero width would divide by zero in the strip height.
  if (x1 <= x0 || y1 <= y0) return support::make_error("monitor " + monitor.name + " lies outside the screen");
  const auto width = static_cast<std::uint32_t>(x1 - x0);
  const auto height = static_cast<std::uint32_t>(y1 - y0);

  Image image;
  image.width = width;
  image.height = height;
  image.channels = 4;
  image.pixels.resize(std::size_t{width} * height * 4);

  // Strips keep each reply well under the server's request limits.
  const std::uint32_t rows_per_strip = std::max<std::uint32_t>(1, (4u << 20) / (width * 4));
  // At 1920 by 1080 a row takes 7680 bytes, so a strip holds 4194304 / 7680 = 546 rows, and the
  // two strips have 546 and 534. The strips are separate requests, so the screen may change
  // between them.
  for (std::uint32_t row = 0; row < height; row += rows_per_strip) {
    const std::uint32_t rows = std::min(rows_per_strip, height - row);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x0),
                                          static_cast<std::int16_t>(y0 + row), static_cast<std::uint16_t>(width),
                                          static_cast<std::uint16_t>(rows), ~0u),
                            &error));
    if (!reply) {
      const int code = error != nullptr ? error->error_code : 0;
      std::free(error);
      return support::make_error("read screen pixels: X error " + std::to_string(code));
    }
    const std::uint8_t* src = xcb_get_image_data(reply.get());
    // The length is checked before copying so the loop cannot read past the reply. Pixels of 4
    // bytes leave no padding at the end of a row, so a strip is exactly width times rows times 4
    // bytes.
    const std::size_t expected = std::size_t{width} * rows * 4;
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < expected)
      return support::make_error("read screen pixels: short image reply");
    // Each strip starts where the one before it ended, so the strips join without gaps.
    std::uint8_t* dst = image.pixels.data() + std::size_t{row} * width * 4;
    // A pixel of value 0x112233 arrives as 33 22 11 and a pad byte with the low byte first, or as
    // a pad byte and 11 22 33 with the high byte first. Both are stored as 11 22 33 255.
    for (std::size_t i = 0; i < std::size_t{width} * rows; ++i, src += 4, dst += 4) {
      // LSB first: B G R pad; MSB first: pad R G B. The pad byte is undefined.
      if (layout->msb_first) {
        dst[0] = src[1];
        dst[1] = src[2];
        dst[2] = src[3];
      } else {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
      dst[3] = 255;
    }
  }
  return image;
}

}  // namespace quenvale::capture
