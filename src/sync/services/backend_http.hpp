#pragma once
// The sync service over HTTPS: one blocking POST of compact JSON per call,
// with the signed-in user's bearer token. Built for one run and dropped after
// it; it keeps no state between calls and never retries.
//
// Failure texts, outermost first, with the cause below them:
//   "call sync endpoint {}"                                 nothing or no status came back
//   "sync_unauthorized: sync endpoint {} returned {}: {}"   401 (status text, reply body)
//   "sync endpoint {} returned {}: {}"                      any other status outside 2xx
//   "decode sync endpoint {}"                               2xx whose body did not arrive or does not read
// Every reply is read as it arrives, one record at a time: a pull page ends
// once its operations take kMaxPulledPageBytes, a push reply is refused past
// kMaxPushAckBytes of acknowledgements, an attachment goes to its sink in
// pieces; a run never holds a whole reply, whatever its size. An error reply on any endpoint keeps at most
// its first 64 KiB; one past that counts as unreadable, its text empty.
// The token and the bodies are never logged.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/http.hpp"
#include "sync/services/backend_traits.hpp"
#include "sync/services/cloud_config.hpp"

namespace quenvale::sync::services {

// A reply whose content is not used has no reason to be long.
inline constexpr std::size_t kMaxIgnoredReplyBytes = std::size_t{1} << 20;

struct HttpSyncClientOptions {
  // 8 s to connect, 45 s until the status, a fresh 45 s for the body.
  support::http::Timeouts timeouts;
  // A whole vault's snapshot is the largest reply.
  std::size_t max_reply_bytes = 256u * 1024 * 1024;
};

class HttpSyncBackendClient final : public SyncBackendClient {
 public:
  // Takes over the token; makes no request. Fails with "build bounded sync
  // HTTP client" when no HTTP client can be made.
  static Result<std::unique_ptr<HttpSyncBackendClient>> from_config(const SyncCloudConfig& config,
                                                                    std::string access_token,
                                                                    HttpSyncClientOptions options = {});

  Result<SyncBootstrapResponse> bootstrap(const SyncBootstrapRequest& request) override;
  Result<SyncPushResponse> push(const SyncPushRequest& request) override;
  Result<SyncPullResponse> pull(const SyncPullRequest& request) override;
  Status put_asset(std::string_view vault_id, std::string_view device_id, const ItemAsset& asset,
                   std::span<const std::uint8_t> bytes) override;
  Result<bool> get_asset(std::string_view vault_id, std::string_view device_id, const ItemAsset& asset,
                         const AssetByteSink& sink) override;
  Status put_snapshot(std::string_view vault_id, std::string_view device_id, const SyncSnapshot& snapshot) override;
  Result<std::optional<SyncSnapshot>> get_snapshot(std::string_view vault_id, std::string_view device_id) override;
  Status ack(std::string_view vault_id, std::string_view device_id, std::int64_t server_seq) override;

 private:
  HttpSyncBackendClient(std::string base_url, std::string access_token, HttpSyncClientOptions options,
                        support::http::Client client);
  // Sends the body; a 2xx reply's body goes to `reader` as it arrives, up to
  // `max_reply_bytes` (the options' cap when 0).
  Status post(std::string_view endpoint, std::string body,
              std::function<Status(const support::http::BodySource&)> reader, std::size_t max_reply_bytes = 0);
  // post for a reply whose content is not used.
  Status post_ignoring_reply(std::string_view endpoint, const nlohmann::json& body);

  std::string base_url_;
  std::string access_token_;
  HttpSyncClientOptions options_;
  support::http::Client http_;
};

// The request URL: the base without its trailing slashes, "/", the endpoint.
std::string sync_endpoint_url(std::string_view base_url, std::string_view endpoint);

}  // namespace quenvale::sync::services
