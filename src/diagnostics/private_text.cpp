#include "diagnostics/private_text.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "support/env.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/url_encoding.hpp"

namespace quenvale::diagnostics {
namespace {

// Searched in the lower-cased diagnostics JSON and in each of its texts:
// lower-cased as it stands, and with URL, JavaScript and HTML escapes undone
// (a few times over, for text escaped twice) and JSON's "\/" read as "/". The page's redaction
// removes every one of them, and addresses and web tokens besides.
constexpr std::array<std::string_view, 18> kUnsafeNeedles{
    "bearer ", "access_token",    "refresh_token", "service_role",  "r2_secret",   "r2_access_key",
    ".env",    "quenvale.sqlite", ".log",          ":\\users\\",    "\\appdata\\", "/users/",
    "/home/",  "/root/",          "/private/var/", "/var/folders/", "~/",          "sb_secret_"};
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

}  // namespace

const UserNames& current_user_names() {
  static const UserNames names = [] {
    UserNames out;
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      if (found->pw_name != nullptr) out.login = support::text::to_lower_ascii(found->pw_name);
      if (found->pw_dir != nullptr) out.homes.push_back(support::text::to_lower_ascii(found->pw_dir));
    }
    if (auto home = support::env_nonempty("HOME")) out.homes.push_back(support::text::to_lower_ascii(*home));
    // "/" or a bare name would match every path.
    std::erase_if(out.homes, [](std::string& home) {
      while (home.size() > 1 && home.back() == '/') home.pop_back();
      return home.size() < 3 || home.front() != '/';
    });
    return out;
  }();
  return names;
}

namespace {

bool is_segment_char(char c) { return is_lower_alnum(c) || is_wide(c) || is_one_of(c, "._-$@+"); }

// A path that names the user: the home folder anywhere ("/var/home/ada/…"
// when that is it), or any segment that is the login name ("/export/home/ada",
// "c:\\data\\ada\\", "/media/ada/usb").
bool holds_user_path(std::string_view lowered, const UserNames& user) {
  for (const auto& home : user.homes) {
    for (std::size_t at = lowered.find(home); at != std::string_view::npos; at = lowered.find(home, at + 1)) {
      const std::size_t end = at + home.size();
      if (end == lowered.size() || !is_segment_char(lowered[end])) return true;
    }
  }
  const std::string_view login = user.login;
  if (login.size() < 2) return false;
  for (std::size_t at = lowered.find(login); at != std::string_view::npos; at = lowered.find(login, at + 1)) {
    const std::size_t end = at + login.size();
    const bool opened = at > 0 && (lowered[at - 1] == '/' || lowered[at - 1] == '\\');
    const bool closed = end == lowered.size() || !is_segment_char(lowered[end]);
    if (opened && closed) return true;
  }
  return false;
}

bool form_is_unsafe(std::string_view lowered, const UserNames& user) {
  for (const auto needle : kUnsafeNeedles) {
    if (lowered.find(needle) != std::string_view::npos) return true;
  }
  return holds_email_address(lowered) || holds_web_token(lowered) || holds_ipv4_address(lowered) ||
         holds_ipv6_address(lowered) || holds_user_path(lowered, user);
}

int hex_value(char c) { return is_digit(c) ? c - '0' : c - 'a' + 10; }

// HTML's named references for the ASCII a path, an address or a label is made of.
constexpr std::array<std::pair<std::string_view, char>, 10> kNamedReferences{{{"&sol;", '/'},
                                                                              {"&bsol;", '\\'},
                                                                              {"&commat;", '@'},
                                                                              {"&period;", '.'},
                                                                              {"&colon;", ':'},
                                                                              {"&lowbar;", '_'},
                                                                              {"&equals;", '='},
                                                                              {"&percnt;", '%'},
                                                                              {"&quot;", '"'},
                                                                              {"&amp;", '&'}}};

// Hex digits at `from` (at most `most`), their value, and where they end.
std::size_t read_hex(std::string_view text, std::size_t from, std::size_t most, int& value) {
  value = 0;
  std::size_t j = from;
  while (j < text.size() && j - from < most && is_hex(text[j])) value = value * 16 + hex_value(text[j++]);
  return j;
}

// Lower-case text with the escapes a page, a script or a program writes
// ASCII with read as that ASCII: JavaScript's and C's "\u002f", "\u{2f}",
// "\x2f" and "\057", the old "%u002f", and HTML's "&#47;", "&#x2f;" (the
// semicolon may be left out) and named references such as "&sol;". Escapes
// of other characters stay as they are.
std::string without_markup_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    int value = 0;
    // Each form: where its digits start, how many it takes, and what must close it.
    const auto take = [&](std::size_t digits_from, std::size_t fewest, std::size_t most, char closing) {
      const std::size_t end = read_hex(rest, digits_from, most, value);
      if (end - digits_from < fewest || value >= 0x80) return false;
      if (closing != 0 && (end >= rest.size() || rest[end] != closing)) return false;
      out.push_back(static_cast<char>(value));
      i += end - 1 + (closing != 0 ? 1 : 0);
      return true;
    };
    if (rest.starts_with("\\u{") && take(3, 1, 6, '}')) continue;
    if (rest.starts_with("\\u") && take(2, 4, 4, 0)) continue;
    if (rest.starts_with("%u") && take(2, 4, 4, 0)) continue;
    if (rest.starts_with("\\x") && take(2, 2, 2, 0)) continue;
    if (rest.size() >= 4 && rest[0] == '\\' && rest[1] >= '0' && rest[1] <= '1' &&
        std::all_of(rest.begin() + 1, rest.begin() + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((rest[1] - '0') * 64 + (rest[2] - '0') * 8 + (rest[3] - '0')));
      i += 3;
      continue;
    }
    if (rest.starts_with("&#")) {
      const bool hex = rest.size() > 2 && rest[2] == 'x';
      std::size_t j = hex ? 3 : 2;
      value = 0;
      while (j < rest.size() && (hex ? is_hex(rest[j]) : is_digit(rest[j])) && value < 0x80) {
        value = value * (hex ? 16 : 10) + hex_value(rest[j]);
        ++j;
      }
      // A reference without its semicolon still ends at the first other character.
      if (j > (hex ? 3U : 2U) && value < 0x80 && (j == rest.size() || !(hex ? is_hex(rest[j]) : is_digit(rest[j])))) {
        out.push_back(static_cast<char>(value));
        i += j - 1 + (j < rest.size() && rest[j] == ';' ? 1 : 0);
        continue;
      }
    }
    if (rest.starts_with('&')) {
      const auto named = std::find_if(kNamedReferences.begin(), kNamedReferences.end(),
                                      [&](const auto& reference) { return rest.starts_with(reference.first); });
      if (named != kNamedReferences.end()) {
        out.push_back(named->second);
        i += named->first.size() - 1;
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

bool is_private(std::string_view text, const UserNames& user) {
  std::string form = support::text::to_lower_ascii(text);
  if (form_is_unsafe(form, user)) return true;
  for (int round = 0; round < kUrlDecodeRounds; ++round) {
    std::string decoded = support::text::to_lower_ascii(without_markup_escapes(support::form_urldecode_lenient(form)));
    if (decoded == form) break;
    form = std::move(decoded);
  }
  return form_is_unsafe(without_escaped_slashes(form), user);
}

// What a word says of the word after it.
enum class Next {
  kept,
  secret,             // the value of a label: "password: <pw>", "Bearer <token>"
  scheme_then_value,  // "Authorization: Basic <base64>": a scheme word, then the value
  cookie_pair,        // "Cookie: a=1; b=2": pairs for as long as they end in ";"
};

bool is_key_char(char c) { return is_lower_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool is_letters(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return is_lower_letter(c); });
}

// A label whose value is a secret, lower-cased: "sb-access-token",
// "password_confirm", "x-api-key", "client_secret", "authorization".
bool is_secret_key(std::string_view key) {
  constexpr std::array<std::string_view, 6> kAnywhere{"password", "passwd", "secret", "apikey", "api_key", "api-key"};
  for (const auto part : kAnywhere) {
    if (key.find(part) != std::string_view::npos) return true;
  }
  return key.ends_with("token") || key == "authorization" || key.ends_with("cookie");
}

// A lower-cased word read for a secret label ("name=value", "name: value",
// JSON's "\"name\":\"value\""): whether the word holds the label's value, and
// what the next word is.
struct LabelRead {
  bool holds_value = false;
  Next next = Next::kept;
};

LabelRead read_labels(std::string_view word) {
  LabelRead out;
  for (std::size_t sep = 0; sep < word.size(); ++sep) {
    if (word[sep] != '=' && word[sep] != ':') continue;
    std::size_t key_end = sep;
    if (key_end > 0 && (word[key_end - 1] == '"' || word[key_end - 1] == '\'')) --key_end;
    std::size_t key_start = key_end;
    while (key_start > 0 && is_key_char(word[key_start - 1])) --key_start;
    const std::string_view key = word.substr(key_start, key_end - key_start);
    if (!is_secret_key(key)) continue;
    std::string_view value = word.substr(sep + 1);
    while (!value.empty() && is_one_of(value.front(), "\"'")) value.remove_prefix(1);
    std::string_view bare = value;
    while (!bare.empty() && is_one_of(bare.back(), "\"',;}")) bare.remove_suffix(1);
    const bool authorization = key.ends_with("authorization");
    const bool cookie = key.ends_with("cookie");
    if (bare.empty()) {
      out.next = authorization ? Next::scheme_then_value : cookie ? Next::cookie_pair : Next::secret;
      continue;
    }
    out.holds_value = true;
    if (authorization && is_letters(bare)) out.next = Next::secret;
    if (cookie && word.ends_with(';')) out.next = Next::cookie_pair;
  }
  // Bare labels that take the next word as their value.
  if (word == "bearer" || word == "apikey" || word == "api-key" || word == "x-api-key") out.next = Next::secret;
  return out;
}

// What the next word is after a word that was redacted as a label's value.
Next after_value(Next was, std::string_view lowered_word) {
  if (was == Next::scheme_then_value && is_letters(lowered_word)) return Next::secret;
  if (was == Next::cookie_pair && lowered_word.ends_with(';')) return Next::cookie_pair;
  return Next::kept;
}

}  // namespace

bool holds_private_text(std::string_view text, const UserNames& user) {
  return is_private(text, user) || support::log::holds_redacted_value(text);
}

bool holds_private_text(std::string_view text) { return holds_private_text(text, current_user_names()); }

bool holds_private_needle(std::string_view lowered_json) {
  for (const auto needle : kUnsafeNeedles) {
    if (lowered_json.find(needle) != std::string_view::npos) return true;
  }
  return lowered_json.find(kJsonWindowsHome) != std::string_view::npos;
}

std::string redact_private_words(std::string_view text) {
  const UserNames& user = current_user_names();
  std::string out;
  out.reserve(text.size());
  Next next = Next::kept;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      out.push_back(' ');
      ++i;
      continue;
    }
    std::size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(i, end - i);
    const std::string lowered = support::text::to_lower_ascii(word);
    // "bearer " holds its space: a word is searched with the space after it.
    const std::string_view searched = text.substr(i, std::min(end + 1, text.size()) - i);
    if (next != Next::kept) {
      out += "[redacted]";
      next = after_value(next, lowered);
    } else {
      const LabelRead label = read_labels(lowered);
      out += label.holds_value || is_private(searched, user) || support::log::holds_redacted_value(word)
                 ? "[redacted]"
                 : std::string(word);
      next = label.next;
    }
    i = end;
  }
  return support::log::without_redacted_values(out);
}

}  // namespace quenvale::diagnostics
