#pragma once
// The release channel a build belongs to, read from its build-channel text.
// Updates, the version query and Cloud Sync's configuration all go by it.

#include <optional>
#include <string>
#include <string_view>

#include "support/record_fields.hpp"

namespace quenvale::support::updates {

enum class UpdateChannel { stable, beta };
std::string_view to_string(UpdateChannel channel);

// Absent, blank or anything but "beta" (ASCII case-blind, trimmed) is stable.
UpdateChannel resolve_update_channel(const std::optional<std::string>& text);

}  // namespace quenvale::support::updates

namespace quenvale::support::records {

template <>
struct EnumInfo<updates::UpdateChannel> {
  static constexpr std::string_view name = "UpdateChannel";
  static constexpr std::array<std::string_view, 2> texts{"stable", "beta"};
};

}  // namespace quenvale::support::records
