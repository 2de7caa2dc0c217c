/*
 * Decides which backend Cloud Sync uses, and answers for the built-in URLs and the feedback host.
 * build_sync_cloud_config gathers the environment, the compiled-in values and the profile, and
 * hands them to resolve_sync_cloud_config_for, which works from its arguments alone. Either the
 * override or one channel supplies the whole configuration; the two are never mixed. Both paths
 * put their URLs through the same transport check, but a bad override is an error while a bad
 * built-in channel counts as not configured.
 */
#include "sync/services/cloud_config.hpp"

#include <fmt/format.h>

#include "quenvale/build_info.hpp"
#include "quenvale/cloud_values.hpp"
#include "support/env.hpp"
#include "support/http.hpp"
#include "support/text.hpp"
#include "support/update_channel.hpp"

namespace quenvale::sync::services {

// The environment wins even when a cloud configuration exists; with neither there is no feedback
// host.
std::optional<std::string> feedback_base_url(const std::optional<SyncCloudConfig>& cloud) {
  if (auto from_env = support::env_setting("QUENVALE_FEEDBACK_API_BASE_URL")) return from_env;
  if (cloud) return cloud->sync_api_base_url;
  return std::nullopt;
}
namespace {

using support::make_error;

// https, or plain http only to this machine; a text that does not read as a
// URL is refused here too, before anything starts with it.
support::Status check_transport(std::string_view name, const std::string& url) {
  auto parts = support::http::parse_url(url);
  if (!parts.ok()) return make_error(fmt::format("{} is not a valid URL: {}", name, parts.error().outermost()));
  if (!support::http::is_https_or_loopback_http(*parts)) {
    return make_error(fmt::format("{} must use https unless it points at this machine", name));
  }
  return {};
}

// Incomplete or refused channel values give none, not an error, so the caller sees a build without
// Cloud Sync.
std::optional<SyncCloudConfig> from_channel(const SyncChannelValues& channel, std::string label) {
  if (!channel.api_base_url || !channel.supabase_url) return std::nullopt;
  // The publishable key is preferred; the anon key is used only when that one is absent.
  const auto& key = channel.publishable_key ? channel.publishable_key : channel.anon_key;
  if (!key) return std::nullopt;
  if (!check_transport("the Cloud Sync API URL", *channel.api_base_url).ok() ||
      !check_transport("the Cloud Sync auth URL", *channel.supabase_url).ok()) {
    return std::nullopt;
  }
  return SyncCloudConfig{std::move(label), *channel.api_base_url, *channel.supabase_url, *key};
}

// The four values are positional and of one type, so their order must match SyncChannelValues; a
// swap would still compile. An empty constant becomes an absent value, which is how an
// unconfigured channel shows itself to from_channel.
SyncChannelValues built_in_channel(const char* api, const char* supabase, const char* publishable, const char* anon) {
  return {support::setting_value(api), support::setting_value(supabase), support::setting_value(publishable),
          support::setting_value(anon)};
}

// Without QUENVALE_PROFILE the build channel decides: " Beta " gives "beta", and anything that is
// not beta gives "stable".
std::string profile_text() {
  if (auto profile = support::env_text("QUENVALE_PROFILE")) return std::move(*profile);
  return support::text::to_lower_ascii(support::text::trim(build::kBuildChannel)) == "beta" ? "beta" : "stable";
}

}  // namespace

support::Result<std::optional<SyncCloudConfig>> resolve_sync_cloud_config_for(bool build_channel_is_beta,
                                                                              std::string_view profile,
                                                                              const SyncCloudOverride& local_override,
                                                                              const SyncChannelValues& stable,
                                                                              const SyncChannelValues& beta) {
  const auto& o = local_override;
  // One set variable is enough to choose the override, so a partly set one fails below instead of
  // falling back to a channel.
  if (!o.api_base_url && !o.supabase_url && !o.publishable_key && !o.anon_key) {
    if (profile == "stable") return from_channel(stable, "stable");
    // "stable" has already returned above, even in a beta build, while "dev" takes the beta
    // backend in every build. An unknown profile takes beta in a beta build and nothing in others.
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
  QV_CHECK(check_transport("QUENVALE_SYNC_API_BASE_URL", *o.api_base_url));
  QV_CHECK(check_transport("QUENVALE_SUPABASE_URL", *o.supabase_url));
  return std::optional<SyncCloudConfig>(SyncCloudConfig{"local-override", *o.api_base_url, *o.supabase_url, *key});
}

support::Result<std::optional<SyncCloudConfig>> build_sync_cloud_config() {
  const SyncCloudOverride local_override{
      support::env_setting("QUENVALE_SYNC_API_BASE_URL"),
      support::env_setting("QUENVALE_SUPABASE_URL"),
      support::env_setting("QUENVALE_SUPABASE_PUBLISHABLE_KEY"),
      support::env_setting("QUENVALE_SUPABASE_ANON_KEY"),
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
  // Names match exactly, and the client keys cannot be asked for here.
  if (name == "QUENVALE_SYNC_STABLE_API_BASE_URL") return support::setting_value(c::kStableApiBaseUrl);
  if (name == "QUENVALE_SYNC_STABLE_SUPABASE_URL") return support::setting_value(c::kStableSupabaseUrl);
  if (name == "QUENVALE_SYNC_BETA_API_BASE_URL") return support::setting_value(c::kBetaApiBaseUrl);
  if (name == "QUENVALE_SYNC_BETA_SUPABASE_URL") return support::setting_value(c::kBetaSupabaseUrl);
  return std::nullopt;
}

}  // namespace quenvale::sync::services
