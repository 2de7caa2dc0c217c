#pragma once
// The browser sign-in listener: a small HTTP/1.1 server of our own on a
// loopback socket, on a thread of its own. It serves the sign-in form,
// takes the posted form or the authorization-code callback, stores the
// session, tells the page through the status event, and ends. Requests are
// handled one at a time, but several connections are read side by side and a
// new one always gets in (the longest idle one makes room), so clients that
// trickle their requests cannot keep the browser waiting. A connection whose
// request is not well formed (empty, cut short, undecodable, too large), or
// that loses its place or its time, is closed unanswered and the sign-in goes
// on. The start page is served once and hands its browser a secret cookie
// that the form and the callback must bring back, since the state in the
// start address is readable by every local user. Nothing secret (codes,
// state, passwords, tokens) ever reaches the log.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "command_handlers/command_support.hpp"
#include "core/store_handle.hpp"
#include "core/sync_state.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"
#include "sync/services/browser_auth.hpp"

namespace quenvale::command_handlers {

// The pending browser sign-in; every holder locks it only to copy, replace
// or empty it, never across network or disk work.
struct BrowserAuthState {
  std::mutex mutex;
  std::optional<sync::services::BrowserAuthSession> pending;
};

// Copies the pending sign-in out; nullopt when none is pending.
std::optional<sync::services::BrowserAuthSession> copy_pending_browser_auth(BrowserAuthState& state);
void clear_pending_browser_auth(BrowserAuthState& state);

// What a completed request does with the hosted auth service and the
// store, bound to the sign-in's configuration by the begin command.
struct BrowserAuthCompletion {
  using Status = support::Result<core::SyncStatus>;
  // The code exchange with the pending sign-in's verifier, then the stored session.
  std::function<Status(core::SyncStore&, const sync::services::BrowserAuthSession&, std::string_view state,
                       std::string_view code)>
      complete_code;
  std::function<Status(core::SyncStore&, std::string_view email, std::string_view password)> sign_in;
  // None when the new account must confirm its e-mail address before a sign-in.
  std::function<support::Result<std::optional<core::SyncStatus>>(core::SyncStore&, std::string_view email,
                                                                 std::string_view password)>
      sign_up;
};

struct BrowserAuthListenerLimits {
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(1800);
  std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(100);
  // A client that stops sending for this long loses its request.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(15);
  // The form and the callback are a few hundred bytes; anything near this is not a browser's sign-in.
  std::size_t max_request_bytes = 64 * 1024;
  // A browser sends its whole request at once: one that is not complete this
  // long after it connected is dropped, however steadily it trickles.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
  // Connections read side by side; a new one past this takes the place of
  // the one that has gone longest without sending.
  std::size_t max_connections = 8;
};

// The listener's thread body; returns when the listener ends. It serves the
// pending sign-in whose state is `state` and ends once another one, or none,
// is pending. The session is stored in `store`, the program's own.
void run_browser_auth_listener(support::UniqueFd listener, std::shared_ptr<core::SyncStore> store,
                               std::shared_ptr<BrowserAuthState> pending, std::string state,
                               BrowserAuthCompletion completion, AppHandle app, BrowserAuthListenerLimits limits = {});
// Starts run_browser_auth_listener on a detached thread and returns at once.
void spawn_browser_auth_listener(support::UniqueFd listener, std::shared_ptr<core::SyncStore> store,
                                 std::shared_ptr<BrowserAuthState> pending, std::string state,
                                 BrowserAuthCompletion completion, AppHandle app,
                                 BrowserAuthListenerLimits limits = {});

// A TCP socket bound to 127.0.0.1 on a port the system chooses, listening,
// close-on-exec; and the port it got.
support::Result<support::UniqueFd> bind_loopback_listener();
support::Result<int> loopback_listener_port(const support::UniqueFd& listener);

}  // namespace quenvale::command_handlers
