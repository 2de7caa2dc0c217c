#include "diagnostics/private_text.hpp"

#include <algorithm>
#include <array>

#include "support/text.hpp"
#include "support/url_encoding.hpp"

namespace quenvale::diagnostics {
namespace {

// Searched in the lower-cased diagnostics JSON and in each of its texts:
// lower-cased as it stands, and with URL, JavaScript and HTML escapes undone
// (a few times over, for text escaped twice) and JSON's "\/" read as "/". The page's redaction
// removes every one of them, and addresses and web tokens besides.
constexpr std::array<std::string_view, 17> kUnsafeNeedles{
    "bearer ", "access_token",    "refresh_token", "service_role",  "r2_secret",   "r2_access_key",
    ".env",    "quenvale.sqlite", ".log",          ":\\users\\",    "\\appdata\\", "/users/",
    "/home/",  "/root/",          "/private/var/", "/var/folders/", "~/"};
// Backslashes stand doubled in the JSON, so a Windows home path shows there as this.
constexpr std::string_view kJsonWindowsHome = ":\\\\users\\\\";
constexpr int kUrlDecodeRounds = 3;

bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return is_lower_letter(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
// A byte of a non-ASCII character: internationalised addresses hold them.
bool is_wide(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool is_word(char c) { return is_lower_alnum(c) || c == '_'; }

// Lower-case text. An address: a local-part character, "@", then domain
// characters up to a dot and two letters ("a@b.co"); bytes of non-ASCII
// characters count as letters ("b@bücher.example").
bool holds_email_address(std::string_view text) {
  const auto letter = [](char c) { return is_lower_letter(c) || is_wide(c); };
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at == 0 || !(is_lower_alnum(text[at - 1]) || is_wide(text[at - 1]) || is_one_of(text[at - 1], "._%+-"))) {
      continue;
    }
    for (std::size_t i = at + 1;
         i < text.size() && (is_lower_alnum(text[i]) || is_wide(text[i]) || is_one_of(text[i], ".-")); ++i) {
      if (text[i] == '.' && i + 2 < text.size() && letter(text[i + 1]) && letter(text[i + 2])) return true;
    }
  }
  return false;
}

// An IPv4 address: four dotted numbers of one to three digits, each at most
// 255, not part of a longer dotted run of numbers ("1.2.3.4.5" is not one).
bool holds_ipv4_address(std::string_view text) {
  const auto number_at = [&text](std::size_t i, std::size_t& end) {
    std::size_t j = i;
    int value = 0;
    while (j < text.size() && j - i < 3 && is_digit(text[j])) value = value * 10 + (text[j++] - '0');
    end = j;
    return j > i && (j == text.size() || !is_digit(text[j])) && value <= 255;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_digit(text[i]) || (i > 0 && is_digit(text[i - 1]))) continue;
    if (i > 1 && text[i - 1] == '.' && is_digit(text[i - 2])) continue;
    std::size_t at = i;
    std::size_t end = i;
    int parts = 0;
    while (parts < 4 && number_at(at, end)) {
      ++parts;
      if (parts < 4) {
        if (end >= text.size() || text[end] != '.') break;
        at = end + 1;
      }
    }
    if (parts == 4 && !(end + 1 < text.size() && text[end] == '.' && is_digit(text[end + 1]))) return true;
  }
  return false;
}

// An IPv6 address: a run of hex groups of at most four digits between colons,
// not inside a word, with "::" and two groups or more ("fe80::1"), or eight
// groups. "cache::add" sits inside a word; "12:30:45" has neither.
bool holds_ipv6_address(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_hex(text[i]) && text[i] != ':') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (is_hex(text[end]) || text[end] == ':')) ++end;
    const std::string_view run = text.substr(i, end - i);
    const bool bounded = (i == 0 || !is_word(text[i - 1])) && (end == text.size() || !is_word(text[end]));
    if (bounded) {
      int groups = 0;
      bool short_groups = true;
      for (std::size_t from = 0; from <= run.size();) {
        std::size_t colon = run.find(':', from);
        if (colon == std::string_view::npos) colon = run.size();
        if (colon > from) ++groups;
        short_groups = short_groups && colon - from <= 4;
        from = colon + 1;
      }
      const bool compressed = run.find("::") != std::string_view::npos;
      if (short_groups && ((compressed && groups >= 2) || (groups == 8 && !compressed))) return true;
    }
    i = end;
  }
  return false;
}

// Lower-case text. A JSON Web Token: "eyj" and at least ten base64url
// characters, a dot, at least ten more, and a second dot.
bool holds_web_token(std::string_view text) {
  const auto segment = [&text](std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && (is_lower_alnum(text[i]) || text[i] == '_' || text[i] == '-')) ++i;
    return i - from;
  };
  // A later "eyj" inside a first segment that failed ends at the same dot and
  // fails the same way: the search goes on after that segment, so a run of
  // "eyj" is read once.
  for (std::size_t at = text.find("eyj"); at != std::string_view::npos;) {
    const std::size_t first = segment(at + 3);
    const std::size_t first_end = at + 3 + first;
    if (first >= 10 && first_end < text.size() && text[first_end] == '.') {
      const std::size_t second = segment(first_end + 1);
      const std::size_t second_end = first_end + 1 + second;
      if (second >= 10 && second_end < text.size() && text[second_end] == '.') return true;
    }
    at = text.find("eyj", std::max(at + 1, first_end));
  }
  return false;
}

bool form_is_unsafe(std::string_view lowered) {
  for (const auto needle : kUnsafeNeedles) {
    if (lowered.find(needle) != std::string_view::npos) return true;
  }
  return holds_email_address(lowered) || holds_web_token(lowered) || holds_ipv4_address(lowered) ||
         holds_ipv6_address(lowered);
}

int hex_value(char c) { return is_digit(c) ? c - '0' : c - 'a' + 10; }

// Lower-case text with the escapes a page or a script writes ASCII with read
// as that ASCII: JavaScript's "\u002f" and HTML's "&#47;", "&#x2f;" and
// "&sol;". Other escapes stay as they are.
std::string without_markup_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\\u00") && rest.size() >= 6 && is_hex(rest[4]) && is_hex(rest[5]) && rest[4] <= '7') {
      out.push_back(static_cast<char>(hex_value(rest[4]) * 16 + hex_value(rest[5])));
      i += 5;
      continue;
    }
    if (rest.starts_with("&sol;")) {
      out.push_back('/');
      i += 4;
      continue;
    }
    if (rest.starts_with("&#")) {
      const bool hex = rest.size() > 2 && rest[2] == 'x';
      std::size_t j = hex ? 3 : 2;
      int value = 0;
      while (j < rest.size() && (hex ? is_hex(rest[j]) : is_digit(rest[j])) && value < 0x80) {
        value = value * (hex ? 16 : 10) + hex_value(rest[j]);
        ++j;
      }
      if (j > (hex ? 3U : 2U) && j < rest.size() && rest[j] == ';' && value < 0x80) {
        out.push_back(static_cast<char>(value));
        i += j;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// "\/" (and any run of backslashes before a slash) read as "/".
std::string without_escaped_slashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      std::size_t j = i;
      while (j < text.size() && text[j] == '\\') ++j;
      if (j < text.size() && text[j] == '/') {
        i = j - 1;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_private(std::string_view text) {
  std::string form = support::text::to_lower_ascii(text);
  if (form_is_unsafe(form)) return true;
  for (int round = 0; round < kUrlDecodeRounds; ++round) {
    std::string decoded = support::text::to_lower_ascii(without_markup_escapes(support::form_urldecode_lenient(form)));
    if (decoded == form) break;
    form = std::move(decoded);
  }
  return form_is_unsafe(without_escaped_slashes(form));
}

bool is_bearer(std::string_view word) { return support::text::to_lower_ascii(word) == "bearer"; }

}  // namespace

bool holds_private_text(std::string_view text) { return is_private(text); }

bool holds_private_needle(std::string_view lowered_json) {
  for (const auto needle : kUnsafeNeedles) {
    if (lowered_json.find(needle) != std::string_view::npos) return true;
  }
  return lowered_json.find(kJsonWindowsHome) != std::string_view::npos;
}

std::string redact_private_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_bearer = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      out.push_back(' ');
      ++i;
      continue;
    }
    std::size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(i, end - i);
    // "bearer " holds its space: a word is searched with the space after it.
    const std::string_view searched = text.substr(i, std::min(end + 1, text.size()) - i);
    if (after_bearer || is_private(searched)) {
      out += "[redacted]";
    } else {
      out += word;
    }
    after_bearer = is_bearer(word);
    i = end;
  }
  return out;
}

}  // namespace quenvale::diagnostics
