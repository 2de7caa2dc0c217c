/*
 * Checks that a format is recognised from a file's leading bytes and that dimensions can be read
 * from its header. The sniffing tests feed short byte strings; the header tests encode small
 * pictures, or cut and patch them with the fixture helpers, and compare the size or the exact
 * refusal. One JPEG is also decoded, so that header reading and decoding must agree on its size.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/image/fixtures.hpp"
#include "support/image/image.hpp"

namespace quenvale::support::image {
namespace {

using testing::Bytes;

// Copies by the view's length and does not stop at a zero byte, so signatures that contain NULs
// arrive whole. The cases use sv literals for the same reason.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ImageSniff, RecognisesEachSignatureInOrder) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view head;
    Format format;
  };
  // RIFF is only a container, so the webp case also carries the WEBP tag at offset 8. The avif
  // literal is split because the f of ftyp is a hex digit and would otherwise be read as part of
  // the \x1c escape.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\nrest"sv, Format::png},
      {"\xff\xd8\xff\xe0"sv, Format::jpeg},
      {"GIF89a..."sv, Format::gif},
      {"GIF87a..."sv, Format::gif},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, Format::webp},
      {"MM\x00\x2a\x00"sv, Format::tiff},
      {"II\x2a\x00\x08"sv, Format::tiff},
      {"DDS \x7c"sv, Format::dds},
      {"BM\x36\x00"sv, Format::bmp},
      {"\x00\x00\x01\x00\x01\x00"sv, Format::ico},
      {"#?RADIANCE\n"sv, Format::hdr},
      {"\x00\x00\x00\x1c"
       "ftypavif"sv,
       Format::avif},
      {"\x76\x2f\x31\x01\x02"sv, Format::openexr},
      {"qoif\x00"sv, Format::qoi},
      {"P1\n"sv, Format::pnm},
      {"P4\n"sv, Format::pnm},
      {"P7\n"sv, Format::pnm},
      {"farbfeld\x00"sv, Format::farbfeld},
  };
  for (const Case& c : cases) {
    auto format = sniff_format(bytes_of(c.head));
    ASSERT_TRUE(format.ok()) << format_name(c.format);
    EXPECT_EQ(*format, c.format) << format_name(c.format);
  }
}

TEST(ImageSniff, RefusesUnknownAndShortInput) {
  using namespace std::string_view_literals;
  // Besides empty and cut signatures, the inputs include near misses: a RIFF container holding
  // WAVE, and a P followed by a digit that is not accepted.
  for (std::string_view head : {""sv, "\x89PNG"sv, "\xff\xd8"sv, "RIFF\x10\x00\x00\x00WAVE"sv, "P8"sv, "hello"sv}) {
    auto format = sniff_format(bytes_of(head));
    ASSERT_FALSE(format.ok()) << head;
    EXPECT_EQ(format.error().full(), "image format could not be determined");
  }
}

TEST(ImageHeader, ReadsDimensionsWithoutDecoding) {
  // Width and height differ so that swapping them would show.
  const Image img = testing::photo_like(37, 21, 3);
  auto png = encode_png(img);
  auto jpeg = encode_jpeg(img, 85);
  ASSERT_TRUE(png.ok() && jpeg.ok());
  EXPECT_EQ(*read_dimensions(*png, Format::png), (Dimensions{37, 21}));
  EXPECT_EQ(*read_dimensions(*jpeg, Format::jpeg), (Dimensions{37, 21}));

  // Only the header is needed: a file cut after its frame header still answers.
  Bytes png_head(png->begin(), png->begin() + 24);
  // The 24 bytes are signature, chunk length, chunk type, width and height. They end before the
  // IHDR checksum, so the answer cannot depend on it.
  EXPECT_EQ(*read_png_dimensions(png_head), (Dimensions{37, 21}));
  const Bytes progressive =
      testing::write_jpeg(640, 48, testing::JpegKind::progressive, testing::photo_like(640, 48, 3).pixels);
  EXPECT_EQ(*read_jpeg_dimensions(progressive), (Dimensions{640, 48}));

  // Stray bytes and a stuffed 0xff 0x00 before a marker are passed over, as
  // the decoder does, so the header answers the size the decode gives.
  Bytes stray{0xff, 0xd8, 0xff, 0x00, 0x12, 0x34};
  // The first two bytes of the encoded file are left out because stray already starts with the
  // same start-of-image marker.
  stray.insert(stray.end(), jpeg->begin() + 2, jpeg->end());
  EXPECT_EQ(*read_jpeg_dimensions(stray), (Dimensions{37, 21}));
  auto decoded = decode(stray, DecodeOptions{});
  ASSERT_TRUE(decoded.ok()) << decoded.error().full();
  EXPECT_EQ((Dimensions{decoded->width, decoded->height}), (Dimensions{37, 21}));
}

TEST(ImageHeader, RefusesBrokenHeaders) {
  auto png = *encode_png(testing::photo_like(4, 4, 4));
  auto jpeg = *encode_jpeg(testing::photo_like(4, 4, 3), 85);
  struct Case {
    const char* name;
    Bytes bytes;
    Format format;
    std::string message;
  };
  // Twenty PNG bytes hold the width but not the height. The zero-width PNG gets a recomputed
  // checksum from the fixture helper, so its refusal is about the dimensions and not about a
  // damaged chunk.
  const Case cases[] = {
      {"png cut inside IHDR", Bytes(png.begin(), png.begin() + 20), Format::png, "PNG header is truncated"},
      {"png zero width", testing::with_png_dimensions(png, 0, 4), Format::png,
       "PNG header declares invalid dimensions"},
      {"jpeg as png", jpeg, Format::png, "not a PNG file"},
      {"jpeg cut after SOI", Bytes(jpeg.begin(), jpeg.begin() + 4), Format::jpeg, "JPEG header is truncated"},
      {"jpeg zero height", testing::with_jpeg_dimensions(jpeg, 4, 0), Format::jpeg,
       "JPEG header declares invalid dimensions"},
      {"jpeg scan before frame", Bytes{0xff, 0xd8, 0xff, 0xda, 0x00, 0x02}, Format::jpeg,
       "JPEG has no frame header before its image data"},
      {"gif", bytes_of("GIF89a"), Format::gif, "unsupported image format: gif"},
  };
  for (const Case& c : cases) {
    auto dims = read_dimensions(c.bytes, c.format);
    ASSERT_FALSE(dims.ok()) << c.name;
    EXPECT_EQ(dims.error().full(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace quenvale::support::image
