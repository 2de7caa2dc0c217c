// Backup export and import of a large store (10,000 items and 1 GiB of
// attachments by default) beside the common tools on the same files: the
// export beside `zip -r` at the same Deflate level and beside `cp -r`, the
// import beside `unzip`. Every run happens in a child process, so its peak
// resident memory is the child's own; it is reported beside the archive's
// size. Repetitions are interleaved, so load from other work on the machine
// falls on ours and the baselines alike; the page cache is warm for all.
//
// What each figure includes (the export does more than the tools, on purpose):
//   export   the database's online snapshot, data/quenvale.json, one Markdown
//            note per item, every attachment, manifest.json and
//            checksums.sha256 through zlib Deflate level 6; each attachment is
//            hashed once to check it against its row and once as it is
//            written; the archive is fsynced, then read back whole (inflate,
//            CRC-32, SHA-256, attachments staged to a temporary folder and
//            checked) before the rename.
//   zip -r   `zip -6` (Info-ZIP's own Deflate, level 6) of the database file
//            and the attachment folder; no fsync, no read-back.
//   cp -r    a copy of the same database file and attachment folder.
//   import   reads and checks the whole archive as above, takes a rollback
//            snapshot, copies the attachments into a staging folder beside
//            the data, replaces every row in one transaction and swaps the
//            attachment folders.
//   unzip    `unzip -o` of the export's archive: inflate and write the files.
//
//   QUENVALE_BENCH_BACKUP_MIB   attachment megabytes (default 1024)
//   QUENVALE_BENCH_BACKUP_ITEMS items (default 10000)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands/application/backup_service.hpp"
#include "core/store.hpp"
#include "median_table.hpp"
#include "support/ids.hpp"

namespace {

namespace fs = std::filesystem;
namespace backup_service = quenvale::commands::application::backup_service;
using quenvale::core::QuenvaleStore;

constexpr std::size_t kAssetBytes = 16 * 1024 * 1024;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Runs `work` in a child; answers the child's peak RSS in KiB (0 on failure).
// The peak counts the pages the child inherits, so the fixture is built in a
// child too and this process stays small.
template <class F>
long run_in_child(F&& work) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : 0;
}

bool export_store(const fs::path& db, const fs::path& archive) {
  auto store = QuenvaleStore::open_at(db);
  return store.ok() && backup_service::backup_export_command(**store, archive.string()).ok();
}

struct Fixture {
  fs::path root;
  fs::path data;
  fs::path db;
  fs::path archive;  // the export of the fixture, read by the import and by unzip
  std::uint64_t asset_bytes = 0;

  Fixture() {
    root = fs::temp_directory_path() / ("quenvale-backup-bench-" + quenvale::support::random_alnum(8));
    data = root / "data";
    db = data / "quenvale.sqlite";
    archive = root / "reference" / "backup.zip";
    const std::size_t items = env_size("QUENVALE_BENCH_BACKUP_ITEMS", 10'000);
    const std::size_t assets = std::min(items, env_size("QUENVALE_BENCH_BACKUP_MIB", 1024) * 1024 * 1024 / kAssetBytes);
    asset_bytes = assets * kAssetBytes;
    std::fprintf(stderr, "building %zu items with %zu MiB of attachments in %s\n", items, asset_bytes >> 20U,
                 root.c_str());
    const bool built = run_in_child([&] { return build(items, assets) && export_store(db, archive); }) != 0;
    fs::create_directories(root / "out");
    if (!built) {
      std::fprintf(stderr, "backup_bench: building the fixture failed\n");
      std::error_code ec;
      fs::remove_all(root, ec);
      ::_exit(1);
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  bool build(std::size_t items, std::size_t assets) const {
    auto store = QuenvaleStore::open_at(db);
    if (!store.ok()) return false;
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
      const auto captured = (*store)->capture_item_with_assets("Benchmark item " + std::to_string(i) + " with a body",
                                                               std::nullopt, std::nullopt, "bench", std::move(files));
      if (!captured.ok()) return false;
    }
    fs::create_directories(archive.parent_path());
    return true;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void remove_output(benchmark::State& state, const fs::path& out) {
  state.PauseTiming();
  std::error_code ec;
  fs::remove_all(out, ec);
  state.ResumeTiming();
}

void report(benchmark::State& state, long peak_kib, const fs::path& archive) {
  const auto& f = fixture();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.asset_bytes));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  if (!archive.empty()) {
    std::error_code ec;
    const auto size = fs::file_size(archive, ec);
    state.counters["archive_MiB"] = ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
  }
}

void BM_BackupExport(benchmark::State& state) {
  auto& f = fixture();
  const auto out = f.root / "out" / "export.zip";
  long peak = 0;
  for (auto _ : state) {
    remove_output(state, out);
    peak = run_in_child([&] { return export_store(f.db, out); });
    if (peak == 0) state.SkipWithError("export failed");
  }
  report(state, peak, out);
}

void BM_ZipRecursive(benchmark::State& state) {
  auto& f = fixture();
  const auto out = f.root / "out" / "zip-r.zip";
  const std::string cmd = "cd " + quoted(f.data) + " && zip -q -r -6 " + quoted(out) + " quenvale.sqlite assets";
  long peak = 0;
  for (auto _ : state) {
    remove_output(state, out);  // zip -r would update an existing archive
    peak = run_in_child([&] { return shell(cmd); });
    if (peak == 0) state.SkipWithError("zip failed");
  }
  report(state, peak, out);
}

void BM_CopyFiles(benchmark::State& state) {
  auto& f = fixture();
  const auto out = f.root / "out" / "copy";
  const std::string cmd =
      "mkdir " + quoted(out) + " && cp -r " + quoted(f.db) + " " + quoted(f.data / "assets") + " " + quoted(out);
  long peak = 0;
  for (auto _ : state) {
    remove_output(state, out);
    peak = run_in_child([&] { return shell(cmd); });
    if (peak == 0) state.SkipWithError("cp failed");
  }
  report(state, peak, {});
}

void BM_BackupImport(benchmark::State& state) {
  auto& f = fixture();
  const auto target = f.root / "import" / "quenvale.sqlite";
  long peak = 0;
  for (auto _ : state) {
    remove_output(state, target.parent_path());
    peak = run_in_child([&] {
      auto store = QuenvaleStore::open_at(target);
      return store.ok() &&
             backup_service::backup_import_command(**store, target.string(), f.archive.string(), true).ok();
    });
    if (peak == 0) state.SkipWithError("import failed");
  }
  report(state, peak, f.archive);
}

void BM_Unzip(benchmark::State& state) {
  auto& f = fixture();
  const auto out = f.root / "unzipped";
  const std::string cmd = "unzip -q -o " + quoted(f.archive) + " -d " + quoted(out);
  long peak = 0;
  for (auto _ : state) {
    remove_output(state, out);
    peak = run_in_child([&] { return shell(cmd); });
    if (peak == 0) state.SkipWithError("unzip failed");
  }
  report(state, peak, f.archive);
}

// One run per repetition: a full-size run takes tens of seconds.
constexpr int kRepetitions = 5;
BENCHMARK(BM_BackupExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_ZipRecursive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_CopyFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_BackupImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

// The time table, then the median peak memory of each run beside the size of
// the archive it wrote or read.
class BackupTable : public quenvale::bench::MedianTable {
 public:
  using MedianTable::MedianTable;

  void ReportRuns(const std::vector<Run>& runs) override {
    MedianTable::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.aggregate_name != "median") continue;
      auto& row = memory_[run.run_name.function_name];
      if (const auto it = run.counters.find("peak_rss_MiB"); it != run.counters.end()) row.first = it->second;
      if (const auto it = run.counters.find("archive_MiB"); it != run.counters.end()) row.second = it->second;
    }
  }

  void Finalize() override {
    MedianTable::Finalize();
    const long floor_kib = run_in_child([] { return true; });
    std::printf("\n%-20s %14s %14s\n", "run (median)", "peak RSS", "archive");
    for (const auto& [name, row] : memory_) {
      std::printf("%-20s %10.1f MiB ", name.c_str(), row.first);
      if (row.second > 0) {
        std::printf("%10.1f MiB\n", row.second);
      } else {
        std::printf("%14s\n", "-");
      }
    }
    std::printf("(a child that does nothing peaks at %.1f MiB: the pages it inherits)\n",
                static_cast<double>(floor_kib) / 1024.0);
  }

 private:
  std::map<std::string, std::pair<double, double>> memory_;  // peak RSS, archive size (MiB)
};

}  // namespace

int main(int argc, char** argv) {
  if (!quenvale::bench::initialize_interleaved(argc, argv)) return 1;
  static_cast<void>(fixture());
  BackupTable table("ours", "baseline",
                    {{"BM_BackupExport", "BM_ZipRecursive", "export beside zip -r -6", "<= 1.50x"},
                     {"BM_BackupExport", "BM_CopyFiles", "export beside cp -r", "-"},
                     {"BM_BackupImport", "BM_Unzip", "import beside unzip", "-"}});
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  return 0;
}
