#pragma once
// The runtime profile: which database (and asset folder) this process uses.

#include "support/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenvale::profile {

// A validated profile name: a-z, 0-9 and '-', not starting or ending with '-'.
class ProfileName {
 public:
  // Trims Unicode white space first.
  static support::Result<ProfileName> parse(std::string_view text);

  [[nodiscard]] const std::string& as_str() const { return name_; }
  bool operator==(const ProfileName&) const = default;

 private:
  explicit ProfileName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Data-folder layouts, numbered as stored elsewhere.
enum class ProfilePlatform {
  linux_layout = 0,    // base/.local/share/quenvale
  windows_layout = 1,  // base/quenvale
  macos_layout = 2,    // base/Library/Application Support/quenvale
};

// An explicit value (even empty) is parsed; otherwise the channel picks "beta" or "stable".
support::Result<ProfileName> runtime_profile_from_values(const std::optional<std::string>& explicit_value,
                                                         const std::optional<std::string>& channel);

// QUENVALE_PROFILE (absent or not UTF-8 counts as unset) over the build channel.
support::Result<ProfileName> runtime_profile_from_env();

// Joins the layout's data folder onto the base; "stable" lives at its top, other
// profiles under "profiles/<name>/". The base is used as given.
std::filesystem::path profile_db_path_for_platform(const std::filesystem::path& base, const ProfileName& profile,
                                                   ProfilePlatform platform);

// QUENVALE_DB verbatim (an empty value is refused), else the profile's path under
// HOME ("." when unset) in the Linux layout.
support::Result<std::filesystem::path> runtime_db_path_from_env();

// QUENVALE_ENABLE_GLOBAL_SHORTCUTS (trimmed, any case) 1/true/yes/on or 0/false/no/off;
// anything else leaves it on for "stable" only.
bool shortcuts_enabled_for_profile(const ProfileName& profile, const std::optional<std::string>& value);

}  // namespace quenvale::profile
