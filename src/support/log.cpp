/*
 * Drops log lines below the threshold for their target, replaces registered secrets in the rest,
 * and passes them to a shared list of spdlog sinks. A process-wide registry holds the thresholds,
 * the sinks and the secrets; both lists are replaced whole under a mutex, so write() works on a
 * snapshot and does its output without holding the lock. configure() builds the sinks, and opening
 * the log file also renews a descriptor that signal handlers read from an atomic. Failures while
 * writing are swallowed, so logging does not disturb its caller.
 */
#include "support/log.hpp"

#include "support/paths.hpp"
#include "support/text.hpp"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace quenvale::support::log {
namespace {

using SinkList = std::vector<std::shared_ptr<spdlog::sinks::sink>>;

std::string_view upper_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    default: return "OFF";
  }
}

// spdlog's own level flags print "warning"/"W"; the layout needs upper-case names.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = upper_level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
  // Times are in UTC, and the line ending is fixed to "\n".
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  // The flag must be added before set_pattern, which compiles the pattern with the flags known at
  // that moment. The logger name, %n, carries the target: a warning for kSync has
  // "[quenvale_desktop::sync][WARN]" before its message.
  formatter->add_flag<UpperLevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
  return formatter;
}

// Every sink gets a formatter of its own, since set_formatter takes ownership of the one it is
// given.
std::shared_ptr<spdlog::sinks::sink> stdout_sink() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(line_formatter());
  return sink;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

using ValueList = std::vector<std::string>;

// The levels are atomics so that enabled() can run for each line without the mutex. The mutex
// guards the two pointers, while the lists behind them are const and never edited in place.
struct Registry {
  std::atomic<Level> program_level{Level::info};
  std::atomic<Level> global_level{Level::info};
  std::mutex mutex;
  // Not null once registry() has returned; write() and flush() dereference it without a check.
  std::shared_ptr<const SinkList> sinks;
  // Replaced whole under the mutex, read as a snapshot.
  std::shared_ptr<const ValueList> redacted;
};

// Leaked on purpose: threads still logging at exit must not meet a destroyed logger.
Registry& registry() {
  static Registry* instance = [] {
    auto* r = new Registry();
    try {
      r->sinks = std::make_shared<const SinkList>(SinkList{stdout_sink()});
    } catch (...) {
      // An empty list rather than null: lines are then dropped until configure() installs outputs.
      r->sinks = std::make_shared<const SinkList>();
    }
    return r;
  }();
  return *instance;
}

// The returned copy keeps its sinks alive while the caller holds it, even if configure() swaps the
// list meanwhile.
std::shared_ptr<const SinkList> current_sinks() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.sinks;
}

// Null until redact_value() has stored its first value, so callers test for it.
std::shared_ptr<const ValueList> current_redacted() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.redacted;
}

bool is_program_target(std::string_view target) {
  constexpr std::string_view kProgram = "quenvale_desktop";
  if (!target.starts_with(kProgram)) return false;
  // What follows the prefix decides: "quenvale_desktop::sync" leaves "::sync" and matches, while
  // "quenvale_desktop_x" leaves "_x" and falls under the global level.
  const std::string_view rest = target.substr(kProgram.size());
  return rest.empty() || rest.starts_with("::");
}

// The log keeps what the user did and where their files are: its folder is
// the user's alone (made so, or made so again when an older one was open),
// and so is every file in it, the one each rotation starts included.
std::string private_log_folder(const std::filesystem::path& file) {
  // An empty result means success; other text is the reason, which configure() prints before going
  // on without a file.
  const auto folder = file.parent_path();
  if (folder.empty()) return {};
  if (auto made = paths::create_private_directories(folder); !made.ok()) return made.error().full();
  std::error_code ec;
  // create_private_directories accepts a name that already exists, whatever it is, so a regular
  // file in the folder's place is caught here.
  if (!std::filesystem::is_directory(folder, ec)) return paths::display(folder) + ": not a folder";
  if (::chmod(folder.c_str(), 0700) != 0) return fmt::format("{}: {}", paths::display(folder), errno_text(errno));
  return {};
}

// A descriptor of the open log file for the fatal-signal report, which may
// only write(2): a copy of the file's own (so the file's closing at a rotation
// never leaves it naming another file), swapped in at each opening. Namespace
// scope and lock-free, as a signal handler can read nothing else.
std::atomic<int> g_signal_file_descriptor{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void set_signal_file_descriptor(int fd) {
  // The copy gets a number of 3 or more, so it cannot land on a standard stream's number that
  // happens to be closed. If fcntl fails the result is -1, which readers take as no file.
  const int copy = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // The new number is published before the old one is closed, so a load after this point does not
  // get the old one.
  const int old = g_signal_file_descriptor.exchange(copy);
  if (old >= 0) ::close(old);
}

spdlog::file_event_handlers private_file_events() {
  spdlog::file_event_handlers events;
  events.before_open = [](const spdlog::filename_t& name) {
    // Creating the file here gives it mode 0600 from its first moment; spdlog's own open would
    // leave the mode to the umask. Existing content stays, as there is no O_TRUNC.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  };
  // The mode given to open() counts only for a new file, so fchmod narrows one that was already
  // there. This hook runs again after a rotation, which moves the signal descriptor on to the new
  // file.
  events.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
    if (stream == nullptr) return;
    ::fchmod(::fileno(stream), 0600);
    set_signal_file_descriptor(::fileno(stream));
  };
  return events;
}

// Rotated files an older program left readable by others.
void make_rotated_files_private(const std::filesystem::path& file, std::size_t rotated) {
  // Starts at 1 because index 0 is the live file, which after_open handles. For "app.log", index 2
  // is "app.2.log"; a missing file merely makes chmod fail, and that is ignored.
  for (std::size_t i = 1; i <= rotated; ++i) {
    const auto name = spdlog::sinks::rotating_file_sink_mt::calc_filename(file.string(), i);
    ::chmod(name.c_str(), 0600);
  }
}

}  // namespace

void to_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

int file_descriptor_for_signal_handlers() { return g_signal_file_descriptor.load(); }

void configure(const Config& config) {
  // Cleared first, so it stays -1 when no file is configured. Otherwise after_open sets it while
  // the file sink is being built, so this must not move below that.
  set_signal_file_descriptor(-1);
  SinkList sinks;
  try {
    if (config.to_stdout) sinks.push_back(stdout_sink());
  } catch (...) {
  }
  if (config.file) {
    // The program keeps running without its file; say so where someone will see it.
    if (auto refused = private_log_folder(*config.file); !refused.empty()) {
      std::fprintf(stderr, "Quenvale log file unavailable path=%s error=%s\n", config.file->string().c_str(),
                   refused.c_str());
    } else {
      try {
        make_rotated_files_private(*config.file, config.rotated_files);
        // The constructor opens the file, so an open failure is thrown here. The false means no
        // rotation at opening: a restart continues the existing file. With the default sizes, the
        // live file and 5 rotated ones take about 6 MiB.
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            config.file->string(), config.rotate_bytes, config.rotated_files, false, private_file_events());
        file->set_formatter(line_formatter());
        sinks.push_back(std::move(file));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Quenvale log file unavailable path=%s error=%s\n", config.file->string().c_str(),
                     e.what());
      } catch (...) {
        std::fprintf(stderr, "Quenvale log file unavailable path=%s\n", config.file->string().c_str());
      }
    }
  }
  Registry& r = registry();
  // Allocated before the lock is taken, so a failure leaves the levels and sinks in use unchanged.
  auto next = std::make_shared<const SinkList>(std::move(sinks));
  std::lock_guard lock(r.mutex);
  r.program_level.store(config.program_level);
  r.global_level.store(config.global_level);
  r.sinks = std::move(next);
}

// Unset, invalid UTF-8 and unknown words all give info, as does "info" itself, which needs no
// branch. Case does not matter: "WARNING" gives warn.
Level program_level_from_env_value(const std::optional<std::string>& value) {
  if (!value || !text::is_valid_utf8(*value)) return Level::info;
  const std::string word = text::to_lower_ascii(text::trim(*value));
  if (word == "off") return Level::off;
  if (word == "error") return Level::error;
  if (word == "warn" || word == "warning") return Level::warn;
  if (word == "debug") return Level::debug;
  if (word == "trace") return Level::trace;
  return Level::info;
}

bool enabled(Level level, std::string_view target) {
  // Off is a threshold, not a level for a line; as the highest enumerator it would otherwise pass
  // every comparison below.
  if (level == Level::off) return false;
  const Registry& r = registry();
  const Level threshold = is_program_target(target) ? r.program_level.load() : r.global_level.load();
  // Relies on the declaration order of Level. With a threshold of warn (3), info (2) is dropped
  // and error (4) passes.
  return threshold != Level::off && level >= threshold;
}

void redact_value(std::string_view secret) {
  if (secret.size() < kMinRedactedBytes) return;
  try {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Edits a copy, so threads searching the current list are not disturbed; if an allocation
    // throws, that list stays in place.
    ValueList values = r.redacted ? *r.redacted : ValueList{};
    // A repeated value keeps its old position and is not moved to the newest end.
    if (std::find(values.begin(), values.end(), secret) != values.end()) return;
    values.emplace_back(secret);
    // New values go to the back, so a 17th pushes out the oldest at the front.
    if (values.size() > kRedactedValues) values.erase(values.begin());
    r.redacted = std::make_shared<const ValueList>(std::move(values));
  } catch (...) {
  }
}

std::string without_redacted_values(std::string_view text) {
  std::string out(text);
  const auto values = current_redacted();
  if (!values) return out;
  for (const auto& value : *values) {
    // The 10 is the length of "[redacted]", so the search resumes after the marker. A 16-byte
    // value found at 6 is replaced, and the next search starts at 16.
    for (auto at = out.find(value); at != std::string::npos; at = out.find(value, at + 10)) {
      out.replace(at, value.size(), "[redacted]");
    }
  }
  return out;
}

bool holds_redacted_value(std::string_view text) {
  const auto values = current_redacted();
  if (!values) return false;
  return std::any_of(values->begin(), values->end(),
                     [&](const std::string& value) { return text.find(value) != std::string_view::npos; });
}

void write(Level level, std::string_view target, std::string_view message) {
  // emit() has already tested this, but write() can also be called directly.
  if (!enabled(level, target)) return;
  try {
    std::string cleaned;
    if (holds_redacted_value(message)) {
      cleaned = without_redacted_values(message);
      // The message now views cleaned, which is declared outside this block so that it outlives
      // the sink loop.
      message = cleaned;
    }
    const auto sinks = current_sinks();
    const spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                       to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    for (const auto& sink : *sinks) {
      // Caught per sink, so one failing output does not keep the line from the others.
      try {
        sink->log(msg);
        // Every line reaches the file at once: a crash right after must not lose it.
        sink->flush();
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

void flush() {
  try {
    for (const auto& sink : *current_sinks()) {
      // As in write(), a sink that throws does not stop the rest from being flushed.
      try {
        sink->flush();
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

}  // namespace quenvale::support::log
