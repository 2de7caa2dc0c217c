#include "diagnostics/private_text.hpp"

#include <algorithm>
#include <array>

#include "support/text.hpp"
#include "support/url_encoding.hpp"

namespace quenvale::diagnostics {
namespace {

// Searched in the lower-cased diagnostics JSON and in each of its texts:
// lower-cased as it stands, and with URL escapes undone (a few times over, for
// text escaped twice) and JSON's "\/" read as "/". The page's redaction
// removes every one of them, and addresses and web tokens besides.
constexpr std::array<std::string_view, 16> kUnsafeNeedles{
    "bearer ", "access_token",    "refresh_token", "service_role", "r2_secret",   "r2_access_key",
    ".env",    "quenvale.sqlite", ".log",          ":\\users\\",   "\\appdata\\", "/users/",
    "/home/",  "/root/",          "/private/var/", "/var/folders/"};
// Backslashes stand doubled in the JSON, so a Windows home path shows there as this.
constexpr std::string_view kJsonWindowsHome = ":\\\\users\\\\";
constexpr int kUrlDecodeRounds = 3;

bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_lower_alnum(char c) { return is_lower_letter(c) || (c >= '0' && c <= '9'); }

// Lower-case text. An address: a local-part character, "@", then domain
// characters up to a dot and two letters ("a@b.co").
bool holds_email_address(std::string_view text) {
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at == 0 || !(is_lower_alnum(text[at - 1]) || is_one_of(text[at - 1], "._%+-"))) continue;
    for (std::size_t i = at + 1; i < text.size() && (is_lower_alnum(text[i]) || is_one_of(text[i], ".-")); ++i) {
      if (text[i] == '.' && i + 2 < text.size() && is_lower_letter(text[i + 1]) && is_lower_letter(text[i + 2])) {
        return true;
      }
    }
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
  return holds_email_address(lowered) || holds_web_token(lowered);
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
    std::string decoded = support::text::to_lower_ascii(support::form_urldecode_lenient(form));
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
