// Opening the store as the program does at every start (and every sync run and
// backup), at 10,000, 100,000 and 1,000,000 items, each with its whole history
// still pending (a device that never syncs: one pending capture per item) and
// one attachment file for every 20th item (50,000 at a million), one in a
// hundred of them detached but still named by its pending capture. Beside two
// bare baselines: an open with one trivial read, and the least an orphan
// clean-up must do (an open, the attachment rows' paths read into a set, the
// attachment folders walked with one lstat per entry). The files are filled
// with plain SQL and opened once by the store, so the benchmark sees them in
// the state the program leaves them. Repetitions are interleaved; prints each
// figure's median beside the baselines' and the ratios.
// QUENVALE_BENCH_MAX_ITEMS leaves out the larger stores.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/store.hpp"
#include "support/ids.hpp"

#include "median_table.hpp"
#include "store_fill.hpp"

namespace {

namespace fs = std::filesystem;
using quenvale::core::QuenvaleStore;

constexpr int kSizes[] = {10'000, 100'000, 1'000'000};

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

}  // namespace

int main(int argc, char** argv) {
  if (!quenvale::bench::initialize_interleaved(argc, argv)) return 1;
  const char* max_env = std::getenv("QUENVALE_BENCH_MAX_ITEMS");
  const long max_items = max_env != nullptr ? std::strtol(max_env, nullptr, 10) : 1'000'000;

  const fs::path root = fs::temp_directory_path() / ("quenvale-open-bench-" + quenvale::support::random_alnum(10));
  for (int items : kSizes) {
    if (items > max_items) continue;
    StoreFile file{items, root / std::to_string(items) / "quenvale.sqlite"};
    {
      auto created = QuenvaleStore::open_at(file.path);
      if (!created.ok()) die(created.error().full());
    }
    std::fprintf(stderr, "store_open_bench: writing %d items, their pending captures and %d attachments to %s\n", items,
                 items / kAttachmentEvery, file.path.c_str());
    fill(file.path, items);
    write_attachment_files(file.path.parent_path(), items);
    {
      auto first = QuenvaleStore::open_at(file.path);
      if (!first.ok()) die(first.error().full());
    }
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
    const std::string label =
        fmt::format("open {}-item store, {} attachments", file.items, file.items / kAttachmentEvery);
    figures.push_back({fmt::format("store/open/{}", file.items), fmt::format("sqlite/open/{}", file.items),
                       label + ", vs bare open", file.items == 1'000'000 ? "< 50 ms" : "-"});
    figures.push_back({fmt::format("store/open/{}", file.items), fmt::format("sqlite/open_walk/{}", file.items),
                       label + ", vs bare open + walk", "-"});
  }
  quenvale::bench::MedianTable reporter("store", "baseline", std::move(figures));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::error_code ec;
  if (std::getenv("QUENVALE_BENCH_KEEP") == nullptr) fs::remove_all(root, ec);
  return 0;
}
