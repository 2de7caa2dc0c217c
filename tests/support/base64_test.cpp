/*
 * Pins the Base64 coders from both sides: known plain and encoded pairs must map onto each other,
 * and text that is not canonical must be refused with an exact message. The whole-text strict
 * decoder then serves as the reference for the piecewise one, which gets the same inputs cut at
 * every position. The URL form without padding has its own round trip and its own refusals.
 */
#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quenvale::support {
namespace {

std::string as_text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64, EncodesStandardVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.encoded);
    auto back = base64_decode_strict(c.encoded);
    ASSERT_TRUE(back.ok()) << c.encoded << ": " << back.error().full();
    EXPECT_EQ(as_text(*back), c.plain);
  }
  // The bits of these three bytes regroup into the six-bit values 62, 63, 62, 63, so the two
  // symbols in which the standard and URL alphabets differ are both used.
  const std::uint8_t high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
}

// In these messages the symbol is the character's decimal code and the offset counts from zero.
// "Zh==" fails because one byte needs only the top two bits of the second symbol: 'g' is 32 with
// its low four bits clear, while 'h' is 33 and leaves a stray bit.
TEST(Base64, StrictDecodeRefusesNonCanonicalText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zg=", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Z g==", "Invalid symbol 32, offset 1."},
      {"Zg==Zg==", "Invalid padding"},
      {"Z===", "Invalid input length: 4"},
      {"====", "Invalid padding"},
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm-_", "Invalid symbol 45, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_strict(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().full(), c.error) << c.text;
  }
}

// Fed in pieces split anywhere, the decoder answers what the whole-text
// decoder answers: the same bytes, or the same fault.
TEST(Base64, DecodingInPiecesMatchesTheWholeText) {
  const std::vector<std::string> texts = {"",     "Zg==",  "Zm8=",   "Zm9v",     "Zm9vYmFy", "+/+/",    "Zh==", "Zm9=",
                                          "Zg=",  "Zg",    "Zg===",  "Z g==",    "Zg==Zg==", "Z===",    "====", "Zm 9",
                                          "Zm-_", "Zm9vY", "Zm9v\n", "Zm9vYg==", "A=AA",     "Zm9vYmE="};
  for (const auto& text : texts) {
    const auto whole = base64_decode_strict(text);
    // The split runs up to and including the text's size, so at both ends one of the two feeds
    // gets an empty piece.
    for (std::size_t split = 0; split <= text.size(); ++split) {
      std::vector<std::uint8_t> got;
      Base64StrictDecoder decoder([&](std::span<const std::uint8_t> piece) -> Status {
        got.insert(got.end(), piece.begin(), piece.end());
        return {};
      });
      Status st = decoder.feed(std::string_view(text).substr(0, split));
      // A failed feed ends the sequence, so the fault compared below is the first one met.
      if (st.ok()) st = decoder.feed(std::string_view(text).substr(split));
      if (st.ok()) st = decoder.finish();
      ASSERT_EQ(st.ok(), whole.ok()) << text << " split at " << split;
      if (whole.ok()) {
        EXPECT_EQ(got, *whole) << text;
      } else {
        EXPECT_EQ(st.error().full(), whole.error().full()) << text << " split at " << split;
      }
    }
  }
}

TEST(Base64Url, RoundTripsWithoutPadding) {
  // Five bytes give seven symbols: the last two, 0x00 and 0x10, become 0, 1 and 0, written "ABA".
  const std::uint8_t raw[] = {0xfb, 0xff, 0xbf, 0x00, 0x10};
  const std::string enc = base64url_encode_nopad(raw);
  EXPECT_EQ(enc, "-_-_ABA");
  auto back = base64url_decode_nopad(enc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, std::vector<std::uint8_t>(std::begin(raw), std::end(raw)));
  EXPECT_EQ(base64url_encode_nopad(bytes_of("f")), "Zg");
}

TEST(Base64Url, RefusesPaddingAndStandardSymbols) {
  // "Z" carries six bits, too few for one byte, and "Zh" leaves a bit set below its only byte.
  for (const char* text : {"Zg==", "+/+/", "Z", "Zh"}) {
    EXPECT_FALSE(base64url_decode_nopad(text).ok()) << text;
  }
}

}  // namespace
}  // namespace quenvale::support
