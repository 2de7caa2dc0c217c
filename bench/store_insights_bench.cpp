// The Insights aggregate on a large store: the first ask (every run of items,
// each in a snapshot of its own), an ask with nothing changed, an ask after
// one capture, and the write-ahead log's largest size through a series of
// captures while the aggregate is kept current in the background, and the
// first ask after a reopen, which reads the runs and word totals kept in the
// file, also after a capture and on the next days.
//
//   QUENVALE_BENCH_MAX_ITEMS  items in the store (1,000,000)
//   QUENVALE_BENCH_CAPTURES   captures of the log series (10,000)
//   QUENVALE_BENCH_FIXTURES   folder whose store is kept between runs

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"
#include "store_fill.hpp"
#include "support/ids.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
using quenvale::bench::store_fill::die;
using quenvale::core::QuenvaleStore;
using quenvale::core::QueueId;

long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread starts
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::int64_t bytes_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// An ask `days_on` days after now.
double ask(QuenvaleStore& store, int days_on = 0) {
  const auto start = std::chrono::steady_clock::now();
  auto summary = store.insights_summary(quenvale::support::unix_millis(quenvale::support::system_clock().now()) +
                                        std::int64_t{days_on} * 86'400'000);
  if (!summary.ok()) die(summary.error().full());
  return millis_since(start);
}

}  // namespace

int main() {
  const long items = env_number("QUENVALE_BENCH_MAX_ITEMS", 1'000'000);
  const long captures = env_number("QUENVALE_BENCH_CAPTURES", 10'000);
  const char* kept = std::getenv("QUENVALE_BENCH_FIXTURES");  // NOLINT(concurrency-mt-unsafe)
  const fs::path root =
      kept != nullptr && *kept != '\0'
          ? fs::path(kept) / fmt::format("insights-{}", items)
          : fs::temp_directory_path() / ("quenvale-insights-bench-" + quenvale::support::random_alnum(10));
  const fs::path file = root / "quenvale.sqlite";
  if (!fs::exists(root / "filled")) {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    {
      auto created = QuenvaleStore::open_at(file);
      if (!created.ok()) die(created.error().full());
    }
    std::fprintf(stderr, "store_insights_bench: writing %ld items to %s\n", items, file.c_str());
    quenvale::bench::store_fill::fill(file, static_cast<int>(items));
    std::ofstream(root / "filled") << "filled\n";
  }
  auto opened = QuenvaleStore::open_at(file);
  if (!opened.ok()) die(opened.error().full());

  std::printf("insights at %ld items\n", items);
  std::printf("  first ask            %10.1f ms\n", ask(**opened));
  std::printf("  ask, nothing changed %10.3f ms\n", ask(**opened));
  if (!(*opened)->capture_item_with_assets("one more capture", QueueId::inbox, std::nullopt, "bench", {}).ok())
    die("capture");
  std::printf("  ask after a capture  %10.3f ms\n", ask(**opened));
  {
    auto raw = quenvale::core::sqlite::Connection::open(file);
    if (!raw.ok()) die(raw.error().full());
    // Runs at 0 and on, the word totals' head and pieces below.
    auto stmt = raw->prepare(
        "select count(*) filter (where chunk >= 0), coalesce(sum(length(tally)) filter (where chunk >= 0), 0), "
        "coalesce(sum(length(tally)) filter (where chunk < 0), 0) from insights_run_tallies");
    if (!stmt.ok() || !stmt->step().ok()) die("read the kept runs");
    constexpr double kMiB = 1024.0 * 1024.0;
    std::printf("  kept runs            %10lld, %.1f MiB, word totals %.1f MiB\n",
                static_cast<long long>(*stmt->integer(0)), static_cast<double>(*stmt->integer(1)) / kMiB,
                static_cast<double>(*stmt->integer(2)) / kMiB);
  }
  // A new start reads the kept runs, and after one capture only its run.
  opened->reset();
  opened = QuenvaleStore::open_at(file);
  if (!opened.ok()) die(opened.error().full());
  std::printf("  first ask after a reopen            %10.1f ms\n", ask(**opened));
  opened->reset();
  opened = QuenvaleStore::open_at(file);
  if (!opened.ok()) die(opened.error().full());
  if (!(*opened)->capture_item_with_assets("after a reopen", QueueId::inbox, std::nullopt, "bench", {}).ok())
    die("capture");
  std::printf("  first ask after a reopen and capture %10.1f ms\n", ask(**opened));
  // The range of the last 30 days starts a day later: only runs with items
  // on the day it left are read again.
  opened->reset();
  opened = QuenvaleStore::open_at(file);
  if (!opened.ok()) die(opened.error().full());
  std::printf("  first ask after a reopen a day later %10.1f ms\n", ask(**opened, 1));
  std::printf("  the same store, one more day on      %10.1f ms\n", ask(**opened, 2));
  QuenvaleStore& store = **opened;

  store.keep_insights_current();
  const fs::path wal = fs::path(file.string() + "-wal");
  std::int64_t largest = bytes_of(wal);
  double asks = 0;
  double slowest = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long n = 0; n < captures; ++n) {
    auto added = store.capture_item_with_assets(fmt::format("kept current {} harbour", n), QueueId::inbox, std::nullopt,
                                                "bench", {});
    if (!added.ok()) die(added.error().full());
    if (n % 500 == 0) {
      const double took = ask(store);
      asks += took;
      slowest = std::max(slowest, took);
    }
    largest = std::max(largest, bytes_of(wal));
  }
  const long asked = (captures + 499) / 500;
  std::printf(
      "  %ld captures with Insights kept current: %.1f s, largest log %.1f MiB, asks every 500: "
      "mean %.2f ms, slowest %.2f ms\n",
      captures, millis_since(start) / 1000.0, static_cast<double>(largest) / (1024.0 * 1024.0),
      asks / static_cast<double>(asked), slowest);
  if (kept == nullptr || *kept == '\0') {
    opened->reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return 0;
}
