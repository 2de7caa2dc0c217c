#pragma once
// Application commands: the version query and the front end's log intake.

#include <optional>
#include <string>
#include <string_view>

#include "command_handlers/command_support.hpp"
#include "support/update_channel.hpp"

namespace quenvale::command_handlers {

namespace updates {

using support::updates::resolve_update_channel;
using support::updates::to_string;
using support::updates::UpdateChannel;

struct AppVersionInfo {
  std::string version;
  UpdateChannel channel = UpdateChannel::stable;
  std::string app_name;
  std::string app_identifier;
  std::string app_slug;
  std::string updater_endpoint;
};

// The update host's origin, compiled in.
inline constexpr std::string_view kUpdateBaseUrl = "https://downloads.quenvale.com";

AppVersionInfo app_version_info(std::string_view version, std::string_view channel_text, std::string_view base_url);
// Compact JSON, keys in field order.
std::string to_json_text(const AppVersionInfo& info);

}  // namespace updates

namespace app_commands {

CommandReply get_app_version();
CommandReply record_renderer_log(std::string level, std::string message, std::optional<std::string> context);

}  // namespace app_commands
}  // namespace quenvale::command_handlers
