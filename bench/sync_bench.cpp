// Cloud Sync's store side: one pulled page of 100 operations applied (the
// target is under 20 ms), and 10,000 journal operations taken through the
// push path (pending listing, then acknowledgements marked in pages of 500)
// and through the pull path (100 pages of 100 applied), beside bare SQLite
// inserts of the same count in the same transaction shape; the pull also
// beside bare SQLite writing what the apply writes, with its statements.
//
// Over loopback HTTP (with the test services built): whole sync runs against
// the project's own sync service, one pushing 10,000 pending operations (pages
// of 500, then their echoes pulled in pages of 100; QUENVALE_BENCH_PUSH_OPS)
// and one pulling and applying 10,000 remote operations
// (QUENVALE_BENCH_PULL_OPS); each reports operations per second and, as the
// counter "x_bare_sqlite", its time over that of bare SQLite writing what the
// run wrote with the store's statements ("bare_s"): for the push, on a copy
// of the store's file made before the run, each page marked sent in one
// transaction and each echoed page checked in one; for the pull, the pulled
// captures written with the apply's own statements, after each run (medians
// of both). The counter "x_bare_client" sets the run beside a bare client
// doing the same: those SQLite writes plus every request the run made sent
// again, in order, with its body, to the same service, and each reply read
// whole and parsed ("bare_http_s"; a push sent again keeps its first numbers
// there, so the service's work is the same). Beside them, a pulled page of
// 10,000 operations read as it arrives and parsed whole.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "core/sync_event.hpp"
#include "support/ids.hpp"

#ifdef QUENVALE_BENCH_LOOPBACK
#include "fakes/sync_service.hpp"
#include "support/http.hpp"
#include "sync/services/backend_http.hpp"
#include "sync/services/protocol.hpp"
#include "sync/services/sync_runner/run_loop.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using quenvale::core::QuenvaleStore;
using quenvale::core::StoreHandle;
using quenvale::core::SyncEvent;
using quenvale::core::SyncPushAck;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

struct Folder {
  fs::path path = fs::temp_directory_path() / ("quenvale-sync-bench-" + quenvale::support::random_alnum(10));
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

StoreHandle open_store(const fs::path& db) {
  auto store = QuenvaleStore::open_at(db);
  if (!store.ok()) die(store.error().full());
  return store.value();
}

std::vector<std::string> capture(QuenvaleStore& store, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    auto item = store.capture_item_with_assets("note " + std::to_string(i), std::nullopt, std::nullopt, "bench", {});
    if (!item.ok()) die(item.error().full());
    ids.push_back(item->id);
  }
  return ids;
}

// A page of remote edits spread over the items: body, star, move and delete.
std::vector<SyncEvent> page(const std::vector<std::string>& items, std::int64_t first_seq, int size) {
  std::vector<SyncEvent> out;
  for (int i = 0; i < size; ++i) {
    SyncEvent e;
    e.client_op_id = quenvale::support::new_id("op");
    e.entity_type = "item";
    e.entity_id = items[static_cast<std::size_t>(first_seq + i) % items.size()];
    e.payload_version = 6;
    e.client_created_at = "2026-02-01T10:00:00+00:00";
    e.server_seq = first_seq + i;
    switch (i % 4) {
      case 0:
        e.op_type = "item.update_body";
        e.payload = {{"body", "remote " + std::to_string(first_seq + i)}, {"updatedAt", e.client_created_at}};
        break;
      case 1:
        e.op_type = "item.update_star";
        e.payload = {{"starredAt", e.client_created_at}, {"updatedAt", e.client_created_at}};
        break;
      case 2:
        e.op_type = "item.update_space";
        e.payload = {{"toSpaceId", "space_general"}};
        break;
      default:
        e.op_type = "item.create";
        e.payload = {{"body", "new"}};
        e.entity_id = quenvale::support::new_id("item");
        break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Bare SQLite: `count` rows inserted in transactions of `per_transaction`.
void bare_inserts(const fs::path& db_path, int count, int per_transaction) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) die("open");
  sqlite3_exec(db, "pragma journal_mode = wal; create table if not exists t (id text primary key, body text)", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "insert into t (id, body) values (?1, ?2)", -1, &stmt, nullptr);
  for (int i = 0; i < count; ++i) {
    if (i % per_transaction == 0) sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
    const std::string id = quenvale::support::new_id("op");
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, "{\"body\":\"remote\"}", -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
    if (i % per_transaction == per_transaction - 1 || i == count - 1) {
      sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Bare SQLite running the statements the store's apply runs for these pages,
// on a file the store made (its indexes and full-text triggers): per page one
// immediate transaction with the cursor read and written; per operation the
// echo check, the local-change check, the item read with its attachments and
// the history row before a change, and the change itself.
void bare_apply(const fs::path& db_path, const std::vector<std::vector<SyncEvent>>& pages) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) die("open");
  sqlite3_busy_timeout(db, 5000);
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    return stmt;
  };
  auto text = [](sqlite3_stmt* stmt, int i, const std::string& v) {
    sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  auto run = [&](sqlite3_stmt* stmt) {
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  };
  sqlite3_stmt* cursor = prepare("select value from sync_state where key = 'last_pulled_server_seq'");
  sqlite3_stmt* echo = prepare("select 1 from op_log where client_op_id = ?1 limit 1");
  sqlite3_stmt* local = prepare(
      "select 1 from op_log where entity_type = ?1 and entity_id = ?2 and op_type in (?3) and (sync_status = "
      "'pending' or (sync_status = 'synced' and server_seq is not null and server_seq > ?4)) limit 1");
  sqlite3_stmt* item = prepare(
      "select i.id, i.body, i.body_format, i.status, i.kind, i.queue_id, i.space_id, s.name as space_name, "
      "i.sort_key, i.source, i.created_at, i.updated_at, i.deleted_at, i.purge_after, i.starred_at "
      "from items i join spaces s on s.id = i.space_id where i.id = ?1");
  sqlite3_stmt* assets = prepare(
      "select id, item_id, kind, capture_mode, mime_type, filename, relative_path, size_bytes, sha256, width, "
      "height, created_at from item_assets where item_id in (?1) order by created_at asc, id asc");
  sqlite3_stmt* history = prepare(
      "insert into sync_history (id, entity_type, entity_id, field_name, old_value, replaced_by_client_op_id, "
      "server_seq, created_at, expires_at) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  sqlite3_stmt* body = prepare("update items set body = ?1, updated_at = ?2 where id = ?3");
  sqlite3_stmt* star = prepare("update items set starred_at = ?1, updated_at = ?2 where id = ?3");
  sqlite3_stmt* move = prepare("update items set space_id = ?1, updated_at = ?2 where id = ?3");
  sqlite3_stmt* create = prepare(
      "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, created_at, "
      "updated_at, deleted_at, purge_after, starred_at) values (?1, ?2, 'plain', 'inbox', 'plain', 'inbox', "
      "'space_general', ?3, 'sync', ?4, ?4, null, null, null) on conflict(id) do nothing");
  sqlite3_stmt* clear_assets = prepare("delete from item_assets where item_id = ?1");
  sqlite3_stmt* save_cursor = prepare(
      "insert into sync_state (key, value) values ('last_pulled_server_seq', ?1) on conflict(key) do update set "
      "value = excluded.value");
  for (const auto& events : pages) {
    if (sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    run(cursor);
    std::int64_t last = 0;
    for (const auto& e : events) {
      text(echo, 1, e.client_op_id);
      run(echo);
      last = std::max(last, e.server_seq.value_or(0));
      if (e.op_type == "item.create") {
        text(create, 1, e.entity_id);
        text(create, 2, e.payload.value("body", ""));
        text(create, 3, e.client_created_at + ":" + e.entity_id);
        text(create, 4, e.client_created_at);
        run(create);
        text(clear_assets, 1, e.entity_id);
        run(clear_assets);
        continue;
      }
      text(local, 1, e.entity_type);
      text(local, 2, e.entity_id);
      text(local, 3, e.op_type);
      sqlite3_bind_int64(local, 4, e.server_seq.value_or(0));
      run(local);
      text(item, 1, e.entity_id);
      run(item);
      text(assets, 1, e.entity_id);
      run(assets);
      text(history, 1, quenvale::support::new_id("hist"));
      text(history, 2, e.entity_type);
      text(history, 3, e.entity_id);
      text(history, 4, e.op_type);
      text(history, 5, "old");
      text(history, 6, e.client_op_id);
      sqlite3_bind_int64(history, 7, e.server_seq.value_or(0));
      text(history, 8, e.client_created_at);
      text(history, 9, e.client_created_at);
      run(history);
      sqlite3_stmt* change = e.op_type == "item.update_body" ? body : e.op_type == "item.update_star" ? star : move;
      const std::string value = e.op_type == "item.update_body"   ? e.payload.value("body", "")
                                : e.op_type == "item.update_star" ? e.client_created_at
                                                                  : e.payload.value("toSpaceId", "");
      text(change, 1, value);
      text(change, 2, e.client_created_at);
      text(change, 3, e.entity_id);
      run(change);
    }
    text(save_cursor, 1, std::to_string(last));
    run(save_cursor);
    if (sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  }
  for (auto* stmt : {cursor, echo, local, item, assets, history, body, star, move, create, clear_assets, save_cursor}) {
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

void BM_ApplyOnePullPage(benchmark::State& state) {
  Folder folder;
  auto store = open_store(folder.path / "quenvale.sqlite");
  const auto items = capture(*store, 1'000);
  std::int64_t seq = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto events = page(items, seq, 100);
    seq += 100;
    state.ResumeTiming();
    auto cursor = store->apply_sync_events(events);
    if (!cursor.ok()) die(cursor.error().full());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ApplyOnePullPage)->Unit(benchmark::kMillisecond);

void BM_Push10kJournalOperations(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    auto store = open_store(folder.path / "quenvale.sqlite");
    capture(*store, 10'000);
    state.ResumeTiming();
    auto pending = store->list_pending_sync_events();
    if (!pending.ok()) die(pending.error().full());
    std::vector<SyncPushAck> acks;
    std::int64_t seq = 0;
    for (const auto& e : *pending) {
      acks.push_back({e.client_op_id, ++seq});
      if (acks.size() == 500) {
        if (!store->mark_sync_events_pushed(acks).ok()) die("mark");
        acks.clear();
      }
    }
    if (!store->mark_sync_events_pushed(acks).ok()) die("mark");
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_Push10kJournalOperations)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Pull10kOperationsIn100Pages(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    auto store = open_store(folder.path / "quenvale.sqlite");
    const auto items = capture(*store, 1'000);
    std::vector<std::vector<SyncEvent>> pages;
    pages.reserve(100);
    for (int p = 0; p < 100; ++p) pages.push_back(page(items, 1 + p * 100, 100));
    state.ResumeTiming();
    for (const auto& events : pages) {
      if (!store->apply_sync_events(events).ok()) die("apply");
    }
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_Pull10kOperationsIn100Pages)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same fixture and pages, written by bare SQLite with the same statements.
void BM_BareSqlitePull10kOperationsIn100Pages(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    std::vector<std::vector<SyncEvent>> pages;
    {
      auto store = open_store(folder.path / "quenvale.sqlite");
      const auto items = capture(*store, 1'000);
      pages.reserve(100);
      for (int p = 0; p < 100; ++p) pages.push_back(page(items, 1 + p * 100, 100));
    }
    state.ResumeTiming();
    bare_apply(folder.path / "quenvale.sqlite", pages);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_BareSqlitePull10kOperationsIn100Pages)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareSqlite10kInsertsIn100Transactions(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    state.ResumeTiming();
    bare_inserts(folder.path / "bare.sqlite", 10'000, 100);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_BareSqlite10kInsertsIn100Transactions)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareSqlite10kInsertsIn20Transactions(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    state.ResumeTiming();
    bare_inserts(folder.path / "bare.sqlite", 10'000, 500);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_BareSqlite10kInsertsIn20Transactions)->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef QUENVALE_BENCH_LOOPBACK

// A copy of the store's file at `to`, as it is now, for a baseline to write.
void copy_database(const fs::path& from, const fs::path& to) {
  sqlite3* db = nullptr;
  if (sqlite3_open(from.c_str(), &db) != SQLITE_OK) die("open");
  const std::string sql = "vacuum into '" + to.string() + "'";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  sqlite3_close(db);
}

// Bare SQLite writing what a push run writes, with the store's statements, on
// a copy of its file (its indexes and the journal's count triggers), at the
// store's durability: per pushed page of `push_page` one immediate
// transaction that reads the oldest pending rows and marks each sent with its
// server sequence (the body of a create cut out); per echoed page of
// `pull_page` one that reads the cursor and checks each operation as an
// echo, writing nothing; then the cursor and the run's success, once.
void bare_push(const fs::path& db_path, int push_page, int pull_page) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) die("open");
  sqlite3_busy_timeout(db, 5000);
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    return stmt;
  };
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  };
  auto done = [&](sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  };
  // The copy comes in the rollback journal mode; the store writes through WAL.
  exec("pragma journal_mode = wal");
  sqlite3_stmt* pending = prepare(
      "select client_op_id, entity_type, entity_id, op_type, payload_version, payload, created_at from op_log "
      "where sync_status = 'pending' order by created_at asc, rowid asc limit ?1");
  sqlite3_stmt* mark = prepare(
      "update op_log set sync_status = 'synced', server_seq = ?1, synced_at = ?2, sync_error = null, payload = case "
      "when op_type in ('item.create', 'item.update_body') and json_valid(payload) then json_remove(payload, "
      "'$.body') else payload end where client_op_id = ?3");
  sqlite3_stmt* cursor = prepare("select value from sync_state where key = 'last_pulled_server_seq'");
  sqlite3_stmt* echo = prepare("select 1 from op_log where client_op_id = ?1 limit 1");
  sqlite3_stmt* state = prepare(
      "insert into sync_state (key, value) values (?1, ?2) on conflict(key) do update set value = excluded.value");
  const std::string now = "2026-02-01T10:00:00.000Z";
  std::vector<std::string> sent;
  std::int64_t seq = 0;
  for (;;) {
    exec("begin immediate");
    sqlite3_bind_int(pending, 1, push_page);
    std::vector<std::string> page;
    while (sqlite3_step(pending) == SQLITE_ROW) {
      page.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(pending, 0)));
      for (int c = 1; c < 7; ++c) benchmark::DoNotOptimize(sqlite3_column_text(pending, c));
    }
    sqlite3_reset(pending);
    for (const auto& id : page) {
      sqlite3_bind_int64(mark, 1, ++seq);
      sqlite3_bind_text(mark, 2, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
      sqlite3_bind_text(mark, 3, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      done(mark);
    }
    exec("commit");
    sent.insert(sent.end(), page.begin(), page.end());
    if (page.size() < static_cast<std::size_t>(push_page)) break;
  }
  for (std::size_t at = 0; at < sent.size(); at += static_cast<std::size_t>(pull_page)) {
    exec("begin immediate");
    while (sqlite3_step(cursor) == SQLITE_ROW) {
    }
    sqlite3_reset(cursor);
    for (std::size_t i = at; i < std::min(sent.size(), at + static_cast<std::size_t>(pull_page)); ++i) {
      sqlite3_bind_text(echo, 1, sent[i].data(), static_cast<int>(sent[i].size()), SQLITE_STATIC);
      if (sqlite3_step(echo) != SQLITE_ROW) die("an echo was not found");
      sqlite3_reset(echo);
    }
    exec("commit");
  }
  exec("begin immediate");
  const std::string last = std::to_string(seq);
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"last_pulled_server_seq", last},
                                   {"last_sync_at", now},
                                   {"message", "Synced"}}) {
    sqlite3_bind_text(state, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(state, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    done(state);
  }
  exec("commit");
  for (auto* stmt : {pending, mark, cursor, echo, state}) sqlite3_finalize(stmt);
  sqlite3_close(db);
}

namespace sync = quenvale::sync::services;
using quenvale::test_support::LoopbackSyncService;

constexpr const char* kUser = "user_bench";
constexpr const char* kToken = "token-bench";

// Seconds bare SQLite takes to write `count` pulled captures as the apply
// writes them, in pages of 100, on a new file the store made.
double bare_pull_seconds(int count) {
  Folder folder;
  open_store(folder.path / "quenvale.sqlite").reset();
  std::vector<std::vector<SyncEvent>> pages;
  for (int n = 0; n < count; ++n) {
    if (n % 100 == 0) pages.emplace_back();
    SyncEvent e;
    e.client_op_id = quenvale::support::new_id("op");
    e.entity_type = "item";
    e.entity_id = quenvale::support::new_id("item");
    e.op_type = "item.create";
    e.payload_version = 6;
    e.client_created_at = "2026-02-01T10:00:00+00:00";
    e.server_seq = n + 1;
    e.payload = {{"body", "note " + std::to_string(n)}};
    pages.back().push_back(std::move(e));
  }
  const auto start = std::chrono::steady_clock::now();
  bare_apply(folder.path / "quenvale.sqlite", pages);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds a bare client takes to send again, one after the other, the
// requests the service logged from `from` on, reading each reply whole and
// parsing it.
double bare_http_seconds(const LoopbackSyncService& service, std::size_t from) {
  const auto logged = service.requests();
  auto client = quenvale::support::http::Client::create();
  if (!client.ok()) die(client.error().full());
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = from; i < logged.size(); ++i) {
    quenvale::support::http::Request request;
    request.method = "POST";
    request.url = sync::sync_endpoint_url(service.base_url(), logged[i].endpoint);
    request.headers = {{"Authorization", logged[i].authorization}, {"Content-Type", "application/json"}};
    request.body = logged[i].body;
    request.max_body_bytes = std::size_t{256} << 20;
    auto reply = client->send(request);
    if (!reply.ok()) die(reply.error().full());
    if (!reply->success() || reply->body_error) die("send again " + logged[i].endpoint + ": " + reply->body);
    auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) die("parse the reply of " + logged[i].endpoint);
    benchmark::DoNotOptimize(parsed);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Device {
  Folder folder;
  StoreHandle store = open_store(folder.path / "quenvale.sqlite");

  Device() {
    quenvale::core::SyncSession session;
    session.user_id = kUser;
    session.access_token = kToken;
    if (!store->save_sync_session(session).ok()) die("sign in");
  }

  void run(const LoopbackSyncService& service) {
    auto client = sync::HttpSyncBackendClient::from_config(
        {"local-override", service.base_url(), "http://127.0.0.1:1", "key"}, kToken);
    if (!client.ok()) die(client.error().full());
    auto status = sync::sync_runner::run_sync_once(*store, **client);
    if (!status.ok()) die(status.error().full());
  }
};

void start(LoopbackSyncService& service) {
  service.add_token(kToken, kUser);
  service.start();
}

// Seconds bare SQLite takes to write what a push run wrote, on `copy`: a copy
// of the store's file made before the run.
double bare_push_seconds(const fs::path& copy) {
  const auto start = std::chrono::steady_clock::now();
  bare_push(copy, 500, 100);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// QUENVALE_BENCH_<NAME>_OPS sets the operation counts (default "10000"; for
// example "10000,100000").
void counts_from(benchmark::internal::Benchmark* b, const char* name) {
  const char* env = std::getenv(name);
  std::string list = env != nullptr && *env != '\0' ? env : "10000";
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    b->Arg(std::stol(list.substr(at, comma - at)));
    at = comma + 1;
  }
}

void push_sizes(benchmark::internal::Benchmark* b) { counts_from(b, "QUENVALE_BENCH_PUSH_OPS"); }
void pull_sizes(benchmark::internal::Benchmark* b) { counts_from(b, "QUENVALE_BENCH_PULL_OPS"); }

// Our run's median beside the bare SQLite writes alone and beside them with
// the same requests sent again (the bare client).
void set_bare_ratios(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& bare,
                     const std::vector<double>& http) {
  std::vector<double> bare_client;
  for (std::size_t i = 0; i < bare.size(); ++i) bare_client.push_back(bare[i] + http[i]);
  state.counters["bare_s"] = median_of(bare);
  state.counters["bare_http_s"] = median_of(http);
  state.counters["x_bare_sqlite"] = median_of(ours) / median_of(bare);
  state.counters["x_bare_client"] = median_of(ours) / median_of(bare_client);
}

void BM_LoopbackRunPushingOperations(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<double> ours;
  std::vector<double> bare;
  std::vector<double> http;
  for (auto _ : state) {
    state.PauseTiming();
    LoopbackSyncService service;
    start(service);
    Device device;
    device.run(service);  // registered, empty snapshot stored
    capture(*device.store, count);
    Folder baseline;
    copy_database(device.folder.path / "quenvale.sqlite", baseline.path / "quenvale.sqlite");
    const std::size_t first_request = service.requests().size();
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    device.run(service);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    state.PauseTiming();
    bare.push_back(bare_push_seconds(baseline.path / "quenvale.sqlite"));
    http.push_back(bare_http_seconds(service, first_request));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  set_bare_ratios(state, ours, bare, http);
}
BENCHMARK(BM_LoopbackRunPushingOperations)
    ->Apply(push_sizes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The text of one pulled page of `count` edits with 200-character bodies.
std::string pulled_page_text(int count) {
  quenvale::sync::services::SyncPullResponse reply;
  for (int n = 0; n < count; ++n) {
    SyncEvent e;
    e.client_op_id = quenvale::support::new_id("op");
    e.entity_type = "item";
    e.entity_id = quenvale::support::new_id("item");
    e.op_type = "item.update_body";
    e.payload_version = 6;
    e.client_created_at = "2026-02-01T10:00:00+00:00";
    e.server_seq = n + 1;
    e.payload = {{"body", std::string(190, 'b') + " caf\u00e9 " + std::to_string(n)},
                 {"updatedAt", "2026-02-01T10:00:00+00:00"}};
    reply.events.push_back(std::move(e));
  }
  reply.latest_server_seq = count;
  return quenvale::sync::services::serialize_pull_response(reply);
}

// A page of 10,000 operations read as it arrives (64 KiB at a time), beside
// the same text parsed whole by the strict reader: the streamed read decodes
// strings itself, so this shows what that costs.
void BM_PulledPageReadAsItArrives(benchmark::State& state) {
  const std::string text = pulled_page_text(10'000);
  for (auto _ : state) {
    std::size_t at = 0;
    auto page = quenvale::sync::services::read_pull_response(
        [&](std::span<std::uint8_t> out) -> quenvale::support::Result<std::size_t> {
          const std::size_t n = std::min({out.size(), text.size() - at, std::size_t{64} * 1024});
          std::copy_n(text.data() + at, n, out.data());
          at += n;
          return n;
        },
        std::numeric_limits<std::size_t>::max());
    if (!page.ok()) die(page.error().full());
    if (page->events.size() != 10'000) die("the pulled page was cut");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PulledPageReadAsItArrives)->Unit(benchmark::kMillisecond);

void BM_PulledPageParsedWhole(benchmark::State& state) {
  const std::string text = pulled_page_text(10'000);
  for (auto _ : state) {
    auto page = quenvale::sync::services::deserialize_pull_response(text);
    if (!page.ok() || page->events.size() != 10'000) die("parse the pulled page");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PulledPageParsedWhole)->Unit(benchmark::kMillisecond);

void BM_LoopbackRunPullingOperations(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  LoopbackSyncService service;
  start(service);
  {
    Device first;
    first.run(service);
    capture(*first.store, count);
    first.run(service);
  }
  // Each run is followed by its baseline, so both see the same load; the
  // ratio is that of their medians.
  std::vector<double> ours;
  std::vector<double> bare;
  std::vector<double> http;
  for (auto _ : state) {
    state.PauseTiming();
    Device device;
    const std::size_t first_request = service.requests().size();
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    device.run(service);  // the empty snapshot, then pages of 100
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    state.PauseTiming();
    bare.push_back(bare_pull_seconds(count));
    http.push_back(bare_http_seconds(service, first_request));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  set_bare_ratios(state, ours, bare, http);
}
BENCHMARK(BM_LoopbackRunPullingOperations)
    ->Apply(pull_sizes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

#endif

}  // namespace

BENCHMARK_MAIN();
