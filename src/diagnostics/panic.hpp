#pragma once
// The panic report: one diagnostic line (log and standard error) whenever a
// thread hits a broken invariant, lets an exception escape, terminates or
// receives a fatal signal.
//
// Thread entries run their body through `run_guarded`, so an escaping
// exception is reported as a panic and ends only that thread.

#include "support/result.hpp"

#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace quenvale::diagnostics {

struct PanicInfo {
  std::string message;
  std::source_location location;
};

// Thrown by `panic` after the report ran; thread guards catch it silently.
struct PanicUnwind {};

// Run-once guard of the report's installation:
//   std::call_once(diagnostics::PANIC_HOOK, [&] { install_panic_hook(profile, version); });
inline std::once_flag PANIC_HOOK;

// Installs the report as the panic hook (chaining to the previous one), the
// terminate handler and the fatal-signal handlers. Call only through PANIC_HOOK.
void install_panic_hook(std::string profile, std::string version);

// The installed report, exposed for the thread guard and the terminate handler.
// Runs whatever hook is current (the default one prints the location and message).
void report_panic(const PanicInfo& info);

// Reports a broken invariant and unwinds the current thread.
[[noreturn]] void panic(std::string message, std::source_location location = std::source_location::current());

// A fatal start-up step: panics with "<context>: <whole error chain>".
[[noreturn]] void fatal(std::string_view context, const support::Error& error,
                        std::source_location location = std::source_location::current());

// The same (an empty context leaves the chain alone), and then `notice` gets
// the text before the unwinding: start-up shows it to the user when it can.
[[noreturn]] void fatal(std::string_view context, const support::Error& error,
                        const std::function<void(const std::string&)>& notice,
                        std::source_location location = std::source_location::current());

// Runs a thread's body; an escaping exception is reported as a panic at `where`.
// Answers false when the body panicked.
bool run_guarded(const std::function<void()>& body, std::source_location where = std::source_location::current());

}  // namespace quenvale::diagnostics
