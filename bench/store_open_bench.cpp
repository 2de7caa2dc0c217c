// Opening the store as the program does at every start (and every sync run and
// backup), at 10,000, 100,000 and 1,000,000 items, each with its whole history
// still pending (a device that never syncs: one pending capture per item) and
// one attachment file for every 20th item (50,000 at a million), one in a
// hundred of them detached but still named by its pending capture. Beside two
// bare baselines: an open with one trivial read, and the least an orphan
// clean-up must do (an open, the attachment rows' paths read into a set, the
// attachment folders walked with one lstat per entry); the latter also stands
// beside the program's background clean-ups, opened and waited for. Then the
// first Inbox page as the workbench asks for it (200 items, the view's count,
// their attachments) with and without its JSON, and once more just after an
// opening whose background run was started (it waits for the store to be
// left alone), beside the same statements in bare SQLite; a page from the middle of the Inbox with the four views'
// counts, beside the page's own statements; the counts alone; one capture
// while the database check walks the file on its own connection; and one
// capture just after an opening whose file changed since its last check
// (so the checks read it whole), beside one into a store long open. The files
// are filled with plain SQL and opened once by the store, so the benchmark
// sees them in the state the program leaves them. The sweeps start their
// run at once, so they time its work rather than its wait. Repetitions are
// interleaved; prints each figure's median beside the baselines' and the
// ratios. QUENVALE_BENCH_MAX_ITEMS leaves out the larger stores;
// QUENVALE_BENCH_FIXTURES names a folder where the filled stores are kept for
// the next run, which takes them as they are.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/queries.hpp"
#include "core/store.hpp"
#include "core/types.hpp"
#include "support/ids.hpp"

#include "median_table.hpp"
#include "store_fill.hpp"

namespace {

namespace fs = std::filesystem;
using quenvale::core::QuenvaleStore;
using quenvale::core::StoreHandle;
namespace queries = quenvale::core::queries;

constexpr int kSizes[] = {10'000, 100'000, 1'000'000};
constexpr int kPageSize = 200;  // the workbench's page

using quenvale::bench::store_fill::die;
using quenvale::bench::store_fill::fill;
using quenvale::bench::store_fill::kAttachmentEvery;
using quenvale::bench::store_fill::write_attachment_files;

struct StoreFile {
  int items;
  fs::path path;
};

std::vector<StoreFile> g_files;

void store_open(benchmark::State& state, const StoreFile* file) {
  for (auto _ : state) {
    auto store = QuenvaleStore::open_at(file->path);
    if (!store.ok()) die(store.error().full());
    benchmark::DoNotOptimize(store.value().get());
  }
}

// Started at once: the sweeps time the work, not the quiet period the
// program's run waits for before it starts.
QuenvaleStore::HousekeepingHooks unsettled() {
  QuenvaleStore::HousekeepingHooks hooks;
  hooks.settle = std::chrono::milliseconds(0);
  return hooks;
}

// The program's background clean-ups after an opening, waited for.
void store_sweep(benchmark::State& state, const StoreFile* file) {
  for (auto _ : state) {
    auto store = QuenvaleStore::open_at(file->path);
    if (!store.ok()) die(store.error().full());
    store.value()->start_background_housekeeping(unsettled());
    auto swept = store.value()->wait_for_background_housekeeping();
    if (!swept.ok()) die(swept.error().full());
  }
}

// The same for a file changed since its last check (its record removed
// before each opening): the checks read it whole.
void store_sweep_changed(benchmark::State& state, const StoreFile* file) {
  const fs::path record = file->path.string() + ".checked";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(record, ec);
    state.ResumeTiming();
    auto store = QuenvaleStore::open_at(file->path);
    if (!store.ok()) die(store.error().full());
    store.value()->start_background_housekeeping(unsettled());
    auto swept = store.value()->wait_for_background_housekeeping();
    if (!swept.ok()) die(swept.error().full());
  }
}

sqlite3* bare_open(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "select count(*) from sqlite_master", -1, &stmt, nullptr);
  if (sqlite3_step(stmt) != SQLITE_ROW) die(sqlite3_errmsg(db));
  benchmark::DoNotOptimize(sqlite3_column_int(stmt, 0));
  sqlite3_finalize(stmt);
  return db;
}

void sqlite_open(benchmark::State& state, const StoreFile* file) {
  for (auto _ : state) sqlite3_close_v2(bare_open(file->path));
}

std::size_t walk(const fs::path& folder, const std::unordered_set<std::string>& referenced) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::size_t unreferenced = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const fs::path path = folder / entry->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      unreferenced += walk(path, referenced);
    } else if (!referenced.contains(path.string())) {
      ++unreferenced;
    }
  }
  ::closedir(dir);
  return unreferenced;
}

void sqlite_open_walk(benchmark::State& state, const StoreFile* file) {
  const fs::path root = file->path.parent_path();
  for (auto _ : state) {
    sqlite3* db = bare_open(file->path);
    std::unordered_set<std::string> referenced;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "select relative_path from item_assets", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      referenced.insert((root / reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))).string());
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(walk(root / "assets" / "items", referenced));
    sqlite3_close_v2(db);
  }
}

// One store per file for the list benchmarks, opened once outside the timing.
std::map<const StoreFile*, StoreHandle> g_listing;

QuenvaleStore& listing_store(const StoreFile* file) {
  auto& store = g_listing[file];
  if (!store) {
    auto opened = QuenvaleStore::open_at(file->path);
    if (!opened.ok()) die(opened.error().full());
    store = std::move(opened).value();
  }
  return *store;
}

void store_list_page(benchmark::State& state, const StoreFile* file, bool json) {
  QuenvaleStore& store = listing_store(file);
  for (auto _ : state) {
    auto page = store.list_items_page("inbox", std::nullopt, std::nullopt, kPageSize, std::nullopt);
    if (!page.ok()) die(page.error().full());
    if (json) {
      benchmark::DoNotOptimize(quenvale::core::serialize_consumable_items(page->items));
    } else {
      benchmark::DoNotOptimize(page->items.size());
    }
  }
}

// The first Inbox page asked for right after an opening, while the
// program's background checks and clean-ups have just started; only the
// page is timed.
void store_list_page_after_open(benchmark::State& state, const StoreFile* file) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = QuenvaleStore::open_at(file->path);
    if (!store.ok()) die(store.error().full());
    store.value()->start_background_housekeeping();
    state.ResumeTiming();
    auto page = store.value()->list_items_page("inbox", std::nullopt, std::nullopt, kPageSize, std::nullopt);
    if (!page.ok()) die(page.error().full());
    benchmark::DoNotOptimize(quenvale::core::serialize_consumable_items(page->items));
    state.PauseTiming();
    auto swept = store.value()->wait_for_background_housekeeping();
    if (!swept.ok()) die(swept.error().full());
    state.ResumeTiming();
  }
}

// Captures go to a copy of each store made afresh by every run, so the
// other figures read the file as it was filled.
std::map<const StoreFile*, fs::path> g_capture_copy;
std::map<const StoreFile*, StoreHandle> g_capturing;

const fs::path& capture_copy(const StoreFile* file) {
  auto& copy = g_capture_copy[file];
  if (copy.empty()) {
    copy = file->path.parent_path().parent_path() / fmt::format("{}-captures", file->items) / "quenvale.sqlite";
    std::error_code ec;
    fs::remove_all(copy.parent_path(), ec);
    fs::create_directories(copy.parent_path());
    fs::copy_file(file->path, copy);
  }
  return copy;
}

void capture_one(QuenvaleStore& store) {
  auto item = store.capture_item_with_assets("  bench capture note  ", std::nullopt, std::nullopt, "bench", {});
  if (!item.ok()) die(item.error().full());
}

// One capture into a store opened long before, with nothing in the background.
void store_capture_idle(benchmark::State& state, const StoreFile* file) {
  auto& store = g_capturing[file];
  if (!store) {
    auto opened = QuenvaleStore::open_at(capture_copy(file));
    if (!opened.ok()) die(opened.error().full());
    store = std::move(opened).value();
  }
  for (auto _ : state) capture_one(*store);
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  return stmt;
}

// One capture into a store opened long before while the database check
// walks the file over and over on a reading connection of its own, as the
// background's check does: what its walk, which cannot pause, costs a write.
void store_capture_during_check(benchmark::State& state, const StoreFile* file) {
  auto& store = g_capturing[file];
  if (!store) {
    auto opened = QuenvaleStore::open_at(capture_copy(file));
    if (!opened.ok()) die(opened.error().full());
    store = std::move(opened).value();
  }
  std::atomic<bool> done{false};
  std::thread checking([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(capture_copy(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
    while (!done.load()) {
      sqlite3_stmt* stmt = prepare(db, "pragma quick_check");
      while (sqlite3_step(stmt) == SQLITE_ROW) {
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
  });
  for (auto _ : state) capture_one(*store);
  done.store(true);
  checking.join();
}

// The soonest a capture follows an opening in the program: its window has
// to show and a note be typed first, which takes longer than this.
void first_keystrokes() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// One capture into a store opened long before, after the same pause: the
// processor's caches and the system's are then as cold as for a capture
// just after an opening, which the captures of store_capture_idle, one
// straight after another, never find.
void store_capture_idle_paused(benchmark::State& state, const StoreFile* file) {
  auto& store = g_capturing[file];
  if (!store) {
    auto opened = QuenvaleStore::open_at(capture_copy(file));
    if (!opened.ok()) die(opened.error().full());
    store = std::move(opened).value();
  }
  for (auto _ : state) {
    state.PauseTiming();
    first_keystrokes();
    state.ResumeTiming();
    capture_one(*store);
  }
}

// One capture just after an opening, while the background checks run: the
// captures before it changed the file, so the checks read it whole.
void store_capture_after_open(benchmark::State& state, const StoreFile* file) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = QuenvaleStore::open_at(capture_copy(file));
    if (!store.ok()) die(store.error().full());
    store.value()->start_background_housekeeping();
    first_keystrokes();
    state.ResumeTiming();
    capture_one(*store.value());
    state.PauseTiming();
    auto swept = store.value()->wait_for_background_housekeeping();
    if (!swept.ok()) die(swept.error().full());
    store.value().reset();
    state.ResumeTiming();
  }
}

// The same capture just after an opening with nothing started in the
// background: what a first write costs a store just opened (its caches
// cold), apart from what the checks add.
void store_capture_after_quiet_open(benchmark::State& state, const StoreFile* file) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = QuenvaleStore::open_at(capture_copy(file));
    if (!store.ok()) die(store.error().full());
    first_keystrokes();
    state.ResumeTiming();
    capture_one(*store.value());
    state.PauseTiming();
    store.value().reset();
    state.ResumeTiming();
  }
}

// The cursor of the page that starts halfway through the Inbox.
std::map<const StoreFile*, std::string> g_middle_cursor;

const std::string& middle_cursor(const StoreFile* file) {
  auto& cursor = g_middle_cursor[file];
  if (cursor.empty()) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file->path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "select sort_key from items where queue_id = 'inbox' order by sort_key limit 1 offset ?1",
                       -1, &stmt, nullptr);
    sqlite3_bind_int(stmt, 1, file->items / 2);
    if (sqlite3_step(stmt) != SQLITE_ROW) die(sqlite3_errmsg(db));
    cursor = std::string("|") + reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
  return cursor;
}

// A page from the middle of the Inbox with its total, then the four views'
// counts, as the workbench asks for them while paging.
void store_list_page_deep(benchmark::State& state, const StoreFile* file) {
  QuenvaleStore& store = listing_store(file);
  const std::string& after = middle_cursor(file);
  for (auto _ : state) {
    auto page = store.list_items_page("inbox", std::nullopt, std::nullopt, kPageSize, after);
    if (!page.ok()) die(page.error().full());
    auto counts = store.count_items(std::nullopt, std::nullopt);
    if (!counts.ok() || counts->inbox != file->items) die("count items");
    benchmark::DoNotOptimize(page->items.size());
  }
}

void store_count_items(benchmark::State& state, const StoreFile* file) {
  QuenvaleStore& store = listing_store(file);
  for (auto _ : state) {
    auto counts = store.count_items(std::nullopt, std::nullopt);
    if (!counts.ok() || counts->inbox != file->items) die("count items");
  }
}

std::size_t read_row(sqlite3_stmt* stmt) {
  std::size_t bytes = 0;
  for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
    if (sqlite3_column_text(stmt, c) != nullptr) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
  }
  return bytes;
}

// The statements of one page in one read transaction: the view's count, one
// row beyond the page, the page's attachments.
void sqlite_list_page(benchmark::State& state, const StoreFile* file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file->path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
  const std::string where = "where i.queue_id = ?1 and i.status != 'deleted'";
  for (auto _ : state) {
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* count = prepare(db, "select count(*) from items i " + where);
    sqlite3_bind_text(count, 1, "inbox", -1, SQLITE_STATIC);
    if (sqlite3_step(count) != SQLITE_ROW) die(sqlite3_errmsg(db));
    benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
    sqlite3_finalize(count);
    sqlite3_stmt* page =
        prepare(db, fmt::format("{} {} order by i.sort_key asc limit ?2", queries::kItemScanSelect, where));
    sqlite3_bind_text(page, 1, "inbox", -1, SQLITE_STATIC);
    sqlite3_bind_int64(page, 2, kPageSize + 1);
    std::vector<std::string> ids;
    while (sqlite3_step(page) == SQLITE_ROW) {
      benchmark::DoNotOptimize(read_row(page));
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(page, 0)));
    }
    sqlite3_finalize(page);
    std::string sql =
        "select id, item_id, kind, capture_mode, mime_type, filename, relative_path, size_bytes, sha256, width, "
        "height, created_at from item_assets where item_id in (";
    for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ") order by created_at asc, rowid asc";
    sqlite3_stmt* assets = prepare(db, sql);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      sqlite3_bind_text(assets, static_cast<int>(i + 1), ids[i].c_str(), -1, SQLITE_STATIC);
    }
    while (sqlite3_step(assets) == SQLITE_ROW) benchmark::DoNotOptimize(read_row(assets));
    sqlite3_finalize(assets);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

// The deep page's statements without any count: one row beyond the page
// after the cursor, the page's attachments.
void sqlite_list_page_deep(benchmark::State& state, const StoreFile* file) {
  const std::string after_key = middle_cursor(file).substr(1);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file->path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
  for (auto _ : state) {
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* page = prepare(db, fmt::format("{} where i.queue_id = ?1 and i.status != 'deleted' and "
                                                 "i.sort_key > ?2 order by i.sort_key asc limit ?3",
                                                 queries::kItemScanSelect));
    sqlite3_bind_text(page, 1, "inbox", -1, SQLITE_STATIC);
    sqlite3_bind_text(page, 2, after_key.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(page, 3, kPageSize + 1);
    std::vector<std::string> ids;
    while (sqlite3_step(page) == SQLITE_ROW) {
      benchmark::DoNotOptimize(read_row(page));
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(page, 0)));
    }
    sqlite3_finalize(page);
    std::string sql =
        "select id, item_id, kind, capture_mode, mime_type, filename, relative_path, size_bytes, sha256, width, "
        "height, created_at from item_assets where item_id in (";
    for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ") order by created_at asc, rowid asc";
    sqlite3_stmt* assets = prepare(db, sql);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      sqlite3_bind_text(assets, static_cast<int>(i + 1), ids[i].c_str(), -1, SQLITE_STATIC);
    }
    while (sqlite3_step(assets) == SQLITE_ROW) benchmark::DoNotOptimize(read_row(assets));
    sqlite3_finalize(assets);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

// Fills the store file unless an earlier run finished filling it there.
void prepare_store(const StoreFile& file) {
  const fs::path ready = file.path.parent_path() / "filled";
  if (fs::exists(ready)) return;
  std::error_code ec;
  fs::remove_all(file.path.parent_path(), ec);
  {
    auto created = QuenvaleStore::open_at(file.path);
    if (!created.ok()) die(created.error().full());
  }
  std::fprintf(stderr, "store_open_bench: writing %d items, their pending captures and %d attachments to %s\n",
               file.items, file.items / kAttachmentEvery, file.path.c_str());
  fill(file.path, file.items);
  write_attachment_files(file.path.parent_path(), file.items);
  {
    auto first = QuenvaleStore::open_at(file.path);
    if (!first.ok()) die(first.error().full());
  }
  std::ofstream(ready) << "filled\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (!quenvale::bench::initialize_interleaved(argc, argv)) return 1;
  const char* max_env = std::getenv("QUENVALE_BENCH_MAX_ITEMS");
  const long max_items = max_env != nullptr ? std::strtol(max_env, nullptr, 10) : 1'000'000;

  const char* kept_env = std::getenv("QUENVALE_BENCH_FIXTURES");
  const bool kept = kept_env != nullptr && *kept_env != '\0';
  const fs::path root =
      kept ? fs::path(kept_env)
           : fs::temp_directory_path() / ("quenvale-open-bench-" + quenvale::support::random_alnum(10));
  for (int items : kSizes) {
    if (items > max_items) continue;
    StoreFile file{items, root / std::to_string(items) / "quenvale.sqlite"};
    prepare_store(file);
    g_files.push_back(std::move(file));
  }

  auto add = [](const std::string& name, auto fn, const StoreFile* file) {
    benchmark::RegisterBenchmark(name.c_str(), fn, file)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
  };
  std::vector<quenvale::bench::MedianFigure> figures;
  for (const auto& file : g_files) {
    add(fmt::format("store/open/{}", file.items), store_open, &file);
    add(fmt::format("sqlite/open/{}", file.items), sqlite_open, &file);
    add(fmt::format("sqlite/open_walk/{}", file.items), sqlite_open_walk, &file);
    add(fmt::format("store/sweep/{}", file.items), store_sweep, &file);
    add(fmt::format("store/sweep_changed/{}", file.items), store_sweep_changed, &file);
    add(
        fmt::format("store/list_page/{}", file.items),
        [](benchmark::State& state, const StoreFile* f) { store_list_page(state, f, true); }, &file);
    add(
        fmt::format("store/list_page_rows/{}", file.items),
        [](benchmark::State& state, const StoreFile* f) { store_list_page(state, f, false); }, &file);
    add(fmt::format("sqlite/list_page/{}", file.items), sqlite_list_page, &file);
    // Each pass waits for the background run, which starts after a quiet period.
    benchmark::RegisterBenchmark(fmt::format("store/list_page_after_open/{}", file.items).c_str(),
                                 store_list_page_after_open, &file)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    add(fmt::format("store/list_page_deep/{}", file.items), store_list_page_deep, &file);
    add(fmt::format("store/count_items/{}", file.items), store_count_items, &file);
    add(fmt::format("sqlite/list_page_deep/{}", file.items), sqlite_list_page_deep, &file);
    add(fmt::format("store/capture_idle/{}", file.items), store_capture_idle, &file);
    add(fmt::format("store/capture_during_check/{}", file.items), store_capture_during_check, &file);
    // Each pass waits for the checks of a whole file: a few passes per repetition.
    add(fmt::format("store/capture_after_quiet_open/{}", file.items), store_capture_after_quiet_open, &file);
    add(fmt::format("store/capture_idle_paused/{}", file.items), store_capture_idle_paused, &file);
    benchmark::RegisterBenchmark(fmt::format("store/capture_after_open/{}", file.items).c_str(),
                                 store_capture_after_open, &file)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    const std::string label =
        fmt::format("open {}-item store, {} attachments", file.items, file.items / kAttachmentEvery);
    figures.push_back({fmt::format("store/open/{}", file.items), fmt::format("sqlite/open/{}", file.items),
                       label + ", vs bare open", file.items == 1'000'000 ? "< 50 ms" : "-"});
    figures.push_back({fmt::format("store/open/{}", file.items), fmt::format("sqlite/open_walk/{}", file.items),
                       label + ", vs bare open + walk", "-"});
    figures.push_back({fmt::format("store/sweep/{}", file.items), fmt::format("sqlite/open_walk/{}", file.items),
                       "  open + background checks and clean-ups, vs bare open + walk", "<= 1.1x"});
    figures.push_back({fmt::format("store/sweep_changed/{}", file.items),
                       fmt::format("sqlite/open_walk/{}", file.items), "  the same for a file changed since its check",
                       "-"});
    figures.push_back({fmt::format("store/capture_after_open/{}", file.items),
                       fmt::format("store/capture_idle/{}", file.items),
                       "  a capture just after opening, vs an idle one", "<= 1.1x"});
    figures.push_back({fmt::format("store/capture_during_check/{}", file.items),
                       fmt::format("store/capture_idle/{}", file.items),
                       "  a capture while the database check walks the file, vs an idle one", "-"});
    figures.push_back({fmt::format("store/capture_after_open/{}", file.items),
                       fmt::format("store/capture_after_quiet_open/{}", file.items),
                       "  the same, vs one after an opening without background work", "-"});
    figures.push_back({fmt::format("store/capture_after_quiet_open/{}", file.items),
                       fmt::format("store/capture_idle_paused/{}", file.items),
                       "  a capture just after a quiet opening, vs an idle one after the same pause", "-"});
    figures.push_back({fmt::format("store/capture_after_open/{}", file.items),
                       fmt::format("store/capture_idle_paused/{}", file.items),
                       "  a capture just after opening, vs an idle one after the same pause", "<= 1.1x"});
    figures.push_back({fmt::format("store/list_page/{}", file.items), fmt::format("sqlite/list_page/{}", file.items),
                       fmt::format("first Inbox page of {} + JSON", file.items), "-"});
    figures.push_back({fmt::format("store/list_page_after_open/{}", file.items),
                       fmt::format("sqlite/list_page/{}", file.items),
                       fmt::format("first Inbox page of {} + JSON just after opening", file.items), "-"});
    figures.push_back({fmt::format("store/list_page_rows/{}", file.items),
                       fmt::format("sqlite/list_page/{}", file.items),
                       fmt::format("first Inbox page of {}, rows only", file.items), "-"});
    figures.push_back({fmt::format("store/list_page_deep/{}", file.items),
                       fmt::format("sqlite/list_page_deep/{}", file.items),
                       fmt::format("mid-Inbox page of {} + counts, vs page alone", file.items),
                       file.items == 1'000'000 ? "< 20 ms" : "-"});
    figures.push_back({fmt::format("store/count_items/{}", file.items),
                       fmt::format("sqlite/list_page_deep/{}", file.items),
                       fmt::format("four view counts of {}, vs a page", file.items), "-"});
  }
  quenvale::bench::MedianTable reporter("store", "baseline", std::move(figures));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  g_listing.clear();
  g_capturing.clear();
  std::error_code copy_ec;
  for (const auto& [file, copy] : g_capture_copy) fs::remove_all(copy.parent_path(), copy_ec);
  std::error_code ec;
  if (!kept && std::getenv("QUENVALE_BENCH_KEEP") == nullptr) fs::remove_all(root, ec);
  return 0;
}
