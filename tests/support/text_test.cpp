/*
 * Checks text helpers that trim, validate, repair, count, escape and lowercase UTF-8. Most tests
 * walk a table of inputs and expected outputs, and stream the input, or its start, into the
 * failure message so that the failing row can be found. Rows use raw byte escapes where the input
 * has to be ill-formed. The tests share no state and can run in any order.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

namespace quenvale::support::text {
namespace {

TEST(Trim, RemovesEveryWhiteSpaceCodePoint) {
  // The 25 code points with the White_Space property.
  const char* spaces[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
                          "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                          "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const char* sp : spaces) {
    // The copy between the letters must survive, so a helper that deletes white space everywhere
    // would fail here.
    const std::string padded = std::string(sp) + "a" + sp + "b" + sp;
    EXPECT_EQ(trim(padded), std::string("a") + sp + "b") << padded;
    EXPECT_TRUE(is_blank(sp)) << sp;
  }
}

TEST(Trim, KeepsNonWhiteSpaceLookalikes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
      {"\uFEFFx", "\uFEFFx"},
      {"  \u3000", ""},
      {"", ""},
      {" \xFF ", "\xFF"},  // ill-formed bytes are content, never trimmed away
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
  // Each one-sided trim leaves the other end alone: here the ASCII space after the x stays,
  // although the no-break space in front goes.
  EXPECT_EQ(trim_start("\u00A0 x "), "x ");
  EXPECT_EQ(trim_end("\u00A0 x \u2028"), "\u00A0 x");
  EXPECT_FALSE(is_blank(" \u200B "));
  EXPECT_TRUE(is_blank(""));
}

TEST(Utf8, ValidationAndLossyConversion) {
  // Input and result are std::string because one row holds a NUL, at which a plain C string would
  // end.
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFFz", false, "a\uFFFDz"},
      {"\xC0\xAF", false, "\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"ab\xE2\x82", false, "ab\uFFFD"},                        // truncated sequence
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    // A truncated but well-begun sequence (E2 82) gives one replacement character, while ED A0 80
    // gives three, because A0 cannot follow ED and each byte then fails alone.
    EXPECT_EQ(to_valid_utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Scalars, CountAndTruncate) {
  EXPECT_EQ(scalar_count(""), 0u);
  // Eight bytes, four scalars: two ASCII letters, a two-byte letter and a four-byte emoji.
  EXPECT_EQ(scalar_count("ab\u00E9\U0001F600"), 4u);
  EXPECT_EQ(truncate_scalars("ab\u00E9\U0001F600", 3), "ab\u00E9");
  EXPECT_EQ(truncate_scalars("ab\u00E9\U0001F600", 10), "ab\u00E9\U0001F600");
  EXPECT_EQ(truncate_scalars("ab", 0), "");
}

TEST(Printable, EscapesControlsAndBoundsTheLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"item_1", "item_1"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\u{0}esc\\u{1b} del\\u{7f}"},
      {"c1 \u0085 \u009f", "c1 \\u{85} \\u{9f}"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"\u2028 é 漢", "\u2028 é 漢"},
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(70'000, 'x'), std::string(80, 'x') + "\u2026"},
      {std::string(100, '\n'),
       [] {
         // The limit counts characters before escaping, so 80 newlines survive and grow to 160
         // characters ahead of the ellipsis.
         std::string s;
         for (int i = 0; i < 80; ++i) s += "\\n";
         return s + "\u2026";
       }()},
  };
  // Shortened so that a failing 70,000-character row does not flood the log.
  for (const auto& [input, expected] : cases) EXPECT_EQ(printable(input), expected) << input.substr(0, 20);
}

TEST(Lower, FullCaseMappingInRootLocale) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\u0130", "i\u0307"},                         // İ keeps its dot as a combining mark
      {"\u1E9E", "\u00DF"},                          // ẞ
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},  // final sigma at the word's end
      {"ABC def", "abc def"},
      {"I", "i"},  // no Turkish rules in the root locale
  };
  // Lowering can change the byte length: U+0130 grows from two bytes to three, U+1E9E shrinks from
  // three to two.
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.want) << c.in;
}

TEST(Lower, AsciiOnlyLeavesOtherLettersAlone) {
  EXPECT_EQ(to_lower_ascii("RePORT.PDF \u00C9\u0130"), "report.pdf \u00C9\u0130");
}

}  // namespace
}  // namespace quenvale::support::text
