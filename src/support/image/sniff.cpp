// Format recognition by signature and header-only dimension readers.

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "support/image/image.hpp"

namespace quenvale::support::image {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The size test comes first so that memcmp cannot read past the end; input too short for the magic
// simply does not match.
bool has_at(Bytes bytes, std::size_t offset, std::string_view magic) {
  if (bytes.size() < offset + magic.size()) return false;
  return std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

// One row of the table: the bytes expected at an offset. The magic is a view with an explicit
// length because some signatures contain zero bytes, which would end a plain C string early.
struct Signature {
  std::size_t offset;
  std::string_view magic;
  Format format;
};

using namespace std::string_view_literals;

// Tested in this order; the first match wins. WebP and AVIF also need a
// second part, checked in sniff_format.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n"sv, Format::png},
    Signature{0, "\xff\xd8\xff"sv, Format::jpeg},
    Signature{0, "GIF89a"sv, Format::gif},
    Signature{0, "GIF87a"sv, Format::gif},
    Signature{0, "RIFF"sv, Format::webp},
    Signature{0, "MM\x00\x2a"sv, Format::tiff},
    Signature{0, "II\x2a\x00"sv, Format::tiff},
    Signature{0, "DDS "sv, Format::dds},
    Signature{0, "BM"sv, Format::bmp},
    Signature{0, "\x00\x00\x01\x00"sv, Format::ico},
    Signature{0, "#?RADIANCE"sv, Format::hdr},
    Signature{4, "ftypavif"sv, Format::avif},
    Signature{0, "\x76\x2f\x31\x01"sv, Format::openexr},
    Signature{0, "qoif"sv, Format::qoi},
    Signature{0, "P1"sv, Format::pnm},
    Signature{0, "P2"sv, Format::pnm},
    Signature{0, "P3"sv, Format::pnm},
    Signature{0, "P4"sv, Format::pnm},
    Signature{0, "P5"sv, Format::pnm},
    Signature{0, "P6"sv, Format::pnm},
    Signature{0, "P7"sv, Format::pnm},
    Signature{0, "farbfeld"sv, Format::farbfeld},
};

// Each byte is widened before shifting, so a high top byte cannot run into the sign bit of an int.
// Bytes 00 00 01 90 give 400.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | std::uint32_t{p[1]}; }

bool is_start_of_frame(std::uint8_t marker) {
  // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

}  // namespace

// The switch has no default, which lets compilers warn when a new Format value lacks a name; the
// last return covers values outside the enumerators.
std::string_view format_name(Format format) {
  switch (format) {
    case Format::png: return "png";
    case Format::jpeg: return "jpeg";
    case Format::gif: return "gif";
    case Format::webp: return "webp";
    case Format::tiff: return "tiff";
    case Format::dds: return "dds";
    case Format::bmp: return "bmp";
    case Format::ico: return "ico";
    case Format::hdr: return "hdr";
    case Format::avif: return "avif";
    case Format::openexr: return "openexr";
    case Format::qoi: return "qoi";
    case Format::pnm: return "pnm";
    case Format::farbfeld: return "farbfeld";
  }
  return "unknown";
}

// Looks only at the leading bytes, so a match says nothing about whether the rest of the file can
// be decoded.
Result<Format> sniff_format(Bytes bytes) {
  for (const Signature& signature : kSignatures) {
    if (!has_at(bytes, signature.offset, signature.magic)) continue;
    // RIFF is a container shared with other formats such as WAV. Bytes 4 to 7 hold a size, and the
    // form type follows at 8. A mismatch moves on to the later signatures rather than failing.
    if (signature.format == Format::webp && !has_at(bytes, 8, "WEBP")) continue;
    return signature.format;
  }
  return make_error("image format could not be determined", ErrorKind::invalid_data);
}

Result<Dimensions> read_png_dimensions(Bytes bytes) {
  // Relies on the PNG entry staying first in kSignatures.
  if (!has_at(bytes, 0, kSignatures[0].magic)) {
    return make_error("not a PNG file", ErrorKind::invalid_data);
  }
  // Signature, then IHDR first: length 13, type, width, height.
  if (bytes.size() < 24) return make_error("PNG header is truncated", ErrorKind::invalid_data);
  // The chunk length sits at byte 8 and its type at byte 12, which puts width at 16 and height at
  // 20; hence the 24 bytes required above.
  if (be32(bytes.data() + 8) != 13 || !has_at(bytes, 12, "IHDR")) {
    return make_error("PNG does not start with an IHDR chunk", ErrorKind::invalid_data);
  }
  const Dimensions dims{be32(bytes.data() + 16), be32(bytes.data() + 20)};
  // PNG caps each side at 2^31 - 1.
  if (dims.width == 0 || dims.height == 0 || dims.width > 0x7fffffffu || dims.height > 0x7fffffffu) {
    return make_error("PNG header declares invalid dimensions", ErrorKind::invalid_data);
  }
  return dims;
}

// Walks the marker segments from the start until the first frame header, jumping over the others
// by their length. Running out of bytes at any point breaks out to the truncation error at the
// end.
Result<Dimensions> read_jpeg_dimensions(Bytes bytes) {
  // Only the two-byte start marker is tested, while the signature table also wants the 0xff that
  // follows it.
  if (!has_at(bytes, 0, "\xff\xd8")) return make_error("not a JPEG file", ErrorKind::invalid_data);
  std::size_t pos = 2;
  while (true) {
    // As the decoder looks for the next marker: stray bytes and stuffed
    // 0xff 0x00 pairs are passed over, and any number of 0xff fill bytes may
    // precede it, so both read the same frame header.
    while (pos < bytes.size()) {
      if (bytes[pos] != 0xff) {
        ++pos;
        continue;
      }
      while (pos < bytes.size() && bytes[pos] == 0xff) ++pos;
      // After a run of 0xff, a nonzero byte is the marker code and pos is left on it. A zero means
      // a stuffed pair, so the search goes on.
      if (pos >= bytes.size() || bytes[pos] != 0x00) break;
      ++pos;
    }
    if (pos >= bytes.size()) break;
    const std::uint8_t marker = bytes[pos++];
    // Standalone markers: reading the next two bytes as a length would jump to an arbitrary place.
    if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    // End of image or start of scan: the size should have come before either.
    if (marker == 0xd9 || marker == 0xda) {
      return make_error("JPEG has no frame header before its image data", ErrorKind::invalid_data);
    }
    if (pos + 2 > bytes.size()) break;
    // The length counts its own two bytes but not the marker, so 2 is the smallest possible value.
    const std::uint32_t length = be16(bytes.data() + pos);
    if (length < 2) return make_error("JPEG marker segment has an invalid length", ErrorKind::invalid_data);
    if (is_start_of_frame(marker)) {
      // Length, precision, height, width.
      if (length < 7 || pos + 7 > bytes.size()) break;
      // Height is stored before width. From pos, the bytes 00 11 08 01 2c 01 90 mean length 17,
      // precision 8, height 300 and width 400.
      const Dimensions dims{be16(bytes.data() + pos + 5), be16(bytes.data() + pos + 3)};
      if (dims.width == 0 || dims.height == 0) {
        return make_error("JPEG header declares invalid dimensions", ErrorKind::invalid_data);
      }
      return dims;
    }
    // pos still stands on the length field, so adding the length lands just after the segment: 4 +
    // 16 = 20. A jump past the end is caught by the bounds checks of the next round.
    pos += length;
  }
  return make_error("JPEG header is truncated", ErrorKind::invalid_data);
}

// The format is the caller's claim, usually from sniff_format, but both readers check their own
// signature again, so a wrong one yields an error. Formats that are recognised but have no reader
// here, such as GIF, are refused by name.
Result<Dimensions> read_dimensions(Bytes bytes, Format format) {
  switch (format) {
    case Format::png: return read_png_dimensions(bytes);
    case Format::jpeg: return read_jpeg_dimensions(bytes);
    default:
      return make_error(fmt::format("unsupported image format: {}", format_name(format)), ErrorKind::invalid_data);
  }
}

}  // namespace quenvale::support::image
