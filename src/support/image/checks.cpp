/*
 * Works out how many bytes a pixel buffer needs and refuses shapes that cannot be held.
 * check_image reuses that calculation to compare an existing image's buffer with its stated shape.
 */
#include "support/image/checks.hpp"

#include <fmt/format.h>

#include <limits>

namespace quenvale::support::image::detail {

Result<std::size_t> checked_pixel_bytes(std::uint32_t width, std::uint32_t height, int channels,
                                        std::size_t max_bytes) {
  if (width == 0 || height == 0) {
    return make_error("image has zero width or height", ErrorKind::invalid_data);
  }
  if (channels != 3 && channels != 4) {
    return make_error(fmt::format("unsupported channel count {}", channels));
  }
  // 32-bit sides and at most 4 channels fit in 66 bits, so check in two steps.
  const std::uint64_t area = std::uint64_t{width} * height;
  const std::uint64_t limit = max_bytes;
  // The division test runs first, so multiplying by 3 or 4 cannot wrap in the second one. For
  // 4000x3000x4 the product is 48,000,000 bytes; a product equal to the limit still passes.
  if (area > std::numeric_limits<std::uint64_t>::max() / 4 || area * static_cast<std::uint64_t>(channels) > limit) {
    return make_error(
        fmt::format("image of {}x{} pixels exceeds the decoded size limit of {} bytes", width, height, max_bytes),
        ErrorKind::invalid_data);
  }
  return static_cast<std::size_t>(area * static_cast<std::uint64_t>(channels));
}

Status check_image(const Image& image) {
  // The largest possible limit leaves only the shape and overflow tests in force, as these pixels
  // are already in memory.
  QV_TRY(const std::size_t bytes,
         checked_pixel_bytes(image.width, image.height, image.channels, std::numeric_limits<std::size_t>::max()));
  if (image.pixels.size() != bytes) {
    return make_error(fmt::format("image buffer holds {} bytes, expected {} for {}x{}x{}", image.pixels.size(), bytes,
                                  image.width, image.height, image.channels));
  }
  return ok_status();
}

}  // namespace quenvale::support::image::detail
