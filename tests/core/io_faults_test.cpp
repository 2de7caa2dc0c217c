// Every read, write, sync and lock of a store operation is failed in turn
// through the fault VFS (once, and from that call on as a disk that stays
// broken). Each time the operation must answer an error or a whole success,
// the same store must take the next write once the disk is back, and the file
// must pass the consistency checks with the change either whole or absent.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store.hpp"
#include "core/sync_event.hpp"
#include "support/image/image.hpp"
#include "temp_dir.hpp"
#include "tools/fault_vfs.hpp"
#include "tools/store_check.hpp"

namespace quenvale::core {
namespace {

namespace fs = std::filesystem;
using test_support::FaultKind;
using test_support::FaultVfs;
using test_support::StoredItem;
using test_support::StoreSnapshot;

DecodedCaptureAsset png_asset() {
  support::image::Image image;
  image.width = 8;
  image.height = 6;
  image.channels = 4;
  image.pixels.assign(8 * 6 * 4, 0x7f);
  DecodedCaptureAsset asset;
  asset.mode = CaptureMode::paste;
  asset.kind = AssetKind::image;
  asset.mime_type = "image/png";
  asset.bytes = *support::image::encode_png(image);
  asset.width = 8;
  asset.height = 6;
  return asset;
}

DecodedCaptureAsset file_asset() {
  DecodedCaptureAsset asset;
  asset.kind = AssetKind::file;
  asset.mime_type = "text/plain";
  asset.original_filename = "notes.txt";
  asset.bytes.assign(20000, 'n');
  return asset;
}

// One store operation under test. `prepare` runs without faults on a fresh
// store and names what `run` works on; `applied` tells from the checked file
// whether the change is there (true), absent (false) or half done (nullopt).
struct Operation {
  const char* name;
  std::function<std::string(QuenvaleStore&)> prepare;
  std::function<support::Status(QuenvaleStore&, const std::string&)> run;
  std::function<std::optional<bool>(const StoreSnapshot&, const std::string&)> applied;
};

support::Status status_of(const support::Result<ConsumableItem>& r) {
  if (r.ok()) return {};
  return r.error();
}

std::string capture_plain(QuenvaleStore& store, const std::string& body) {
  auto item = store.capture_item_with_assets(body, std::nullopt, std::nullopt, "test", {});
  EXPECT_TRUE(item.ok()) << item.error().full();
  return item.ok() ? item->id : std::string();
}

const StoredItem* item_in(const StoreSnapshot& s, const std::string& id) {
  const auto it = s.items.find(id);
  return it == s.items.end() ? nullptr : &it->second;
}

std::vector<Operation> operations() {
  return {
      {"capture with attachments", [](QuenvaleStore&) { return std::string(); },
       [](QuenvaleStore& store, const std::string&) {
         return status_of(store.capture_item_with_assets("with attachments", std::nullopt, std::nullopt, "test",
                                                         {png_asset(), file_asset()}));
       },
       [](const StoreSnapshot& s, const std::string&) -> std::optional<bool> {
         for (const auto& [id, item] : s.items) {
           if (item.body != "with attachments") continue;
           if (item.asset_ids.size() == 2) return true;
           return std::nullopt;
         }
         return false;
       }},
      {"body edit", [](QuenvaleStore& store) { return capture_plain(store, "old body"); },
       [](QuenvaleStore& store, const std::string& id) { return status_of(store.update_item_body(id, "new body")); },
       [](const StoreSnapshot& s, const std::string& id) -> std::optional<bool> {
         const auto* item = item_in(s, id);
         if (item == nullptr) return std::nullopt;
         if (item->body == "new body") return true;
         if (item->body == "old body") return false;
         return std::nullopt;
       }},
      {"move",
       [](QuenvaleStore& store) {
         auto space = store.create_space_with_type("Elsewhere", kOtherSpaceTypeId);
         EXPECT_TRUE(space.ok());
         return capture_plain(store, "to move") + " " + (space.ok() ? space->id : std::string());
       },
       [](QuenvaleStore& store, const std::string& ids) {
         const auto cut = ids.find(' ');
         return status_of(store.update_item_space(ids.substr(0, cut), ids.substr(cut + 1)));
       },
       [](const StoreSnapshot& s, const std::string& ids) -> std::optional<bool> {
         const auto cut = ids.find(' ');
         const auto* item = item_in(s, ids.substr(0, cut));
         if (item == nullptr) return std::nullopt;
         if (item->space_id == ids.substr(cut + 1)) return true;
         if (item->space_id == kGeneralSpaceId) return false;
         return std::nullopt;
       }},
      {"delete", [](QuenvaleStore& store) { return capture_plain(store, "to delete"); },
       [](QuenvaleStore& store, const std::string& id) { return status_of(store.delete_item(id)); },
       [](const StoreSnapshot& s, const std::string& id) -> std::optional<bool> {
         const auto* item = item_in(s, id);
         if (item == nullptr) return std::nullopt;
         return item->status == "deleted";
       }},
  };
}

struct Sweep {
  FaultKind kind;
  bool persistent;
};

constexpr Sweep kSweeps[] = {
    {FaultKind::read, false}, {FaultKind::write, false}, {FaultKind::sync, false}, {FaultKind::lock, false},
    {FaultKind::read, true},  {FaultKind::write, true},  {FaultKind::sync, true},  {FaultKind::lock, true},
};

// A change from another connection makes the store drop its page cache, so
// the operation reads from the file and its reads are swept too.
void touch_behind_the_store(const fs::path& db) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // As any other process would, it waits out the store's background checks.
  sqlite3_busy_timeout(raw, 5000);
  EXPECT_EQ(sqlite3_exec(raw, "create table if not exists sweep_marker(x); insert into sweep_marker values (1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close_v2(raw);
}

// The faults are injected above the file system, so a memory one serves as
// well and spares the thousands of real syncs.
fs::path scratch_base() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

std::string describe(const Sweep& sweep, std::uint64_t n) {
  return std::string(test_support::fault_kind_name(sweep.kind)) + " #" + std::to_string(n) +
         (sweep.persistent ? " and every later one" : "");
}

// After the fault: the same handle takes a new capture, the file is
// consistent, and a fresh opening works. Remote changes journal nothing and
// bring attachment rows whose files a later download fetches, so for them
// only the file's own integrity counts here (their callers compare rows).
void expect_sound_after(StoreHandle& store, const fs::path& db, const std::string& label, bool remote_rows = false) {
  auto after = store->capture_item_with_assets("after the fault", std::nullopt, std::nullopt, "test", {});
  EXPECT_TRUE(after.ok()) << label << ": the next capture failed: " << after.error().full();
  store.reset();
  const StoreSnapshot snapshot = test_support::check_store(db);
  for (const auto& problem : snapshot.problems) {
    if (remote_rows && !problem.starts_with("integrity_check")) continue;
    ADD_FAILURE() << label << ": " << problem;
  }
  auto reopened = QuenvaleStore::open_at(db);
  ASSERT_TRUE(reopened.ok()) << label << ": reopening failed: " << reopened.error().full();
}

TEST(IoFaults, EveryFailedCallLeavesTheChangeWholeOrAbsent) {
  FaultVfs& vfs = FaultVfs::install();
  for (const Operation& op : operations()) {
    for (const Sweep& sweep : kSweeps) {
      std::uint64_t errors = 0;
      for (std::uint64_t n = 1;; ++n) {
        const std::string label = std::string(op.name) + ", " + describe(sweep, n);
        test_support::TempDir dir(scratch_base());
        const fs::path db = dir.path() / "quenvale.sqlite";
        auto opened = QuenvaleStore::open_at(db);
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        StoreHandle store = std::move(opened).value();
        const std::string subject = op.prepare(*store);
        touch_behind_the_store(db);

        vfs.arm(sweep.kind, n, sweep.persistent);
        const support::Status result = op.run(*store, subject);
        const bool fired = vfs.fired();
        vfs.disarm();

        if (!fired) {
          EXPECT_TRUE(result.ok()) << label << ": failed without a fault: " << result.error().full();
          std::cout << op.name << ", " << describe(sweep, n - 1) << ": " << errors << " of " << n - 1
                    << " failed calls answered an error\n";
          break;
        }
        if (!result.ok()) ++errors;
        if (!result.ok()) {
          EXPECT_FALSE(result.error().full().empty()) << label;
        }
        expect_sound_after(store, db, label);
        const StoreSnapshot snapshot = test_support::check_store(db);
        const std::optional<bool> applied = op.applied(snapshot, subject);
        ASSERT_TRUE(applied.has_value()) << label << ": the change is half done";
        if (result.ok()) {
          EXPECT_TRUE(*applied) << label << ": answered success but the change is missing";
        }
        if (testing::Test::HasFailure()) return;  // one clear report, not hundreds
      }
    }
  }
}

TEST(IoFaults, FailedOpeningsLeaveAStoreThatOpensLater) {
  FaultVfs& vfs = FaultVfs::install();
  for (const bool existing : {false, true}) {
    for (const Sweep& sweep : kSweeps) {
      for (std::uint64_t n = 1;; ++n) {
        const std::string label =
            std::string(existing ? "opening a used store" : "opening a new store") + ", " + describe(sweep, n);
        test_support::TempDir dir(scratch_base());
        const fs::path db = dir.path() / "quenvale.sqlite";
        std::string kept;
        if (existing) {
          auto first = QuenvaleStore::open_at(db);
          ASSERT_TRUE(first.ok()) << first.error().full();
          kept = capture_plain(**first, "kept across openings");
        }

        vfs.arm(sweep.kind, n, sweep.persistent);
        auto opened = QuenvaleStore::open_at(db);
        const bool fired = vfs.fired();
        vfs.disarm();

        if (!fired) {
          EXPECT_TRUE(opened.ok()) << label << ": failed without a fault: " << opened.error().full();
          break;
        }
        if (!opened.ok()) {
          EXPECT_FALSE(opened.error().full().empty()) << label;
          auto again = QuenvaleStore::open_at(db);
          ASSERT_TRUE(again.ok()) << label << ": the next opening failed: " << again.error().full();
          opened = std::move(again);
        }
        StoreHandle store = std::move(opened).value();
        expect_sound_after(store, db, label);
        if (existing) {
          const StoreSnapshot snapshot = test_support::check_store(db);
          EXPECT_NE(item_in(snapshot, kept), nullptr) << label << ": an item was lost";
        }
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// ---- Remote changes ---------------------------------------------------------

// Every row a remote change can write, as text. History rows leave out their
// random ids and their times, so two runs of the same change compare equal.
std::string remote_tables(const fs::path& db) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string out;
  const std::pair<const char*, const char*> tables[] = {
      {"items", "*"},
      {"item_assets", "*"},
      {"spaces", "*"},
      {"space_types", "*"},
      {"sync_history", "entity_type, entity_id, field_name, old_value, replaced_by_client_op_id, server_seq"},
      {"sync_state", "*"},
      {"op_log", "id, sync_status, server_seq"},
  };
  for (const auto& [table, columns] : tables) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = std::string("select ") + columns + " from " + table + " order by rowid";
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(raw);
      continue;
    }
    out += table;
    out += ":\n";
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        out += text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(raw);
  return out;
}

// The trigram index agrees with the items it indexes.
void expect_search_index_sound(const fs::path& db, const std::string& label) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const int rc = sqlite3_exec(raw, "insert into items_fts(items_fts, rank) values ('integrity-check', 1)", nullptr,
                              nullptr, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << label << ": search index: " << sqlite3_errmsg(raw);
  sqlite3_close_v2(raw);
}

SyncEvent remote_event(std::string type, std::string entity_id, nlohmann::json payload, std::int64_t seq) {
  SyncEvent e;
  e.client_op_id = "op_remote_" + std::to_string(seq);
  e.op_type = std::move(type);
  e.entity_type = e.op_type.substr(0, e.op_type.find('.'));
  e.entity_id = std::move(entity_id);
  e.payload = std::move(payload);
  e.payload_version = 6;
  e.client_created_at = "2026-02-01T10:00:00+00:00";
  e.server_seq = seq;
  return e;
}

// A store with local captures, an attachment and a Space of its own, every
// local change already accepted by the service, so remote changes apply.
struct RemoteFixture {
  std::string first_id;
  std::string second_id;
  std::string space_id;
  SyncSnapshot local_snapshot;
};

RemoteFixture make_remote_fixture(const fs::path& db) {
  RemoteFixture out;
  auto opened = QuenvaleStore::open_at(db);
  EXPECT_TRUE(opened.ok()) << opened.error().full();
  if (!opened.ok()) return out;
  QuenvaleStore& store = **opened;
  out.first_id = capture_plain(store, "first local");
  auto second = store.capture_item_with_assets("second local", std::nullopt, std::nullopt, "test", {png_asset()});
  EXPECT_TRUE(second.ok()) << second.error().full();
  if (second.ok()) out.second_id = second->id;
  auto space = store.create_space_with_type("Local", kOtherSpaceTypeId);
  EXPECT_TRUE(space.ok());
  if (space.ok()) out.space_id = space->id;
  auto pending = store.list_pending_sync_events();
  EXPECT_TRUE(pending.ok());
  if (!pending.ok()) return out;
  std::vector<SyncPushAck> acks;
  std::int64_t seq = 1;
  for (const auto& e : *pending) acks.push_back({e.client_op_id, seq++});
  EXPECT_TRUE(store.mark_sync_events_pushed(acks).ok());
  EXPECT_TRUE(store.record_sync_success(10).ok());
  auto snapshot = store.build_sync_snapshot();
  EXPECT_TRUE(snapshot.ok());
  if (snapshot.ok()) out.local_snapshot = std::move(snapshot).value();
  return out;
}

// One pulled page that touches every table a page can: a new item, a body
// edit, a move and a delete of local items, a new Space Type and Space, a
// rename of a local Space.
std::vector<SyncEvent> remote_page(const RemoteFixture& f) {
  using nlohmann::json;
  return {
      remote_event("item.create", "item_remote", {{"body", "made on the other device"}}, 11),
      remote_event("item.update_body", f.first_id, {{"body", "edited on the other device"}}, 12),
      remote_event("item.update_space", f.second_id, {{"toSpaceId", f.space_id}}, 13),
      remote_event("item.delete", f.second_id, json::object(), 14),
      remote_event("space_type.create", "space_type_remote", {{"name", "Theirs"}}, 15),
      remote_event("space.create", "space_remote", {{"name", "Remote"}, {"spaceTypeId", "space_type_remote"}}, 16),
      remote_event("space.rename", f.space_id, {{"name", "Renamed elsewhere"}}, 17),
  };
}

// A vault snapshot that changes a local item, replaces its attachment rows,
// and brings a new Space and a new item with an attachment.
SyncSnapshot remote_snapshot(const RemoteFixture& f) {
  SyncSnapshot snap = f.local_snapshot;
  snap.created_at = "2026-02-01T10:00:00+00:00";
  Space space = snap.spaces.front();
  space.id = "space_snapshot";
  space.name = "From the snapshot";
  space.is_system = false;
  snap.spaces.push_back(space);
  for (auto& item : snap.items) {
    if (item.id == f.first_id) item.body = "snapshot body";
    if (item.id != f.second_id) continue;
    ConsumableItem added = item;
    added.id = "item_snapshot";
    added.body = "whole new from the snapshot";
    added.space_id = space.id;
    for (auto& asset : added.assets) {
      asset.id = "asset_snapshot";
      asset.item_id = added.id;
      asset.relative_path = "assets/items/item_snapshot/asset_snapshot.png";
    }
    item.assets.clear();
    snap.items.push_back(added);
    break;
  }
  return snap;
}

struct RemoteChange {
  const char* name;
  std::function<support::Status(QuenvaleStore&, const RemoteFixture&)> run;
};

std::vector<RemoteChange> remote_changes() {
  return {
      {"pulled page",
       [](QuenvaleStore& store, const RemoteFixture& f) -> support::Status {
         auto cursor = store.apply_sync_events(remote_page(f));
         if (!cursor.ok()) return cursor.error();
         if (*cursor != 17) return support::make_error("cursor " + std::to_string(*cursor));
         return {};
       }},
      {"vault snapshot",
       [](QuenvaleStore& store, const RemoteFixture& f) { return store.apply_sync_snapshot(remote_snapshot(f)); }},
  };
}

TEST(IoFaults, RemoteChangesApplyWholeOrNotAtAll) {
  FaultVfs& vfs = FaultVfs::install();
  test_support::TempDir base(scratch_base());
  const fs::path template_db = base.path() / "template" / "quenvale.sqlite";
  fs::create_directories(template_db.parent_path());
  const RemoteFixture fixture = make_remote_fixture(template_db);
  ASSERT_FALSE(fixture.space_id.empty());
  const std::string before = remote_tables(template_db);

  for (const RemoteChange& change : remote_changes()) {
    // The same change without faults gives the state a success must leave.
    std::string after;
    {
      test_support::TempDir dir(scratch_base());
      fs::copy(template_db.parent_path(), dir.path(), fs::copy_options::recursive);
      auto store = QuenvaleStore::open_at(dir.path() / "quenvale.sqlite");
      ASSERT_TRUE(store.ok()) << store.error().full();
      const support::Status clean = change.run(**store, fixture);
      ASSERT_TRUE(clean.ok()) << change.name << ": " << clean.error().full();
      after = remote_tables(dir.path() / "quenvale.sqlite");
      ASSERT_NE(after, before) << change.name << " changed nothing";
    }
    for (const Sweep& sweep : kSweeps) {
      std::uint64_t errors = 0;
      for (std::uint64_t n = 1;; ++n) {
        const std::string label = std::string(change.name) + ", " + describe(sweep, n);
        test_support::TempDir dir(scratch_base());
        fs::copy(template_db.parent_path(), dir.path(), fs::copy_options::recursive);
        const fs::path db = dir.path() / "quenvale.sqlite";
        auto opened = QuenvaleStore::open_at(db);
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        StoreHandle store = std::move(opened).value();
        touch_behind_the_store(db);

        vfs.arm(sweep.kind, n, sweep.persistent);
        const support::Status result = change.run(*store, fixture);
        const bool fired = vfs.fired();
        vfs.disarm();

        if (!fired) {
          EXPECT_TRUE(result.ok()) << label << ": failed without a fault: " << result.error().full();
          std::cout << change.name << ", " << describe(sweep, n - 1) << ": " << errors << " of " << n - 1
                    << " failed calls answered an error\n";
          break;
        }
        if (!result.ok()) {
          ++errors;
          EXPECT_FALSE(result.error().full().empty()) << label;
        }
        const std::string now = remote_tables(db);
        if (result.ok()) {
          EXPECT_EQ(now, after) << label << ": answered success but the change is not whole";
        } else {
          EXPECT_EQ(now, before) << label << ": failed (" << result.error().full() << ") but left a part behind";
        }
        expect_search_index_sound(db, label);
        expect_sound_after(store, db, label, true);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// ---- Cloud Sync's stored state -----------------------------------------------

// The sync_state rows as text, the time of the last sync masked (each run
// stores its own clock reading).
std::string sync_state_rows(const fs::path& db) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, "select key, value from sync_state order by key", -1, &stmt, nullptr), SQLITE_OK);
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const auto* value = sqlite3_column_text(stmt, 1);
    out += key + "=" + (key == "last_sync_at" ? "<time>" : reinterpret_cast<const char*>(value)) + "\n";
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(raw);
  return out;
}

SyncSession session_of(std::string user, std::optional<std::string> email) {
  SyncSession session;
  session.user_id = std::move(user);
  session.access_token = "token";
  session.account_email = std::move(email);
  return session;
}

template <class T>
support::Status status_of(const support::Result<T>& r) {
  if (r.ok()) return {};
  return r.error();
}

// Each write of Cloud Sync's state is killed at every write, sync and lock it
// makes (a failure from that call on is what a kill leaves on disk): the
// rows are then as before or as after, never, say, "enabled" without the
// vault it belongs to.
TEST(IoFaults, SyncStateWritesAreWholeOrAbsent) {
  struct Write {
    const char* name;
    std::function<support::Status(QuenvaleStore&)> run;
    std::function<support::Status(QuenvaleStore&)> setup = nullptr;  // before the faults
  };
  const std::vector<Write> writes = {
      {"enable", [](QuenvaleStore& s) { return status_of(s.enable_sync("vault_2", "device_2")); }},
      {"error", [](QuenvaleStore& s) { return status_of(s.set_sync_error("reauth_required: refused")); }},
      {"session of another account",
       [](QuenvaleStore& s) { return status_of(s.save_sync_session(session_of("user_2", std::nullopt))); }},
      // Signed out with the vault set aside: signing in again takes it back.
      {"session after a sign-out",
       [](QuenvaleStore& s) { return status_of(s.save_sync_session(session_of("user_1", "a@example.com"))); },
       [](QuenvaleStore& s) { return status_of(s.clear_sync_session()); }},
      {"success", [](QuenvaleStore& s) { return status_of(s.record_sync_success(42)); }},
      {"failure", [](QuenvaleStore& s) { return status_of(s.record_sync_failure(SyncUiState::offline, "offline")); }},
      {"pause", [](QuenvaleStore& s) { return status_of(s.set_sync_paused(true)); }},
  };
  FaultVfs& vfs = FaultVfs::install();
  test_support::TempDir base(scratch_base());
  const fs::path template_db = base.path() / "template" / "quenvale.sqlite";
  fs::create_directories(template_db.parent_path());
  {
    auto store = QuenvaleStore::open_at(template_db);
    ASSERT_TRUE(store.ok()) << store.error().full();
    ASSERT_TRUE((*store)->save_sync_session(session_of("user_1", "a@example.com")).ok());
    ASSERT_TRUE((*store)->enable_sync("vault_1", "device_1").ok());
    ASSERT_TRUE((*store)->record_sync_success(7).ok());
    ASSERT_TRUE((*store)->record_sync_failure(SyncUiState::error, "Cloud Sync failed: boom").ok());
  }

  for (const Write& write : writes) {
    // A copy of the template with the write's set-up done, opened.
    const auto fresh = [&](const test_support::TempDir& dir) {
      fs::copy(template_db.parent_path(), dir.path(), fs::copy_options::recursive);
      auto store = QuenvaleStore::open_at(dir.path() / "quenvale.sqlite");
      EXPECT_TRUE(store.ok()) << store.error().full();
      if (store.ok() && write.setup) {
        EXPECT_TRUE(write.setup(**store).ok()) << write.name;
      }
      return std::move(store).value();
    };
    std::string before;
    std::string after;
    {
      test_support::TempDir dir(scratch_base());
      StoreHandle store = fresh(dir);
      before = sync_state_rows(dir.path() / "quenvale.sqlite");
      const support::Status clean = write.run(*store);
      ASSERT_TRUE(clean.ok()) << write.name << ": " << clean.error().full();
      after = sync_state_rows(dir.path() / "quenvale.sqlite");
      ASSERT_NE(after, before) << write.name << " changed nothing";
    }
    for (const Sweep& sweep : kSweeps) {
      for (std::uint64_t n = 1;; ++n) {
        const std::string label = std::string(write.name) + ", " + describe(sweep, n);
        test_support::TempDir dir(scratch_base());
        StoreHandle store = fresh(dir);

        vfs.arm(sweep.kind, n, sweep.persistent);
        const support::Status result = write.run(*store);
        const bool fired = vfs.fired();
        vfs.disarm();
        store.reset();
        if (!fired) break;

        const std::string now = sync_state_rows(dir.path() / "quenvale.sqlite");
        if (result.ok()) {
          EXPECT_EQ(now, after) << label << ": answered success but the state is not whole";
        } else {
          // The read of the new status after the commit may fail too.
          EXPECT_TRUE(now == before || now == after)
              << label << ": failed (" << result.error().full() << ") but left a part behind:\n"
              << now;
        }
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace quenvale::core
