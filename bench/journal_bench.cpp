// The journal as the store ages on a device that never syncs.
//
// - The sync status (asked for after every action) at 10,000, 100,000 and
//   1,000,000 pending changes, beside bare SQLite reading the same state rows
//   and counting the pending rows.
// - One edit of a 1 MB note that has been edited many times, beside bare
//   SQLite running the same statements in one transaction (the update, the
//   removal of the item's earlier pending body edit, the journal insert);
//   after at least 100 edits the store file's size is printed, and the size
//   after 100 edits each pushed (acknowledged as the sync service does).
//
// The stores are filled with plain SQL; repetitions are interleaved. Prints
// each figure's median beside the baseline's and the ratio.
// QUENVALE_BENCH_MAX_ITEMS leaves out the larger stores.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "core/sync_event.hpp"
#include "support/ids.hpp"
#include "support/time.hpp"

#include "median_table.hpp"

namespace {

namespace fs = std::filesystem;
using quenvale::core::QuenvaleStore;
using quenvale::core::StoreHandle;

constexpr int kPendingSizes[] = {10'000, 100'000, 1'000'000};
constexpr std::size_t kNoteBytes = 1'000'000;
constexpr int kEdits = 100;

// std::exit does not unwind the stack, so main's clean-up is not reached and the stores written so
// far stay in the temporary folder.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "journal_bench: %s\n", what.c_str());
  std::exit(1);
}

sqlite3* open_bare(const fs::path& path) {
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error, so a store must have made the database
  // before this is called.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open " + path.string());
  // The store may have the same file open on its own connection; a lock held there is waited for
  // up to 5 seconds.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite may fail without giving a message, so the connection's last error is the fallback.
    // The message is not freed because die ends the process.
    die(message ? message : sqlite3_errmsg(db));
  }
}

StoreHandle open_store(const fs::path& path) {
  auto store = QuenvaleStore::open_at(path);
  if (!store.ok()) die(store.error().full());
  return std::move(store).value();
}

// `count` pending body edits with payloads of a capture's size, by plain SQL.
void fill_pending(const fs::path& path, int count) {
  sqlite3* db = open_bare(path);
  // A single statement, so all rows go in with one commit. The recursion starts at 0 and stops at
  // count - 1: a count of 3 gives 0, 1 and 2. Row 0 comes out whatever the bound, so count must be
  // at least 1. Doubled braces are fmt's escape for the JSON's own; the one real placeholder is
  // the bound.
  exec(db, fmt::format("with recursive n(x) as (select 0 union all select x + 1 from n where x < {}) "
                       "insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, client_op_id, "
                       "payload_version, sync_status) select printf('op_%032x', x), 'item', printf('item_%032x', x), "
                       "'item.create', '{{\"assets\":[],\"body\":\"call the garden people about the coffee ' || x || "
                       "'\",\"bodyFormat\":\"plain\",\"id\":\"' || printf('item_%032x', x) || '\"}}', "
                       "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + x, 'unixepoch'), printf('op_%032x', x), 6, "
                       "'pending' from n",
                       count - 1));
  sqlite3_close_v2(db);
}

// One filled file seen from both sides: store is our open handle, while the baseline opens path on
// a connection of its own. pending is the count both must report.
struct PendingStore {
  int pending;
  fs::path path;
  StoreHandle store;
};

// The registered benchmarks keep references to these elements, so the vector must not grow once
// registration starts, nor be cleared before the run is over.
std::vector<PendingStore> g_pending;

void store_sync_status(benchmark::State& state, PendingStore* file) {
  for (auto _ : state) {
    auto status = file->store->sync_status();
    // A wrong count ends the run, so a fast but false answer cannot become a figure.
    if (!status.ok() || status->pending_count != file->pending) die("sync status");
  }
}

void sqlite_sync_status(benchmark::State& state, PendingStore* file) {
  // Opening and preparing come before the loop; the timing covers running the two statements and
  // copying their rows.
  sqlite3* db = open_bare(file->path);
  sqlite3_stmt* state_rows = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "select key, value from sync_state", -1, &state_rows, nullptr);
  sqlite3_prepare_v2(db, "select count(*) from op_log where sync_status = 'pending'", -1, &count, nullptr);
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (sqlite3_step(state_rows) == SQLITE_ROW) {
      // SQLite's text pointers last only until the next step, so the values are copied into
      // strings.
      pairs.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(state_rows, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(state_rows, 1)));
    }
    sqlite3_reset(state_rows);
    if (sqlite3_step(count) != SQLITE_ROW || sqlite3_column_int64(count, 0) != file->pending) die("count");
    // A reset lets the statement run again and ends its read, so no old snapshot is held between
    // iterations.
    sqlite3_reset(count);
    benchmark::DoNotOptimize(pairs.size());
  }
  sqlite3_finalize(state_rows);
  sqlite3_finalize(count);
  sqlite3_close_v2(db);
}

// ---- Edits of a large note ----------------------------------------------------

struct NoteStore {
  fs::path path;
  StoreHandle store;      // ours
  sqlite3* db = nullptr;  // the baseline's
  std::string item_id;
  // Numbers the next body, and is the limit the size functions count up to. It carries on across
  // iterations and repetitions.
  int edits = 0;
};

NoteStore g_ours;
NoteStore g_bare;

// The body is exactly kNoteBytes long and differs with each edit number. It holds only letters,
// digits and spaces, which lets bare_edit place it in JSON without escaping.
std::string note_body(int edit) {
  std::string body = fmt::format("edit {} ", edit);
  body.resize(kNoteBytes, 'x');
  return body;
}

void store_edit(NoteStore& note) {
  // Counted up before use: make_note wrote body 0, so the first edit writes "edit 1".
  auto edited = note.store->update_item_body(note.item_id, note_body(++note.edits));
  if (!edited.ok()) die(edited.error().full());
}

// The item update, the removal of the earlier pending body and the journal
// row with the whole body, as an edit writes them.
void bare_edit(NoteStore& note) {
  sqlite3* db = note.db;
  const std::string body = note_body(++note.edits);
  const std::string now = quenvale::support::now_rfc3339();
  const std::string op = quenvale::support::new_id("op");
  // Takes the write lock at once and puts the three statements in one transaction, so they cost
  // one commit and not three.
  exec(db, "begin immediate");
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "update items set body = ?1, updated_at = ?2 where id = ?3", -1, &update, nullptr);
  // SQLITE_STATIC means SQLite keeps the pointer without copying, so body, now, op and payload
  // must live until their statements are finalized.
  sqlite3_bind_text(update, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
  sqlite3_bind_text(update, 2, now.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(update, 3, note.item_id.c_str(), -1, SQLITE_STATIC);
  if (sqlite3_step(update) != SQLITE_DONE) die(sqlite3_errmsg(db));
  sqlite3_finalize(update);
  sqlite3_stmt* drop = nullptr;
  // Run before the insert, so after each edit the item has just one pending body edit, the newest.
  sqlite3_prepare_v2(db,
                     "delete from op_log where entity_type = 'item' and entity_id = ?1 and op_type = "
                     "'item.update_body' and sync_status = 'pending'",
                     -1, &drop, nullptr);
  sqlite3_bind_text(drop, 1, note.item_id.c_str(), -1, SQLITE_STATIC);
  if (sqlite3_step(drop) != SQLITE_DONE) die(sqlite3_errmsg(db));
  sqlite3_finalize(drop);
  const std::string payload = fmt::format(R"({{"body":"{}","updatedAt":"{}"}})", body, now);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, client_op_id, "
                     "payload_version, sync_status) values (?1, 'item', ?2, 'item.update_body', ?3, ?4, ?1, 6, "
                     "'pending')",
                     -1, &insert, nullptr);
  // The statement uses ?1 twice, so one binding fills both id and client_op_id.
  sqlite3_bind_text(insert, 1, op.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(insert, 2, note.item_id.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(insert, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert, 4, now.c_str(), -1, SQLITE_STATIC);
  if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
  sqlite3_finalize(insert);
  exec(db, "commit");
}

void store_edit_note(benchmark::State& state) {
  for (auto _ : state) store_edit(g_ours);
}

void sqlite_edit_note(benchmark::State& state) {
  for (auto _ : state) bare_edit(g_bare);
}

// The baseline's note is made through the store as well, so both sides start from the same tables
// and the same first body.
NoteStore make_note(const fs::path& path) {
  NoteStore note;
  note.path = path;
  note.store = open_store(path);
  auto item = note.store->capture_item_with_assets(note_body(0), std::nullopt, std::nullopt, "bench", {});
  if (!item.ok()) die(item.error().full());
  note.item_id = item->id;
  return note;
}

std::uintmax_t database_bytes(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t total = 0;
  // Recent writes may still be in the write-ahead log, so it counts too. When there is no such
  // file the error is set and nothing is added.
  for (const char* suffix : {"", "-wal"}) {
    const auto size = fs::file_size(path.string() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

// A store edited until it has seen `edits` edits, then checkpointed.
std::uintmax_t size_after_edits(NoteStore& note, void (*edit)(NoteStore&), int edits) {
  while (note.edits < edits) edit(note);
  sqlite3* db = open_bare(note.path);
  // Moves the log's pages into the main file and cuts the log to zero length, so the size shows
  // what the store keeps and not how recently it was written.
  exec(db, "pragma wal_checkpoint(truncate)");
  sqlite3_close_v2(db);
  return database_bytes(note.path);
}

// 100 edits of a note on a device that pushes after each one.
std::uintmax_t size_after_pushed_edits(const fs::path& path) {
  NoteStore note = make_note(path);
  // Plays the service's sequence number. It lives outside the lambda, so numbers go on rising from
  // one push to the next.
  std::int64_t seq = 0;
  const auto push = [&] {
    auto pending = note.store->list_pending_sync_events();
    if (!pending.ok()) die(pending.error().full());
    std::vector<quenvale::core::SyncPushAck> acks;
    for (const auto& e : *pending) acks.push_back({e.client_op_id, ++seq});
    if (auto st = note.store->mark_sync_events_pushed(acks); !st.ok()) die(st.error().full());
  };
  // Acknowledges what creating the note left pending, so the pushes in the loop carry only the
  // edits.
  push();
  while (note.edits < kEdits) {
    store_edit(note);
    push();
  }
  // The store is closed first, so the checkpoint runs with no other connection of this process on
  // the file.
  note.store.reset();
  sqlite3* db = open_bare(note.path);
  exec(db, "pragma wal_checkpoint(truncate)");
  sqlite3_close_v2(db);
  return database_bytes(note.path);
}

}  // namespace

int main(int argc, char** argv) {
  if (!quenvale::bench::initialize_interleaved(argc, argv)) return 1;
  const char* max_env = std::getenv("QUENVALE_BENCH_MAX_ITEMS");
  // Sizes above the limit are skipped: 100000 keeps the stores of 10,000 and 100,000. Text that is
  // not a number reads as 0 and skips all three, leaving the edit benchmarks.
  const long max_pending = max_env != nullptr ? std::strtol(max_env, nullptr, 10) : 1'000'000;

  const fs::path root = fs::temp_directory_path() / ("quenvale-journal-bench-" + quenvale::support::random_alnum(10));
  for (int pending : kPendingSizes) {
    if (pending > max_pending) continue;
    const fs::path path = root / std::to_string(pending) / "quenvale.sqlite";
    // Opened and closed once so that the file and its tables exist before fill_pending writes to
    // them with plain SQL.
    open_store(path).reset();
    std::fprintf(stderr, "journal_bench: writing %d pending changes to %s\n", pending, path.c_str());
    fill_pending(path, pending);
    g_pending.push_back({pending, path, open_store(path)});
  }
  g_ours = make_note(root / "note-ours" / "quenvale.sqlite");
  g_bare = make_note(root / "note-bare" / "quenvale.sqlite");
  // The store's handle is closed before the bare connection opens, so the baseline has its file to
  // itself.
  g_bare.store.reset();
  g_bare.db = open_bare(g_bare.path);

  auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
  };
  std::vector<quenvale::bench::MedianFigure> figures;
  for (auto& file : g_pending) {
    add(fmt::format("store/sync_status/{}", file.pending),
        [&file](benchmark::State& s) { store_sync_status(s, &file); });
    add(fmt::format("sqlite/sync_status/{}", file.pending),
        [&file](benchmark::State& s) { sqlite_sync_status(s, &file); });
    figures.push_back({fmt::format("store/sync_status/{}", file.pending),
                       fmt::format("sqlite/sync_status/{}", file.pending),
                       fmt::format("sync status, {} pending changes", file.pending), "-"});
  }
  benchmark::RegisterBenchmark("store/edit_note", store_edit_note)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("sqlite/edit_note", sqlite_edit_note)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true);
  figures.push_back({"store/edit_note", "sqlite/edit_note", "edit a 1 MB note (journal: newest pending body)", "-"});

  quenvale::bench::MedianTable reporter("store", "bare SQLite", std::move(figures));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  g_pending.clear();
  sqlite3_close_v2(g_bare.db);
  // The benchmarks have already edited this note, so only the edits still short of 100 are added:
  // 65 after 35. If it has had more than 100, that count is used and printed.
  const int edits = std::max(kEdits, g_ours.edits);
  const auto ours = size_after_edits(g_ours, &store_edit, edits);
  g_ours.store.reset();
  std::printf("\nstore file after %d edits of a 1 MB note: %.1f MB\n", edits, static_cast<double>(ours) / 1e6);
  const auto pushed = size_after_pushed_edits(root / "note-pushed" / "quenvale.sqlite");
  std::printf("store file after %d edits of a 1 MB note, each pushed: %.1f MB\n", kEdits,
              static_cast<double>(pushed) / 1e6);

  std::error_code ec;
  // Only whether the variable is set matters; even an empty value keeps the stores. A failed
  // removal does not change the exit status.
  if (std::getenv("QUENVALE_BENCH_KEEP") == nullptr) fs::remove_all(root, ec);
  return 0;
}
