/*
 * Answers the front end's calls about versions, updates and log lines by passing them to the
 * update, cloud-config and diagnostics code and wrapping the outcome in a CommandReply. The
 * handlers keep no state between calls: version and channel come from build constants, and the
 * update service and app state are passed in. Where a handler builds the error reply from a failed
 * call itself, it passes on the outermost text and the error's kind.
 */
#include "command_handlers/app_commands.hpp"

#include <fmt/format.h>

#include "diagnostics/renderer_log.hpp"
#include "quenvale/build_info.hpp"
#include "sync/services/cloud_config.hpp"

namespace quenvale::command_handlers::app_commands {

[[quenvale::command]] Answer<updates::AppVersionInfo> get_app_version(const UpdateService& service) {
  auto info = updates::app_version_info(build::kVersion, build::kBuildChannel, updates::kUpdateBaseUrl);
  // An override that cannot be used counts as configured: acting on it says why.
  const auto cloud = sync::services::build_sync_cloud_config();
  // A config that fails to build gives true, one built but empty gives false, and one with a value
  // gives true. The ok() test comes first because value() may be read only on success.
  info.cloud_sync_configured = !cloud.ok() || cloud.value().has_value();
  info.feedback_configured = !cloud.ok() || sync::services::feedback_base_url(cloud.value()).has_value();
  info.updates_configured = !service.updater.settings().pubkey.empty();
  return CommandReply::value(updates::to_json_text(info));
}

[[quenvale::command]] Answer<app_updates::AppUpdateCheckResult> check_for_update(UpdateService& service) {
  auto result = app_updates::check_for_update(service, build::kVersion, build::kBuildChannel);
  return reply_with(result, [](const app_updates::AppUpdateCheckResult& r) { return app_updates::to_json_text(r); });
}

[[quenvale::command]] Answer<void> install_update(AppHandle app, UpdateService& service) {
  // The restart is handed in as a callback that holds app by reference, so it must not be kept
  // beyond this call.
  auto installed = app_updates::install_update(service, [&app] { return app.restart(); });
  if (!installed.ok()) return CommandReply::error(installed.error().outermost(), installed.error().kind());
  // Only a host whose restart comes back (the in-memory one) gets here.
  return CommandReply::value("null");
}

[[quenvale::command]] Answer<void> open_update_download(AppHandle app, const UpdateService& service,
                                                        std::string version, std::string url) {
  if (!updates::is_allowed_version_text(version)) return CommandReply::error("invalid version format");
  const auto identity = updates::app_version_info(build::kVersion, build::kBuildChannel, service.base_url);
  // The version text is checked before it takes part in this test, and open_url sees the URL only
  // after both have passed. The base URL is the service's own, not the built-in constant that
  // get_app_version uses.
  if (!updates::update_download_url_allowed(service.base_url, identity.channel, version, url)) {
    return CommandReply::error("manual update download URL is not allowed");
  }
  if (auto opened = app.open_url(url); !opened.ok()) {
    return CommandReply::error(fmt::format("open manual update download: {}", opened.error().outermost()),
                               opened.error().kind());
  }
  return CommandReply::value("null");
}

[[quenvale::command]] Answer<void> record_renderer_log(const AppState& state, std::string level, std::string message,
                                                       std::optional<std::string> context) {
  auto recorded = state.renderer_log ? state.renderer_log->record(level, message, context)
                                     : diagnostics::record_renderer_log(level, message, context);
  if (!recorded.ok()) return CommandReply::error(recorded.error().outermost(), recorded.error().kind());
  return CommandReply::value("null");
}

}  // namespace quenvale::command_handlers::app_commands
