#include "diagnostics/panic.hpp"

#include "support/env.hpp"
#include "support/log.hpp"
#include "support/unique_fd.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/core.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <vector>

namespace quenvale::diagnostics {
namespace {

namespace log = support::log;
using support::env_text;
using support::optional_env;
using PanicHook = std::function<void(const PanicInfo&)>;

void write_stderr(std::string_view text) { (void)support::write_all(STDERR_FILENO, text); }

// The source file from the project's own folders on ("src/desktop_app/main.cpp"):
// the folder the program was built in means nothing to whoever reads the report.
std::string_view project_file(std::string_view file) {
  for (const std::string_view folder : {"/src/", "/tests/", "/bench/"}) {
    if (const auto at = file.rfind(folder); at != std::string_view::npos) return file.substr(at + 1);
  }
  const auto slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

std::string describe(const PanicInfo& info) {
  return fmt::format("{}:{}:{}: {}", project_file(info.location.file_name()), info.location.line(),
                     info.location.column(), info.message);
}

std::string thread_name() {
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  std::array<char, 32> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) == 0 && name[0] != '\0') return name.data();
  return "<unnamed>";
}

// What runs when no report is installed: enough to find the fault.
void default_hook(const PanicInfo& info) {
  write_stderr(fmt::format("thread '{}' panicked at {}:{}:{}:\n{}\n", thread_name(),
                           project_file(info.location.file_name()), info.location.line(), info.location.column(),
                           info.message));
}

// The current hook. Leaked: a panic during exit must still find it.
struct HookSlot {
  std::mutex mutex;
  PanicHook hook = default_hook;
};
HookSlot& hook_slot() {
  static auto* slot = new HookSlot();
  return *slot;
}

// ---- backtraces -----------------------------------------------------------

constexpr const char* kBacktraceSwitch = "QUENVALE_BACKTRACE";

bool backtrace_switch_on() {
  const auto value = env_text(kBacktraceSwitch);
  return value && !value->empty() && *value != "0";
}

struct Backtrace {
  std::string_view status;  // "Captured", "Disabled", "Unsupported"
  std::string text;
};

backtrace_state* backtrace_library_state() {
  // Created once and kept for the process, as the library expects.
  static backtrace_state* state = backtrace_create_state(
      nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct FrameSink {
  std::string text;
  int frames = 0;
};

// The name of the function holding `pc` from the binary's own symbol table,
// for builds without debug information; null when the table has none.
const char* symbol_table_name(std::uintptr_t pc) {
  const char* found = nullptr;
  backtrace_syminfo(
      backtrace_library_state(), pc,
      [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
        *static_cast<const char**>(data) = symbol;
      },
      [](void*, const char*, int) {}, &found);
  return found;
}

int on_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto& sink = *static_cast<FrameSink*>(data);
  if (function == nullptr) function = symbol_table_name(pc);
  std::string name = function != nullptr ? function : fmt::format("{:#x}", pc);
  if (function != nullptr) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(function, nullptr, nullptr, &status),
                                                          &std::free);
    if (status == 0 && demangled) name = demangled.get();
  }
  sink.text += fmt::format("{:4}: {}\n", sink.frames, name);
  if (file != nullptr) sink.text += fmt::format("      at {}:{}\n", file, line);
  ++sink.frames;
  return 0;
}

Backtrace capture_backtrace() {
  if (!backtrace_switch_on()) return {"Disabled", {}};
  backtrace_state* state = backtrace_library_state();
  if (state == nullptr) return {"Unsupported", {}};
  FrameSink sink;
  backtrace_full(
      state, 1, on_frame, [](void*, const char*, int) {}, &sink);
  if (sink.frames == 0) return {"Unsupported", {}};
  return {"Captured", std::move(sink.text)};
}

// ---- the report -------------------------------------------------------------

struct PanicState {
  std::string profile;
  std::string version;
  PanicHook previous;
};

std::string report_prefix(const PanicState& state, std::string_view session, std::string_view desktop,
                          std::string_view backtrace_switch, std::string_view status) {
  return fmt::format(
      "Quenvale panic profile={} version={} session_type={} desktop={} quenvale_backtrace={} "
      "backtrace_status={} message=",
      state.profile, state.version, session, desktop, backtrace_switch, status);
}

void report(const PanicState& state, const PanicInfo& info) {
  Backtrace backtrace = capture_backtrace();
  const std::string line = report_prefix(state, optional_env("XDG_SESSION_TYPE"), optional_env("XDG_CURRENT_DESKTOP"),
                                         optional_env(kBacktraceSwitch), backtrace.status) +
                           describe(info);
  log::error(log::target::kPanic, "{}", line);
  write_stderr(line + "\n");
  if (backtrace.status == "Captured") log::error(log::target::kPanic, "Quenvale panic backtrace:\n{}", backtrace.text);
  log::flush();
  state.previous(info);
}

// ---- terminate --------------------------------------------------------------

std::terminate_handler previous_terminate = nullptr;

void on_terminate() {
  static thread_local bool entered = false;
  if (!entered) {
    entered = true;
    const auto here = std::source_location::current();
    if (const auto escaping = std::current_exception()) {
      try {
        std::rethrow_exception(escaping);
      } catch (const PanicUnwind&) {
        // Already reported where it was raised.
      } catch (const std::exception& e) {
        report_panic({fmt::format("terminate called after an uncaught exception: {}", e.what()), here});
      } catch (...) {
        report_panic({"terminate called after an uncaught exception of unknown type", here});
      }
    } else {
      report_panic({"terminate called without an active exception", here});
    }
  }
  // The previous handler aborts; that abort is this report, not a second fault.
  std::signal(SIGABRT, SIG_DFL);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

// ---- fatal signals ----------------------------------------------------------

struct FatalSignal {
  int number;
  const char* name;
};
constexpr std::array<FatalSignal, 5> kFatalSignals{
    {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}}};

// Prepared at install time: the handler may only call write(2) and re-raise.
struct SignalLines {
  std::array<std::string, kFatalSignals.size()> lines;
  bool with_backtrace = false;
};
const SignalLines* signal_lines = nullptr;

constexpr std::string_view kBacktraceHeader = "Quenvale panic backtrace:\n";

// WebKit's JavaScript engine installs its own SIGSEGV and SIGBUS handlers
// after ours and calls ours from them, so ours can run again for the same
// fault: the report is written once, and the default action is restored
// explicitly (SA_RESETHAND only reset whichever handler was installed last).
std::atomic<bool> fatal_signal_reported{false};

// Writes "[YYYY-MM-DD][HH:MM:SS]" (UTC, as the log's lines) into `out`, with
// arithmetic only: a signal handler may not call the time formatting functions.
std::size_t signal_safe_stamp(std::array<char, 24>& out) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long seconds = now.tv_sec;
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long day_of_era = days - era * 146097;
  const long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long mp = (5 * day_of_year + 2) / 153;
  const long long day = day_of_year - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  std::size_t at = 0;
  const auto put = [&out, &at](long long value, int digits) {
    for (int d = digits - 1; d >= 0; --d) {
      out[at + static_cast<std::size_t>(d)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    at += static_cast<std::size_t>(digits);
  };
  const auto sign = [&out, &at](char c) { out[at++] = c; };
  sign('[');
  put(year, 4);
  sign('-');
  put(month, 2);
  sign('-');
  put(day, 2);
  sign(']');
  sign('[');
  put(rest / 3600, 2);
  sign(':');
  put(rest / 60 % 60, 2);
  sign(':');
  put(rest % 60, 2);
  sign(']');
  return at;
}

constexpr std::string_view kSignalLogTarget = "[quenvale_desktop::panic][ERROR] ";

extern "C" void on_fatal_signal(int number) {
  const SignalLines* prepared = signal_lines;
  if (prepared != nullptr && !fatal_signal_reported.exchange(true)) {
    const int log_file = log::file_descriptor_for_signal_handlers();
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      if (kFatalSignals[i].number != number) continue;
      write_stderr(prepared->lines[i]);
      // The log of a crashed program ends with why it ended.
      if (log_file >= 0) {
        std::array<char, 24> stamp{};
        (void)support::write_all(log_file, std::string_view(stamp.data(), signal_safe_stamp(stamp)));
        (void)support::write_all(log_file, kSignalLogTarget);
        (void)support::write_all(log_file, prepared->lines[i]);
      }
    }
    if (prepared->with_backtrace) {
      write_stderr(kBacktraceHeader);
      std::array<void*, 64> frames{};
      ::backtrace_symbols_fd(frames.data(), ::backtrace(frames.data(), frames.size()), STDERR_FILENO);
    }
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(number, &default_action, nullptr);
  // Delivered at once with the default action, which ends the process; a
  // handler that called us with the signal blocked cannot hold it back.
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  // Not reached unless the signal is blocked beyond our reach.
  ::_exit(128 + number);
}

std::size_t alternate_stack_size() {
  const long wanted = ::sysconf(_SC_SIGSTKSZ);
  return std::max<std::size_t>(wanted > 0 ? static_cast<std::size_t>(wanted) : 0, 64 * 1024);
}

// Gives the calling thread an alternate signal stack unless it has one, so a
// stack overflow can still be reported; removed again when the scope ends.
class ScopedAltStack {
 public:
  ScopedAltStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    memory_.resize(alternate_stack_size());
    stack_t next{};
    next.ss_sp = memory_.data();
    next.ss_size = memory_.size();
    if (::sigaltstack(&next, nullptr) == 0) installed_ = true;
  }
  ~ScopedAltStack() {
    if (!installed_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
  ScopedAltStack(const ScopedAltStack&) = delete;
  ScopedAltStack& operator=(const ScopedAltStack&) = delete;

 private:
  std::vector<char> memory_;
  bool installed_ = false;
};

void install_signal_handlers(const PanicState& state) {
  auto* prepared = new SignalLines();  // read by signal handlers until the process ends
  prepared->with_backtrace = backtrace_switch_on();
  const std::string prefix =
      report_prefix(state, optional_env("XDG_SESSION_TYPE"), optional_env("XDG_CURRENT_DESKTOP"),
                    optional_env(kBacktraceSwitch), prepared->with_backtrace ? "Captured" : "Disabled");
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    prepared->lines[i] = fmt::format("{}fatal signal {}\n", prefix, kFatalSignals[i].name);
  }
  if (prepared->with_backtrace) {
    // The first call loads the unwinder, which must not happen inside a handler.
    std::array<void*, 4> warm{};
    ::backtrace(warm.data(), warm.size());
  }
  signal_lines = prepared;

  static ScopedAltStack* main_stack = new ScopedAltStack();  // the installing thread keeps its stack
  (void)main_stack;

  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const auto& fatal_signal : kFatalSignals) ::sigaction(fatal_signal.number, &action, nullptr);
}

}  // namespace

void install_panic_hook(std::string profile, std::string version) {
  HookSlot& slot = hook_slot();
  std::shared_ptr<const PanicState> state;
  {
    std::lock_guard lock(slot.mutex);
    state = std::make_shared<const PanicState>(
        PanicState{std::move(profile), std::move(version), std::exchange(slot.hook, default_hook)});
    slot.hook = [state](const PanicInfo& info) { report(*state, info); };
  }
  previous_terminate = std::set_terminate(on_terminate);
  install_signal_handlers(*state);
}

void report_panic(const PanicInfo& info) {
  static thread_local bool reporting = false;
  if (reporting) {
    // A fault inside the report itself: say the minimum and stop recursing.
    write_stderr("Quenvale panic while reporting a panic: " + describe(info) + "\n");
    return;
  }
  reporting = true;
  PanicHook hook;
  {
    std::lock_guard lock(hook_slot().mutex);
    hook = hook_slot().hook;
  }
  try {
    hook(info);
  } catch (...) {
    write_stderr("Quenvale panic report failed: " + describe(info) + "\n");
  }
  reporting = false;
}

void panic(std::string message, std::source_location location) {
  report_panic({std::move(message), location});
  throw PanicUnwind{};
}

void fatal(std::string_view context, const support::Error& error, std::source_location location) {
  panic(fmt::format("{}: {}", context, error.full()), location);
}

void fatal(std::string_view context, const support::Error& error, const std::function<void(const std::string&)>& notice,
           std::source_location location) {
  std::string text = context.empty() ? error.full() : fmt::format("{}: {}", context, error.full());
  report_panic({text, location});
  if (notice) {
    try {
      notice(text);
    } catch (...) {
      // The report above already carries the text.
    }
  }
  throw PanicUnwind{};
}

bool run_guarded(const std::function<void()>& body, std::source_location where) {
  ScopedAltStack alternate_stack;
  try {
    body();
    return true;
  } catch (const PanicUnwind&) {
    return false;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (const std::exception& e) {
    report_panic({e.what(), where});
    return false;
  } catch (...) {
    report_panic({"unknown exception", where});
    return false;
  }
}

}  // namespace quenvale::diagnostics
