#pragma once
// Image handling shared by attachment checks, thumbnails and screen capture:
// sniffing by content, header dimensions, PNG/JPEG decoding with memory and
// CPU limits, Lanczos3 resizing, channel conversions and encoding.
// Everything is value-based and safe to call from any thread; no call keeps
// state between calls. Images arriving through sync are untrusted, so every
// decoder refuses oversized or malformed input with an error instead of
// allocating or crashing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quenvale::support::image {

// 8 bits per channel, row-major, tightly packed (stride = width * channels).
// channels is 3 (RGB) or 4 (RGBA, straight alpha).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 4;
  std::vector<std::uint8_t> pixels;
};

enum class Format {
  png,
  jpeg,
  gif,
  webp,
  tiff,
  dds,
  bmp,
  ico,
  hdr,
  avif,
  openexr,
  qoi,
  pnm,
  farbfeld,
};

// Lower-case name of a format ("png", "jpeg", …), for messages.
std::string_view format_name(Format format);

// Recognises a format from the leading bytes only (never from a name or a
// MIME type). Fails with "image format could not be determined".
Result<Format> sniff_format(std::span<const std::uint8_t> bytes);

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// Width and height from the header alone, without decoding any pixel data.
Result<Dimensions> read_png_dimensions(std::span<const std::uint8_t> bytes);
Result<Dimensions> read_jpeg_dimensions(std::span<const std::uint8_t> bytes);
// PNG or JPEG only; other formats fail with "unsupported image format: {}".
Result<Dimensions> read_dimensions(std::span<const std::uint8_t> bytes, Format format);

// Default cap on decoded pixel memory (512 MiB).
inline constexpr std::size_t kDefaultMaxPixelBytes = 536'870'912;
// Progressive JPEGs with more scans than this are refused: each scan revisits
// the whole image, so a small file with thousands of scans costs minutes of CPU.
inline constexpr int kMaxJpegScans = 500;

struct DecodeOptions {
  // 3 for RGB (alpha dropped), 4 for RGBA (opaque sources get alpha 255).
  int channels = 4;
  // Refused before any pixel buffer is allocated when width * height *
  // channels of the output would exceed this.
  std::size_t max_pixel_bytes = kDefaultMaxPixelBytes;
  // JPEG only: when non-zero, decode at the smallest DCT scale (1/2, 1/4 or
  // 1/8) whose longer edge is still at least twice this value, so a later
  // Lanczos3 pass to this edge keeps its quality at a fraction of the cost.
  std::uint32_t reduce_for_long_edge = 0;
};

// PNG of any colour type and bit depth (palette, gray, 16-bit, interlaced).
Result<Image> decode_png(std::span<const std::uint8_t> bytes, const DecodeOptions& options = {});
// Baseline and progressive JPEG, gray, YCbCr, CMYK and YCCK. Stray bytes
// between segments are accepted; fatal errors and cut or damaged image data
// (even when an end marker follows) are not.
Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeOptions& options = {});
// Sniffs the format and decodes PNG or JPEG; other formats fail with
// "unsupported image format: {}".
Result<Image> decode(std::span<const std::uint8_t> bytes, const DecodeOptions& options = {});

// Separable Lanczos3 (a = 3) resampling to exactly width x height, the
// kernel widened by the scale factor when shrinking; weights normalised,
// results rounded and clamped. Channels are filtered independently.
Result<Image> resize_lanczos3(const Image& source, std::uint32_t width, std::uint32_t height);

// RGBA to RGB drops alpha; RGB to RGBA adds alpha 255; same channel count copies.
Image to_rgb(const Image& source);
Image to_rgba(const Image& source);
// Sets every alpha byte to 255 (screen grabs carry an undefined pad byte there).
void force_opaque(Image& image);

// JPEG of an RGB or RGBA image (alpha ignored), quality 1..100, 4:2:0, no metadata.
Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality);
// 8-bit PNG of an RGB or RGBA image. Written for speed (unfiltered rows, low
// zlib level): screenshots are encoded on every capture and thumbnails are a
// cache, while neither is archived for size.
Result<std::vector<std::uint8_t>> encode_png(const Image& image);

}  // namespace quenvale::support::image
