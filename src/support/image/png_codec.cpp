// PNG through libpng's simplified API, which needs no setjmp in our code and
// converts palette, gray, 16-bit and interlaced images on read.

#include <png.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "support/image/checks.hpp"
#include "support/image/image.hpp"

namespace quenvale::support::image {

namespace {

// Frees libpng's read state on every path out of decode_png.
struct PngImage {
  png_image image{};
  PngImage() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

Error png_error(std::string_view step, const png_image& image) {
  return make_error(fmt::format("{}: {}", step, static_cast<const char*>(image.message)), ErrorKind::invalid_data);
}

}  // namespace

Result<Image> decode_png(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
  // Cheap header check first, so a bomb is refused before libpng allocates.
  QV_TRY(const Dimensions header, read_png_dimensions(bytes));
  QV_CHECK(detail::checked_pixel_bytes(header.width, header.height, options.channels, options.max_pixel_bytes));

  PngImage png;
  if (png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()) == 0) {
    return png_error("invalid PNG header", png.image);
  }
  const bool source_has_alpha = (png.image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Dropping alpha must keep the stored colour, while libpng would composite
  // onto a background: decode such images as RGBA and drop alpha ourselves.
  const int decode_channels = options.channels == 3 && source_has_alpha ? 4 : options.channels;
  QV_TRY(const std::size_t decode_bytes,
         detail::checked_pixel_bytes(png.image.width, png.image.height, decode_channels, options.max_pixel_bytes));
  png.image.format = decode_channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // 16-bit files without gAMA/sRGB are almost always sRGB-encoded in practice;
  // libpng would otherwise read them as linear and brighten them.
  png.image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;

  Image out;
  out.width = png.image.width;
  out.height = png.image.height;
  out.channels = decode_channels;
  out.pixels.resize(decode_bytes);
  if (png_image_finish_read(&png.image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    return png_error("invalid PNG data", png.image);
  }
  if ((png.image.warning_or_error & PNG_IMAGE_ERROR) != 0) {
    return png_error("invalid PNG data", png.image);
  }
  if (decode_channels != options.channels) {
    out = to_rgb(out);
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_png(const Image& image) {
  QV_CHECK(detail::check_image(image), "encode PNG");
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = image.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // Unfiltered rows at a low zlib level: several times faster than the
  // default filter search on a 4K screenshot, at a moderately larger file.
  png.flags = PNG_IMAGE_FLAG_FAST;

  // One pass into a worst-case buffer; asking libpng for the size first
  // would compress the image twice. The buffer is left uninitialised so
  // only the pages actually written are touched.
  png_alloc_size_t capacity = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[capacity]);
  if (!buffer) return make_error("PNG encoding could not allocate its output buffer");
  png_alloc_size_t size = capacity;
  const int ok = png_image_write_to_memory(&png, buffer.get(), &size, 0, image.pixels.data(), 0, nullptr);
  if (ok == 0 || size > capacity) {
    png_image_free(&png);
    return make_error(fmt::format("PNG encoding failed: {}", static_cast<const char*>(png.message)));
  }
  png_image_free(&png);
  return std::vector<std::uint8_t>(buffer.get(), buffer.get() + size);
}

}  // namespace quenvale::support::image
