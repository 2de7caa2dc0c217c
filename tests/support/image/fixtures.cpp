/*
 * Builds repeatable pixel buffers, encodes them directly through libpng and libjpeg, and inspects
 * or patches finished files byte by byte. Both writers collect output in memory: libpng appends to
 * a vector through a callback, while libjpeg allocates a buffer that is copied and then freed. The
 * patching helpers take a file by value and return the altered copy, so the caller's bytes stay as
 * they were. A library error while writing ends the process, whereas a JPEG without a frame header
 * is recorded as a test failure.
 */
#include "support/image/fixtures.hpp"

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quenvale::support::image::testing {

// Three colour samples are written per pixel whatever the count, so channels must be 3 or 4; a
// smaller count would run past the buffer.
Image photo_like(std::uint32_t width, std::uint32_t height, int channels) {
  Image img{width, height, channels, {}};
  img.pixels.resize(std::size_t{width} * height * static_cast<std::size_t>(channels));
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      const double texture = 12.0 * std::sin(x * 0.37) * std::cos(y * 0.23);
      // The texture adds at most 12 either way, so red stays within 8..232 and green within
      // 18..222, and the clamp does not flatten the ramps.
      img.pixels[i++] = static_cast<std::uint8_t>(std::clamp(200.0 * fx + 20 + texture, 0.0, 255.0));
      img.pixels[i++] = static_cast<std::uint8_t>(std::clamp(180.0 * fy + 30 - texture, 0.0, 255.0));
      img.pixels[i++] = static_cast<std::uint8_t>(std::clamp(120.0 * (1 - fx * fy) + 40, 0.0, 255.0));
      if (channels == 4) img.pixels[i++] = 255;
    }
  }
  return img;
}

Image solid(std::uint32_t width, std::uint32_t height, int channels, std::uint8_t value) {
  Image img{width, height, channels, {}};
  img.pixels.assign(std::size_t{width} * height * static_cast<std::size_t>(channels), value);
  return img;
}

namespace {

void png_append(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

// Fixture inputs are always valid; a failure here is a broken test.
[[noreturn]] void png_fail(png_structp, png_const_charp message) {
  // libpng requires that an error handler does not return; aborting meets that without a setjmp
  // point in write_png.
  std::fprintf(stderr, "test PNG writer failed: %s\n", message);
  std::abort();
}

}  // namespace

Bytes write_png(std::uint32_t width, std::uint32_t height, PngKind kind, const std::vector<std::uint16_t>& samples,
                const std::vector<std::uint8_t>& palette_rgb) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, nullptr);
  const int depth = kind == PngKind::rgb16 ? 16 : 8;
  const int color = kind == PngKind::gray8   ? PNG_COLOR_TYPE_GRAY
                    : kind == PngKind::rgb16 ? PNG_COLOR_TYPE_RGB
                                             : PNG_COLOR_TYPE_PALETTE;
  png_set_IHDR(png, info, width, height, depth, color, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  if (kind == PngKind::palette) {
    // An incomplete last triple is dropped: 7 bytes give two palette entries.
    for (std::size_t i = 0; i + 2 < palette_rgb.size(); i += 3) {
      palette.push_back(png_color{palette_rgb[i], palette_rgb[i + 1], palette_rgb[i + 2]});
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  png_write_info(png, info);
  // Row length comes from the sample count, not from width and kind, so samples must hold height
  // equal rows and height must not be zero. A 2x2 rgb16 image has 12 samples, 6 a row.
  const std::size_t per_row = samples.size() / height;
  std::vector<std::uint8_t> row;
  for (std::uint32_t y = 0; y < height; ++y) {
    row.clear();
    for (std::size_t i = 0; i < per_row; ++i) {
      const std::uint16_t v = samples[y * per_row + i];
      // PNG stores 16-bit samples high byte first, so 0x1234 becomes 0x12, 0x34.
      if (depth == 16) row.push_back(static_cast<std::uint8_t>(v >> 8));
      row.push_back(static_cast<std::uint8_t>(v & 0xff));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes write_jpeg(std::uint32_t width, std::uint32_t height, JpegKind kind, const std::vector<std::uint8_t>& samples) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);  // default handler exits: inputs here are always valid
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates one and grows it as needed; releasing it is left to
  // this function, since destroying the compressor does not.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  const bool four = kind == JpegKind::cmyk || kind == JpegKind::ycck;
  cinfo.input_components = four ? 4 : 3;
  cinfo.in_color_space = four ? JCS_CMYK : JCS_RGB;
  // The defaults are derived from in_color_space, so it is set first; the colour space and
  // progression overrides must follow or they would be overwritten.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  if (kind == JpegKind::gray) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  if (kind == JpegKind::ycck) jpeg_set_colorspace(&cinfo, JCS_YCCK);
  if (kind == JpegKind::progressive) jpeg_simple_progression(&cinfo);
  std::vector<jpeg_scan_info> script;
  if (kind == JpegKind::many_scans) {
    // Gray, DC once, then every AC coefficient on its own and refined bit
    // by bit: 1 + 63 * 10 scans, all valid progressive JPEG.
    jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
    script.push_back(jpeg_scan_info{1, {0, 0, 0, 0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) {
      // Each coefficient is first sent without its low nine bits, then refined from bit 8 down to
      // bit 0, which makes ten scans.
      script.push_back(jpeg_scan_info{1, {0, 0, 0, 0}, k, k, 0, 9});
      for (int al = 8; al >= 0; --al) script.push_back(jpeg_scan_info{1, {0, 0, 0, 0}, k, k, al + 1, al});
    }
    // libjpeg keeps this pointer, so it is taken after the last push_back and the vector lives
    // outside the if block.
    cinfo.scan_info = script.data();
    cinfo.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(cinfo.input_components);
  while (cinfo.next_scanline < height) {
    JSAMPROW row = const_cast<std::uint8_t*>(samples.data()) + cinfo.next_scanline * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

int count_scans(const Bytes& jpeg) {
  int scans = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    // In entropy-coded data a 0xff byte is followed by a stuffed zero or a restart marker, so
    // image data adds no false matches.
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xda) ++scans;
  }
  return scans;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The subtraction gives all ones when the low bit is set and zero otherwise, applying the
    // polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

namespace {
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24), p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8), p[3] = static_cast<std::uint8_t>(v);
}
}  // namespace

Bytes with_png_dimensions(Bytes png, std::uint32_t width, std::uint32_t height) {
  // Eight signature bytes, a 4-byte length and a 4-byte type put the width at 16 and the height at
  // 20. The CRC at 29 covers both, so it is computed last.
  put_be32(png.data() + 16, width);
  put_be32(png.data() + 20, height);
  put_be32(png.data() + 29, crc32(png.data() + 12, 17));  // type + 13 data bytes
  return png;
}

Bytes with_jpeg_dimensions(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    // 0xc0 marks a baseline frame and 0xc2 a progressive one. Marker, length and precision take
    // five bytes, and height comes before width.
    if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8), jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8), jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header in JPEG fixture";
  return jpeg;
}

}  // namespace quenvale::support::image::testing
