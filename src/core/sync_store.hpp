#pragma once
// What Cloud Sync reads and writes in the store: its state rows, the
// operation journal, the remote changes it applies, the whole snapshot it
// publishes and the attachment files it moves. Implemented by QuenvaleStore
// (core/store.hpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store_handle.hpp"
#include "core/sync_state.hpp"
#include "core/types.hpp"
#include "support/result.hpp"

namespace quenvale::core {

using support::Status;

// Cloud Sync's view of a journal row and of an acknowledgement; defined in
// core/sync_event.hpp so this header stays free of the full JSON header.
struct SyncEvent;
struct SyncPushAck;
struct SyncSkippedRecord;
struct PendingSyncPosition;
struct PendingSyncPage;

// Why this device will not apply a pulled operation: in words for the person,
// and the technical text for the log.
struct SyncRefusal {
  std::string reason;
  std::string detail;
};
// By client op id.
using SyncRefusals = std::map<std::string, SyncRefusal, std::less<>>;
// An attachment Cloud Sync leaves out of its note: its file is gone or
// changed on this device, or the service lacks it or answers other bytes.
struct SyncLeftOutAttachment {
  ItemAsset asset;
  SyncRefusal why;
};

class SyncStore {
 public:
  // ---- Cloud Sync's state rows --------------------------------------------

  virtual Result<core::SyncState> sync_state() = 0;
  // The stored state with the pending count; the two reads lock separately.
  virtual Result<core::SyncStatus> sync_status() = 0;
  // Writes nothing: the stored status shown as a run in flight.
  virtual Result<core::SyncStatus> record_sync_started() = 0;
  // Each writer below holds the lock and writes its rows in one IMMEDIATE
  // transaction (a failure or a kill leaves none of them), then answers the
  // new status.
  virtual Result<core::SyncStatus> enable_sync(std::string_view vault_id, std::string_view device_id) = 0;
  // Ends the session with an error shown in its place; a sign-in mends it.
  virtual Result<core::SyncStatus> set_sync_error(std::string_view message) = 0;
  virtual Result<core::SyncStatus> set_sync_paused(bool paused) = 0;
  // The public half of a session. Signing in as another user than the stored
  // one also forgets the old user's vault, device, cursor and last sync time.
  virtual Result<core::SyncStatus> save_sync_session(const core::SyncSession& session) = 0;
  // Every session key except "region". The vault, device and cursor are set
  // aside for the same account, which save_sync_session takes them back for,
  // so signing in again continues where this device left off.
  virtual Result<core::SyncStatus> clear_sync_session() = 0;
  virtual Result<core::SyncStatus> record_sync_failure(SyncUiState state, std::string_view message,
                                                       SyncErrorKind kind = SyncErrorKind::other) = 0;
  virtual Result<core::SyncStatus> record_sync_success(std::int64_t last_pulled_server_seq) = 0;
  // What the name rule renamed while applying remote changes since the last
  // time this was called, as one text for the run's answer, and forgets it.
  virtual Result<std::optional<std::string>> take_sync_rename_notice() = 0;

  // ---- Cloud Sync's journal lines -----------------------------------------

  // Pending journal rows, oldest first (created_at, then insertion order).
  virtual Result<std::vector<SyncEvent>> list_pending_sync_events() = 0;
  // How many rows list_pending_sync_events would answer, without reading them.
  virtual Result<std::int64_t> count_pending_sync_events() = 0;
  // At most `limit` of them, those after `after` in that order (from the
  // oldest without), with where the listing stopped: rows pushed, dropped or
  // left pending meanwhile move no later listing.
  virtual Result<PendingSyncPage> list_pending_sync_events_after(std::size_t limit,
                                                                 const std::optional<PendingSyncPosition>& after) = 0;
  // The records that have a pending journal row (with `creates_only`, a
  // pending create), as "entity_type/entity_id".
  virtual Result<std::set<std::string>> pending_sync_entities(bool creates_only = false) = 0;
  virtual Status mark_sync_events_pushed(const std::vector<SyncPushAck>& acks) = 0;

  // Whether this device's snapshot step has yet to succeed once; a device
  // stays new for the sync runner until it has.
  virtual Result<bool> bootstrap_snapshot_pending() = 0;
  virtual Status set_bootstrap_snapshot_pending(bool pending) = 0;

  // Why this device must send its whole data to the vault (a backup import,
  // a vault that lost its history), while it still has to.
  virtual Result<std::optional<std::string>> sync_republish_reason() = 0;
  // This device (re)registers in a vault: in one transaction, forgets the
  // journal rows an earlier vault acknowledged (so its own operations are
  // applied again, never skipped as echoes, and their old sequences never
  // win a local-change check) and the pull cursor, marks the snapshot step
  // due and, with a reason, the republish.
  virtual Status start_sync_over(std::optional<std::string_view> republish_reason) = 0;
  // Journals a create for each record, pending, and clears the republish
  // reason, in one transaction.
  virtual Status republish_sync_records(const std::vector<SpaceType>& space_types, const std::vector<Space>& spaces,
                                        const std::vector<ConsumableItem>& items) = 0;

  // ---- Remote changes ------------------------------------------------------

  // Applies one pulled page in one transaction together with the new pull
  // cursor, which it returns; a failure leaves store and cursor as they were.
  // An operation in `refused` (by client op id), one that would change a
  // system record, and one whose apply fails as a refusal are skipped: each
  // gets a history row and its reason becomes the refusal notice, and the
  // cursor moves past it. With `carried`, a cursor the caller holds past the
  // stored one (operations at or below it count as applied), a page that
  // changes nothing (each operation this device's own or at or below the
  // cursor, as the pages a push's own operations come back in) stores no
  // cursor and so costs no write to disk: the caller carries the answer on,
  // and an empty page stores it.
  virtual Result<std::int64_t> apply_sync_events(const std::vector<SyncEvent>& events, const SyncRefusals& refused = {},
                                                 std::optional<std::int64_t> carried = std::nullopt) = 0;
  // The reason of the first refused operation not yet told, with how many
  // more there were, taken once.
  virtual Result<std::optional<std::string>> take_sync_refusal_notice() = 0;
  // Notes attachments left out of their notes to be told once; with
  // `history`, each also gets a history row as a refused change does (one
  // that came from the service; a file lost here is journalled as detached
  // instead).
  virtual Status note_sync_left_out_attachments(const std::vector<SyncLeftOutAttachment>& left_out, bool history) = 0;
  // What note_sync_left_out_attachments noted, as one text, taken once.
  virtual Result<std::optional<std::string>> take_sync_attachment_notice() = 0;
  // A history row for each snapshot record skipped as unreadable, told as a
  // refused change is.
  virtual Status record_skipped_sync_records(const std::vector<SyncSkippedRecord>& skipped) = 0;
  // Merges a vault snapshot in one transaction; nothing local is removed but
  // the attachment rows of the items the snapshot carries. Each value it
  // changes of a record this device held goes to the conflict history, as
  // for a remote operation, with "snapshot" as what replaced it. While this
  // device sends its data again (a changed vault, a restored backup), the
  // attachments it holds that a snapshot's item or a pulled create of a held
  // item lacks stay and are journalled as attached, since the vault may have
  // lost them: they reach the other devices instead of going.
  virtual Status apply_sync_snapshot(const SyncSnapshot& snapshot) = 0;
  // The whole store as a vault snapshot.
  virtual Result<SyncSnapshot> build_sync_snapshot() = 0;

  // ---- Attachment files ---------------------------------------------------

  // The attachment whose file lies at the path, if any.
  virtual Result<std::optional<ItemAsset>> find_item_asset_at(std::string_view relative_path) = 0;
  // False for a missing file or one whose size or SHA-256 differs.
  virtual Result<bool> item_asset_file_valid(const ItemAsset& asset) = 0;
  virtual Result<std::vector<std::uint8_t>> read_item_asset_bytes(const ItemAsset& asset) = 0;
  // A file fetched by Cloud Sync: checked against the record, then installed.
  virtual Status write_item_asset_bytes(const ItemAsset& asset, std::span<const std::uint8_t> bytes) = 0;
  // The same for bytes that arrive in pieces: counted and hashed as they are
  // written, refused as soon as they pass the record's size, installed only
  // whole and matching. A fault of the bytes, or of writing them, is the
  // answer (the bytes' is invalid_data), whatever the source made of it.
  // (`source` hands each piece to the sink it is given, as
  // assets::BytePieceSource.)
  virtual Status write_item_asset_from(
      const ItemAsset& asset,
      const std::function<Status(const std::function<Status(std::span<const std::uint8_t>)>&)>& source) = 0;

 protected:
  SyncStore() = default;
  ~SyncStore() = default;
  SyncStore(const SyncStore&) = default;
  SyncStore& operator=(const SyncStore&) = default;
};

}  // namespace quenvale::core
