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

namespace {

namespace fs = std::filesystem;
using quenvale::core::QuenvaleStore;

constexpr int kSizes[] = {10'000, 100'000, 1'000'000};
constexpr int kAttachmentEvery = 20;
constexpr int kDetachedEvery = 100;  // of the attachments

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_open_bench: %s\n", what.c_str());
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    die(message ? message : sqlite3_errmsg(db));
  }
}

// Items, their pending "item.create" rows and their attachment rows, each
// table in one statement over a counter.
void fill(const fs::path& path, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open " + path.string());
  const std::string counter = fmt::format(
      "with recursive n(x) as (select 0 union all select x + 1 from n where x < {}), "
      "w(k, word) as (values (0, 'call'), (1, 'note'), (2, 'milk'), (3, 'plan'), (4, 'trip'), (5, 'book'), "
      "(6, 'read'), (7, 'code'), (8, 'test'), (9, 'idea'), (10, 'draft'), (11, 'email'), (12, 'budget'), "
      "(13, 'garden'), (14, 'coffee'), (15, 'flight'), (16, 'friend'), (17, 'meeting')), "
      "v as (select x, printf('item_%032x', x) as id, printf('asset_%032x', x) as asset, "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + x, 'unixepoch') as at, "
      "(select word from w where k = x % 18) || ' ' || (select word from w where k = (x * 7 + 3) % 18) || ' ' || "
      "(select word from w where k = (x * 13 + 5) % 18) || ' ' || x as body from n)",
      count - 1);
  const std::string asset_path = "'assets/items/' || id || '/' || asset || '.txt'";
  const std::string attached = fmt::format("x % {} = 0", kAttachmentEvery);
  exec(db, "begin");
  exec(db, counter +
               " insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, "
               "created_at, updated_at) select id, body, 'plain', 'inbox', 'plain', 'inbox', 'space_general', "
               "at || ':' || id, 'bench', at, at from v");
  exec(db, counter +
               " insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, client_op_id, "
               "payload_version, sync_status) select 'op_' || substr(id, 6), 'item', id, 'item.create', "
               "'{\"assets\":[' || (case when " +
               attached + " then '{\"id\":\"' || asset || '\",\"relativePath\":\"' || " + asset_path +
               " || '\"}' else '' end) || '],\"body\":\"' || body || '\",\"createdAt\":\"' || at || "
               "'\",\"id\":\"' || id || '\"}', at, 'op_' || substr(id, 6), 6, 'pending' from v");
  exec(db, counter + fmt::format(" insert into item_assets (id, item_id, kind, capture_mode, mime_type, filename, "
                                 "relative_path, size_bytes, sha256, width, height, created_at) select asset, id, "
                                 "'file', 'file', 'text/plain', 'a.txt', {}, 3, '', 0, 0, at from v where {} and "
                                 "(x / {}) % {} != 1",
                                 asset_path, attached, kAttachmentEvery, kDetachedEvery));
  exec(db, "commit");
  sqlite3_close_v2(db);
}

// One small file per attachment, older than the clean-up's grace period.
void write_attachment_files(const fs::path& root, int count) {
  const timespec old[2] = {{1'767'225'600, 0}, {1'767'225'600, 0}};
  for (int x = 0; x < count; x += kAttachmentEvery) {
    const fs::path folder = root / "assets" / "items" / fmt::format("item_{:032x}", x);
    fs::create_directories(folder);
    const fs::path file = folder / fmt::format("asset_{:032x}.txt", x);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "abc", 3) != 3) die("write " + file.string());
    ::futimens(fd, old);
    ::close(fd);
  }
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
