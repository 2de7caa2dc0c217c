/*
 * Checks that embedded brotli data unpacks to its exact text, that bad data gives an error, and
 * that a request path finds its table entry.
 */
#include "host/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <array>

namespace quenvale::host {
namespace {

// "hello, quenvale" as the brotli tool compresses it.
constexpr std::array<std::uint8_t, 20> kHello = {0x21, 0x38, 0x00, 0x04, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x2c,
                                                 0x20, 0x71, 0x75, 0x65, 0x6e, 0x76, 0x61, 0x6c, 0x65, 0x03};

TEST(EmbeddedAssets, Decompresses) {
  auto text = brotli_decompress(kHello);
  ASSERT_TRUE(text.ok()) << text.error().full();
  EXPECT_EQ(*text, "hello, quenvale");
}

TEST(EmbeddedAssets, DamagedOrTruncatedDataFails) {
  // Half of the 20 bytes: a stream that stops early must fail, not return partial text.
  EXPECT_FALSE(brotli_decompress(std::span(kHello).first(10)).ok());
  const std::array<std::uint8_t, 4> garbage = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decompress(garbage).ok());
}

TEST(EmbeddedAssets, LookupByPath) {
  // Both entries hold the same bytes, so the checks compare entry addresses to tell which one
  // matched.
  const std::array<EmbeddedAsset, 2> table = {EmbeddedAsset{"/index.html", kHello},
                                              EmbeddedAsset{"/assets/index-x1.js", kHello}};
  EXPECT_EQ(find_embedded_asset(table, "/"), &table[0]);
  EXPECT_EQ(find_embedded_asset(table, ""), &table[0]);
  EXPECT_EQ(find_embedded_asset(table, "/assets/index-x1.js"), &table[1]);
  // Paths are matched as written: dot-dot is not resolved to /index.html.
  EXPECT_EQ(find_embedded_asset(table, "/assets/../index.html"), nullptr);
  EXPECT_EQ(find_embedded_asset(table, "/missing.js"), nullptr);
}

}  // namespace
}  // namespace quenvale::host
