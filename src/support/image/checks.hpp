#pragma once
// Shape and size checks shared by the image layer's decoders, encoders and
// resizer. Internal to src/support/image.

#include <cstddef>
#include <cstdint>

#include "support/image/image.hpp"

namespace quenvale::support::image::detail {

// Bytes of a width x height x channels buffer, refused when a side is zero,
// the product overflows or it exceeds max_bytes.
Result<std::size_t> checked_pixel_bytes(std::uint32_t width, std::uint32_t height, int channels, std::size_t max_bytes);

// The image has 3 or 4 channels, non-zero sides and exactly that many bytes.
Status check_image(const Image& image);

}  // namespace quenvale::support::image::detail
