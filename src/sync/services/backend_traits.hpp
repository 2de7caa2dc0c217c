#pragma once
// The sync service as one run sees it. The runner depends on this interface
// only; the HTTPS client implements it, and tests drive the runner through
// any other implementation.
//
// Every call blocks until it has its whole result or one failure. Failure
// texts are the protocol's ("call sync endpoint {}", "sync_unauthorized: sync
// endpoint {} returned {}: {}", "sync endpoint {} returned {}: {}", "decode
// sync endpoint {}"), with the underlying cause below them. A failed call
// hands nothing partial to the caller and leaves the client usable; the
// client never retries on its own. Vault and device ids are those of the
// current run's bootstrap reply.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sync/services/protocol.hpp"

namespace quenvale::sync::services {

// Takes the next bytes of a download; its failure ends the download.
using AssetByteSink = std::function<Status(std::span<const std::uint8_t>)>;

class SyncBackendClient {
 public:
  virtual ~SyncBackendClient() = default;

  // "sync-bootstrap"
  virtual Result<SyncBootstrapResponse> bootstrap(const SyncBootstrapRequest& request) = 0;
  // "sync-push"
  virtual Result<SyncPushResponse> push(const SyncPushRequest& request) = 0;
  // "sync-pull"
  virtual Result<SyncPullResponse> pull(const SyncPullRequest& request) = 0;
  // "sync-asset-put": the record and its bytes (sent as Base64).
  virtual Status put_asset(std::string_view vault_id, std::string_view device_id, const ItemAsset& asset,
                           std::span<const std::uint8_t> bytes) = 0;
  // "sync-asset-get": the record's bytes handed to `sink` in pieces as they
  // arrive, never held whole; false when the service holds no bytes for the
  // record. Bytes handed on before a failure are no file: the sink's writer
  // keeps nothing of a call that failed. A reply longer than the record's
  // size allows fails as soon as it passes it.
  virtual Result<bool> get_asset(std::string_view vault_id, std::string_view device_id, const ItemAsset& asset,
                                 const AssetByteSink& sink) = 0;
  // "sync-snapshot-put"
  virtual Status put_snapshot(std::string_view vault_id, std::string_view device_id, const SyncSnapshot& snapshot) = 0;
  // "sync-snapshot-get": none when the vault has no snapshot.
  virtual Result<std::optional<SyncSnapshot>> get_snapshot(std::string_view vault_id, std::string_view device_id) = 0;
  // "sync-ack": this device has applied everything up to `server_seq`.
  virtual Status ack(std::string_view vault_id, std::string_view device_id, std::int64_t server_seq) = 0;
};

}  // namespace quenvale::sync::services
