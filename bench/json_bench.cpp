// Peak memory of the JSON reader beside the size of its text: texts of tiny
// elements (a backup data file whose unknown key holds millions of "{}", a
// sync reply of "{}" elements) beside records of short fields, the densest
// the program writes. Each case runs in a child process that builds its text,
// notes its resident size, parses, and reads its peak resident size; the
// figure is the peak above the resident size before the parse, so the text
// itself is not counted. The reader refuses a text whose tree would take
// more than `memory_budget(size)` bytes; the refused cases show that the
// peak stays within that budget instead of the tree's whole size.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/json.hpp"

namespace {

namespace json = quenvale::support::json;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

std::string list_of(std::string_view element, std::size_t bytes) {
  std::string text = "[";
  text.reserve(bytes + element.size() + 2);
  while (text.size() < bytes) {
    if (text.size() > 1) text += ',';
    text += element;
  }
  return text + "]";
}

constexpr std::string_view kItem =
    R"({"id":"item_0192f3a4b5c6d7e8f90a1b2c3d4e5f60","body":"","bodyFormat":"plain","status":"active",)"
    R"("kind":"text","queueId":"inbox","spaceId":"space_general","sortKey":"0000000000001","source":"cli",)"
    R"("createdAt":"2026-01-02T03:04:05.678Z","updatedAt":"2026-01-02T03:04:05.678Z","deletedAt":null,)"
    R"("purgeAfter":null,"starredAt":null,"assets":[]})";

struct Outcome {
  long peak_kib = 0;  // above the resident size before the parse
  int accepted = 0;
};

template <class Build>
Outcome parse_in_child(Build build) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = build();
    const long before = status_kib("VmRSS");
    Outcome out;
    {
      auto parsed = json::parse(text);
      out.accepted = parsed.ok() ? 1 : 0;
      out.peak_kib = status_kib("VmHWM") - before;
    }
    if (::write(fds[1], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome out;
  if (pid < 0 || ::read(fds[0], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) out = {};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

template <class Build>
void run_case(benchmark::State& state, std::size_t bytes, Build build) {
  Outcome out;
  for (auto _ : state) out = parse_in_child(build);
  const double mib = 1024.0 * 1024.0;
  state.counters["input_MiB"] = static_cast<double>(bytes) / mib;
  state.counters["peak_MiB"] = static_cast<double>(out.peak_kib) / 1024.0;
  state.counters["peak_per_input_byte"] = static_cast<double>(out.peak_kib) * 1024.0 / static_cast<double>(bytes);
  state.counters["budget_MiB"] = static_cast<double>(json::memory_budget(bytes)) / mib;
  state.counters["accepted"] = out.accepted;
}

void BM_EmptyObjects(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20U;
  run_case(state, bytes, [bytes] { return list_of("{}", bytes); });
}

// The data file of a backup: known keys, and one unknown key holding the flood.
void BM_BackupDataWithAnUnknownFlood(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20U;
  run_case(state, bytes, [bytes] {
    return R"({"schemaVersion":3,"exportedAt":"2026-03-01T09:15:00+00:00","appVersion":"0.3.0","padding":)" +
           list_of("{}", bytes) + R"(,"spaceTypes":[],"spaces":[],"items":[]})";
  });
}

void BM_ItemRecords(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20U;
  run_case(state, bytes, [bytes] { return list_of(kItem, bytes); });
}

}  // namespace

BENCHMARK(BM_EmptyObjects)->Arg(20)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupDataWithAnUnknownFlood)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemRecords)->Arg(20)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
