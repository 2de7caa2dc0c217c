#pragma once
// The single entry of page calls: matches the command name against the
// program's command table, reads the arguments by their camelCase keys and
// either answers in the call or starts a background task.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "command_handlers/app_state.hpp"
#include "command_handlers/quick_capture_commands.hpp"
#include "host/host.hpp"
#include "support/thread_pool.hpp"
#include "updates/app_updates.hpp"

namespace quenvale::desktop_app {

// State registered at start-up and handed to every command that asks for it.
struct ManagedState {
  std::shared_ptr<command_handlers::AppState> app_state;
  // Global shortcut and screen capture of the desktop session.
  std::shared_ptr<command_handlers::DesktopServices> desktop;
  // The updater and the update the last check found.
  std::shared_ptr<app_updates::UpdateService> updates;
};

struct DispatchContext {
  host::Host& host;
  ManagedState managed;
  // The lane of the item reads: one thread taking them in the order they
  // came, beside the host's command thread that keeps the writes, so a
  // capture never waits for a list. None runs them in the call.
  std::shared_ptr<support::ThreadPool> reads = nullptr;
};

// in_call: on the delivering thread, in order with the other calls there;
// task: on the host's task pool; read: on the context's read lane.
enum class CommandMode { in_call, task, read };

// The argument text a command takes unless its row says otherwise: its names,
// ids, paths and flags fit many times over.
inline constexpr std::size_t kDefaultArgsBytes = 64 * 1024;

struct CommandEntry;
// Reads the arguments from the invocation (taking its argument text), runs the
// handler and answers.
using CommandInvoker = void (*)(const DispatchContext& context, const CommandEntry& entry, host::Invocation& invocation,
                                host::Responder& responder);

struct CommandEntry {
  std::string_view name;
  CommandMode mode = CommandMode::in_call;
  // JSON argument keys in reading order.
  std::array<std::string_view, 5> keys{};
  std::size_t key_count = 0;
  CommandInvoker invoke = nullptr;
  // Number of JSON arguments the handler declares (checked against key_count).
  std::size_t handler_json_arguments = 0;
  // Longest argument text taken, checked before it is read.
  std::size_t max_args_bytes = kDefaultArgsBytes;

  [[nodiscard]] std::span<const std::string_view> argument_keys() const { return {keys.data(), key_count}; }
};

// The program's commands, one row each.
std::span<const CommandEntry> command_table();
// The command's max_args_bytes; kDefaultArgsBytes for a name outside the table.
std::size_t max_args_bytes_of(std::string_view name);
// Exact, case-sensitive match; null for a name outside the table.
const CommandEntry* find_command(std::string_view name);

// True when the name is one of the table's commands: the call is then answered
// (now, or later from its task). False leaves the call to the host, which
// rejects it as not found.
bool dispatch_command(const DispatchContext& context, host::Invocation&& invocation, host::Responder&& responder);

// Runs one command entry the way dispatch_command does: in the call, or as a
// task or read that owns the call. A failure escaping the handler still
// answers once.
void run_command(const DispatchContext& context, const CommandEntry& command, host::Invocation&& invocation,
                 host::Responder&& responder);

// The handler to register with the host; the context must outlive it.
host::CommandHandler make_command_handler(std::shared_ptr<const DispatchContext> context);

// A read lane for DispatchContext::reads.
std::shared_ptr<support::ThreadPool> make_read_lane();

}  // namespace quenvale::desktop_app
