// The journal and state lines Cloud Sync needs from the store.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>

#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "core/sync_event.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace quenvale::core {

namespace store_facade {

// Inserts the key or overwrites its value, so a repeated call leaves one row per key. It takes no
// lock and opens no transaction: callers here hold the store's lock, and those that write several
// keys wrap the calls in one transaction so the keys change together.
Status set_sync_state_value(sqlite::Connection& connection, std::string_view key, std::string_view value) {
  // Errors name the key but leave the value out of the text.
  const std::string context = fmt::format("set sync state {}", key);
  QV_TRY_CTX(auto stmt,
             connection.prepare("insert into sync_state (key, value) values (?1, ?2)\n"
                                "         on conflict(key) do update set value = excluded.value"),
             context);
  QV_CHECK(stmt.bind_all(key, value), context);
  QV_CHECK(stmt.run(), context);
  return {};
}

// Tells "no row" from "a row with a value": a missing key is a successful nullopt, while a failing
// statement is an error. Callers rely on this to see whether a user, a device or a notice is
// stored at all.
Result<std::optional<std::string>> stored_sync_value(sqlite::Connection& connection, std::string_view key) {
  QV_TRY_CTX(auto stmt, connection.prepare("select value from sync_state where key = ?1"), "query sync state");
  QV_CHECK(stmt.bind_all(key), "query sync state");
  QV_TRY_CTX(const bool has_row, stmt.step(), "query sync state");
  if (!has_row) return std::optional<std::string>();
  QV_TRY_CTX(auto value, stmt.text(0), "map sync state");
  return std::optional<std::string>(std::move(value));
}

// Keeps the first sentence and counts what follows it until the notice is taken. With nothing
// stored, a count of 3 saves the sentence and "2" under more_key; a later call with a count of 2
// drops its own sentence and raises the number to "4". A count of 0 writes nothing, which also
// keeps count - 1 from wrapping around.
Status note_sync_notice(sqlite::Connection& connection, std::string_view key, std::string_view more_key,
                        const std::string& sentence, std::size_t count) {
  if (count == 0) return {};
  QV_TRY(const auto kept, stored_sync_value(connection, key));
  std::uint64_t more = count - 1;
  if (kept) {
    QV_TRY(const auto had, stored_sync_value(connection, more_key));
    // The new sentence is not shown here, so its whole count is added rather than count - 1. A
    // missing number, or text that does not start with digits, counts as 0.
    more = count + (had ? std::strtoull(had->c_str(), nullptr, 10) : 0);
  } else {
    QV_CHECK(set_sync_state_value(connection, key, sentence));
  }
  return set_sync_state_value(connection, more_key, std::to_string(more));
}

// Reads the notice and removes it, so it is told once. With a stored count of "4", noun "file" and
// verb "changed", the text gains "; 4 more files changed"; with "1" it says "1 more file changed".
// The verb is used as given for both, so it has to fit singular and plural.
Result<std::optional<std::string>> take_sync_notice(sqlite::Connection& connection, std::string_view key,
                                                    std::string_view more_key, std::string_view noun,
                                                    std::string_view verb) {
  QV_TRY(auto notice, stored_sync_value(connection, key));
  QV_TRY(const auto more, stored_sync_value(connection, more_key));
  if (notice && more && *more != "0")
    *notice += fmt::format("; {} more {}{} {}", *more, noun, *more == "1" ? "" : "s", verb);
  // Both keys go even if no notice was found; deleting an absent key succeeds. The sentence and
  // its number describe the same notice, so a caller that needs them removed together runs this
  // inside a transaction.
  for (const auto k : {key, more_key}) {
    QV_TRY_CTX(auto stmt, connection.prepare("delete from sync_state where key = ?1"), "take sync notice");
    QV_CHECK(stmt.bind_all(k), "take sync notice");
    QV_CHECK(stmt.run(), "take sync notice");
  }
  return notice;
}

// Builds a new error from the outermost message and sets the kind to invalid_data, whatever kind
// the given error had.
Error invalid_data_error(const Error& error) { return Error(error.outermost(), support::ErrorKind::invalid_data); }

}  // namespace store_facade

namespace {

// Reads columns by name from a statement already stepped to a row, so the query must select them
// under these names; their order does not matter. The op id is read before the payload so that a
// parse error can name the operation.
Result<SyncEvent> sync_event_from_row(const sqlite::Statement& row) {
  SyncEvent event;
  QV_TRY(event.client_op_id, row.text("client_op_id"));
  QV_TRY(event.entity_type, row.text("entity_type"));
  QV_TRY(event.entity_id, row.text("entity_id"));
  QV_TRY(event.op_type, row.text("op_type"));
  QV_TRY(event.payload_version, row.integer("payload_version"));
  QV_TRY(auto payload_text, row.text("payload"));
  // Payload text that does not parse fails the whole row with invalid_data instead of passing on
  // an event without its payload; the listing that reads the row then fails too.
  auto payload = support::json::parse(payload_text);
  if (!payload.ok()) {
    return Error(fmt::format("invalid JSON payload of op {}: {}", event.client_op_id, payload.error().full()),
                 support::ErrorKind::invalid_data);
  }
  event.payload = std::move(payload).value();
  QV_TRY(event.client_created_at, row.text("created_at"));
  return event;
}

}  // namespace

// Collects the whole table under the lock and leaves the meaning of keys, including absent ones,
// to SyncState::from_pairs. Nothing is filtered here, so set-aside "signed_out." rows are among
// the pairs.
Result<core::SyncState> QuenvaleStore::sync_state() {
  auto guard = lock();
  QV_TRY_CTX(auto stmt, connection_.prepare("select key, value from sync_state"), "prepare sync state query");
  std::vector<std::pair<std::string, std::string>> pairs;
  // The flag only chooses the error text: a failure on the first step is reported as the query
  // failing, one on a later step as reading its rows.
  for (bool first = true;; first = false) {
    auto has_row = stmt.step();
    if (!has_row.ok()) return std::move(has_row).error().context(first ? "query sync state" : "map sync state");
    if (!has_row.value()) break;
    QV_TRY_CTX(auto key, stmt.text(0), "map sync state");
    QV_TRY_CTX(auto value, stmt.text(1), "map sync state");
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return core::SyncState::from_pairs(pairs);
}

// Takes no lock itself: sync_state() and count_pending_sync_events() each lock on their own, so
// the state and the count are two separate reads. The methods that change sync state end with this
// call, after the block holding their guard has closed.
Result<core::SyncStatus> QuenvaleStore::sync_status() {
  QV_TRY(auto state, sync_state());
  QV_TRY(auto pending, count_pending_sync_events());
  return std::move(state).into_status(pending);
}

// Stores nothing: "syncing" exists only in the returned copy, so a later sync_status() is again
// built from the saved rows. A run that ends early therefore leaves no stored "syncing" state
// behind.
Result<core::SyncStatus> QuenvaleStore::record_sync_started() {
  QV_TRY(auto status, sync_status());
  status.state = core::SyncUiState::syncing;
  status.message = core::default_sync_message(core::SyncUiState::syncing, status.pending_count);
  return status;
}

namespace {

// Runs a delete whose keys are written out in the SQL itself; nothing is bound, so the text must
// have no parameters.
Status delete_sync_keys(sqlite::Connection& connection, std::string_view sql, std::string_view context) {
  QV_TRY_CTX(auto stmt, connection.prepare(sql), std::string(context));
  QV_CHECK(stmt.run(), std::string(context));
  return {};
}

// Clearing a key that is not there succeeds, so callers can walk a whole key list without checking
// first.
Status delete_sync_key(sqlite::Connection& connection, std::string_view key) {
  const std::string context = fmt::format("clear sync state key {}", key);
  QV_TRY_CTX(auto stmt, connection.prepare("delete from sync_state where key = ?1"), context);
  QV_CHECK(stmt.bind_all(key), context);
  QV_CHECK(stmt.run(), context);
  return {};
}

// The runner's marker of a snapshot step still to do belongs to the vault too.
constexpr std::string_view kBootstrapSnapshotPendingKey = "bootstrap_snapshot_pending";

// What clear_sync_session() removes. The region is not listed and so outlasts a sign-out. The
// republish reason is not listed either: it leaves the live keys only when the vault's place is
// set aside.
constexpr std::string_view kSessionKeys[] = {"signed_in",
                                             "enabled",
                                             "paused",
                                             "user_id",
                                             "account_email",
                                             "vault_id",
                                             "device_id",
                                             "last_sync_at",
                                             "last_pulled_server_seq",
                                             "state",
                                             "message",
                                             "error_kind",
                                             store_facade::kSyncRefusalNoticeKey,
                                             store_facade::kSyncRefusalNoticeMoreKey,
                                             store_facade::kSyncAttachmentNoticeKey,
                                             store_facade::kSyncAttachmentNoticeMoreKey,
                                             kBootstrapSnapshotPendingKey,
                                             store_facade::kSyncRenameNoticeKey,
                                             store_facade::kSyncRenameNoticeMoreKey};

// What belongs to one user's vault on this device.
constexpr std::string_view kVaultKeys[] = {"vault_id",
                                           "device_id",
                                           "last_sync_at",
                                           "last_pulled_server_seq",
                                           kBootstrapSnapshotPendingKey,
                                           store_facade::kSyncRepublishKey};

// A signed-out device keeps its place in the vault under these keys, with the
// account it belongs to, so that signing in again to that account continues
// from there instead of registering anew (which would merge the vault's old
// snapshot over this device's own newer changes).
constexpr std::string_view kSetAsidePrefix = "signed_out.";
// Why a device that switched accounts sends everything again, as its run tells it.
constexpr std::string_view kAnotherAccountReason = "signed in to another account";
// Names the account that the set-aside keys belong to. It is not derived from kVaultKeys, so it
// has to be written and deleted separately from the loops over that list.
constexpr std::string_view kSetAsideUserKey = "signed_out.user_id";

// Maps a live key to its set-aside twin: "device_id" becomes "signed_out.device_id".
std::string set_aside_key(std::string_view key) { return fmt::format("{}{}", kSetAsidePrefix, key); }

// The destination row is deleted first because keys are unique and the rename would otherwise
// collide with it. If the source is absent, the rename matches no row and the destination ends up
// absent too, so moving a list of keys copies its gaps as well as its values.
Status move_sync_key(sqlite::Connection& connection, std::string_view from, std::string_view to) {
  const std::string context = fmt::format("move sync state key {}", from);
  QV_CHECK(sqlite::run_write(connection, "delete from sync_state where key = ?1", context, to));
  return sqlite::run_write(connection, "update sync_state set key = ?2 where key = ?1", context, from, to);
}

// Drops the set-aside account together with its vault keys, so a place can't be left without the
// account it belongs to. It runs inside the caller's write transaction.
Status forget_set_aside_vault(sqlite::Connection& connection) {
  QV_CHECK(delete_sync_key(connection, kSetAsideUserKey));
  for (const auto key : kVaultKeys) QV_CHECK(delete_sync_key(connection, set_aside_key(key)));
  return {};
}

}  // namespace

namespace store_facade {

// Accepts several signs, since one can vanish while another stays: a device id, live or set aside;
// a republish reason with text in it; or a synced journal row. For example, an account switch
// deletes the device id and start_sync_over() deletes the synced rows, after which the stored
// reason still shows that this device had synced.
Result<bool> device_ever_synced(sqlite::Connection& connection) {
  const std::string set_aside_device = set_aside_key("device_id");
  QV_TRY_CTX(auto stmt,
             connection.prepare("select exists (select 1 from sync_state where key in ('device_id', ?1) "
                                "or (key = ?2 and value <> '')) "
                                "or exists (select 1 from op_log where sync_status = 'synced')"),
             "check whether this device ever synced");
  QV_CHECK(stmt.bind_all(set_aside_device, kSyncRepublishKey), "check whether this device ever synced");
  QV_TRY_CTX(const bool row, stmt.step(), "check whether this device ever synced");
  if (!row) return false;
  // A select of exists gives one row even when both tables are empty, so the answer is the value 0
  // or 1 and not whether a row came back.
  QV_TRY_CTX(const auto synced, stmt.integer(0), "check whether this device ever synced");
  return synced != 0;
}

}  // namespace store_facade

// Writes the four keys in one transaction, so sync can't be stored as enabled with only half of
// its vault and device identity. Enabling also lifts an earlier pause. The signed_in flag is left
// to save_sync_session().
Result<core::SyncStatus> QuenvaleStore::enable_sync(std::string_view vault_id, std::string_view device_id) {
  {
    auto guard = lock();
    QV_CHECK(sqlite::in_transaction(connection_, "enable sync transaction", [&]() -> Status {
      QV_CHECK(store_facade::set_sync_state_value(connection_, "enabled", "true"));
      QV_CHECK(store_facade::set_sync_state_value(connection_, "paused", "false"));
      QV_CHECK(store_facade::set_sync_state_value(connection_, "vault_id", vault_id));
      return store_facade::set_sync_state_value(connection_, "device_id", device_id);
    }));
  }
  return sync_status();
}

// Turns sync off as a sign-in problem but keeps the user, vault, device and pull position. If the
// same user then signs in, save_sync_session() finds the matching user_id and leaves that place
// alone; sync stays disabled until enable_sync() sets it again.
Result<core::SyncStatus> QuenvaleStore::set_sync_error(std::string_view message) {
  {
    auto guard = lock();
    QV_CHECK(sqlite::in_transaction(connection_, "set sync error transaction", [&]() -> Status {
      QV_CHECK(store_facade::set_sync_state_value(connection_, "signed_in", "false"));
      QV_CHECK(store_facade::set_sync_state_value(connection_, "enabled", "false"));
      QV_CHECK(store_facade::set_sync_state_value(connection_, "paused", "false"));
      QV_CHECK(store_facade::set_sync_state_value(connection_, "state", core::to_string(core::SyncUiState::error)));
      QV_CHECK(store_facade::set_sync_state_value(connection_, "message", message));
      return store_facade::set_sync_state_value(connection_, "error_kind", core::to_string(SyncErrorKind::sign_in));
    }));
  }
  return sync_status();
}

// Stores the flag as text and drops the saved state and message in the same transaction, so what
// an earlier run reported does not outlast the pause or resume.
Result<core::SyncStatus> QuenvaleStore::set_sync_paused(bool paused) {
  {
    auto guard = lock();
    QV_CHECK(sqlite::in_transaction(connection_, "change sync pause state transaction", [&]() -> Status {
      QV_CHECK(store_facade::set_sync_state_value(connection_, "paused", paused ? "true" : "false"));
      return delete_sync_keys(connection_, "delete from sync_state where key in ('state', 'message')",
                              "clear sync transient state while changing pause state");
    }));
  }
  return sync_status();
}

// Decides whether the device keeps its place in a vault. Same user still stored: the vault keys
// stay. No user stored but the set-aside one matches: they are moved back. Another user: they are
// dropped, and if the device ever synced, a republish reason is saved. All of this and the new
// session data commit together.
Result<core::SyncStatus> QuenvaleStore::save_sync_session(const core::SyncSession& session) {
  {
    auto guard = lock();
    // The transaction starts before the reads, so the decisions below and the writes that follow
    // from them rest on the same stored state.
    QV_TRY(auto tx, sqlite::begin_write(connection_, "save sync session transaction"));
    QV_TRY(const auto previous_user, store_facade::stored_sync_value(connection_, "user_id"));
    QV_TRY(const auto set_aside_user, store_facade::stored_sync_value(connection_, kSetAsideUserKey));
    // Read before the earlier account's place is cleared: a device whose data
    // reached a vault as its snapshot has no sent operation to show for it.
    QV_TRY(const bool was_in_a_vault, store_facade::device_ever_synced(connection_));
    // Another account has its own vault, so the ids and pull position of the old one must not be
    // used with it. Without a previous user there is nothing live to compare, and the set-aside
    // account is looked at next.
    if (previous_user && *previous_user != session.user_id) {
      for (const auto key : kVaultKeys) QV_CHECK(delete_sync_key(connection_, key));
    }
    // An empty set_aside_user compares unequal to the id, so a first sign-in skips this. The moves
    // must come before forget_set_aside_vault(), which would delete the rows they read.
    if (!previous_user && set_aside_user == session.user_id) {
      for (const auto key : kVaultKeys) QV_CHECK(move_sync_key(connection_, set_aside_key(key), key));
    }
    // A device that sent its data to another account sends it all to this
    // one too, so it is never apart from the account it says it syncs with.
    const auto& earlier_user = previous_user ? previous_user : set_aside_user;
    // The live user takes precedence over the set-aside one. If A was signed in or set aside and B
    // signs in after this device synced, the reason is stored; if A returns, or the device never
    // synced, it is not. This follows the clearing above because kVaultKeys includes the republish
    // key and would remove a reason written earlier.
    if (earlier_user && *earlier_user != session.user_id && was_in_a_vault) {
      QV_CHECK(store_facade::set_sync_state_value(connection_, store_facade::kSyncRepublishKey, kAnotherAccountReason));
    }
    // After a matching sign-in the vault keys have already moved, so this mainly removes the
    // account marker. For another account it discards the earlier place, which can't be resumed
    // after this commit.
    QV_CHECK(forget_set_aside_vault(connection_));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "signed_in", "true"));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "region", session.region));
    QV_CHECK(store_facade::set_sync_state_value(connection_, "user_id", session.user_id));
    // A session without an email removes the stored one, so the previous account's address is not
    // shown beside the new user id.
    if (session.account_email) {
      QV_CHECK(store_facade::set_sync_state_value(connection_, "account_email", *session.account_email));
    } else {
      QV_CHECK(delete_sync_keys(connection_, "delete from sync_state where key = 'account_email'",
                                "clear sync account email"));
    }
    // A stored error state, such as the one set_sync_error() writes, would otherwise still be
    // reported after a successful sign-in.
    QV_CHECK(delete_sync_keys(connection_, "delete from sync_state where key in ('state', 'message')",
                              "clear sync error state"));
    QV_CHECK(sqlite::commit_write(tx, "save sync session transaction"));
  }
  return sync_status();
}

// Signs out while remembering the place in the vault: the vault keys are first moved under the
// "signed_out." prefix, then the session keys are deleted, all in one transaction. Journal rows
// are not touched, so pending changes stay pending.
Result<core::SyncStatus> QuenvaleStore::clear_sync_session() {
  {
    auto guard = lock();
    QV_TRY(auto tx, sqlite::begin_write(connection_, "clear sync session transaction"));
    QV_TRY(const auto user, store_facade::stored_sync_value(connection_, "user_id"));
    QV_TRY(const auto device, store_facade::stored_sync_value(connection_, "device_id"));
    // Both are needed: a place without an account can't be matched later, and without a device id
    // there is no registration to resume. A second sign-out in a row finds no user, skips this
    // block and so keeps the place that the first one set aside.
    if (user && device) {
      // Clears an older set-aside place before this one is written, so keys of two accounts can't
      // mix.
      QV_CHECK(forget_set_aside_vault(connection_));
      QV_CHECK(store_facade::set_sync_state_value(connection_, kSetAsideUserKey, *user));
      for (const auto key : kVaultKeys) QV_CHECK(move_sync_key(connection_, key, set_aside_key(key)));
    }
    // Has to follow the moves, since the list includes vault keys: deleting them first would leave
    // nothing to set aside.
    for (const auto key : kSessionKeys) QV_CHECK(delete_sync_key(connection_, key));
    QV_CHECK(sqlite::commit_write(tx, "clear sync session transaction"));
  }
  return sync_status();
}

// The caller chooses the state, text and kind, and the three are stored together so a message
// can't be paired with another failure's kind. The last sync time and pull position are left
// alone, so a failed run does not lose the place already reached.
Result<core::SyncStatus> QuenvaleStore::record_sync_failure(core::SyncUiState state, std::string_view message,
                                                            SyncErrorKind kind) {
  {
    auto guard = lock();
    QV_CHECK(sqlite::in_transaction(connection_, "record sync failure transaction", [&]() -> Status {
      QV_CHECK(store_facade::set_sync_state_value(connection_, "state", core::to_string(state)));
      QV_CHECK(store_facade::set_sync_state_value(connection_, "message", message));
      return store_facade::set_sync_state_value(connection_, "error_kind", core::to_string(kind));
    }));
  }
  return sync_status();
}

// Saves the time and the pull position in one transaction, so the next run can't see a new sync
// time beside an old position. The caller passes the sequence it has pulled up to; it is stored as
// given, with no check that it moved forward.
Result<core::SyncStatus> QuenvaleStore::record_sync_success(std::int64_t last_pulled_server_seq) {
  {
    auto guard = lock();
    QV_CHECK(sqlite::in_transaction(connection_, "record sync success transaction", [&]() -> Status {
      QV_CHECK(store_facade::set_sync_state_value(connection_, "last_sync_at", now_text()));
      QV_CHECK(store_facade::set_sync_state_value(connection_, "last_pulled_server_seq",
                                                  std::to_string(last_pulled_server_seq)));
      QV_CHECK(store_facade::set_sync_state_value(connection_, "message", "Synced"));
      // Success is stored as the absence of "state": with the override gone, the status is worked
      // out from the remaining keys.
      return delete_sync_keys(connection_, "delete from sync_state where key = 'state'", "clear sync state override");
    }));
  }
  return sync_status();
}

// Reads and clears the rename notice in one transaction, so it is returned once and a failed
// delete does not leave half of it. It words the count itself: "1" adds "; 1 more name changed
// too" and "3" adds "; 3 more names changed too".
Result<std::optional<std::string>> QuenvaleStore::take_sync_rename_notice() {
  auto guard = lock();
  // Declared outside the lambda because the lambda can return only a Status; the text leaves
  // through this captured variable.
  std::optional<std::string> notice;
  QV_CHECK(sqlite::in_transaction(connection_, "take sync rename notice transaction", [&]() -> Status {
    QV_TRY(notice, store_facade::stored_sync_value(connection_, store_facade::kSyncRenameNoticeKey));
    // The empty braces are a successful Status, so having no notice ends the transaction normally
    // and the caller gets nullopt.
    if (!notice) return {};
    QV_TRY(const auto more, store_facade::stored_sync_value(connection_, store_facade::kSyncRenameNoticeMoreKey));
    if (more && *more != "0")
      *notice += fmt::format("; {} more {} changed too", *more, *more == "1" ? "name" : "names");
    QV_CHECK(delete_sync_key(connection_, store_facade::kSyncRenameNoticeKey));
    return delete_sync_key(connection_, store_facade::kSyncRenameNoticeMoreKey);
  }));
  return notice;
}

// Read from the count the journal's triggers keep: no row is read, so it
// costs the same however many changes are pending.
Result<std::int64_t> QuenvaleStore::count_pending_sync_events() {
  auto guard = lock();
  return store_facade::count_journal_rows_with_status(connection_, "pending");
}

// The largest size_t asks for the full list: the paged query turns it into SQLite's "no limit",
// and nullopt starts at the oldest change.
Result<std::vector<SyncEvent>> QuenvaleStore::list_pending_sync_events() {
  QV_TRY(auto page, list_pending_sync_events_after(static_cast<std::size_t>(-1), std::nullopt));
  return std::move(page.events);
}

// Pages by position instead of offset. After a position of (T1, 7) the next page can start with
// (T1, 8) or (T2, 3) but not with (T1, 7) again, and rows that were pushed and left the pending
// set in the meantime do not shift it. Callers pass the returned page's last position back in as
// `after`; a page with no rows does not set it.
Result<PendingSyncPage> QuenvaleStore::list_pending_sync_events_after(std::size_t limit,
                                                                      const std::optional<PendingSyncPosition>& after) {
  auto guard = lock();
  // rowid breaks ties between rows written within the same clock reading; the
  // pending rows' index holds it, so a page after a position starts there.
  // SQLite reads a negative limit as none.
  constexpr std::string_view kColumns =
      "select client_op_id, entity_type, entity_id, op_type, payload_version, payload, created_at, rowid from op_log "
      "where sync_status = 'pending'";
  // A limit above INT64_MAX has no signed form, so it becomes -1. Smaller values pass unchanged,
  // and 0 gives an empty page.
  const std::int64_t bounded =
      limit > static_cast<std::size_t>(INT64_MAX) ? std::int64_t{-1} : static_cast<std::int64_t>(limit);
  auto prepared =
      after ? connection_.prepare_kept(fmt::format(
                  "{} and (created_at, rowid) > (?2, ?3) order by created_at asc, rowid asc limit ?1", kColumns))
            : connection_.prepare_kept(fmt::format("{} order by created_at asc, rowid asc limit ?1", kColumns));
  QV_TRY_CTX(auto stmt, std::move(prepared), "prepare pending sync query");
  // The limit is ?1 in both statements, which lets it be bound first whether or not a position
  // follows as ?2 and ?3.
  auto bound = after ? stmt.bind_all(bounded, after->created_at, after->row) : stmt.bind_all(bounded);
  QV_CHECK(std::move(bound), "prepare pending sync query");
  PendingSyncPage page;
  for (bool first = true;; first = false) {
    auto has_row = stmt.step();
    if (!has_row.ok()) {
      return std::move(has_row).error().context(first ? "query pending sync events" : "map pending sync events");
    }
    if (!has_row.value()) break;
    QV_TRY_CTX(auto event, sync_event_from_row(stmt), "map pending sync events");
    // The rowid is the eighth selected column, index 7 counting from 0. It is read by position, so
    // adding a column before it means changing this number.
    QV_TRY_CTX(const std::int64_t row, stmt.integer(7), "map pending sync events");
    // Overwritten for each row, so it ends at the last one. It copies the creation time before the
    // event is moved into the page on the next line.
    page.last = PendingSyncPosition{event.client_created_at, row};
    page.events.push_back(std::move(event));
  }
  return page;
}

namespace {

// Set while a device's snapshot step has not yet succeeded (local only).
constexpr std::string_view kSnapshotPendingKey = "bootstrap_snapshot_pending";

}  // namespace

// The answer is whether a row matches: a missing marker and a value other than "true" both read as
// not pending.
Result<bool> QuenvaleStore::bootstrap_snapshot_pending() {
  auto guard = lock();
  QV_TRY_CTX(auto stmt, connection_.prepare("select 1 from sync_state where key = ?1 and value = 'true'"),
             "read bootstrap snapshot marker");
  QV_CHECK(stmt.bind_all(kSnapshotPendingKey), "read bootstrap snapshot marker");
  QV_TRY_CTX(bool found, stmt.step(), "read bootstrap snapshot marker");
  return found;
}

// Clearing deletes the row instead of storing "false", and clearing twice is harmless.
// start_sync_over() sets the same marker, and the vault key list carries it through sign-out and
// back.
Status QuenvaleStore::set_bootstrap_snapshot_pending(bool pending) {
  auto guard = lock();
  if (pending) return store_facade::set_sync_state_value(connection_, kSnapshotPendingKey, "true");
  return sqlite::run_write(connection_, "delete from sync_state where key = ?1", "clear bootstrap snapshot marker",
                           kSnapshotPendingKey);
}

// Of a pushed row the journal keeps what later pulls read: its id (echoes),
// its order, kind, record, type and server sequence (the rule that keeps a
// newer local change of a field), and the attachment ids and replacement
// type that attaches, detaches and type archives name. The body a create or
// body edit carries is read by nothing once the service holds it (the item
// row has the current one, a start-over sends the records themselves), and
// each carries the whole body, so it goes.
namespace {
// A ready SQL list, pasted into the statements with fmt because one bound parameter can't stand
// for a list. Being a constant, it brings no outside text into the SQL.
constexpr std::string_view kPushedBodyOps = "('item.create', 'item.update_body')";
}  // namespace

// Applies a batch of acknowledgements in one transaction: if one fails, none is kept and the rows
// stay pending for another push. An acknowledgement whose id is not in the journal matches no row
// and is passed over without an error.
Status QuenvaleStore::mark_sync_events_pushed(const std::vector<SyncPushAck>& acks) {
  auto guard = lock();
  QV_TRY(auto tx, sqlite::begin_write(connection_, "mark sync events pushed transaction"));
  // Taken once, so the operations of one batch carry the same synced_at.
  const std::string synced_at = now_text();
  // A payload that is not JSON is left as it is rather than failing the push.
  QV_TRY_CTX(auto mark,
             connection_.prepare_kept(fmt::format(
                 "update op_log set sync_status = 'synced', server_seq = ?1, synced_at = ?2, sync_error = null, "
                 "payload = case when op_type in {} and json_valid(payload) then json_remove(payload, '$.body') "
                 "else payload end where client_op_id = ?3",
                 kPushedBodyOps)),
             "prepare mark sync events pushed");
  // Rows an earlier version marked pushed with their bodies: an item's are
  // cut when its next body edit is pushed.
  QV_TRY_CTX(auto earlier,
             connection_.prepare_kept(
                 fmt::format("update op_log set payload = json_remove(payload, '$.body') where entity_type = 'item' "
                             "and entity_id = (select entity_id from op_log where client_op_id = ?1 and op_type = "
                             "'item.update_body') and sync_status = 'synced' and op_type in {} and json_valid(payload) "
                             "and json_type(payload, '$.body') is not null",
                             kPushedBodyOps)),
             "prepare mark sync events pushed");
  for (const auto& ack : acks) {
    const std::string context = fmt::format("mark op {} synced", ack.client_op_id);
    // SQLite needs a statement that has run to be reset before new values can be bound; both
    // statements are prepared once and reused for the whole batch.
    mark.reset();
    QV_CHECK(mark.bind_all(ack.server_seq, synced_at, ack.client_op_id), context);
    QV_CHECK(mark.run(), context);
    // For an operation other than item.update_body the inner select finds nothing, and a
    // comparison with null matches no row, so this changes nothing. For a body edit it cuts the
    // bodies from that item's other synced rows; the row just marked has lost its body already,
    // and the json_type test skips such rows.
    earlier.reset();
    QV_CHECK(earlier.bind_all(ack.client_op_id), context);
    QV_CHECK(earlier.run(), context);
  }
  QV_CHECK(sqlite::commit_write(tx, "mark sync events pushed transaction"));
  return {};
}

// Returns "type/id" keys, such as "item/abc", so records of different types with the same id stay
// apart. With creates_only, bound as ?1, false lets through pending operations of all kinds, and
// true keeps just records whose creation has not been pushed yet.
Result<std::set<std::string>> QuenvaleStore::pending_sync_entities(bool creates_only) {
  auto guard = lock();
  QV_TRY_CTX(auto stmt,
             connection_.prepare("select distinct entity_type || '/' || entity_id from op_log "
                                 "where sync_status = 'pending' and (?1 = 0 or op_type in "
                                 "('item.create', 'space.create', 'space_type.create'))"),
             "query pending sync records");
  QV_CHECK(stmt.bind_all(creates_only), "query pending sync records");
  std::set<std::string> out;
  for (;;) {
    QV_TRY_CTX(const bool has_row, stmt.step(), "query pending sync records");
    if (!has_row) break;
    QV_TRY_CTX(auto key, stmt.text(0), "map pending sync records");
    out.insert(std::move(key));
  }
  return out;
}

// The reason is there from the moment save_sync_session() or start_sync_over() stores it until
// republish_sync_records() commits, so a republish that was interrupted is still known to be due.
// nullopt means none is due.
Result<std::optional<std::string>> QuenvaleStore::sync_republish_reason() {
  auto guard = lock();
  return store_facade::stored_sync_value(connection_, store_facade::kSyncRepublishKey);
}

// Forgets what was exchanged with a vault while keeping what was not sent: synced journal rows and
// the pull position go, pending rows stay, and the snapshot step is marked as still to do. The
// vault and device ids are untouched. Without a reason, one stored earlier stays in place.
Status QuenvaleStore::start_sync_over(std::optional<std::string_view> republish_reason) {
  auto guard = lock();
  QV_TRY(auto tx, sqlite::begin_write(connection_, "start sync over transaction"));
  // Limited to synced rows, because a pending row may be the sole journal record of a local change
  // that has not been sent.
  QV_CHECK(sqlite::run_write(connection_, "delete from op_log where sync_status = 'synced'",
                             "forget operations of an earlier vault"));
  QV_CHECK(delete_sync_key(connection_, "last_pulled_server_seq"));
  QV_CHECK(store_facade::set_sync_state_value(connection_, kBootstrapSnapshotPendingKey, "true"));
  if (republish_reason) {
    QV_CHECK(store_facade::set_sync_state_value(connection_, store_facade::kSyncRepublishKey, *republish_reason));
  }
  QV_CHECK(sqlite::commit_write(tx, "start sync over transaction"));
  return {};
}

namespace {

// The ids of rows of `table` whose `column` is `value`.
Result<std::vector<std::string>> ids_where(sqlite::Connection& connection, std::string_view sql,
                                           std::string_view value) {
  // The query must take one parameter and return the id as its first column; the callers here pass
  // two such selects, over spaces and items.
  QV_TRY_CTX(auto stmt, connection.prepare(sql), "query records to move after republish");
  QV_CHECK(stmt.bind_all(value), "query records to move after republish");
  // The ids are gathered before the caller starts recording, so new journal rows are not written
  // while this select is still being stepped.
  std::vector<std::string> out;
  for (;;) {
    QV_TRY_CTX(const bool has_row, stmt.step(), "query records to move after republish");
    if (!has_row) return out;
    QV_TRY_CTX(auto id, stmt.text(0), "read records to move after republish");
    out.push_back(std::move(id));
  }
}

// Finds records that lie in a republished Space or type but are not republished themselves. If
// Space S is republished with item i1 while i2 also lies in it, i2 gets a move from S to S; i1
// needs none because its create names S. It runs in the caller's transaction, after the creates,
// so the target exists before the move refers to it.
Status journal_moves_into_republished(sqlite::Connection& connection, const support::Clock& clock,
                                      const std::vector<SpaceType>& space_types, const std::vector<Space>& spaces,
                                      const std::vector<ConsumableItem>& items) {
  // One time for the whole pass, so the moves it records share the same updatedAt.
  const std::string now = support::format_rfc3339_utc(clock.now());
  namespace op = store_facade::op_type;
  namespace entity = store_facade::entity_type;
  // Space and item ids share one set, since both loops below ask just whether a record already has
  // a create in this republish.
  std::set<std::string, std::less<>> republished;
  for (const auto& space : spaces) republished.insert(space.id);
  for (const auto& item : items) republished.insert(item.id);
  for (const auto& type : space_types) {
    // System Spaces are left out, so no type change is recorded for them.
    QV_TRY(auto ids,
           ids_where(connection, "select id from spaces where space_type_id = ?1 and is_system = 0", type.id));
    for (const auto& id : ids) {
      if (republished.contains(id)) continue;
      // From and to are the same type because the Space does not change here; the operation
      // restates where it already is.
      QV_CHECK(store_facade::record_local_op(
          connection, clock, entity::kSpace, id, op::kSpaceUpdateType,
          nlohmann::json{{"fromSpaceTypeId", type.id}, {"spaceTypeId", type.id}, {"updatedAt", now}},
          store_facade::kPayloadVersion));
    }
  }
  for (const auto& space : spaces) {
    QV_TRY(auto ids, ids_where(connection, "select id from items where space_id = ?1", space.id));
    for (const auto& id : ids) {
      if (republished.contains(id)) continue;
      // As with Spaces, both ends are the current one. The payload version is looked up for this
      // operation instead of using the common constant.
      QV_CHECK(store_facade::record_local_op(
          connection, clock, entity::kItem, id, op::kItemUpdateSpace,
          nlohmann::json{{"fromSpaceId", space.id}, {"toSpaceId", space.id}, {"updatedAt", now}},
          store_facade::payload_version_for(op::kItemUpdateSpace)));
    }
  }
  return {};
}

}  // namespace

// Journals the given records as new creates, adds the moves they call for and clears the republish
// reason, all in one transaction. A failure on the way leaves neither half a set of creates nor a
// cleared reason, so the work can be started again. Empty lists just clear the reason.
Status QuenvaleStore::republish_sync_records(const std::vector<SpaceType>& space_types,
                                             const std::vector<Space>& spaces,
                                             const std::vector<ConsumableItem>& items) {
  namespace op = store_facade::op_type;
  namespace entity = store_facade::entity_type;
  auto guard = lock();
  QV_TRY(auto tx, sqlite::begin_write(connection_, "republish sync records transaction"));
  // Types before the Spaces that use them, Spaces before their items; each
  // payload is the whole record, as the remote create reads it.
  for (const auto& type : space_types) {
    // The order of these loops lasts until the push: pending rows are listed by creation time and
    // then rowid, so creates written within one clock reading still go out in the order recorded
    // here.
    QV_CHECK(store_facade::record_local_op(connection_, *clock_, entity::kSpaceType, type.id, op::kSpaceTypeCreate,
                                           space_type_to_value(type), store_facade::kPayloadVersion));
  }
  for (const auto& space : spaces) {
    QV_CHECK(store_facade::record_local_op(connection_, *clock_, entity::kSpace, space.id, op::kSpaceCreate,
                                           space_to_value(space), store_facade::kPayloadVersion));
  }
  for (const auto& item : items) {
    QV_CHECK(store_facade::record_local_op(connection_, *clock_, entity::kItem, item.id, op::kItemCreate,
                                           consumable_item_to_value(item), store_facade::kPayloadVersion));
  }
  // A record that the vault knows, or that this device journalled earlier,
  // may lie in a Space or Space Type that reaches the vault only now: other
  // devices put it in General or "Other" when it came. A move after the
  // create puts it where it is here.
  QV_CHECK(journal_moves_into_republished(connection_, *clock_, space_types, spaces, items));
  // Clearing the reason before the commit ties it to the journal rows: once it is gone, the
  // creates and moves are stored as well, and the same republish is not asked for twice.
  QV_CHECK(sqlite::run_write(connection_, "delete from sync_state where key = ?1", "clear sync republish reason",
                             store_facade::kSyncRepublishKey));
  QV_CHECK(sqlite::commit_write(tx, "republish sync records transaction"));
  return {};
}

}  // namespace quenvale::core
