#pragma once
// Moving operations and attachment bytes between the store and the service
// within one run: the push of pending operations, the page-by-page pull and
// apply, and the attachment uploads and downloads around them.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/store.hpp"
#include "sync/services/backend_traits.hpp"

namespace quenvale::sync::services::sync_runner {

// Uploads the attachments of every pending operation, then pushes all the
// operations, oldest first, in one request. Returns the target server sequence: the
// bootstrap's latest sequence, raised to the highest acknowledged one.
Result<std::int64_t> push_pending_events(core::QuenvaleStore& store, SyncBackendClient& client,
                                         const SyncBootstrapResponse& bootstrap);

// Pulls and applies pages from the stored cursor until the target is reached
// or a page is empty; a page that does not move the cursor below the target
// fails. Returns the final cursor.
Result<std::int64_t> pull_remote_events(core::QuenvaleStore& store, SyncBackendClient& client,
                                        const SyncBootstrapResponse& bootstrap, std::int64_t target_server_seq);

// The attachment records an "item.create" or "item.attach_assets" names
// ("decode sync item assets" when its "assets" does not read); empty for
// every other operation.
Result<std::vector<ItemAsset>> collect_event_asset_ids(const SyncEvent& event);

// Sends each attachment's verified bytes.
Status upload_event_assets(core::QuenvaleStore& store, SyncBackendClient& client, std::string_view vault_id,
                           std::string_view device_id, const std::vector<ItemAsset>& assets);

// Fetches each attachment that is missing or invalid on disk. Every record
// must belong to `item_id` and lie directly in that item's asset folder, and
// no more than the attachment size limit is accepted, so a remote record can
// never make the runner write outside the item's folder.
Status download_missing_assets(core::QuenvaleStore& store, SyncBackendClient& client, std::string_view vault_id,
                               std::string_view device_id, std::string_view item_id,
                               const std::vector<ItemAsset>& assets);

}  // namespace quenvale::sync::services::sync_runner
