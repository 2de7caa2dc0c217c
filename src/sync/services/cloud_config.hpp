#pragma once
// Which sync service and authentication service Cloud Sync talks to: the
// built-in backend of a release channel, chosen by the runtime profile, or a
// developer's local override from the environment. Resolved afresh on every
// use; nothing is cached.
//
// Plain http is accepted only for a loopback host (a backend on this
// machine); every other base URL must be https, so tokens never cross a
// network in the clear.

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quenvale::sync::services {

struct SyncCloudConfig {
  std::string source_label;  // "local-override", "stable" or "beta"
  std::string sync_api_base_url;
  std::string supabase_url;
  std::string client_key;

  bool operator==(const SyncCloudConfig&) const = default;
  [[nodiscard]] SyncCloudConfig clone() const { return *this; }
};

// Callers answer this when no configuration exists for the build and profile.
inline constexpr std::string_view kSyncNotConfiguredMessage = "Cloud Sync is not configured for this build or profile";

// One channel's built-in values; each is trimmed and absent when empty.
struct SyncChannelValues {
  std::optional<std::string> api_base_url;
  std::optional<std::string> supabase_url;
  std::optional<std::string> publishable_key;
  std::optional<std::string> anon_key;
};

// The four environment variables of the local override, trimmed; a value that
// is blank or not valid UTF-8 is absent.
struct SyncCloudOverride {
  std::optional<std::string> api_base_url;     // QUENVALE_SYNC_API_BASE_URL
  std::optional<std::string> supabase_url;     // QUENVALE_SUPABASE_URL
  std::optional<std::string> publishable_key;  // QUENVALE_SUPABASE_PUBLISHABLE_KEY
  std::optional<std::string> anon_key;         // QUENVALE_SUPABASE_ANON_KEY
};

// The decision: an error (an incomplete or unsafe override), none (no Cloud
// Sync for this build and profile) or a configuration.
support::Result<std::optional<SyncCloudConfig>> resolve_sync_cloud_config_for(bool build_channel_is_beta,
                                                                              std::string_view profile,
                                                                              const SyncCloudOverride& local_override,
                                                                              const SyncChannelValues& stable,
                                                                              const SyncChannelValues& beta);

// Gathers the environment, the profile text, the build's channel and the
// built-in values, then resolves.
support::Result<std::optional<SyncCloudConfig>> build_sync_cloud_config();

// The built-in text of QUENVALE_SYNC_STABLE_API_BASE_URL,
// QUENVALE_SYNC_STABLE_SUPABASE_URL, QUENVALE_SYNC_BETA_API_BASE_URL or
// QUENVALE_SYNC_BETA_SUPABASE_URL; none for any other name or an empty value.
std::optional<std::string> built_in_cloud_value(std::string_view name);

// Where feedback goes: the environment's feedback host
// (QUENVALE_FEEDBACK_API_BASE_URL), else the Cloud Sync backend's base URL.
// Here, beside the backend's own address, so the version answer can tell
// whether this build has a feedback service without the submission code.
std::optional<std::string> feedback_base_url(const std::optional<SyncCloudConfig>& cloud);

}  // namespace quenvale::sync::services
