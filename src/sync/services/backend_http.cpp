#include "sync/services/backend_http.hpp"

#include <fmt/format.h>

#include <array>

#include "support/json.hpp"

namespace quenvale::sync::services {
namespace {

namespace http = support::http;
namespace json = support::json;
using support::Error;
using support::make_error;

std::string decode_context(std::string_view endpoint) { return fmt::format("decode sync endpoint {}", endpoint); }

// Parses a 2xx body and reads it with `read`; every fault is a decoding failure.
template <class T, class Read>
Result<T> read_reply(std::string_view endpoint, const std::string& text, Read read) {
  auto value = json::parse(text);
  if (!value.ok()) return std::move(value).error().context(decode_context(endpoint));
  auto record = read(*value);
  if (!record.ok()) return std::move(record).error().context(decode_context(endpoint));
  return std::move(record).value();
}

}  // namespace

std::string sync_endpoint_url(std::string_view base_url, std::string_view endpoint) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return fmt::format("{}/{}", base_url, endpoint);
}

HttpSyncBackendClient::HttpSyncBackendClient(std::string base_url, std::string access_token,
                                             HttpSyncClientOptions options, http::Client client)
    : base_url_(std::move(base_url)),
      access_token_(std::move(access_token)),
      options_(options),
      http_(std::move(client)) {}

Result<std::unique_ptr<HttpSyncBackendClient>> HttpSyncBackendClient::from_config(const SyncCloudConfig& config,
                                                                                  std::string access_token,
                                                                                  HttpSyncClientOptions options) {
  QV_TRY_CTX(http::Client client, http::Client::create(), "build bounded sync HTTP client");
  return std::unique_ptr<HttpSyncBackendClient>(
      new HttpSyncBackendClient(config.sync_api_base_url, std::move(access_token), options, std::move(client)));
}

Result<std::string> HttpSyncBackendClient::post(std::string_view endpoint, std::string body,
                                                std::function<Status(const http::BodySource&)> reader) {
  http::Request request;
  request.method = "POST";
  request.url = sync_endpoint_url(base_url_, endpoint);
  request.headers = {{"Authorization", "Bearer " + access_token_}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeouts = options_.timeouts;
  request.max_body_bytes = options_.max_reply_bytes;
  // Every reply is streamed, so an error reply keeps at most the client's
  // error-text bound whatever the reply cap; a 2xx without a reader of its
  // own is taken whole, up to the cap.
  std::string whole;
  request.body_reader = reader ? std::move(reader) : [&whole](const http::BodySource& source) -> Status {
    std::array<std::uint8_t, 16 * 1024> piece{};
    while (true) {
      QV_TRY(const std::size_t n, source(piece));
      if (n == 0) return {};
      whole.append(reinterpret_cast<const char*>(piece.data()), n);
    }
  };

  auto reply = http_.send(request);
  if (!reply.ok()) return std::move(reply).error().context(fmt::format("call sync endpoint {}", endpoint));
  if (!reply->success()) {
    // A body that did not arrive whole counts as empty.
    const std::string text = reply->body_error ? std::string() : reply->body;
    const std::string status = http::status_text(reply->status);
    if (reply->status == 401) {
      return make_error(fmt::format("sync_unauthorized: sync endpoint {} returned {}: {}", endpoint, status, text));
    }
    // A 404 says the service holds no such thing (an attachment it lacks).
    return make_error(fmt::format("sync endpoint {} returned {}: {}", endpoint, status, text),
                      reply->status == 404 ? support::ErrorKind::not_found : http::status_error_kind(reply->status));
  }
  if (reply->body_error) return std::move(*reply->body_error).context(decode_context(endpoint));
  return whole;
}

Result<nlohmann::json> HttpSyncBackendClient::post_sync_endpoint(std::string_view endpoint,
                                                                 const nlohmann::json& body) {
  QV_TRY(std::string text, post(endpoint, json::dump(body)));
  return read_reply<nlohmann::json>(endpoint, text, [](const nlohmann::json& v) { return Result<nlohmann::json>(v); });
}

Result<SyncBootstrapResponse> HttpSyncBackendClient::bootstrap(const SyncBootstrapRequest& request) {
  SyncBootstrapResponse reply;
  QV_CHECK(
      post(endpoint::kBootstrap, serialize_bootstrap_request(request), [&](const http::BodySource& body) -> Status {
        QV_TRY(reply, read_bootstrap_response(body));
        return {};
      }));
  return reply;
}

Result<SyncPushResponse> HttpSyncBackendClient::push(const SyncPushRequest& request) {
  QV_TRY(std::string text, post(endpoint::kPush, serialize_push_request(request)));
  return read_reply<SyncPushResponse>(endpoint::kPush, text, push_response_from_value);
}

Result<SyncPullResponse> HttpSyncBackendClient::pull(const SyncPullRequest& request) {
  SyncPullResponse page;
  QV_CHECK(post(endpoint::kPull, serialize_pull_request(request), [&](const http::BodySource& body) -> Status {
    QV_TRY(page, read_pull_response(body));
    return {};
  }));
  return page;
}

Status HttpSyncBackendClient::put_asset(std::string_view vault_id, std::string_view device_id, const ItemAsset& asset,
                                        std::span<const std::uint8_t> bytes) {
  QV_CHECK(post_sync_endpoint(endpoint::kAssetPut, asset_put_body(vault_id, device_id, asset, bytes)));
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>> HttpSyncBackendClient::get_asset(std::string_view vault_id,
                                                                                  std::string_view device_id,
                                                                                  const ItemAsset& asset) {
  QV_TRY(auto reply, post_sync_endpoint(endpoint::kAssetGet, asset_get_body(vault_id, device_id, asset)));
  // Bytes that do not read are the service's fault, not the connection's.
  auto bytes = asset_bytes_from_get_reply(reply);
  if (!bytes.ok()) return Error(bytes.error().full(), support::ErrorKind::invalid_data);
  return bytes;
}

Status HttpSyncBackendClient::put_snapshot(std::string_view vault_id, std::string_view device_id,
                                           const SyncSnapshot& snapshot) {
  QV_CHECK(post_sync_endpoint(endpoint::kSnapshotPut, snapshot_put_body(vault_id, device_id, snapshot)));
  return {};
}

Result<std::optional<SyncSnapshot>> HttpSyncBackendClient::get_snapshot(std::string_view vault_id,
                                                                        std::string_view device_id) {
  // A snapshot that does not read is no fault of the text: it keeps its own
  // error, without the endpoint's decoding context.
  Result<std::optional<SyncSnapshot>> snapshot = std::optional<SyncSnapshot>();
  QV_CHECK(post(endpoint::kSnapshotGet, json::dump(snapshot_get_body(vault_id, device_id)),
                [&](const http::BodySource& body) -> Status {
                  QV_TRY(snapshot, read_snapshot_get_reply(body));
                  return {};
                }));
  return snapshot;
}

Status HttpSyncBackendClient::ack(std::string_view vault_id, std::string_view device_id, std::int64_t server_seq) {
  QV_CHECK(post_sync_endpoint(endpoint::kAck, ack_body(vault_id, device_id, server_seq)));
  return {};
}

}  // namespace quenvale::sync::services
