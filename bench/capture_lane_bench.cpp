// A quick capture while the workbench reloads: the capture's latency with the
// Inbox of 10,000 and 50,000 items listed over and over on another thread,
// beside the same capture on an idle store. Lists read on the store's reading
// connection and captures write on its own, so the ratio shows what a long
// list still costs a capture. Each benchmark captures into a copy of its own
// of the store file (in the state the program leaves it), so the lists keep
// their length; repetitions are interleaved. Prints the medians, the ratio
// and the target; each run's slowest capture and 99th percentile are its
// counters max_ms and p99_ms. QUENVALE_BENCH_MAX_ITEMS leaves out the larger store.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/store.hpp"
#include "support/ids.hpp"

#include "median_table.hpp"
#include "store_fill.hpp"

namespace {

namespace fs = std::filesystem;
using quenvale::bench::store_fill::die;
using quenvale::core::QuenvaleStore;
using quenvale::core::StoreHandle;

constexpr int kSizes[] = {10'000, 50'000};

struct StoreFile {
  int items;
  fs::path path;
};

std::vector<StoreFile> g_files;
fs::path g_root;

// A copy of the store file for one benchmark run, opened.
StoreHandle open_copy(const StoreFile& file) {
  const fs::path folder = g_root / "runs" / quenvale::support::random_alnum(10);
  fs::create_directories(folder);
  fs::copy_file(file.path, folder / "quenvale.sqlite");
  // The store's close leaves its log beside the file: the copy takes it too.
  const fs::path log = file.path.string() + "-wal";
  if (fs::exists(log)) fs::copy_file(log, folder / "quenvale.sqlite-wal");
  auto store = QuenvaleStore::open_at(folder / "quenvale.sqlite");
  if (!store.ok()) die(store.error().full());
  return std::move(store).value();
}

// Each capture's own latency, for the tail: the slowest and the 99th percentile.
class Latencies {
 public:
  void add(std::chrono::steady_clock::duration d) {
    ms_.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  void report(benchmark::State& state) {
    if (ms_.empty()) return;
    std::sort(ms_.begin(), ms_.end());
    state.counters["max_ms"] = ms_.back();
    state.counters["p99_ms"] = ms_[std::min(ms_.size() - 1, ms_.size() * 99 / 100)];
  }

 private:
  std::vector<double> ms_;
};

void capture_once(QuenvaleStore& store, Latencies& latencies) {
  const auto started = std::chrono::steady_clock::now();
  auto item = store.capture_item_with_assets("call the garage about the tyres", std::nullopt, std::nullopt,
                                             "quick-capture", {});
  latencies.add(std::chrono::steady_clock::now() - started);
  if (!item.ok()) die(item.error().full());
  benchmark::DoNotOptimize(item.value().id);
}

void capture_idle(benchmark::State& state, const StoreFile* file) {
  auto store = open_copy(*file);
  Latencies latencies;
  for (auto _ : state) capture_once(*store, latencies);
  latencies.report(state);
}

void capture_while_listing(benchmark::State& state, const StoreFile* file) {
  auto store = open_copy(*file);
  std::atomic<bool> stop{false};
  std::atomic<int> lists{0};
  std::atomic<bool> listing{false};
  std::thread lister([&] {
    while (!stop.load()) {
      listing.store(true);
      auto items = store->list_items("inbox", std::nullopt);
      if (!items.ok()) die(items.error().full());
      benchmark::DoNotOptimize(items.value().size());
      lists.fetch_add(1);
    }
  });
  while (!listing.load()) std::this_thread::yield();
  Latencies latencies;
  for (auto _ : state) capture_once(*store, latencies);
  stop.store(true);
  lister.join();
  state.counters["lists"] = lists.load();
  latencies.report(state);
}

}  // namespace

int main(int argc, char** argv) {
  if (!quenvale::bench::initialize_interleaved(argc, argv)) return 1;
  const char* max_env = std::getenv("QUENVALE_BENCH_MAX_ITEMS");
  const long max_items = max_env != nullptr ? std::strtol(max_env, nullptr, 10) : 50'000;

  g_root = fs::temp_directory_path() / ("quenvale-lane-bench-" + quenvale::support::random_alnum(10));
  for (int items : kSizes) {
    if (items > max_items) continue;
    StoreFile file{items, g_root / std::to_string(items) / "quenvale.sqlite"};
    {
      auto created = QuenvaleStore::open_at(file.path);
      if (!created.ok()) die(created.error().full());
    }
    quenvale::bench::store_fill::fill(file.path, items);
    {
      auto first = QuenvaleStore::open_at(file.path);
      if (!first.ok()) die(first.error().full());
    }
    g_files.push_back(std::move(file));
  }

  std::vector<quenvale::bench::MedianFigure> figures;
  for (const auto& file : g_files) {
    const std::string idle = fmt::format("capture/idle/{}", file.items);
    const std::string busy = fmt::format("capture/while_listing/{}", file.items);
    for (const auto& [name, fn] : {std::pair{idle, &capture_idle}, std::pair{busy, &capture_while_listing}}) {
      benchmark::RegisterBenchmark(name.c_str(), fn, &file)
          ->Unit(benchmark::kMillisecond)
          ->Repetitions(15)
          ->MinTime(0.2)
          ->ReportAggregatesOnly(true);
    }
    figures.push_back({busy, idle, fmt::format("capture while a {}-item Inbox lists, vs idle", file.items), "< 20 ms"});
  }
  quenvale::bench::MedianTable reporter("listing", "idle", std::move(figures));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
