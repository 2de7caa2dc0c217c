#include "sync/services/sync_runner/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/assets/asset_files.hpp"
#include "core/sync_event.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "sync/services/state.hpp"

namespace quenvale::sync::services::sync_runner {

namespace log = support::log;
using support::Error;

namespace {

constexpr auto kTarget = log::target::kSync;

// A remote record may only name a file directly inside its own item's folder.
// Both ids become path components, so each must be one plain component.
Status check_remote_asset(const ItemAsset& asset, std::string_view item_id) {
  if (!support::is_plain_id(item_id) || !support::is_plain_id(asset.id)) {
    return Error("sync asset names an item or attachment id that is not a plain file name");
  }
  if (asset.item_id != item_id) {
    return Error(fmt::format("sync asset {} does not belong to item {}", asset.id, item_id));
  }
  const std::string folder = fmt::format("{}{}/", core::assets::kAssetRoot, item_id);
  const std::string_view path = asset.relative_path;
  const std::string_view name = path.starts_with(folder) ? path.substr(folder.size()) : std::string_view();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Error(fmt::format("sync asset {} path must stay in its item's asset folder", asset.id));
  }
  if (asset.size_bytes < 0 || static_cast<std::uint64_t>(asset.size_bytes) > core::assets::kMaxAssetBytes) {
    return Error(fmt::format("sync asset {} exceeds 25 MiB limit", asset.id));
  }
  return {};
}

bool same_attachment(const ItemAsset& a, const ItemAsset& b) {
  return a.id == b.id && a.item_id == b.item_id && a.size_bytes == b.size_bytes && a.sha256 == b.sha256;
}

// The record's path must be new: free, or already the same attachment's file.
// Otherwise the download would overwrite another attachment's bytes before
// the apply fails on the taken path.
Status check_remote_asset_path_free(core::QuenvaleStore& store, const ItemAsset& asset,
                                    const std::vector<ItemAsset>& records) {
  for (const auto& other : records) {
    if (&other != &asset && other.relative_path == asset.relative_path && !same_attachment(other, asset)) {
      return Error(fmt::format("sync asset {} path is also named by sync asset {}", asset.id, other.id));
    }
  }
  QV_TRY(auto existing, store.find_item_asset_at(asset.relative_path));
  if (existing && !same_attachment(*existing, asset)) {
    return Error(fmt::format("sync asset {} path is taken by attachment {}", asset.id, existing->id));
  }
  return {};
}

}  // namespace

Result<std::vector<ItemAsset>> collect_event_asset_ids(const SyncEvent& event) {
  namespace op = core::store_facade::op_type;
  if ((event.op_type != op::kItemCreate && event.op_type != op::kItemAttachAssets) || !event.payload.is_object()) {
    return std::vector<ItemAsset>();
  }
  const auto it = event.payload.find("assets");
  if (it == event.payload.end()) return std::vector<ItemAsset>();
  QV_TRY_CTX(auto assets, core::item_assets_from_value(*it), "decode sync item assets");
  return assets;
}

Status upload_event_assets(core::QuenvaleStore& store, SyncBackendClient& client, std::string_view vault_id,
                           std::string_view device_id, const std::vector<ItemAsset>& assets) {
  for (const auto& asset : assets) {
    QV_TRY(auto bytes, store.read_item_asset_bytes(asset));
    QV_CHECK(client.put_asset(vault_id, device_id, asset, bytes), fmt::format("upload sync asset {}", asset.id));
  }
  return {};
}

Status download_missing_assets(core::QuenvaleStore& store, SyncBackendClient& client, std::string_view vault_id,
                               std::string_view device_id, std::string_view item_id,
                               const std::vector<ItemAsset>& assets) {
  // Every record is checked before the first download.
  for (const auto& asset : assets) {
    QV_CHECK(check_remote_asset(asset, item_id));
    QV_CHECK(check_remote_asset_path_free(store, asset, assets));
  }
  for (const auto& asset : assets) {
    QV_TRY(bool valid, store.item_asset_file_valid(asset));
    if (valid) continue;
    QV_TRY_CTX(auto bytes, client.get_asset(vault_id, device_id, asset),
               fmt::format("download sync asset {}", asset.id));
    if (!bytes) return Error(fmt::format("sync asset {} is missing from remote storage", asset.id));
    QV_CHECK(store.write_item_asset_bytes(asset, *bytes));
  }
  return {};
}

Result<std::int64_t> push_pending_events(core::QuenvaleStore& store, SyncBackendClient& client,
                                         const SyncBootstrapResponse& bootstrap) {
  QV_TRY(auto pending, store.list_pending_sync_events());
  log::debug(kTarget, "Cloud Sync pending local events count={}", pending.size());
  if (pending.empty()) return bootstrap.latest_server_seq;

  for (const auto& event : pending) {
    QV_TRY(auto assets, collect_event_asset_ids(event));
    QV_CHECK(upload_event_assets(store, client, bootstrap.vault_id, bootstrap.device_id, assets));
  }

  // One request with every pending operation, in list order.
  const std::size_t count = pending.size();
  QV_TRY(auto response, client.push(SyncPushRequest{bootstrap.vault_id, bootstrap.device_id, std::move(pending)}));
  std::optional<std::int64_t> max_server_seq;
  for (const auto& ack : response.acks) {
    max_server_seq = max_server_seq ? std::max(*max_server_seq, ack.server_seq) : ack.server_seq;
  }
  log::debug(kTarget, "Cloud Sync pushed local events count={} ack_count={} max_server_seq={}", count,
             response.acks.size(), max_server_seq.value_or(0));
  const std::int64_t target =
      max_server_seq ? std::max(bootstrap.latest_server_seq, *max_server_seq) : bootstrap.latest_server_seq;
  // Operations without an acknowledgement stay pending for the next run.
  QV_CHECK(store.mark_sync_events_pushed(response.acks));
  return target;
}

Result<std::int64_t> pull_remote_events(core::QuenvaleStore& store, SyncBackendClient& client,
                                        const SyncBootstrapResponse& bootstrap, std::int64_t target_server_seq) {
  QV_TRY(auto state, store.sync_state());
  std::int64_t cursor = state.last_pulled_server_seq;
  for (;;) {
    log::debug(kTarget, "Cloud Sync pull request after_server_seq={} target_server_seq={}", cursor, target_server_seq);
    QV_TRY(auto page, client.pull(SyncPullRequest{bootstrap.vault_id, bootstrap.device_id, cursor}));
    log::debug(kTarget, "Cloud Sync pull response events={} latest_server_seq={}", page.events.size(),
               page.latest_server_seq);
    for (const auto& event : page.events) {
      QV_TRY(auto assets, collect_event_asset_ids(event));
      QV_CHECK(
          download_missing_assets(store, client, bootstrap.vault_id, bootstrap.device_id, event.entity_id, assets));
    }
    QV_TRY(std::int64_t next, store.apply_sync_events(page.events));
    log::debug(kTarget, "Cloud Sync applied remote events count={} ack_server_seq={}", page.events.size(), next);
    if (next >= target_server_seq || page.events.empty()) return next;
    if (next <= cursor) {
      return Error(fmt::format("Cloud Sync pull made no progress toward server seq {}", target_server_seq));
    }
    cursor = next;
  }
}

}  // namespace quenvale::sync::services::sync_runner
