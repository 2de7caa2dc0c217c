/*
 * Settles page calls, words their error texts, and checks addresses and event names.
 * deliver_invocation passes a call and its Responder to the handler; resolve, reject and the
 * destructor go through settle, which empties the stored function, and that emptiness marks the
 * call as answered. A late reject after the handler has taken the call therefore does nothing.
 */
#include "host/host.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "support/url_encoding.hpp"

namespace quenvale::host {

Responder::Responder(std::string command, Settle settle) : command_(std::move(command)), settle_(std::move(settle)) {}

// A moved-from std::function may still hold its target, so the exchange empties it explicitly;
// otherwise both responders could count as pending and the source's destructor could reject a live
// call.
Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)), settle_(std::exchange(other.settle_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // A call still waiting here is rejected before its function is overwritten, and under its own
    // name, since command_ changes next.
    if (pending()) settle(false, dropped_answer_text(command_), support::ErrorKind::other);
    command_ = std::move(other.command_);
    settle_ = std::exchange(other.settle_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (pending()) settle(false, dropped_answer_text(command_), support::ErrorKind::other);
}

bool Responder::resolve(std::string json_text) { return settle(true, std::move(json_text), support::ErrorKind::other); }

bool Responder::reject(std::string error_text, support::ErrorKind kind) {
  return settle(false, std::move(error_text), kind);
}

bool Responder::settle(bool ok, std::string text, support::ErrorKind kind) {
  if (!settle_) return false;
  // Cleared before the call so a settle function that throws cannot answer twice.
  Settle once = std::exchange(settle_, nullptr);
  try {
    once(ok, std::move(text), kind);
  } catch (...) {
    // The answer's receiver is gone or broken; nothing left to tell.
  }
  return true;
}

std::string dropped_answer_text(std::string_view command) {
  return fmt::format("Command {} ended without an answer", command);
}

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string arguments_too_long_text(std::string_view command, std::size_t bytes, std::size_t cap, bool at_least) {
  return fmt::format("arguments of {} are {} bytes{}: at most {} are taken", command, bytes, at_least ? " or more" : "",
                     cap);
}

void deliver_invocation(const CommandHandler& handler, Invocation invocation, Responder responder) {
  // Copied first, because the invocation is moved into the handler and the texts below still need
  // the name.
  const std::string name = invocation.command;
  bool handled = false;
  try {
    handled = handler && handler(std::move(invocation), std::move(responder));
  } catch (const std::exception& e) {
    // If the handler answered or moved the responder away before throwing, settle_ is empty here
    // and this reject just returns false.
    responder.reject(fmt::format("Command {} failed: {}", name, e.what()));
    return;
  } catch (...) {
    responder.reject(fmt::format("Command {} failed", name));
    return;
  }
  // A handler that answers false has left the responder where it was (the handler's contract);
  // the move above only hands it a reference.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  if (!handled) responder.reject(command_not_found_text(name));
}

Status check_openable_url(std::string_view url) {
  const bool http = url.substr(0, 7) == "http://" || url.substr(0, 8) == "https://";
  bool clean = true;
  for (char c : url) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative
    // and count as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) clean = false;
  }
  // The query can hold a secret of the caller's (a sign-in state): never quoted.
  if (!http || !clean) {
    return support::make_error(fmt::format("refusing to open the address {}", support::url_without_query(url)));
  }
  return {};
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Fields not set here keep the WindowSpec defaults, so the window is resizable and has no maximum
// size.
WindowSpec main_window_spec() {
  WindowSpec spec;
  spec.label = std::string(kMainWindow);
  spec.title = "Quenvale";
  spec.page = "index.html";
  spec.width = 1120;
  spec.height = 720;
  spec.min_width = 520;
  spec.min_height = 420;
  spec.decorations = false;
  return spec;
}

}  // namespace quenvale::host
