/*
 * Settles which database this process opens and whether its global shortcuts are on. A database
 * path from the environment wins outright; otherwise a profile name is chosen, validated by
 * ProfileName::parse and turned into a path. Because parse is the public way to make a ProfileName
 * from text, the path code can use the name as a folder without checking it again.
 */
#include "profile/profile.hpp"

#include "support/env.hpp"
#include "support/text.hpp"

#include "quenvale/build_info.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace quenvale::profile {
namespace {

using support::make_error;
namespace text = support::text;

// Leaving out '.', '/' and '\' keeps a name to one path component, so "../x" can never lead out of
// the profiles folder. Capitals are refused, not folded.
bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

support::Result<ProfileName> ProfileName::parse(std::string_view input) {
  std::string name = text::trim(input);
  if (name.empty()) return make_error("profile name cannot be empty");
  // The empty check above must come first, as front() and back() need at least one character.
  if (name.front() == '-' || name.back() == '-') return make_error("profile name cannot start or end with '-'");
  if (!std::all_of(name.begin(), name.end(), is_name_char)) {
    return make_error("profile name must use lowercase letters, digits, and '-' only");
  }
  return ProfileName(std::move(name));
}

support::Result<ProfileName> runtime_profile_from_values(const std::optional<std::string>& explicit_value,
                                                         const std::optional<std::string>& channel) {
  // A bad explicit value is an error and does not fall back to the channel, so a typo cannot
  // quietly open another profile's data.
  if (explicit_value) {
    return ProfileName::parse(*explicit_value).context(fmt::format("invalid QUENVALE_PROFILE={}", *explicit_value));
  }
  // Only the channel word is forgiving: " Beta " picks "beta", while "nightly" or no channel gives
  // "stable".
  const bool beta = channel && text::to_lower_ascii(text::trim(*channel)) == "beta";
  return ProfileName::parse(beta ? "beta" : "stable");
}

support::Result<ProfileName> runtime_profile_from_env() {
  return runtime_profile_from_values(support::env_text("QUENVALE_PROFILE"), std::string(build::kBuildChannel));
}

// With base "/home/u" and the Linux layout, "stable" gives
// "/home/u/.local/share/quenvale/quenvale.sqlite" and "beta" gives
// "/home/u/.local/share/quenvale/profiles/beta/quenvale.sqlite".
std::filesystem::path profile_db_path_for_platform(const std::filesystem::path& base, const ProfileName& profile,
                                                   ProfilePlatform platform) {
  std::filesystem::path folder = base;
  switch (platform) {
    case ProfilePlatform::linux_layout: folder = folder / ".local" / "share" / "quenvale"; break;
    case ProfilePlatform::windows_layout: folder = folder / "quenvale"; break;
    case ProfilePlatform::macos_layout: folder = folder / "Library" / "Application Support" / "quenvale"; break;
  }
  if (profile.as_str() == "stable") return folder / "quenvale.sqlite";
  return folder / "profiles" / profile.as_str() / "quenvale.sqlite";
}

support::Result<std::filesystem::path> runtime_db_path_from_env() {
  // Looked up before the profile, so an invalid QUENVALE_PROFILE does no harm while QUENVALE_DB is
  // set.
  if (auto db = support::env_raw("QUENVALE_DB")) {
    // An empty path would open a private temporary database and lose everything at exit.
    if (db->empty()) return make_error("QUENVALE_DB is set but empty; unset it or give a database file path");
    return std::filesystem::path(*db);
  }
  QV_TRY(ProfileName profile, runtime_profile_from_env());
  const std::filesystem::path base = support::env_raw("HOME").value_or(".");
  return profile_db_path_for_platform(base, profile, ProfilePlatform::linux_layout);
}

bool shortcuts_enabled_for_profile(const ProfileName& profile, const std::optional<std::string>& value) {
  if (value) {
    const std::string word = text::to_lower_ascii(text::trim(*value));
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  }
  // Reached with no value or an unknown word such as "maybe"; " ON " was already matched above,
  // even for "beta".
  return profile.as_str() == "stable";
}

}  // namespace quenvale::profile
