#include "command_handlers/app_commands.hpp"

#include <nlohmann/json.hpp>

#include "diagnostics/renderer_log.hpp"
#include "quenvale/build_info.hpp"
#include "support/text.hpp"

namespace quenvale::command_handlers::updates {

AppVersionInfo app_version_info(std::string_view version, std::string_view channel_text, std::string_view base_url) {
  AppVersionInfo info;
  info.version = std::string(version);
  info.channel = resolve_update_channel(std::string(channel_text));
  const bool beta = info.channel == UpdateChannel::beta;
  info.app_name = beta ? "Quenvale Beta" : "Quenvale";
  info.app_identifier = beta ? "com.quenvale.desktop.beta" : "com.quenvale.desktop";
  info.app_slug = beta ? "quenvale-beta" : "quenvale";
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  info.updater_endpoint = std::string(base_url) + "/" + std::string(to_string(info.channel)) + "/latest.json";
  return info;
}

std::string to_json_text(const AppVersionInfo& info) {
  nlohmann::ordered_json out;
  out["version"] = info.version;
  out["channel"] = to_string(info.channel);
  out["appName"] = info.app_name;
  out["appIdentifier"] = info.app_identifier;
  out["appSlug"] = info.app_slug;
  out["updaterEndpoint"] = info.updater_endpoint;
  return out.dump();
}

}  // namespace quenvale::command_handlers::updates

namespace quenvale::command_handlers::app_commands {

[[quenvale::command]] CommandReply get_app_version() {
  return CommandReply::value(updates::to_json_text(
      updates::app_version_info(build::kVersion, build::kBuildChannel, updates::kUpdateBaseUrl)));
}

[[quenvale::command]] CommandReply record_renderer_log(std::string level, std::string message,
                                                       std::optional<std::string> context) {
  auto recorded = diagnostics::record_renderer_log(level, message, context);
  if (!recorded.ok()) return CommandReply::error(recorded.error().outermost());
  return CommandReply::value("null");
}

}  // namespace quenvale::command_handlers::app_commands
