#pragma once
// Where feedback goes: the environment's feedback host, else the Cloud Sync
// backend's base URL. Inline, so the version answer can tell whether this
// build has a feedback service without linking the submission code.

#include <optional>
#include <string>

#include "support/env.hpp"
#include "sync/services/cloud_config.hpp"

namespace quenvale::feedback {

inline std::optional<std::string> feedback_base_url(const std::optional<sync::services::SyncCloudConfig>& cloud) {
  if (auto from_env = support::env_setting("QUENVALE_FEEDBACK_API_BASE_URL")) return from_env;
  if (cloud) return cloud->sync_api_base_url;
  return std::nullopt;
}

}  // namespace quenvale::feedback
