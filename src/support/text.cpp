/*
 * Checks, trims, counts, cuts and escapes UTF-8 text. Apart from the two lower-casing functions,
 * everything steps through the bytes with next_scalar, so all of them agree on where a character
 * ends and treat an ill-formed prefix as one unit. Results are new strings; the input views are
 * not changed.
 */
#include "support/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quenvale::support::text {
namespace {

// Decodes the scalar at s[i] and advances i; a negative value marks an
// ill-formed sequence (surrogates, overlongs and values above U+10FFFF
// included), after which i stands past its maximal ill-formed prefix.
UChar32 next_scalar(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  // U8_NEXT works with int32_t offsets, so a text has to be shorter than 2^31 bytes. The caller
  // must also ensure i < s.size().
  const auto length = static_cast<std::int32_t>(s.size());
  auto pos = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(p, pos, length, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

// Byte offset just past the leading White_Space run.
std::size_t leading_space_end(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Decoding moves a copy, so i stays in front of the first character that is not White_Space.
    // Ill-formed bytes end the run too.
    std::size_t next = i;
    const UChar32 c = next_scalar(s, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return i;
}

// Byte offset where the trailing White_Space run starts.
std::size_t trailing_space_start(std::string_view s) {
  std::size_t end = 0;  // end of the last scalar that is not White_Space
  std::size_t i = 0;
  // Scans forward over the whole text, so a multi-byte character is never entered from its end.
  // For "a b  " the result is 3; for blank or empty text it is 0.
  while (i < s.size()) {
    const UChar32 c = next_scalar(s, i);
    if (c < 0 || !u_isUWhiteSpace(c)) end = i;
  }
  return end;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (next_scalar(s, i) < 0) return false;
  }
  return true;
}

std::string to_valid_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (next_scalar(bytes, i) < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each maximal ill-formed prefix
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  const std::size_t start = leading_space_end(s);
  // The front goes first, so the second scan sees only the rest, and an all-blank text is already
  // empty by then.
  s.remove_prefix(start);
  return std::string(s.substr(0, trailing_space_start(s)));
}

std::string trim_start(std::string_view s) { return std::string(s.substr(leading_space_end(s))); }

std::string trim_end(std::string_view s) { return std::string(s.substr(0, trailing_space_start(s))); }

bool is_blank(std::string_view s) { return leading_space_end(s) == s.size(); }

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    next_scalar(s, i);
    ++n;
  }
  return n;
}

std::string to_lower_full(std::string_view s) {
  // The lower-cased text may differ in length, as "İ" grows from two bytes to three, so byte
  // offsets into s do not carry over to the result.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    // Bytes of multi-byte characters lie outside A to Z, so they pass unchanged.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string truncate_scalars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Stops at whole characters, so the cut never splits a well-formed sequence; a text with fewer
  // than n is kept whole.
  for (std::size_t kept = 0; kept < n && i < s.size(); ++kept) next_scalar(s, i);
  return std::string(s.substr(0, i));
}

std::string printable(std::string_view s, std::size_t max_scalars) {
  std::string out;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Checked only while input remains, so a text of exactly max_scalars gets no ellipsis: with a
    // limit of 3, "abc" stays and "abcd" becomes "abc…". An escape counts as the one character it
    // stands for, so the output can be longer than the limit.
    if (count == max_scalars) {
      out += "\u2026";
      break;
    }
    const std::size_t start = i;
    const UChar32 c = next_scalar(s, i);
    ++count;
    if (c < 0) {
      out += "\uFFFD";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      out.push_back('}');
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace quenvale::support::text
