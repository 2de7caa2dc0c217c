// Backup export and import of a large store (10,000 items and 1 GiB of
// attachments by default) beside the common tools on the same files:
// `zip -r` at the same Deflate level, `cp -r`, and `unzip`. Each run happens
// in a child process, so its peak resident memory is the child's own and is
// reported beside the archive's size.
//
//   QUENVALE_BENCH_BACKUP_MIB   attachment megabytes (default 1024)
//   QUENVALE_BENCH_BACKUP_ITEMS items (default 10000)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "commands/application/backup_service.hpp"
#include "core/store.hpp"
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

struct Fixture {
  fs::path root;
  fs::path db;
  fs::path archive;
  std::uint64_t asset_bytes = 0;

  Fixture() {
    root = fs::temp_directory_path() / ("quenvale-backup-bench-" + quenvale::support::random_alnum(8));
    db = root / "data" / "quenvale.sqlite";
    archive = root / "out" / "backup.zip";
    auto store = QuenvaleStore::open_at(db).value();
    const std::size_t items = env_size("QUENVALE_BENCH_BACKUP_ITEMS", 10'000);
    const std::size_t assets = env_size("QUENVALE_BENCH_BACKUP_MIB", 1024) * 1024 * 1024 / kAssetBytes;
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
        asset_bytes += kAssetBytes;
        files.push_back(std::move(a));
      }
      const auto captured = store->capture_item_with_assets("Benchmark item " + std::to_string(i) + " with a body",
                                                            std::nullopt, std::nullopt, "bench", std::move(files));
      if (!captured.ok()) std::abort();
    }
    fs::create_directories(archive.parent_path());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `work` in a child; answers the child's peak RSS in KiB (0 on failure).
template <class F>
long run_in_child(F&& work) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : 0;
}

void report(benchmark::State& state, long peak_kib, const fs::path& output) {
  const auto& f = fixture();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.asset_bytes));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  std::error_code ec;
  const auto size = fs::is_regular_file(output, ec) ? fs::file_size(output, ec) : 0;
  state.counters["archive_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}

void BM_BackupExport(benchmark::State& state) {
  auto& f = fixture();
  long peak = 0;
  for (auto _ : state) {
    peak = run_in_child([&] {
      auto store = QuenvaleStore::open_at(f.db).value();
      return backup_service::backup_export_command(*store, f.archive.string()).ok();
    });
    if (peak == 0) state.SkipWithError("export failed");
  }
  report(state, peak, f.archive);
}

void BM_ZipRecursive(benchmark::State& state) {
  auto& f = fixture();
  const auto out = f.root / "out" / "zip-r.zip";
  long peak = 0;
  for (auto _ : state) {
    fs::remove(out);
    const std::string cmd = "cd " + (f.root / "data").string() + " && zip -q -r -6 " + out.string() + " assets";
    peak = run_in_child([&] { return std::system(cmd.c_str()) == 0; });
  }
  report(state, peak, out);
}

void BM_CopyFiles(benchmark::State& state) {
  auto& f = fixture();
  const auto out = f.root / "out" / "copy";
  long peak = 0;
  for (auto _ : state) {
    fs::remove_all(out);
    const std::string cmd = "cp -r " + (f.root / "data" / "assets").string() + " " + out.string();
    peak = run_in_child([&] { return std::system(cmd.c_str()) == 0; });
  }
  report(state, peak, out);
}

void BM_BackupImport(benchmark::State& state) {
  auto& f = fixture();
  const auto target = f.root / "import" / "quenvale.sqlite";
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target.parent_path());
    if (!fs::exists(f.archive)) {
      run_in_child([&] {
        auto store = QuenvaleStore::open_at(f.db).value();
        return backup_service::backup_export_command(*store, f.archive.string()).ok();
      });
    }
    state.ResumeTiming();
    peak = run_in_child([&] {
      auto store = QuenvaleStore::open_at(target).value();
      return backup_service::backup_import_command(*store, target.string(), f.archive.string(), true).ok();
    });
    if (peak == 0) state.SkipWithError("import failed");
  }
  report(state, peak, f.archive);
}

void BM_Unzip(benchmark::State& state) {
  auto& f = fixture();
  const auto out = f.root / "unzipped";
  long peak = 0;
  for (auto _ : state) {
    fs::remove_all(out);
    const std::string cmd = "unzip -q -o " + f.archive.string() + " -d " + out.string();
    peak = run_in_child([&] { return std::system(cmd.c_str()) == 0; });
  }
  report(state, peak, f.archive);
}

BENCHMARK(BM_BackupExport)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ZipRecursive)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CopyFiles)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BackupImport)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
