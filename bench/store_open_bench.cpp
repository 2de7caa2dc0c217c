// Opening the store as the program does at every start (and every sync run),
// at 10,000, 100,000 and 1,000,000 items, beside a bare SQLite baseline that
// opens the same file and runs one trivial read. Each file is filled with
// items and their journal rows through bare SQLite (the index triggers keep
// the full-text table in step), then opened once by the store, so the
// benchmark sees the file in the state the program leaves it. Prints each
// figure's median beside the baseline's and the ratio.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "support/ids.hpp"
#include "support/time.hpp"

#include "median_table.hpp"

namespace {

namespace fs = std::filesystem;
using quenvale::core::QuenvaleStore;

constexpr int kSizes[] = {10'000, 100'000, 1'000'000};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_open_bench: %s\n", what.c_str());
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) die(message ? message : sqlite3_errmsg(db));
}

void bind_text(sqlite3_stmt* stmt, int i, const std::string& v) {
  sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void step_done(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) die(sqlite3_errmsg(db));
  sqlite3_reset(stmt);
}

const std::vector<std::string> kWords{"call",  "note",   "milk",   "plan",   "trip",   "book",
                                      "read",  "code",   "test",   "fix",    "idea",   "draft",
                                      "email", "budget", "garden", "coffee", "flight", "friend"};

// Items and their "item.create" journal rows, as captures leave them.
void fill(const fs::path& path, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open " + path.string());
  exec(db, "begin");
  sqlite3_stmt* item = nullptr;
  sqlite3_stmt* op = nullptr;
  sqlite3_prepare_v2(db,
                     "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, "
                     "created_at, updated_at) values (?1, ?2, 'plain', 'inbox', 'plain', 'inbox', 'space_general', "
                     "?3, 'bench', ?4, ?4)",
                     -1, &item, nullptr);
  sqlite3_prepare_v2(db,
                     "insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, client_op_id, "
                     "payload_version, sync_status) values (?1, 'item', ?2, 'item.create', ?3, ?4, ?1, 6, ?5)",
                     -1, &op, nullptr);
  std::mt19937 rng(20260301);
  std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
  const auto base = quenvale::support::SystemTime(std::chrono::seconds(1'767'225'600));  // 2026-01-01
  for (int n = 0; n < count; ++n) {
    const std::string id = quenvale::support::new_id("item");
    const std::string at = quenvale::support::format_rfc3339_utc(base + std::chrono::seconds(n));
    std::string body = kWords[word(rng)];
    for (int w = 0; w < 5; ++w) body += " " + kWords[word(rng)];
    bind_text(item, 1, id);
    bind_text(item, 2, body);
    bind_text(item, 3, at + ":" + id);
    bind_text(item, 4, at);
    step_done(db, item);
    const std::string op_id = quenvale::support::new_id("op");
    bind_text(op, 1, op_id);
    bind_text(op, 2, id);
    bind_text(op, 3, fmt::format(R"({{"assets":[],"body":"{}","createdAt":"{}","id":"{}"}})", body, at, id));
    bind_text(op, 4, at);
    // Most of the journal has been pushed; the newest tenth is still pending.
    bind_text(op, 5, n < count - count / 10 ? "synced" : "pending");
    step_done(db, op);
  }
  sqlite3_finalize(item);
  sqlite3_finalize(op);
  exec(db, "commit");
  sqlite3_close_v2(db);
}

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

void sqlite_open(benchmark::State& state, const StoreFile* file) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file->path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "select count(*) from sqlite_master", -1, &stmt, nullptr);
    if (sqlite3_step(stmt) != SQLITE_ROW) die(sqlite3_errmsg(db));
    benchmark::DoNotOptimize(sqlite3_column_int(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const fs::path root = fs::temp_directory_path() / ("quenvale-open-bench-" + quenvale::support::random_alnum(10));
  for (int items : kSizes) {
    StoreFile file{items, root / std::to_string(items) / "quenvale.sqlite"};
    {
      auto created = QuenvaleStore::open_at(file.path);
      if (!created.ok()) die(created.error().full());
    }
    std::fprintf(stderr, "store_open_bench: writing %d items to %s\n", items, file.path.c_str());
    fill(file.path, items);
    {
      auto first = QuenvaleStore::open_at(file.path);
      if (!first.ok()) die(first.error().full());
    }
    g_files.push_back(std::move(file));
  }

  for (const auto& file : g_files) {
    benchmark::RegisterBenchmark(fmt::format("store/open/{}", file.items).c_str(), store_open, &file)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(fmt::format("sqlite/open/{}", file.items).c_str(), sqlite_open, &file)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
  }

  std::vector<quenvale::bench::MedianFigure> figures;
  for (const auto& file : g_files) {
    figures.push_back({fmt::format("store/open/{}", file.items), fmt::format("sqlite/open/{}", file.items),
                       fmt::format("open a {}-item store", file.items), file.items == 1'000'000 ? "< 50 ms" : "-"});
  }
  quenvale::bench::MedianTable reporter("store", "bare SQLite", std::move(figures));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::error_code ec;
  if (std::getenv("QUENVALE_BENCH_KEEP") == nullptr) fs::remove_all(root, ec);
  return 0;
}
