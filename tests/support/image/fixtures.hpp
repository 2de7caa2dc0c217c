#pragma once
// Test images built in code: synthetic pixels, and files written straight
// with libpng/libjpeg for the variants the layer's own encoders never
// produce (16-bit, palette, CMYK, progressive, many scans).

#include <cstdint>
#include <vector>

#include "support/image/image.hpp"

namespace quenvale::support::image::testing {

using Bytes = std::vector<std::uint8_t>;

// Smooth colour ramps plus a little texture, like a photo.
Image photo_like(std::uint32_t width, std::uint32_t height, int channels);
Image solid(std::uint32_t width, std::uint32_t height, int channels, std::uint8_t value);

enum class PngKind { gray8, rgb16, palette };
// samples: one value per sample (16-bit samples for rgb16, indices for palette).
Bytes write_png(std::uint32_t width, std::uint32_t height, PngKind kind, const std::vector<std::uint16_t>& samples,
                const std::vector<std::uint8_t>& palette_rgb = {});

enum class JpegKind { gray, cmyk, ycck, progressive, many_scans };
// rgb: width*height*3 for gray (first channel used), progressive and
// many_scans; width*height*4 (stored CMYK, Adobe-inverted) for cmyk and ycck.
Bytes write_jpeg(std::uint32_t width, std::uint32_t height, JpegKind kind, const std::vector<std::uint8_t>& samples);
// Number of start-of-scan markers.
int count_scans(const Bytes& jpeg);

std::uint32_t crc32(const std::uint8_t* data, std::size_t size);
// Rewrites the dimensions of a PNG's IHDR (with a fresh CRC) or a JPEG's SOF.
Bytes with_png_dimensions(Bytes png, std::uint32_t width, std::uint32_t height);
Bytes with_jpeg_dimensions(Bytes jpeg, std::uint16_t width, std::uint16_t height);

}  // namespace quenvale::support::image::testing
