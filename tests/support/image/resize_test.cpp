/*
 * Checks resize_lanczos3 on generated images, then the channel conversions and the encoders'
 * refusals. The resize tests look first at output shape, then at values: flat input stays flat, a
 * ramp keeps its order and an unchanged size gives the same pixels. The refusal tests pass images
 * whose size, buffer or channel count is inconsistent, in places comparing the full error text.
 * Each test builds its own input, so they share no state and need no order.
 */
#include <gtest/gtest.h>

#include "support/image/fixtures.hpp"
#include "support/image/image.hpp"

namespace quenvale::support::image {
namespace {

TEST(ImageResize, GivesExactlyTheRequestedSize) {
  struct Case {
    std::uint32_t in_w, in_h, out_w, out_h;
  };
  // The pairs cover a large reduction, a ratio just off one (321 to 320), strips one pixel thick
  // in either direction, enlargement on both axes and a collapse to a single pixel.
  const Case cases[] = {
      {4000, 3000, 320, 240}, {321, 1, 320, 1}, {10000, 1, 320, 1}, {1, 321, 1, 320}, {7, 5, 20, 13}, {3, 3, 1, 1},
  };
  for (const Case& c : cases) {
    for (int channels : {3, 4}) {
      auto out = resize_lanczos3(testing::photo_like(c.in_w, c.in_h, channels), c.out_w, c.out_h);
      ASSERT_TRUE(out.ok()) << out.error().full();
      EXPECT_EQ(out->width, c.out_w);
      EXPECT_EQ(out->height, c.out_h);
      EXPECT_EQ(out->channels, channels);
      EXPECT_EQ(out->pixels.size(), std::size_t{c.out_w} * c.out_h * static_cast<std::size_t>(channels));
    }
  }
}

TEST(ImageResize, ConstantImageStaysConstant) {
  // Filter weights that did not sum to one would shift a flat colour. 1 and 254 show a drift of
  // one step that clamping could hide at 0 and 255.
  for (std::uint8_t value : {0, 1, 128, 254, 255}) {
    auto out = resize_lanczos3(testing::solid(997, 601, 4, value), 320, 193);
    ASSERT_TRUE(out.ok());
    for (std::uint8_t px : out->pixels) ASSERT_EQ(px, value);
    auto up = resize_lanczos3(testing::solid(5, 3, 3, value), 17, 11);
    for (std::uint8_t px : up->pixels) ASSERT_EQ(px, value);
  }
}

TEST(ImageResize, GradientStaysMonotonicAndInRange) {
  Image ramp = testing::solid(1000, 4, 3, 0);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 1000; ++x) {
      // Integer division maps 0..999 onto 0..255 without ever decreasing: x = 500 gives 127 and x
      // = 999 gives 255.
      for (int c = 0; c < 3; ++c)
        ramp.pixels[(y * 1000 + x) * 3 + static_cast<std::uint32_t>(c)] = static_cast<std::uint8_t>(x * 255 / 999);
    }
  }
  for (std::uint32_t width : {320u, 97u, 1500u}) {
    auto out = resize_lanczos3(ramp, width, 2);
    ASSERT_TRUE(out.ok());
    for (std::uint32_t x = 1; x < width; ++x) {
      // Lanczos weights include negative ones, which can overshoot near sharp changes; on a smooth
      // ramp the order must survive. Equal neighbours are allowed, as at width 1500 there are more
      // pixels than levels.
      ASSERT_GE(out->pixels[x * 3], out->pixels[(x - 1) * 3]) << "width " << width << " x " << x;
    }
    EXPECT_LE(out->pixels[0], 2);
    EXPECT_GE(out->pixels[(width - 1) * 3], 253);
  }
}

TEST(ImageResize, SameSizeIsACopy) {
  const Image img = testing::photo_like(9, 7, 4);
  auto out = resize_lanczos3(img, 9, 7);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->pixels, img.pixels);
  // One axis unchanged leaves that axis untouched: a 1-pixel-high strip
  // shrunk in width keeps its only row's values where they are constant.
  auto strip = resize_lanczos3(testing::solid(321, 1, 3, 42), 320, 1);
  for (std::uint8_t px : strip->pixels) EXPECT_EQ(px, 42);
}

TEST(ImageResize, RefusesBadInput) {
  Image short_buffer = testing::solid(4, 4, 3, 0);
  short_buffer.pixels.pop_back();
  // The buffer still holds 48 bytes where two channels would need 32, so the expected message also
  // shows that the channel count is judged before the buffer length.
  Image two_channels = testing::solid(4, 4, 3, 0);
  two_channels.channels = 2;
  EXPECT_EQ(resize_lanczos3(testing::solid(4, 4, 3, 0), 0, 3).error().full(),
            "resize image: image has zero width or height");
  EXPECT_EQ(resize_lanczos3(short_buffer, 2, 2).error().full(),
            "resize image: image buffer holds 47 bytes, expected 48 for 4x4x3");
  EXPECT_EQ(resize_lanczos3(two_channels, 2, 2).error().full(), "resize image: unsupported channel count 2");
}

TEST(ImageConvert, ChangesChannelsAndForcesOpacity) {
  Image rgba = testing::solid(2, 1, 4, 0);
  rgba.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  const Image rgb = to_rgb(rgba);
  EXPECT_EQ(rgb.channels, 3);
  EXPECT_EQ(rgb.pixels, (std::vector<std::uint8_t>{1, 2, 3, 5, 6, 7}));
  const Image back = to_rgba(rgb);
  EXPECT_EQ(back.channels, 4);
  EXPECT_EQ(back.pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 5, 6, 7, 255}));
  // Converting an image that already has four channels keeps its alpha values 4 and 8;
  // force_opaque is what overwrites them, in place.
  EXPECT_EQ(to_rgba(rgba).pixels, rgba.pixels);
  force_opaque(rgba);
  EXPECT_EQ(rgba.pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 5, 6, 7, 255}));
}

TEST(ImageEncode, RefusesMalformedImages) {
  Image bad = testing::solid(4, 4, 4, 0);
  bad.pixels.resize(10);
  EXPECT_FALSE(encode_png(bad).ok());
  EXPECT_FALSE(encode_jpeg(bad, 85).ok());
  EXPECT_EQ(encode_jpeg(testing::solid(4, 4, 3, 0), 0).error().full(), "JPEG quality 0 is outside 1..100");
  // An empty buffer is the right length for a 0x0 image, so the refusal has to come from the
  // dimensions.
  EXPECT_EQ(encode_png(Image{0, 0, 4, {}}).error().full(), "encode PNG: image has zero width or height");
}

}  // namespace
}  // namespace quenvale::support::image
