#include "sync/services/cloud_config.hpp"

#include <cstdlib>

#include "quenvale/build_info.hpp"
#include "quenvale/cloud_values.hpp"
#include "support/http.hpp"
#include "support/text.hpp"
#include "support/update_channel.hpp"

namespace quenvale::sync::services {
namespace {

using support::make_error;

std::optional<std::string> present(std::string_view raw) {
  if (!support::text::is_valid_utf8(raw)) return std::nullopt;
  std::string trimmed = support::text::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// https anywhere; http only to this machine. A text that does not parse is
// left for the request to refuse.
bool transport_allowed(const std::string& url) {
  auto parts = support::http::parse_url(url);
  if (!parts.ok()) return true;
  if (parts->scheme != "http") return true;
  return support::http::is_loopback_host(parts->host);
}

std::optional<SyncCloudConfig> from_channel(const SyncChannelValues& channel, std::string label) {
  if (!channel.api_base_url || !channel.supabase_url) return std::nullopt;
  const auto& key = channel.publishable_key ? channel.publishable_key : channel.anon_key;
  if (!key) return std::nullopt;
  if (!transport_allowed(*channel.api_base_url) || !transport_allowed(*channel.supabase_url)) return std::nullopt;
  return SyncCloudConfig{std::move(label), *channel.api_base_url, *channel.supabase_url, *key};
}

SyncChannelValues built_in_channel(const char* api, const char* supabase, const char* publishable, const char* anon) {
  return {present(api), present(supabase), present(publishable), present(anon)};
}

std::string profile_text() {
  if (const char* raw = std::getenv("QUENVALE_PROFILE"); raw != nullptr && support::text::is_valid_utf8(raw)) {
    return raw;
  }
  return support::text::to_lower_ascii(support::text::trim(build::kBuildChannel)) == "beta" ? "beta" : "stable";
}

}  // namespace

support::Result<std::optional<SyncCloudConfig>> resolve_sync_cloud_config_for(bool build_channel_is_beta,
                                                                              std::string_view profile,
                                                                              const SyncCloudOverride& local_override,
                                                                              const SyncChannelValues& stable,
                                                                              const SyncChannelValues& beta) {
  const auto& o = local_override;
  if (!o.api_base_url && !o.supabase_url && !o.publishable_key && !o.anon_key) {
    if (profile == "stable") return from_channel(stable, "stable");
    if (profile == "beta" || profile == "dev" || build_channel_is_beta) return from_channel(beta, "beta");
    return std::optional<SyncCloudConfig>{};
  }
  if (!o.api_base_url) return make_error("QUENVALE_SYNC_API_BASE_URL is required with local Cloud Sync override");
  if (!o.supabase_url) return make_error("QUENVALE_SUPABASE_URL is required with local Cloud Sync override");
  const auto& key = o.publishable_key ? o.publishable_key : o.anon_key;
  if (!key) {
    return make_error(
        "QUENVALE_SUPABASE_PUBLISHABLE_KEY or QUENVALE_SUPABASE_ANON_KEY is required with local Cloud Sync override");
  }
  if (!transport_allowed(*o.api_base_url)) {
    return make_error("QUENVALE_SYNC_API_BASE_URL must use https unless it points at this machine");
  }
  if (!transport_allowed(*o.supabase_url)) {
    return make_error("QUENVALE_SUPABASE_URL must use https unless it points at this machine");
  }
  return std::optional<SyncCloudConfig>(SyncCloudConfig{"local-override", *o.api_base_url, *o.supabase_url, *key});
}

std::optional<std::string> cloud_env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return present(raw);
}

support::Result<std::optional<SyncCloudConfig>> build_sync_cloud_config() {
  const SyncCloudOverride local_override{
      cloud_env_value("QUENVALE_SYNC_API_BASE_URL"),
      cloud_env_value("QUENVALE_SUPABASE_URL"),
      cloud_env_value("QUENVALE_SUPABASE_PUBLISHABLE_KEY"),
      cloud_env_value("QUENVALE_SUPABASE_ANON_KEY"),
  };
  namespace c = build::cloud;
  const auto stable =
      built_in_channel(c::kStableApiBaseUrl, c::kStableSupabaseUrl, c::kStablePublishableKey, c::kStableAnonKey);
  const auto beta = built_in_channel(c::kBetaApiBaseUrl, c::kBetaSupabaseUrl, c::kBetaPublishableKey, c::kBetaAnonKey);
  const bool is_beta = support::updates::resolve_update_channel(std::string(build::kBuildChannel)) ==
                       support::updates::UpdateChannel::beta;
  return resolve_sync_cloud_config_for(is_beta, profile_text(), local_override, stable, beta);
}

std::optional<std::string> built_in_cloud_value(std::string_view name) {
  namespace c = build::cloud;
  if (name == "QUENVALE_SYNC_STABLE_API_BASE_URL") return present(c::kStableApiBaseUrl);
  if (name == "QUENVALE_SYNC_STABLE_SUPABASE_URL") return present(c::kStableSupabaseUrl);
  if (name == "QUENVALE_SYNC_BETA_API_BASE_URL") return present(c::kBetaApiBaseUrl);
  if (name == "QUENVALE_SYNC_BETA_SUPABASE_URL") return present(c::kBetaSupabaseUrl);
  return std::nullopt;
}

}  // namespace quenvale::sync::services
