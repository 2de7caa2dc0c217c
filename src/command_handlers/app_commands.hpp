#pragma once
// Application commands: the version query, the update check, installation and
// manual download, and the front end's log intake.

#include <optional>
#include <string>

#include "command_handlers/app_state.hpp"
#include "command_handlers/command_support.hpp"
#include "updates/app_updates.hpp"
#include "updates/updates.hpp"

namespace quenvale::command_handlers::app_commands {

using app_updates::UpdateService;

Answer<updates::AppVersionInfo> get_app_version(const UpdateService& service);
Answer<app_updates::AppUpdateCheckResult> check_for_update(UpdateService& service);
Answer<void> install_update(AppHandle app, UpdateService& service);
Answer<void> open_update_download(AppHandle app, const UpdateService& service, std::string version, std::string url);
Answer<void> record_renderer_log(const AppState& state, std::string level, std::string message,
                                 std::optional<std::string> context);

}  // namespace quenvale::command_handlers::app_commands
