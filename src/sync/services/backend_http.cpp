/*
 * Carries out each sync operation as one POST whose JSON reply is parsed while it arrives. An
 * operation builds its body, hands post a reader that fills a local result, and returns that
 * result once post reports success. post alone adds the token, the timeouts and the size cap, and
 * it alone turns a transport fault, a status or a broken body into an error text. Operations that
 * need no data from the reply go through post_ignoring_reply.
 */
#include "sync/services/backend_http.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/json.hpp"

namespace quenvale::sync::services {
namespace {

namespace http = support::http;
namespace json = support::json;
using support::Error;
using support::make_error;

std::string decode_context(std::string_view endpoint) { return fmt::format("decode sync endpoint {}", endpoint); }

}  // namespace

std::string sync_endpoint_url(std::string_view base_url, std::string_view endpoint) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Since the slashes are gone from the base, exactly one stands between it and the endpoint,
  // however the base was configured.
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
  // The constructor is private, so std::make_unique could not call it; this member function can.
  return std::unique_ptr<HttpSyncBackendClient>(
      new HttpSyncBackendClient(config.sync_api_base_url, std::move(access_token), options, std::move(client)));
}

Status HttpSyncBackendClient::post(std::string_view endpoint, std::string body,
                                   std::function<Status(const http::BodySource&)> reader, std::size_t max_reply_bytes) {
  http::Request request;
  request.method = "POST";
  request.url = sync_endpoint_url(base_url_, endpoint);
  request.headers = {{"Authorization", "Bearer " + access_token_}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeouts = options_.timeouts;
  // The smaller cap wins, so a caller can tighten the options' limit but not raise it. With the
  // default options an ignored reply may take 1 MiB instead of 256 MiB.
  request.max_body_bytes =
      max_reply_bytes != 0 ? std::min(max_reply_bytes, options_.max_reply_bytes) : options_.max_reply_bytes;
  // Every reply is streamed, so an error reply keeps at most the client's
  // error-text bound whatever the reply cap.
  request.body_reader = std::move(reader);

  auto reply = http_.send(request);
  if (!reply.ok()) return std::move(reply).error().context(fmt::format("call sync endpoint {}", endpoint));
  // The status is judged before body_error. An error reply whose text broke off is therefore still
  // reported by its status, not as a decoding failure.
  if (!reply->success()) {
    // A body that did not arrive whole counts as empty.
    const std::string text = reply->body_error ? std::string() : reply->body;
    const std::string status = http::status_text(reply->status);
    // Tested ahead of the other statuses because its text starts with its own "sync_unauthorized"
    // marker; this error is also made without an explicit kind.
    if (reply->status == 401) {
      return make_error(fmt::format("sync_unauthorized: sync endpoint {} returned {}: {}", endpoint, status, text));
    }
    // A 404 says the service holds no such thing (an attachment it lacks).
    return make_error(fmt::format("sync endpoint {} returned {}: {}", endpoint, status, text),
                      reply->status == 404 ? support::ErrorKind::not_found : http::status_error_kind(reply->status));
  }
  // The status was a success here, so what is left is a body that broke off or could not be read.
  if (reply->body_error) return std::move(*reply->body_error).context(decode_context(endpoint));
  return {};
}

Status HttpSyncBackendClient::post_ignoring_reply(std::string_view endpoint, const nlohmann::json& body) {
  return post(
      endpoint, json::dump(body), [](const http::BodySource& source) { return read_ignored_reply(source); },
      kMaxIgnoredReplyBytes);
}

Result<SyncBootstrapResponse> HttpSyncBackendClient::bootstrap(const SyncBootstrapRequest& request) {
  SyncBootstrapResponse reply;
  // The reader writes into the local reply through a reference. That holds because post blocks and
  // the reader is not used after it returns; an asynchronous post would need another owner for the
  // result.
  QV_CHECK(
      post(endpoint::kBootstrap, serialize_bootstrap_request(request), [&](const http::BodySource& body) -> Status {
        QV_TRY(reply, read_bootstrap_response(body));
        return {};
      }));
  return reply;
}

Result<SyncPushResponse> HttpSyncBackendClient::push(const SyncPushRequest& request) {
  SyncPushResponse reply;
  QV_CHECK(post(endpoint::kPush, serialize_push_request(request), [&](const http::BodySource& body) -> Status {
    QV_TRY(reply, read_push_response(body));
    return {};
  }));
  return reply;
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
  // The body carries the file as Base64, four characters for three bytes, so 3 MiB become 4 MiB of
  // text. The JSON value and its dumped string exist side by side for a moment, so a put takes
  // several times the file's size in memory, unlike get_asset, which streams.
  return post_ignoring_reply(endpoint::kAssetPut, asset_put_body(vault_id, device_id, asset, bytes));
}

Result<bool> HttpSyncBackendClient::get_asset(std::string_view vault_id, std::string_view device_id,
                                              const ItemAsset& asset, const AssetByteSink& sink) {
  // Declared as a Result, not a plain bool, so that it can hold an error of its own beside the
  // outcome of the call. It stays false when the reader never ran, and then the error in sent
  // decides.
  Result<bool> answer = false;
  auto sent = post(endpoint::kAssetGet, json::dump(asset_get_body(vault_id, device_id, asset)),
                   [&](const http::BodySource& body) -> Status {
                     // A text that does not read ends the transfer there: the fault is the answer.
                     QV_TRY(answer, read_asset_get_reply(body, asset.size_bytes, sink));
                     return {};
                   });
  // Bytes that do not read are the service's fault, not the connection's.
  if (!answer.ok()) return answer;
  // Checked after the answer, since an error held there goes out first and without the context
  // that post adds.
  QV_CHECK(std::move(sent));
  return answer;
}

Status HttpSyncBackendClient::put_snapshot(std::string_view vault_id, std::string_view device_id,
                                           const SyncSnapshot& snapshot) {
  return post_ignoring_reply(endpoint::kSnapshotPut, snapshot_put_body(vault_id, device_id, snapshot));
}

Result<std::optional<SyncSnapshot>> HttpSyncBackendClient::get_snapshot(std::string_view vault_id,
                                                                        std::string_view device_id) {
  // A snapshot that does not read is no fault of the text: it keeps its own
  // error, without the endpoint's decoding context.
  Result<std::optional<SyncSnapshot>> snapshot = std::optional<SyncSnapshot>();
  // The order is the reverse of get_asset: a failure of the call wins, and the stored Result is
  // returned as it stands only after the call succeeded.
  QV_CHECK(post(endpoint::kSnapshotGet, json::dump(snapshot_get_body(vault_id, device_id)),
                [&](const http::BodySource& body) -> Status {
                  QV_TRY(snapshot, read_snapshot_get_reply(body));
                  return {};
                }));
  return snapshot;
}

Status HttpSyncBackendClient::ack(std::string_view vault_id, std::string_view device_id, std::int64_t server_seq) {
  return post_ignoring_reply(endpoint::kAck, ack_body(vault_id, device_id, server_seq));
}

}  // namespace quenvale::sync::services
