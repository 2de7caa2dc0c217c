#pragma once
// Moving operations and attachment bytes between the store and the service
// within one run: the push of pending operations, the page-by-page pull and
// apply, and the attachment uploads and downloads around them.

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync_store.hpp"
#include "sync/services/backend_traits.hpp"

namespace quenvale::sync::services::sync_runner {

// No vault numbers an operation this high: a cursor there could never move again.
inline constexpr std::int64_t kMaxServerSeq = std::numeric_limits<std::int64_t>::max();

// "Cloud Sync refused {what}: …" for a server sequence at kMaxServerSeq.
Status check_server_seq(std::int64_t server_seq, std::string_view what);

// Pushes the pending operations, oldest first, in pages of `page_size`: the
// attachments of a page are uploaded, then the page is pushed; while it
// travels the acknowledgements of the page before are recorded and the next
// page is read, and nothing is sent before the reply of the page before.
// Returns the target server sequence: the bootstrap's latest sequence,
// raised to the highest acknowledged one.
Result<std::int64_t> push_pending_events(core::LocalStore& store, SyncBackendClient& client,
                                         const SyncBootstrapResponse& bootstrap, std::size_t page_size);

// Sees each pulled operation before its page is applied.
using PulledEventVisitor = std::function<void(const SyncEvent&)>;

// Pulls and applies pages from the stored cursor until the target is reached
// or a page is empty; a page that does not move the cursor below the target
// fails, and so does one that carries a sequence above the vault's latest (or
// at kMaxServerSeq); a page cut short for its size leaves what lies past
// that bound to a later run. Returns the final cursor. With a visitor the pull starts
// at the vault's beginning instead (the apply skips what the cursor covers).
Result<std::int64_t> pull_remote_events(core::SyncStore& store, SyncBackendClient& client,
                                        const SyncBootstrapResponse& bootstrap, std::int64_t target_server_seq,
                                        const PulledEventVisitor& visit = {});

// Journals a create for every local record that neither the vault's snapshot
// nor `created_in_vault` ("entity_type/id" of the creates pulled) holds, and
// clears the republish reason.
Status republish_unknown_records(core::SyncStore& store, const SyncBootstrapResponse& bootstrap,
                                 const std::set<std::string>& created_in_vault);

// The attachment records an "item.create" or "item.attach_assets" names
// ("decode sync item assets" when its "assets" does not read); empty for
// every other operation.
Result<std::vector<ItemAsset>> collect_event_asset_ids(const SyncEvent& event);

// Sends each attachment's verified bytes. One whose file is gone or changed
// on disk is not sent: it goes into `lost`.
Status upload_event_assets(core::SyncStore& store, SyncBackendClient& client, std::string_view vault_id,
                           std::string_view device_id, const std::vector<ItemAsset>& assets,
                           std::vector<core::SyncLeftOutAttachment>& lost);

// Journals a detach of each lost attachment its note still holds and notes
// them to be told; whether anything was journalled.
Result<bool> detach_lost_files(core::LocalStore& store, const std::vector<core::SyncLeftOutAttachment>& lost);

// Takes the attachments `left_out` holds from `from` on out of the records
// of `event`'s payload.
void leave_out_of(SyncEvent& event, const std::vector<core::SyncLeftOutAttachment>& left_out, std::size_t from);

// Fetches the attachments a pulled operation names that are missing or
// invalid on disk. An operation whose records break a rule (below) or do not
// read is refused instead: it goes into `refused`, and nothing of it is
// fetched. One the service lacks or answers wrongly is taken out of the
// operation and goes into `left_out`.
Status fetch_pulled_assets(core::SyncStore& store, SyncBackendClient& client, const SyncBootstrapResponse& bootstrap,
                           SyncEvent& event, core::SyncRefusals& refused,
                           std::vector<core::SyncLeftOutAttachment>& left_out);

// Fetches each attachment that is missing or invalid on disk. Every record
// must belong to `item_id` and lie directly in that item's asset folder, and
// no more than the attachment size limit is accepted, so a remote record can
// never make the runner write outside the item's folder; such a record, and
// one that names another attachment's file, fails as a refusal.
Status download_missing_assets(core::SyncStore& store, SyncBackendClient& client, std::string_view vault_id,
                               std::string_view device_id, std::string_view item_id,
                               const std::vector<ItemAsset>& assets,
                               std::vector<core::SyncLeftOutAttachment>& left_out);

// The download of download_missing_assets, without its checks: one the
// service lacks (none, or 404), or answers with what is no file or other
// bytes, goes into `left_out`; an outage fails.
Status fetch_missing_assets(core::SyncStore& store, SyncBackendClient& client, std::string_view vault_id,
                            std::string_view device_id, const std::vector<ItemAsset>& assets,
                            std::vector<core::SyncLeftOutAttachment>& left_out);

// Leaves out of a snapshot's item each attachment record that breaks the
// rules of download_missing_assets, into `left_out`.
Status check_snapshot_assets(core::SyncStore& store, core::ConsumableItem& item,
                             std::vector<core::SyncLeftOutAttachment>& left_out);

}  // namespace quenvale::sync::services::sync_runner
