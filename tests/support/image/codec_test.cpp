/*
 * Exercises the PNG and JPEG codecs with images made in memory, so no sample files are needed. PNG
 * must return the exact pixels, JPEG only close ones. Damaged, cut or oversized input must come
 * back as an error, with fixed wording in many cases. The fixture helpers write variants and false
 * headers that the encoders under test are not asked to produce, such as palette PNG, CMYK JPEG or
 * huge claimed dimensions.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/image/fixtures.hpp"
#include "support/image/image.hpp"

namespace quenvale::support::image {
namespace {

using testing::Bytes;

// Compares only up to the shorter of the two buffers, so a missing part goes unnoticed; callers
// have to check the dimensions themselves.
int max_difference(const Image& a, const Image& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i) {
    worst = std::max(worst, std::abs(int{a.pixels[i]} - int{b.pixels[i]}));
  }
  return worst;
}

TEST(ImagePng, RoundTripsRgbaAndRgbExactly) {
  for (int channels : {3, 4}) {
    Image img = testing::photo_like(53, 31, channels);
    // Index 3 is the alpha of the first pixel; a codec that forced alpha to 255 would fail the
    // exact comparison below.
    if (channels == 4) img.pixels[3] = 7;  // some real transparency
    auto png = encode_png(img);
    ASSERT_TRUE(png.ok()) << png.error().full();
    auto back = decode_png(*png, {.channels = channels});
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(back->width, 53u);
    EXPECT_EQ(back->height, 31u);
    EXPECT_EQ(back->channels, channels);
    EXPECT_EQ(back->pixels, img.pixels);
  }
}

TEST(ImagePng, DroppingAlphaKeepsTheStoredColour) {
  Image img = testing::solid(2, 1, 4, 0);
  // The first pixel is fully transparent, yet its 200, 100, 50 must survive: alpha is cut off, not
  // blended against a background.
  img.pixels = {200, 100, 50, 0, 10, 20, 30, 128};
  auto rgb = decode_png(*encode_png(img), {.channels = 3});
  ASSERT_TRUE(rgb.ok());
  EXPECT_EQ(rgb->pixels, (std::vector<std::uint8_t>{200, 100, 50, 10, 20, 30}));
  // In the other direction, an RGB source asked for four channels gets an opaque alpha of 255.
  auto rgba = decode(*encode_png(testing::solid(1, 1, 3, 9)), {.channels = 4});
  EXPECT_EQ(rgba->pixels, (std::vector<std::uint8_t>{9, 9, 9, 255}));
}

TEST(ImagePng, DecodesSixteenBitPaletteAndGray) {
  // 16-bit without gAMA: taken as sRGB, so the high byte survives.
  const Bytes rgb16 =
      testing::write_png(2, 1, testing::PngKind::rgb16, {0xffff, 0x8080, 0x0000, 0x1234, 0xabcd, 0x4000});
  auto a = decode_png(rgb16, {.channels = 3});
  ASSERT_TRUE(a.ok()) << a.error().full();
  // Each 16-bit sample keeps its high byte: 0x8080 becomes 0x80, which is 128, and 0x1234 becomes
  // 0x12.
  EXPECT_EQ(a->pixels, (std::vector<std::uint8_t>{255, 128, 0, 0x12, 0xab, 0x40}));

  // The indices 2, 0, 1 pick blue, red and green from the palette, so a decoder that ignored the
  // indices would give another order.
  const Bytes palette =
      testing::write_png(3, 1, testing::PngKind::palette, {2, 0, 1}, {255, 0, 0, 0, 255, 0, 0, 0, 255});
  auto b = decode_png(palette, {.channels = 4});
  ASSERT_TRUE(b.ok()) << b.error().full();
  EXPECT_EQ(b->pixels, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255}));

  const Bytes gray = testing::write_png(2, 1, testing::PngKind::gray8, {0, 77});
  auto c = decode_png(gray, {.channels = 3});
  ASSERT_TRUE(c.ok()) << c.error().full();
  EXPECT_EQ(c->pixels, (std::vector<std::uint8_t>{0, 0, 0, 77, 77, 77}));
}

TEST(ImagePng, EncoderWritesNoColourProfileOrMetadata) {
  const Bytes png = *encode_png(testing::photo_like(8, 8, 4));
  std::vector<std::string> chunks;
  // Walks the chunks after the 8-byte signature. Each has a 4-byte length, a 4-byte type, the data
  // and a 4-byte checksum, hence the step of 12 plus the length: the 13 data bytes of IHDR lead
  // from offset 8 to 33.
  for (std::size_t pos = 8; pos + 8 <= png.size();) {
    // The length is stored with its highest byte first.
    const std::uint32_t length = (std::uint32_t{png[pos]} << 24) | (std::uint32_t{png[pos + 1]} << 16) |
                                 (std::uint32_t{png[pos + 2]} << 8) | png[pos + 3];
    chunks.emplace_back(png.begin() + static_cast<long>(pos) + 4, png.begin() + static_cast<long>(pos) + 8);
    pos += 12 + length;
  }
  // libpng's simplified writer always tags the data as sRGB (a one-byte
  // rendering intent); there is no ICC profile, text, time or Exif chunk.
  for (const std::string& chunk : chunks) {
    EXPECT_TRUE(chunk == "IHDR" || chunk == "sRGB" || chunk == "IDAT" || chunk == "IEND") << chunk;
  }
  EXPECT_EQ(chunks.front(), "IHDR");
  EXPECT_EQ(chunks.back(), "IEND");
}

TEST(ImageJpeg, RoundTripsCloselyAtQuality85) {
  for (int channels : {3, 4}) {
    const Image img = testing::photo_like(64, 48, channels);
    auto jpeg = encode_jpeg(img, 85);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().full();
    EXPECT_EQ(sniff_format(*jpeg).value(), Format::jpeg);
    auto back = decode_jpeg(*jpeg, {.channels = channels});
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(back->width, 64u);
    EXPECT_EQ(back->height, 48u);
    EXPECT_LE(max_difference(*back, img), 40);
    if (channels == 4) {
      // JPEG stores no alpha, so a four-channel decode has to fill it with 255.
      EXPECT_EQ(back->pixels[3], 255);
    }
  }
}

TEST(ImageJpeg, DecodesGrayProgressiveAndCmyk) {
  const Image photo = testing::photo_like(40, 24, 3);
  {
    const Bytes jpeg = testing::write_jpeg(40, 24, testing::JpegKind::progressive, photo.pixels);
    // Makes sure the fixture really is progressive; a file with one scan would not test that path.
    EXPECT_GT(testing::count_scans(jpeg), 1);
    auto img = decode_jpeg(jpeg, {.channels = 3});
    ASSERT_TRUE(img.ok()) << img.error().full();
    EXPECT_LE(max_difference(*img, photo), 40);
  }
  {
    auto img = decode_jpeg(testing::write_jpeg(40, 24, testing::JpegKind::gray, photo.pixels), {.channels = 4});
    ASSERT_TRUE(img.ok()) << img.error().full();
    // A gray source must give three equal colour channels.
    EXPECT_EQ(img->pixels[0], img->pixels[1]);
    EXPECT_EQ(img->pixels[1], img->pixels[2]);
    EXPECT_EQ(img->pixels[3], 255);
  }
  // Adobe-style inverted CMYK: stored 255 - ink. Pure cyan ink, then 50% black.
  struct Case {
    std::array<std::uint8_t, 4> stored;
    std::array<int, 3> rgb;
  };
  // With inverted storage each colour is its sample times the stored black, divided by 255. The
  // second entry gives 255 * 128 / 255 = 128 for all three channels.
  const Case colours[] = {{{0, 255, 255, 255}, {0, 255, 255}}, {{255, 255, 255, 128}, {128, 128, 128}}};
  for (testing::JpegKind kind : {testing::JpegKind::cmyk, testing::JpegKind::ycck}) {
    for (const Case& c : colours) {
      std::vector<std::uint8_t> samples;
      // The image is one flat colour, so looking at the first pixel is enough.
      for (int i = 0; i < 16 * 16; ++i) samples.insert(samples.end(), c.stored.begin(), c.stored.end());
      auto img = decode_jpeg(testing::write_jpeg(16, 16, kind, samples), {.channels = 3});
      ASSERT_TRUE(img.ok()) << img.error().full();
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(img->pixels[static_cast<std::size_t>(ch)], c.rgb[static_cast<std::size_t>(ch)], 4);
    }
  }
}

TEST(ImageJpeg, AcceptsRecoverableCorruption) {
  // Stray bytes between two marker segments make libjpeg warn, not fail.
  Bytes jpeg = *encode_jpeg(testing::photo_like(32, 32, 3), 85);
  std::size_t sos = 0;
  // Looks for FF D9's counterpart at the front of the image data, the start-of-scan marker FF DA,
  // beginning after the two bytes of the file's opening marker. The offset stays 0 when none is
  // found, which the check below catches.
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xda) {
      sos = i;
      break;
    }
  }
  ASSERT_GT(sos, 0u);
  // The stray bytes go in front of the marker, between segments, so the compressed data itself
  // stays whole.
  jpeg.insert(jpeg.begin() + static_cast<long>(sos), {0x12, 0x34, 0x56});
  auto img = decode_jpeg(jpeg);
  ASSERT_TRUE(img.ok()) << img.error().full();
  EXPECT_EQ(img->width, 32u);
}

TEST(ImageJpeg, RefusesCutImageDataEvenWithAnEndMarker) {
  const Image photo = testing::photo_like(256, 256, 3);
  const Bytes baseline = *encode_jpeg(photo, 85);
  const Bytes progressive = testing::write_jpeg(256, 256, testing::JpegKind::progressive, photo.pixels);
  auto cut_with_end = [](const Bytes& jpeg) {
    // Multiplying before dividing keeps the integer arithmetic from rounding the fraction to zero.
    // The end marker FF D9 added next makes the cut file look complete, so a decoder that only
    // looks for that marker would accept it.
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * 6 / 10));
    out.insert(out.end(), {0xff, 0xd9});
    return out;
  };
  // A few hundred bytes of real data under a header that claims 10000x10000
  // (400 MB of RGBA, below the size cap): refused at the first missing row.
  const Bytes claims_huge =
      testing::with_jpeg_dimensions(*encode_jpeg(testing::photo_like(16, 16, 3), 85), 10000, 10000);
  // Confirms that the file is tiny beside the size it claims, which is the point of this case.
  ASSERT_LT(claims_huge.size(), 1000u);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"baseline cut at 60 % plus FF D9", cut_with_end(baseline)},
      {"progressive cut at 60 % plus FF D9", cut_with_end(progressive)},
      {"small file claiming 10000x10000", claims_huge},
  };
  for (const Case& c : cases) {
    auto img = decode_jpeg(c.bytes);
    ASSERT_FALSE(img.ok()) << c.name;
    EXPECT_EQ(img.error().kind(), ErrorKind::invalid_data) << c.name;
    EXPECT_EQ(img.error().full(), "invalid JPEG data: Corrupt JPEG data: premature end of data segment") << c.name;
  }
  // The intact files still decode.
  EXPECT_TRUE(decode_jpeg(baseline).ok());
  EXPECT_TRUE(decode_jpeg(progressive).ok());
}

TEST(ImageJpeg, RefusesTooManyScans) {
  const Image photo = testing::photo_like(32, 32, 3);
  const Bytes jpeg = testing::write_jpeg(32, 32, testing::JpegKind::many_scans, photo.pixels);
  // Checks the fixture first: with too few scans the refusal below would be tested against the
  // wrong input.
  ASSERT_GT(testing::count_scans(jpeg), kMaxJpegScans);
  auto img = decode_jpeg(jpeg);
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().full(), "invalid JPEG data: JPEG has more than 500 scans");
}

// The decoder may shrink by 1/2, 1/4 or 1/8 while decoding, but the long edge must stay at least
// twice the target, here 640. A 4000-pixel edge can go to 1000 but not to 500, and a 1000-pixel
// edge cannot even be halved.
TEST(ImageJpeg, ReducedScaleKeepsTwiceTheTargetEdge) {
  struct Case {
    std::uint32_t width, height, target, out_width, out_height;
  };
  const Case cases[] = {
      {4000, 3000, 320, 1000, 750},  // 1/8 would give 500 < 640
      {2600, 800, 320, 650, 200},    // 1/4 -> 650 >= 640
      {1000, 600, 320, 1000, 600},   // even 1/2 is too small
      {4000, 3000, 0, 4000, 3000},   // no target: full size
  };
  for (const Case& c : cases) {
    const Bytes jpeg = *encode_jpeg(testing::solid(c.width, c.height, 3, 90), 85);
    auto img = decode_jpeg(jpeg, {.channels = 3, .reduce_for_long_edge = c.target});
    ASSERT_TRUE(img.ok()) << img.error().full();
    EXPECT_EQ(img->width, c.out_width) << c.width << "x" << c.height;
    EXPECT_EQ(img->height, c.out_height) << c.width << "x" << c.height;
  }
}

TEST(ImageDecode, RefusesMalformedInput) {
  const Bytes png = *encode_png(testing::photo_like(16, 16, 4));
  const Bytes jpeg = *encode_jpeg(testing::photo_like(256, 256, 3), 85);
  // Keeps only the 8-byte signature, so the format is recognised and the failure has to come from
  // the decoder behind it.
  Bytes fake_png(png.begin(), png.begin() + 8);
  fake_png.insert(fake_png.end(), 200, 0x41);
  Bytes bad_crc = png;
  // Byte 40 lies in the second chunk: the signature and IHDR take 33 bytes, the length the next
  // four, and 37 to 40 hold the type. The checksum covers the type, so it no longer matches.
  bad_crc[40] ^= 0xff;

  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"PNG signature over junk", fake_png},
      {"PNG cut in its image data", Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2))},
      {"PNG with a damaged chunk", bad_crc},
      {"JPEG cut in its image data", Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2))},
      {"JPEG without tables", Bytes{0xff, 0xd8, 0xff, 0xd9}},
  };
  for (const Case& c : cases) {
    auto img = decode(c.bytes);
    ASSERT_FALSE(img.ok()) << c.name;
    EXPECT_EQ(img.error().kind(), ErrorKind::invalid_data) << c.name;
    EXPECT_FALSE(img.error().full().empty()) << c.name;
  }
  // Without an end marker the cut is reported as truncated data, a different text from the one for
  // a cut file that still ends in FF D9.
  auto truncated = decode_jpeg(Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)));
  EXPECT_EQ(truncated.error().full(), "invalid JPEG data: data is truncated");
  // A known but unsupported format is named in the error instead of being called damaged.
  EXPECT_EQ(decode(Bytes{'G', 'I', 'F', '8', '9', 'a'}).error().full(), "unsupported image format: gif");
}

TEST(ImageDecode, RefusesDecompressionBombsBeforeAllocating) {
  // The real image data is minimal and only the header lies. 100000 x 100000 pixels at four bytes
  // would need 40 GB and the JPEG at three bytes 10.8 GB, so the refusal must rest on the claimed
  // size alone.
  const Bytes png = testing::with_png_dimensions(*encode_png(testing::solid(1, 1, 4, 0)), 100000, 100000);
  const Bytes jpeg = testing::with_jpeg_dimensions(*encode_jpeg(testing::solid(8, 8, 3, 0), 85), 60000, 60000);
  auto a = decode(png);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().full(), "image of 100000x100000 pixels exceeds the decoded size limit of 536870912 bytes");
  auto b = decode(jpeg, {.channels = 3});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().full(), "image of 60000x60000 pixels exceeds the decoded size limit of 536870912 bytes");

  // The limit counts output bytes: 64x64 RGBA is 16384 bytes.
  const Bytes small = *encode_png(testing::solid(64, 64, 4, 1));
  EXPECT_TRUE(decode(small, {.channels = 4, .max_pixel_bytes = 16384}).ok());
  // One byte below the need is refused, so the limit is inclusive. The next check allows 12288
  // bytes, enough for 64 x 64 RGB, but the RGBA buffer needs 16384.
  EXPECT_FALSE(decode(small, {.channels = 4, .max_pixel_bytes = 16383}).ok());
  // Dropping alpha decodes through an RGBA buffer, which the limit also covers.
  EXPECT_FALSE(decode(small, {.channels = 3, .max_pixel_bytes = 12288}).ok());
}

}  // namespace
}  // namespace quenvale::support::image
