/*
 * Turns version text into numbers and pre-release identifiers, then ranks two such results.
 * Parsing cuts from the right, build metadata first and the pre-release next, so that exactly
 * three numbers must remain. Build metadata is checked but not stored, which is why versions
 * differing only there compare equal. Comparison relies on the leading-zero rule that parsing
 * enforces.
 */
#include "updates/version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quenvale::updates {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Keeps empty parts, so "1..2" gives "1", "" and "2", and empty text gives one empty part. The
// callers depend on this to refuse stray dots.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

bool read_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  out = 0;
  for (const char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit of 5 still fits the 64-bit maximum, while 6 lowers the
    // limit to 1844674407370955160 and fails.
    if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

bool valid_identifiers(std::string_view s, bool numeric_rule) {
  for (const auto part : split_dots(s)) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return false;
    // Pre-releases set `numeric_rule`, so "rc.01" is refused there but accepted as build metadata.
    if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // Without leading zeros the longer number is the larger: "9" sorts before "10" with no
    // conversion, so length cannot overflow anything.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

support::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return support::make_error(fmt::format("invalid version {}: {}", text, why));
  };
  std::string_view rest = text;
  // Build metadata goes first because it may contain a hyphen: in "1.0.0+a-b" the search below
  // would otherwise find a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(rest.substr(plus + 1), false)) return fail("bad build metadata");
    rest = rest.substr(0, plus);
  }
  std::string_view pre;
  // Only the first hyphen separates; "1.0.0-rc-1" has the single identifier "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return fail("bad pre-release");
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  SemanticVersion v;
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch)) {
    return fail("expected major.minor.patch");
  }
  // Splitting empty text would add one empty identifier and make a release rank as a pre-release.
  if (!pre.empty()) {
    for (const auto part : split_dots(pre)) v.pre_release.emplace_back(part);
  }
  return v;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  for (const auto& [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;  // a release outranks its pre-releases
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  // With all shared identifiers equal, the shorter list ranks lower: "1.0.0-rc" comes before
  // "1.0.0-rc.1".
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace quenvale::updates
