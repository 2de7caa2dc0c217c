// Backup export and import of large stores beside the common tools on the
// same files: the export beside `zip -r` at the same Deflate level (and, for
// the attachments, beside `cp -r`), the import beside `unzip`. Three stores:
//   attachments  10,000 items and 1 GiB of attachments
//   items        300,000 items of short bodies, filled by plain SQL
//   text         600 MiB of item text in bodies of 1,000,000 bytes (each
//                within the capture limit), filled by plain SQL
// Every run happens in a child process, so its peak resident memory and the
// bytes it writes are the child's own; they are reported beside the
// archive's size. Repetitions are interleaved, so load from other work on
// the machine falls on ours and the baselines alike; the page cache is warm
// for all. Before the runs each store is exported and imported once into a
// new store, and the two must hold the same items and attachment bytes.
//
// What each figure includes (the export does more than the tools, on purpose):
//   export   the database's online snapshot, data/quenvale.json, one Markdown
//            note per item, every attachment, manifest.json and
//            checksums.sha256 through zlib Deflate level 6 (large entries in
//            blocks on several threads); each attachment is hashed as it is
//            written and checked against its row; the archive is fsynced,
//            then its directory and local headers are read back before the
//            rename.
//   zip -r   `zip -6` (Info-ZIP's own Deflate, level 6) of the database file
//            and the attachment folder; no fsync, no read-back.
//   cp -r    a copy of the same database file and attachment folder.
//   import   reads and checks the whole archive as above but the items,
//            takes a rollback snapshot, inflates the attachments into a
//            staging folder beside the data on up to four threads (checked
//            again as they stream), replaces every row in one transaction,
//            checking each item as it is read (the data file is parsed
//            once), rebuilds the search index once, and swaps the
//            attachment folders.
//   unzip    `unzip -o` of the export's archive: inflate and write the files.
//
//   QUENVALE_BENCH_BACKUP_MIB          attachment megabytes (default 1024)
//   QUENVALE_BENCH_BACKUP_ITEMS        items of the attachments store (default 10000)
//   QUENVALE_BENCH_BACKUP_LARGE_ITEMS  items of the items store (default 300000)
//   QUENVALE_BENCH_BACKUP_TEXT_MIB     item text of the text store (default 600)
//   QUENVALE_BENCH_BACKUP_REPETITIONS  runs of each figure (default 5, at least 2)
//   QUENVALE_BENCH_BACKUP_DIR          where the stores are built (default TMPDIR)
// A size of 0 leaves that store out.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "commands/application/backup_service.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"
#include "core/types.hpp"
#include "median_table.hpp"
#include "support/ids.hpp"
#include "support/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace backup_service = quenvale::commands::application::backup_service;
using quenvale::core::QuenvaleStore;

constexpr std::size_t kAssetBytes = 16 * 1024 * 1024;
constexpr std::size_t kTextBodyBytes = 1'000'000;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// What a child used: its peak RSS in KiB (0 on failure) and the bytes it
// wrote to files, its own children's included.
struct ChildUsage {
  long peak_kib = 0;
  std::uint64_t written = 0;
};

// Runs `work` in a child. The peak counts the pages the child inherits, so
// the fixtures are built in children too and this process stays small.
template <class F>
ChildUsage run_child(F&& work) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return {};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  constexpr std::uint64_t kBlockBytes = 512;  // the unit of ru_oublock
  return {usage.ru_maxrss, static_cast<std::uint64_t>(usage.ru_oublock) * kBlockBytes};
}

template <class F>
long run_in_child(F&& work) {
  return run_child(std::forward<F>(work)).peak_kib;
}

bool export_store(const fs::path& db, const fs::path& archive) {
  auto store = QuenvaleStore::open_at(db);
  if (!store.ok()) return false;
  auto exported = backup_service::backup_export_command(**store, archive.string());
  if (!exported.ok()) std::fprintf(stderr, "backup_bench: export: %s\n", exported.error().full().c_str());
  return exported.ok();
}

bool import_store(const fs::path& db, const fs::path& archive) {
  auto store = QuenvaleStore::open_at(db);
  if (!store.ok()) return false;
  auto imported = backup_service::backup_import_command(**store, archive.string(), true);
  if (!imported.ok()) std::fprintf(stderr, "backup_bench: import: %s\n", imported.error().full().c_str());
  return imported.ok();
}

// A digest of every item with its attachment rows, and of every attachment
// file's path and bytes: equal for two stores that hold the same.
std::string store_digest(const fs::path& db) {
  quenvale::support::Sha256 hash;
  const auto add = [&hash](std::string_view text) {
    hash.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    hash.update({reinterpret_cast<const std::uint8_t*>("\n"), 1});
  };
  const auto items = quenvale::core::for_each_backup_item(db, [&](const quenvale::core::ConsumableItem& item) {
    add(quenvale::core::serialize_consumable_item(item));
    return quenvale::support::Status();
  });
  if (!items.ok()) return "items: " + items.error().full();
  const auto assets = db.parent_path() / "assets";
  std::map<std::string, std::string> files;
  if (fs::exists(assets)) {
    for (const auto& e : fs::recursive_directory_iterator(assets)) {
      if (e.is_regular_file()) files[fs::relative(e.path(), assets).string()] = e.path().string();
    }
  }
  for (const auto& [name, path] : files) {
    add(name);
    auto digest = quenvale::support::sha256_file_hex(path);
    add(digest.ok() ? *digest : "unreadable");
  }
  return hash.finish_hex();
}

std::string words_text(std::size_t bytes, std::uint32_t& seed) {
  static constexpr const char* kWords[] = {"capture", "note",  "inbox", "question", "space",  "follow", "up",
                                           "meeting", "draft", "idea",  "review",   "backup", "the",    "a",
                                           "of",      "to",    "and",   "with",     "later",  "today",  "call"};
  std::string text;
  text.reserve(bytes + 16);
  while (text.size() < bytes) {
    seed = seed * 1664525U + 1013904223U;
    text += kWords[(seed >> 16U) % std::size(kWords)];
    text += (seed & 0xfU) == 0 ? ".\n" : " ";
    if ((seed & 0xffU) == 1) text += std::to_string(seed >> 8U);
  }
  text.resize(bytes);
  return text;
}

// The columns an item row needs; the rest take their defaults.
constexpr const char* kInsertItem =
    "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, created_at, "
    "updated_at) values (printf('item_%032x', ?1), ?2, 'plain', 'inbox', 'plain', 'inbox', 'space_general', "
    "printf('%012d', ?1), 'bench', strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + ?1, 'unixepoch'), "
    "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + ?1, 'unixepoch'))";

enum class Shape { attachments, items, text };

struct Fixture {
  std::string name;
  Shape shape = Shape::attachments;
  std::size_t items = 0;
  std::size_t assets = 0;
  fs::path root;
  fs::path data;
  fs::path db;
  fs::path archive;         // the export of the fixture, read by the import and by unzip
  std::uint64_t bytes = 0;  // attachment bytes, or item text

  Fixture(std::string n, Shape s, std::size_t item_count, std::size_t asset_count)
      : name(std::move(n)), shape(s), items(item_count), assets(asset_count) {
    // The stores may live apart from TMPDIR, which can then be a small tmpfs.
    const char* dir = std::getenv("QUENVALE_BENCH_BACKUP_DIR");
    root = (dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::temp_directory_path()) /
           ("quenvale-backup-bench-" + quenvale::support::random_alnum(8));
    data = root / "data";
    db = data / "quenvale.sqlite";
    archive = root / "reference" / "backup.zip";
    bytes = shape == Shape::attachments ? assets * kAssetBytes : shape == Shape::text ? items * kTextBodyBytes : 0;
    std::fprintf(stderr, "building the %s store: %zu items, %zu MiB of %s in %s\n", name.c_str(), items,
                 static_cast<std::size_t>(bytes >> 20U), shape == Shape::text ? "item text" : "attachments",
                 root.c_str());
    const auto check = root / "check" / "quenvale.sqlite";
    const bool built =
        run_in_child([&] {
          if (!build() || !export_store(db, archive) || !import_store(check, archive)) return false;
          const std::string ours = store_digest(db);
          const std::string theirs = store_digest(check);
          if (ours != theirs)
            std::fprintf(stderr, "backup_bench: the round trip differs: %s / %s\n", ours.c_str(), theirs.c_str());
          return ours == theirs;
        }) != 0;
    std::error_code ec;
    fs::remove_all(check.parent_path(), ec);
    fs::create_directories(root / "out");
    if (!built) {
      std::fprintf(stderr, "backup_bench: building or round-tripping the %s store failed\n", name.c_str());
      fs::remove_all(root, ec);
      ::_exit(1);
    }
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  [[nodiscard]] bool build() const {
    fs::create_directories(archive.parent_path());
    {
      auto store = QuenvaleStore::open_at(db);
      if (!store.ok()) return false;
      if (shape == Shape::attachments) return build_attachments(**store);
    }
    // Bare SQL in one transaction: hundreds of thousands of captures would
    // take longer than the runs.
    auto connection = quenvale::core::sqlite::Connection::open(db);
    if (!connection.ok() || !connection->execute("begin").ok()) return false;
    auto insert = connection->prepare(kInsertItem);
    if (!insert.ok()) return false;
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < items; ++i) {
      const std::string body = shape == Shape::text
                                   ? words_text(kTextBodyBytes, seed)
                                   : "Item " + std::to_string(i) + ": " + words_text(40 + i % 120, seed);
      insert->reset();
      if (!insert->bind_all(static_cast<std::int64_t>(i), body).ok() || !insert->run().ok()) return false;
    }
    return connection->execute("commit").ok();
  }

  [[nodiscard]] bool build_attachments(QuenvaleStore& store) const {
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < items; ++i) {
      std::vector<quenvale::core::DecodedCaptureAsset> files;
      if (i < assets) {
        quenvale::core::DecodedCaptureAsset a;
        a.mime_type = "application/octet-stream";
        a.original_filename = "blob-" + std::to_string(i) + ".bin";
        // Half random, half text-like: compressible like real attachments, not trivially so.
        a.bytes.resize(kAssetBytes);
        for (std::size_t j = 0; j < kAssetBytes; ++j) {
          seed = seed * 1664525U + 1013904223U;
          a.bytes[j] = j % 2 == 0 ? static_cast<std::uint8_t>(seed >> 24U) : static_cast<std::uint8_t>('a' + j % 26);
        }
        files.push_back(std::move(a));
      }
      const auto captured = store.capture_item_with_assets("Benchmark item " + std::to_string(i) + " with a body",
                                                           std::nullopt, std::nullopt, "bench", std::move(files));
      if (!captured.ok()) return false;
    }
    return true;
  }
};

std::vector<std::unique_ptr<Fixture>>& fixtures() {
  static std::vector<std::unique_ptr<Fixture>> all;
  return all;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void remove_output(benchmark::State& state, const fs::path& out) {
  state.PauseTiming();
  std::error_code ec;
  fs::remove_all(out, ec);
  state.ResumeTiming();
}

void report(benchmark::State& state, const Fixture& f, const ChildUsage& usage, const fs::path& archive) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.peak_kib) / 1024.0;
  state.counters["written_MiB"] = static_cast<double>(usage.written) / (1024.0 * 1024.0);
  if (!archive.empty()) {
    std::error_code ec;
    const auto size = fs::file_size(archive, ec);
    state.counters["archive_MiB"] = ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
  }
}

// The database file and, when there is one, the attachment folder.
std::string data_files(const Fixture& f) {
  return fs::exists(f.data / "assets") ? "quenvale.sqlite assets" : "quenvale.sqlite";
}

void backup_export(benchmark::State& state, const Fixture* f) {
  const auto out = f->root / "out" / "export.zip";
  ChildUsage used;
  for (auto _ : state) {
    remove_output(state, out);
    used = run_child([&] { return export_store(f->db, out); });
    if (used.peak_kib == 0) state.SkipWithError("export failed");
  }
  report(state, *f, used, out);
}

void zip_recursive(benchmark::State& state, const Fixture* f) {
  const auto out = f->root / "out" / "zip-r.zip";
  const std::string cmd = "cd " + quoted(f->data) + " && zip -q -r -6 " + quoted(out) + " " + data_files(*f);
  ChildUsage used;
  for (auto _ : state) {
    remove_output(state, out);  // zip -r would update an existing archive
    used = run_child([&] { return shell(cmd); });
    if (used.peak_kib == 0) state.SkipWithError("zip failed");
  }
  report(state, *f, used, out);
}

void copy_files(benchmark::State& state, const Fixture* f) {
  const auto out = f->root / "out" / "copy";
  const std::string cmd =
      "mkdir " + quoted(out) + " && cd " + quoted(f->data) + " && cp -r " + data_files(*f) + " " + quoted(out);
  ChildUsage used;
  for (auto _ : state) {
    remove_output(state, out);
    used = run_child([&] { return shell(cmd); });
    if (used.peak_kib == 0) state.SkipWithError("cp failed");
  }
  report(state, *f, used, {});
}

void backup_import(benchmark::State& state, const Fixture* f) {
  const auto target = f->root / "import" / "quenvale.sqlite";
  ChildUsage used;
  for (auto _ : state) {
    remove_output(state, target.parent_path());
    used = run_child([&] { return import_store(target, f->archive); });
    if (used.peak_kib == 0) state.SkipWithError("import failed");
  }
  report(state, *f, used, f->archive);
}

void unzip_archive(benchmark::State& state, const Fixture* f) {
  const auto out = f->root / "unzipped";
  const std::string cmd = "unzip -q -o " + quoted(f->archive) + " -d " + quoted(out);
  ChildUsage used;
  for (auto _ : state) {
    remove_output(state, out);
    used = run_child([&] { return shell(cmd); });
    if (used.peak_kib == 0) state.SkipWithError("unzip failed");
  }
  report(state, *f, used, f->archive);
}

// The time table, then the median peak memory and bytes written of each run
// beside the size of the archive it wrote or read.
class BackupTable : public quenvale::bench::MedianTable {
 public:
  using MedianTable::MedianTable;

  void ReportRuns(const std::vector<Run>& runs) override {
    MedianTable::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.aggregate_name != "median") continue;
      auto& row = rows_[run.run_name.function_name];
      const auto counter = [&run](const char* name) {
        const auto it = run.counters.find(name);
        return it != run.counters.end() ? static_cast<double>(it->second) : 0.0;
      };
      row = {counter("peak_rss_MiB"), counter("written_MiB"), counter("archive_MiB")};
    }
  }

  void Finalize() override {
    MedianTable::Finalize();
    const long floor_kib = run_in_child([] { return true; });
    std::printf("\n%-28s %14s %14s %14s\n", "run (median)", "peak RSS", "written", "archive");
    for (const auto& [name, row] : rows_) {
      std::printf("%-28s %10.1f MiB %10.1f MiB ", name.c_str(), row.peak, row.written);
      if (row.archive > 0) {
        std::printf("%10.1f MiB\n", row.archive);
      } else {
        std::printf("%14s\n", "-");
      }
    }
    std::printf("(a child that does nothing peaks at %.1f MiB: the pages it inherits)\n",
                static_cast<double>(floor_kib) / 1024.0);
  }

 private:
  struct Row {
    double peak = 0;     // MiB
    double written = 0;  // MiB written to files
    double archive = 0;  // MiB
  };
  std::map<std::string, Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!quenvale::bench::initialize_interleaved(argc, argv)) return 1;
  const std::size_t attachment_items = env_size("QUENVALE_BENCH_BACKUP_ITEMS", 10'000);
  const std::size_t attachments =
      std::min(attachment_items, env_size("QUENVALE_BENCH_BACKUP_MIB", 1024) * 1024 * 1024 / kAssetBytes);
  const std::size_t large_items = env_size("QUENVALE_BENCH_BACKUP_LARGE_ITEMS", 300'000);
  const std::size_t text_items = env_size("QUENVALE_BENCH_BACKUP_TEXT_MIB", 600) * 1024 * 1024 / kTextBodyBytes;
  // The tables show medians, which need two runs at least.
  const int repetitions = static_cast<int>(std::max<std::size_t>(2, env_size("QUENVALE_BENCH_BACKUP_REPETITIONS", 5)));
  // The runs need no temporary space beyond a fixed amount: a small TMPDIR shows it.
  {
    std::error_code ec;
    const auto tmp = fs::temp_directory_path(ec);
    const auto space = fs::space(tmp, ec);
    std::fprintf(stderr, "TMPDIR %s: %llu MiB free of %llu MiB\n", tmp.c_str(),
                 static_cast<unsigned long long>(space.available >> 20U),
                 static_cast<unsigned long long>(space.capacity >> 20U));
  }
  auto& all = fixtures();
  if (attachment_items > 0) {
    all.push_back(std::make_unique<Fixture>("attachments", Shape::attachments, attachment_items, attachments));
  }
  if (large_items > 0) all.push_back(std::make_unique<Fixture>("items", Shape::items, large_items, 0));
  if (text_items > 0) all.push_back(std::make_unique<Fixture>("text", Shape::text, text_items, 0));

  std::vector<quenvale::bench::MedianFigure> figures;
  for (const auto& f : all) {
    const std::string& n = f->name;
    // One run per repetition: a full-size run takes tens of seconds.
    const auto add = [&](const std::string& name, void (*run)(benchmark::State&, const Fixture*)) {
      benchmark::RegisterBenchmark(name.c_str(), run, f.get())
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1)
          ->Repetitions(repetitions);
    };
    add("export/" + n, backup_export);
    add("zip-r/" + n, zip_recursive);
    add("import/" + n, backup_import);
    add("unzip/" + n, unzip_archive);
    figures.push_back(
        {"export/" + n, "zip-r/" + n, n + ": export beside zip -r -6", n == "attachments" ? "<= 1.50x" : "-"});
    figures.push_back({"import/" + n, "unzip/" + n, n + ": import beside unzip", "-"});
    if (f->shape == Shape::attachments) {
      add("cp-r/" + n, copy_files);
      figures.push_back({"export/" + n, "cp-r/" + n, n + ": export beside cp -r", "-"});
    }
  }
  BackupTable table("ours", "baseline", std::move(figures));
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  all.clear();
  return 0;
}
