// Fuzzes the image layer as attachments and synced files reach it: format
// sniffing, header dimensions and full decodes (with a small pixel cap, so
// the fuzzer's memory stays bounded), then a resize of what decoded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "support/image/image.hpp"

namespace image = quenvale::support::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto format = image::sniff_format(bytes);
  if (!format.ok()) return 0;
  auto header = image::read_dimensions(bytes, *format);

  for (const int channels : {3, 4}) {
    image::DecodeOptions options;
    options.channels = channels;
    options.max_pixel_bytes = 16u << 20;
    options.reduce_for_long_edge = channels == 3 ? 32 : 0;
    auto decoded = image::decode(bytes, options);
    if (!decoded.ok()) {
      if (decoded.error().full().empty()) std::abort();
      continue;
    }
    const image::Image& img = decoded.value();
    if (img.width == 0 || img.height == 0 || img.channels != channels ||
        img.pixels.size() != std::size_t{img.width} * img.height * static_cast<std::size_t>(channels)) {
      std::abort();
    }
    // A full-size decode has the size its header declares.
    if (options.reduce_for_long_edge == 0 && header.ok() &&
        (header->width != img.width || header->height != img.height)) {
      std::abort();
    }
    if (std::size_t{img.width} * img.height <= 65536) {
      auto small = image::resize_lanczos3(img, 7, 5);
      if (!small.ok() || small->width != 7 || small->height != 5) std::abort();
    }
  }
  return 0;
}
