// Whole copies of the local data: the sync snapshot, the SQLite copy and
// lists of a backup export, the replace of all data from a backup, and the
// restore of a rollback copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/assets/asset_files.hpp"
#include "core/assets/import_switch.hpp"
#include "core/queries.hpp"
#include "core/record_rows.hpp"
#include "core/store.hpp"
#include "core/store_facade/on_connection.hpp"
#include "core/sync_apply/sync_apply.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::core {

namespace {

namespace log = support::log;
using namespace store_facade;  // NOLINT(google-build-using-namespace)

constexpr std::int64_t kSnapshotPayloadVersion = 6;
constexpr std::string_view kDisconnectedMessage = "Cloud Sync was disconnected after backup import.";

std::string display(const std::filesystem::path& p) { return support::paths::display(p); }

std::string all_items_sql() { return fmt::format("{} order by i.created_at asc, i.id asc", queries::kItemSelect); }

// The attachment columns, each named through `table`.
std::string asset_columns_of(std::string_view table) {
  std::string out;
  support::records::for_each_field<ItemAsset>([&](const auto& f) {
    if (f.column.empty()) return;
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", table, f.column);
  });
  return out;
}

Result<BackupSnapshotLists> read_all_lists(sqlite::Connection& connection) {
  BackupSnapshotLists lists;
  QV_TRY(lists.space_types, query_space_types(connection, true));
  QV_TRY(lists.spaces, query_spaces(connection, true));
  QV_TRY(lists.items, query_items_without_params(connection, all_items_sql()));
  return lists;
}

Status run_plain(sqlite::Connection& connection, std::string_view sql, std::string context) {
  QV_CHECK(connection.execute(sql), std::move(context));
  return {};
}

Status insert_backup_space(sqlite::Connection& connection, const Space& space) {
  Space row = space;
  QV_TRY(row.space_type_id, space_type_id_or_other(connection, space.space_type_id));
  const std::string normalized = support::text::to_lower_full(support::text::trim(space.name));
  return sqlite::run_write_values(connection, records::insert_sql<Space>("insert", {"normalized_name"}),
                                  "import backup space", records::row_values(row, normalized));
}

// A backup without the General Space would leave captures without a Space
// failing until the next opening; it is put back inside the same transaction.
Status ensure_general_space(sqlite::Connection& connection, const std::string& now) {
  const char* ctx = "ensure general space for backup import";
  QV_CHECK(sqlite::run_write_values(connection, records::insert_sql<Space>("insert or ignore", {"normalized_name"}),
                                    ctx, records::row_values(general_space(now), "general")));
  QV_TRY_CTX(auto found, find_space(connection, kGeneralSpaceId), ctx);
  if (!found) {
    log::warn(log::target::kStorage, "general space is missing after backup import; another space holds its name id={}",
              kGeneralSpaceId);
  }
  return {};
}

// The row insert is prepared once for all items of an import: compiling it
// (with the search index's triggers) again for each row cost more than the row.
Status insert_backup_item(sqlite::Connection& connection, sqlite::Statement& insert, const ConsumableItem& item) {
  constexpr std::string_view kCtx = "import backup item";
  insert.reset();
  if (auto st = insert.bind_values(records::row_values(item)); !st.ok()) {
    return sqlite::step_failed(std::move(st).error(), kCtx);
  }
  if (auto st = insert.run(); !st.ok()) return sqlite::step_failed(std::move(st).error(), kCtx);
  QV_CHECK(assets::upsert_item_asset(connection, item.assets), "import backup item assets");
  return {};
}

// Whether this commit happened is what decides, after a crash, which way an
// interrupted folder switch is finished.
Status record_import_switch(sqlite::Connection& connection, std::string_view switch_id, const std::string& now) {
  const char* ctx = "record backup import switch";
  QV_TRY_CTX(
      auto stmt,
      connection.prepare("insert into app_settings (key, value, updated_at) values (?1, ?2, ?3) "
                         "on conflict(key) do update set value = excluded.value, updated_at = excluded.updated_at"),
      ctx);
  QV_CHECK(stmt.bind_all(assets::import_switch::kSettingKey, switch_id, now), ctx);
  QV_CHECK(stmt.run(), ctx);
  return {};
}

// A restored Space or Space Type stored under a name the clash rule gave it
// keeps the name chosen for it, which only sync_state holds: else it would
// count as choosing the suffixed name, and keep it when the holder lets go
// of the name while every other device gives it back.
Status keep_chosen_names(sqlite::Connection& connection, const BackupArchiveData& data,
                         const std::vector<sync_apply::ChosenName>& chosen) {
  const auto stored_name = [&](const sync_apply::ChosenName& c) -> const std::string* {
    if (c.entity_type == entity_type::kSpace) {
      for (const auto& space : data.spaces)
        if (space.id == c.id) return &space.name;
    } else {
      for (const auto& type : data.space_types)
        if (type.id == c.id) return &type.name;
    }
    return nullptr;
  };
  for (const auto& c : chosen) {
    const std::string* stored = stored_name(c);
    if (stored != nullptr && *stored != c.name && sync_apply::may_be_given_for(*stored, c.name)) {
      QV_CHECK(sync_apply::choose_name(connection, c.entity_type, c.id, c.name), "keep chosen name for backup import");
    }
  }
  return {};
}

// Whether a copy must be on disk once made: a rollback copy is the user's
// way back; an export's copy is read once and goes with its workspace.
enum class CopyKind { durable, scratch };

// The copy takes the live file's header, which names WAL mode. Leaving WAL
// through SQLite would make a -wal and a -shm beside the copy for a moment,
// and a kill then leaves them there; the copy holds every page in its own
// file, so the header's two mode bytes are set back to the rollback journal's.
Status leave_wal_mode(const std::filesystem::path& copy, CopyKind kind) {
  const std::string ctx = fmt::format("write {}", display(copy));
  support::UniqueFd fd(::open(copy.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return support::errno_error(errno).context(ctx);
  constexpr off_t kModeOffset = 18;  // file format write and read versions
  std::array<unsigned char, 2> mode{};
  if (::pread(fd.get(), mode.data(), mode.size(), kModeOffset) != static_cast<ssize_t>(mode.size())) {
    return support::make_error("the copy has no database header").context(ctx);
  }
  if (mode == std::array<unsigned char, 2>{1, 1}) return {};
  if (mode != std::array<unsigned char, 2>{2, 2})
    return support::make_error("the copy has an unknown header").context(ctx);
  mode = {1, 1};
  if (::pwrite(fd.get(), mode.data(), mode.size(), kModeOffset) != static_cast<ssize_t>(mode.size()) ||
      (kind == CopyKind::durable && ::fsync(fd.get()) != 0)) {
    return support::errno_error(errno).context(ctx);
  }
  if (const int err = fd.close(); err != 0) return support::errno_error(err).context(ctx);
  return {};
}

}  // namespace

Result<std::optional<std::string>> QuenvaleStore::committed_import_switch() {
  auto guard = lock();
  const char* ctx = "read backup import switch";
  QV_TRY_CTX(auto stmt, connection_.prepare("select value from app_settings where key = ?1"), ctx);
  QV_CHECK(stmt.bind_all(assets::import_switch::kSettingKey), ctx);
  QV_TRY_CTX(bool has_row, stmt.step(), ctx);
  if (!has_row) return std::optional<std::string>();
  QV_TRY_CTX(auto value, stmt.text(0), ctx);
  return std::optional<std::string>(std::move(value));
}

Result<SyncSnapshot> QuenvaleStore::build_sync_snapshot() {
  auto guard = lock();
  QV_TRY(auto lists, read_all_lists(connection_));
  SyncSnapshot snapshot;
  snapshot.payload_version = kSnapshotPayloadVersion;
  snapshot.created_at = now_text();
  snapshot.space_types = std::move(lists.space_types);
  snapshot.spaces = std::move(lists.spaces);
  snapshot.items = std::move(lists.items);
  // A peer that applies it settles the names by the same rule.
  QV_CHECK(sync_apply::use_chosen_names(connection_, snapshot));
  return snapshot;
}

namespace {

Status prepare_copy_target(const std::filesystem::path& target) {
  if (const auto parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return support::system_error(ec).context(fmt::format("create {}", display(parent)));
    }
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && ::unlink(target.c_str()) != 0) {
    return support::errno_error(errno).context(fmt::format("replace {}", display(target)));
  }
  return {};
}

// The online copy of `live` (whose lock the caller holds) into `target`.
Status copy_database(sqlite::Connection& live, const std::filesystem::path& target, CopyKind kind) {
  const std::string ctx = fmt::format("snapshot sqlite to {}", display(target));
  const auto copied = [&]() -> Status {
    {
      QV_TRY(auto destination, sqlite::Connection::open(target));
      // A scratch copy cut short is removed below, never read: it needs no
      // journal, and no flush to disk before it is read.
      if (kind == CopyKind::scratch)
        QV_CHECK(destination.execute("pragma journal_mode = off; pragma synchronous = off"));
      QV_CHECK(sqlite::backup_database(live, destination, sqlite::BackupOptions{100, 0, {}}));
    }
    return leave_wal_mode(target, kind);
  }();
  if (!copied.ok()) {
    // A cut copy (a full disk) is no snapshot: nothing of it stays.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((target.native() + suffix).c_str());
    return copied.error().context(ctx);
  }
  return {};
}

}  // namespace

Status QuenvaleStore::snapshot_database_to(const std::filesystem::path& target) {
  QV_CHECK(prepare_copy_target(target));
  auto guard = lock();
  return copy_database(connection_, target, CopyKind::durable);
}

Result<BackupSnapshotLists> QuenvaleStore::export_backup_snapshot_to(const std::filesystem::path& target) {
  QV_CHECK(snapshot_database_to(target));
  QV_TRY_CTX(auto copy, sqlite::Connection::open(target), fmt::format("open {}", display(target)));
  return read_all_lists(copy);
}

Result<BackupSnapshotLists> QuenvaleStore::export_backup_snapshot_head_to(const std::filesystem::path& target) {
  QV_CHECK(prepare_copy_target(target));
  {
    auto guard = lock();
    QV_CHECK(copy_database(connection_, target, CopyKind::scratch));
  }
  QV_TRY_CTX(auto copy, sqlite::Connection::open(target), fmt::format("open {}", display(target)));
  BackupSnapshotLists lists;
  QV_TRY(lists.space_types, query_space_types(copy, true));
  QV_TRY(lists.spaces, query_spaces(copy, true));
  return lists;
}

Result<std::vector<std::int64_t>> backup_item_order(const std::filesystem::path& snapshot) {
  QV_TRY_CTX(auto copy, sqlite::Connection::open_read_only(snapshot), fmt::format("open {}", display(snapshot)));
  QV_TRY_CTX(auto reading, sqlite::Transaction::begin(copy, sqlite::TransactionBehavior::deferred), "map items");
  // No index gives this order: sorting whole rows would hold every body in
  // SQLite's sorter, so only the row ids are sorted and each row is read by its id.
  std::vector<std::int64_t> order;
  QV_TRY_CTX(auto ids,
             copy.prepare("select i.rowid from items i join spaces s on s.id = i.space_id "
                          "order by i.created_at asc, i.id asc"),
             "prepare item query");
  for (;;) {
    QV_TRY_CTX(bool has_row, ids.step(), "map items");
    if (!has_row) break;
    QV_TRY_CTX(auto id, ids.integer(0), "map items");
    order.push_back(id);
  }
  return order;
}

Status for_each_backup_item(const std::filesystem::path& snapshot,
                            const std::function<Status(const ConsumableItem&)>& visit) {
  QV_TRY(const auto order, backup_item_order(snapshot));
  return for_each_backup_item(snapshot, order, visit);
}

Status for_each_backup_item(const std::filesystem::path& snapshot, const std::vector<std::int64_t>& order,
                            const std::function<Status(const ConsumableItem&)>& visit) {
  QV_TRY_CTX(auto copy, sqlite::Connection::open_read_only(snapshot), fmt::format("open {}", display(snapshot)));
  // Each row is read once: a walk needs little cache, and an export runs three side by side.
  QV_CHECK(copy.execute("pragma cache_size = -1024"), "map items");
  // One read transaction for the whole walk: else every row read would take
  // and drop the file's lock and look for a journal again.
  QV_TRY_CTX(auto reading, sqlite::Transaction::begin(copy, sqlite::TransactionBehavior::deferred), "map items");
  QV_TRY_CTX(auto items, copy.prepare(fmt::format("{} where i.rowid = ?1", queries::kItemSelect)),
             "prepare item query");
  // Every attachment in the items' order, then its own: one sorted read
  // beside the items rather than one query per item.
  QV_TRY_CTX(auto assets,
             copy.prepare(fmt::format("select {} from item_assets a join items i on i.id = a.item_id "
                                      "join spaces s on s.id = i.space_id "
                                      "order by i.created_at asc, i.id asc, a.created_at asc, a.rowid asc",
                                      asset_columns_of("a"))),
             "prepare item asset query");
  // Each statement's columns are found by name once, not for every row.
  std::optional<records::ColumnPositions<ItemAsset>> asset_columns;
  std::optional<records::ColumnPositions<ConsumableItem>> item_columns;
  std::optional<ItemAsset> next_asset;
  const auto read_asset = [&]() -> Status {
    next_asset.reset();
    QV_TRY_CTX(bool has_asset, assets.step(), "query item assets");
    if (has_asset) {
      if (!asset_columns) {
        QV_TRY_CTX(auto found, records::resolve_columns<ItemAsset>(assets), "map item assets");
        asset_columns = found;
      }
      ItemAsset asset;
      QV_CHECK(records::fill_from_row(assets, *asset_columns, asset), "map item assets");
      next_asset = std::move(asset);
    }
    return {};
  };
  QV_CHECK(read_asset());
  for (const std::int64_t rowid : order) {
    items.reset();
    QV_CHECK(items.bind_all(rowid), "map items");
    QV_TRY_CTX(bool has_row, items.step(), "map items");
    // The copy is taken whole and no one else writes it: an id it listed
    // and cannot find again is a damaged page of the database.
    if (!has_row) {
      return support::make_error(fmt::format("the database file is damaged: item row {} cannot be read", rowid),
                                 support::ErrorKind::damaged)
          .context("map items");
    }
    if (!item_columns) {
      QV_TRY_CTX(auto found, records::resolve_columns<ConsumableItem>(items), "map items");
      item_columns = found;
    }
    ConsumableItem item;
    QV_CHECK(records::fill_from_row(items, *item_columns, item), "map items");
    while (next_asset && next_asset->item_id == item.id) {
      item.assets.push_back(std::move(*next_asset));
      QV_CHECK(read_asset());
    }
    QV_CHECK(visit(item));
  }
  return {};
}

Status QuenvaleStore::replace_with_backup_data(const BackupArchiveData& data, std::string_view switch_id) {
  return replace_with_backup_data(
      data,
      [&data](const BackupItemVisitor& visit) -> Status {
        for (const auto& item : data.items) QV_CHECK(visit(ConsumableItem(item)));
        return {};
      },
      switch_id);
}

Status QuenvaleStore::replace_with_backup_data(const BackupArchiveData& data, const BackupItemSource& items,
                                               std::string_view switch_id) {
  const std::string now = now_text();
  auto guard = lock();
  QV_TRY(auto tx, sqlite::begin_write(connection_, "backup import transaction"));
  QV_TRY_CTX(const auto chosen, sync_apply::chosen_names_kept(connection_), "read chosen names for backup import");
  // Only a device that was signed in is told that the import signed it out.
  QV_TRY_CTX(const auto signed_in, stored_sync_value(connection_, "signed_in"), "read sync state for backup import");
  const bool was_signed_in = signed_in.value_or("false") == "true";
  QV_TRY_CTX(const bool ever_synced, device_ever_synced(connection_), "read sync state for backup import");
  QV_CHECK(run_plain(connection_, "delete from sync_history", "clear sync history for backup import"));
  QV_CHECK(run_plain(connection_, "delete from op_log", "clear operation log for backup import"));
  QV_CHECK(run_plain(connection_, "delete from sync_state", "clear sync state for backup import"));
  QV_CHECK(refill_items_then_rebuild_search_index(connection_, [&]() -> Status {
    QV_CHECK(run_plain(connection_, "delete from item_assets", "clear item assets for backup import"));
    QV_CHECK(delete_items_then_subtract_counts(connection_), "clear items for backup import");
    QV_CHECK(run_plain(connection_, "delete from spaces", "clear spaces for backup import"));
    QV_CHECK(run_plain(connection_, "delete from space_types where is_system = 0",
                       "clear custom space types for backup import"));
    for (const auto& type : data.space_types) {
      QV_CHECK(upsert_space_type(connection_, type), "import backup space type");
      // The upsert keeps a held row's creation time, and the system rows are
      // held: the backup's time comes back here.
      if (!type.created_at.empty()) {
        QV_CHECK(sqlite::run_write(connection_, "update space_types set created_at = ?1 where id = ?2",
                                   "import backup space type", type.created_at, type.id));
      }
    }
    for (const auto& space : data.spaces) QV_CHECK(insert_backup_space(connection_, space));
    QV_CHECK(ensure_general_space(connection_, now));
    // A failing row fails the whole import, so no row needs a statement
    // journal of its own: with the count triggers each insert would else
    // write the pages it touches into one.
    auto insert = connection_.prepare(records::insert_sql<ConsumableItem>("insert or rollback"));
    if (!insert.ok()) return sqlite::step_failed(std::move(insert).error(), "import backup item");
    return insert_items_then_add_counts(connection_, [&]() -> Status {
      return items([&](ConsumableItem&& item) { return insert_backup_item(connection_, *insert, item); });
    });
  }));
  QV_CHECK(set_sync_state_value(connection_, "signed_in", "false"));
  QV_CHECK(set_sync_state_value(connection_, "enabled", "false"));
  QV_CHECK(set_sync_state_value(connection_, "paused", "true"));
  QV_CHECK(set_sync_state_value(connection_, "state", to_string(SyncUiState::signed_out)));
  if (was_signed_in) QV_CHECK(set_sync_state_value(connection_, "message", kDisconnectedMessage));
  QV_CHECK(keep_chosen_names(connection_, data, chosen));
  if (!switch_id.empty()) QV_CHECK(record_import_switch(connection_, switch_id, now));
  // The vault lacks what was restored: the next sync run sends it, and says
  // so only on a device that synced before.
  QV_CHECK(set_sync_state_value(connection_, kSyncRepublishKey, ever_synced ? "a backup was imported" : ""));
  QV_CHECK(sqlite::commit_write(tx, "backup import transaction"));
  return {};
}

Status QuenvaleStore::restore_database_from_snapshot(const std::filesystem::path& snapshot) {
  const std::string ctx = fmt::format("restore sqlite from {}", display(snapshot));
  // The copy replaces every page of the live file, so it is checked first:
  // opened read-only (a missing file must not become an empty database),
  // whole, and holding a store at all.
  struct stat st {};
  if (::stat(snapshot.c_str(), &st) != 0) {
    if (errno == ENOENT) return support::make_error(fmt::format("{}: the snapshot file does not exist", ctx));
    const int err = errno;
    return support::make_error(fmt::format("{}: {}", ctx, support::errno_text(err)), support::errno_kind(err));
  }
  if (!S_ISREG(st.st_mode)) return support::make_error(fmt::format("{}: the snapshot is not a file", ctx));
  auto damaged = [&](const Error& cause) {
    return support::make_error(fmt::format("{}: the snapshot is damaged ({})", ctx, cause.root()),
                               support::ErrorKind::invalid_data);
  };
  auto source = sqlite::Connection::open_read_only(snapshot);
  if (!source.ok()) return damaged(source.error());
  auto checked = sqlite::integrity_check(*source);
  if (!checked.ok()) return damaged(checked.error());
  if (*checked != "ok") return damaged(Error(*checked));
  {
    auto has_items = source->prepare("select 1 from sqlite_master where type = 'table' and name = 'items'");
    if (!has_items.ok()) return damaged(has_items.error());
    auto found = has_items->step();
    if (!found.ok()) return damaged(found.error());
    if (!*found) return support::make_error(fmt::format("{}: the snapshot is not a Quenvale database", ctx));
  }

  auto guard = lock();
  // A busy live database is waited for twice, 100 ms each; locked fails at once.
  QV_CHECK(sqlite::backup_database(*source, connection_, sqlite::BackupOptions{100, 2, std::chrono::milliseconds(100)}),
           ctx);
  return {};
}

}  // namespace quenvale::core
