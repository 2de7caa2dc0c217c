/*
 * Converts pixel buffers between three and four channels and picks a decoder by the content of the
 * bytes. Both conversions share one helper that returns a new image, whereas force_opaque edits
 * its argument in place.
 */
#include <fmt/format.h>

#include "support/image/checks.hpp"
#include "support/image/image.hpp"

namespace quenvale::support::image {

namespace {

Image convert_channels(const Image& source, int channels) {
  if (source.channels == channels) return source;
  Image out;
  out.width = source.width;
  out.height = source.height;
  out.channels = channels;
  const std::size_t count = std::size_t{source.width} * source.height;
  out.pixels.resize(count * static_cast<std::size_t>(channels));
  const std::uint8_t* src = source.pixels.data();
  std::uint8_t* dst = out.pixels.data();
  // A buffer shorter than its stated shape would be read past its end, so the result keeps the
  // full size with every byte still zero from resize.
  if (source.pixels.size() < count * static_cast<std::size_t>(source.channels)) return out;
  // Equal channel counts returned earlier, so a target of 3 implies a source step of 4, and the
  // reverse below.
  if (channels == 3) {
    for (std::size_t i = 0; i < count; ++i, src += 4, dst += 3) {
      dst[0] = src[0], dst[1] = src[1], dst[2] = src[2];
    }
  } else {
    for (std::size_t i = 0; i < count; ++i, src += 3, dst += 4) {
      dst[0] = src[0], dst[1] = src[1], dst[2] = src[2], dst[3] = 255;
    }
  }
  return out;
}

}  // namespace

Image to_rgb(const Image& source) { return convert_channels(source, 3); }
Image to_rgba(const Image& source) { return convert_channels(source, 4); }

void force_opaque(Image& image) {
  if (image.channels != 4) return;
  // Alpha is the fourth byte of each pixel, hence indices 3, 7, 11 and so on.
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
}

Result<Image> decode(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
  QV_TRY(const Format format, sniff_format(bytes));
  switch (format) {
    case Format::png: return decode_png(bytes, options);
    case Format::jpeg: return decode_jpeg(bytes, options);
    // A recognised format without a decoder here, such as GIF, ends as an error naming it.
    default:
      return make_error(fmt::format("unsupported image format: {}", format_name(format)), ErrorKind::invalid_data);
  }
}

}  // namespace quenvale::support::image
