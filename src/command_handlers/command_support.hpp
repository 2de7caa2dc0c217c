#pragma once
// What every command handler shares: the reply it hands back, the host
// values it may take, the two change events, and the blocking step of a
// background command.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "host/host.hpp"
#include "support/result.hpp"

namespace quenvale::core {
struct SyncStatus;
}  // namespace quenvale::core

namespace quenvale::command_handlers {

// The application handle: events, dialogs and the opener go through it.
using AppHandle = host::Host&;

// Label of the window whose page made the call.
struct CallingWindow {
  std::string label;
};

// One answer: the JSON text of the value, or one error text and the kind of
// the failure's cause, which the page words by.
struct CommandReply {
  bool ok = false;
  std::string text;
  support::ErrorKind kind = support::ErrorKind::other;

  static CommandReply value(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandReply error(std::string error_text, support::ErrorKind kind = support::ErrorKind::other) {
    return {false, std::move(error_text), kind};
  }
};

// A reply whose value is the JSON form of a T. A handler declares its answer
// this way; the contracts tool turns T into the page's answer type. A reply
// built from a Result<U> (reply_with and the like) cannot stand for another T.
template <class T>
struct Answer : CommandReply {
  Answer(CommandReply reply) : CommandReply(std::move(reply)) {}
  template <class U>
  Answer(const Answer<U>&) = delete;
};

// Writes the reply to the pending call exactly once.
void respond_command_result(host::Responder& responder, CommandReply reply);

// The text a failure shows: its step (the outermost text), which a damaged
// database file follows with what the person can do about it.
std::string shown_error_text(const support::Error& error);

// A successful result through its JSON writer, a failure as its text.
template <class T, class Write>
Answer<T> reply_with(const support::Result<T>& result, Write&& write) {
  if (!result.ok()) return CommandReply::error(shown_error_text(result.error()), result.error().kind());
  return CommandReply::value(std::forward<Write>(write)(result.value()));
}

// The one line a failure shows: the step (its outermost text), then the
// cause it comes down to, unless the step already ends in it. The whole
// chain goes to the log under `target`.
std::string text_ending_in_cause(const support::Error& error, std::string_view target);

// reply_with, a failure answered with text_ending_in_cause.
template <class T, class Write>
Answer<T> reply_with_cause(const support::Result<T>& result, std::string_view target, Write&& write) {
  if (!result.ok()) return CommandReply::error(text_ending_in_cause(result.error(), target), result.error().kind());
  return CommandReply::value(std::forward<Write>(write)(result.value()));
}

std::string path_text_json(const std::string& path_text);
std::string path_texts_json(const std::vector<std::string>& path_texts);

inline constexpr std::string_view kItemsChangedEvent = "quenvale://items-changed";
inline constexpr std::string_view kSyncStatusChangedEvent = "quenvale://sync-status-changed";

// Failed emissions are dropped: the command's answer does not depend on them.
void emit_items_changed(AppHandle app, const core::ConsumableItem& item);
void emit_items_changed(AppHandle app, const core::Space& space);
void emit_items_changed(AppHandle app, const core::SpaceType& type);
// For the payloads without a record of their own (a reordered queue, an import result).
void emit_items_changed_json(AppHandle app, const std::string& payload_json);
void emit_sync_status_changed(AppHandle app, const core::SyncStatus& status);

// The outcome of a blocking step: its value, or why it did not complete.
template <class T>
struct BlockingOutcome {
  std::optional<T> value;
  std::string failure;  // set when the step did not complete

  [[nodiscard]] bool completed() const { return value.has_value(); }
};

// The runtime's description of a step that ended by an escaping failure.
std::string blocking_step_failure(std::string_view what);

// Runs one blocking step of a background command on the current pool
// thread. A failure escaping the step is contained and described, never
// allowed to end the task without an answer.
template <class F>
auto run_blocking_step(F&& step) -> BlockingOutcome<std::invoke_result_t<F>> {
  BlockingOutcome<std::invoke_result_t<F>> out;
  try {
    out.value.emplace(std::forward<F>(step)());
  } catch (const std::exception& e) {
    out.failure = blocking_step_failure(e.what());
  } catch (...) {
    out.failure = blocking_step_failure("unknown failure");
  }
  return out;
}

// The reply of a background command whose step answers a Result: a failure
// as one line ending in its cause (the chain logged under `target`), `prefix`
// + the description when the step did not complete.
template <class T, class Write>
Answer<T> reply_from_step(BlockingOutcome<support::Result<T>> outcome, std::string_view prefix, std::string_view target,
                          Write&& write) {
  if (!outcome.completed()) return CommandReply::error(std::string(prefix) + outcome.failure);
  return reply_with_cause(*outcome.value, target, std::forward<Write>(write));
}

}  // namespace quenvale::command_handlers
