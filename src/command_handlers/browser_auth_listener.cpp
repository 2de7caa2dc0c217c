#include "command_handlers/browser_auth_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/url_encoding.hpp"
#include "sync/services/session.hpp"

namespace quenvale::command_handlers {

namespace log = support::log;
namespace svc = sync::services;
using support::Error;
using support::make_error;
using support::Result;
using support::Status;

namespace {

constexpr std::string_view kTarget = "quenvale_desktop::command_handlers::browser_auth::listener";
constexpr std::size_t kReadChunk = 1024;

std::optional<svc::BrowserAuthSession> copy_pending(BrowserAuthState& state) {
  std::lock_guard lock(state.mutex);
  return state.pending;
}

Status send_all(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::errno_error(errno).context(std::string(context));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_page(int fd, std::string_view title, std::string_view message) {
  return send_all(fd, svc::browser_auth_page_response(svc::browser_auth_result_page(title, message)),
                  "write Cloud Sync browser auth callback response");
}

// One accepted connection and what it has sent so far.
struct Connection {
  support::UniqueFd fd;
  std::string buffer;
  support::MonotonicTime accepted;
  support::MonotonicTime last_read;
  bool done = false;
};

support::MonotonicTime deadline_of(const Connection& c, const BrowserAuthListenerLimits& limits) {
  return std::min(c.last_read + limits.read_timeout, c.accepted + limits.request_timeout);
}

// True once the buffer holds the headers and the whole announced body.
Result<bool> request_complete(std::string_view buffer, const BrowserAuthListenerLimits& limits) {
  if (buffer.size() > limits.max_request_bytes) return make_error("Cloud Sync browser auth request is too large");
  const auto end = svc::find_header_end(buffer);
  if (!end) return false;
  QV_TRY(const auto length, svc::content_length_from_headers(buffer.substr(0, end->headers_length)));
  if (length > limits.max_request_bytes - end->body_start) {
    return make_error("Cloud Sync browser auth request is too large");
  }
  return end->body_start + length <= buffer.size();
}

// Takes what the client has sent without waiting for more; true when the
// request is complete or the client has closed its side.
Result<bool> read_available(Connection& c, const BrowserAuthListenerLimits& limits) {
  char chunk[kReadChunk];
  while (true) {
    const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return support::errno_error(errno).context("read Cloud Sync browser auth callback");
    }
    if (n == 0) return true;
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    c.last_read = support::steady_clock().now();
    QV_TRY(const bool complete, request_complete(c.buffer, limits));
    if (complete) return true;
  }
}

struct Ignored {};
struct StartPage {};
struct Callback {
  std::string state;
  std::string code;
};
using Route = std::variant<Ignored, StartPage, Callback, svc::SyncPasswordAuthForm>;

const std::string* first_param(const svc::GetTarget& target, std::string_view name) {
  for (const auto& [key, value] : target.query) {
    if (key == name) return &value;
  }
  return nullptr;
}

const std::string* last_param(const svc::GetTarget& target, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : target.query) {
    if (key == name) found = &value;
  }
  return found;
}

// A request read whole and well formed. Anything else is dropped with its
// connection: a stray local client, or a browser's unused preconnect socket,
// must not end a user's sign-in.
struct Request {
  svc::RequestLine line;
  std::optional<svc::GetTarget> target;  // a GET's
  std::string_view headers;
  std::string_view body;
};

Result<Request> parse_request(std::string_view buffer) {
  if (!support::text::is_valid_utf8(buffer)) {
    return make_error("invalid utf-8 sequence").context("decode Cloud Sync browser auth callback");
  }
  QV_TRY(auto line, svc::parse_browser_auth_request_line(buffer));
  const auto end = svc::find_header_end(buffer);
  if (!end) return make_error("Cloud Sync browser auth request ended before its headers");
  QV_TRY(const auto length, svc::content_length_from_headers(buffer.substr(0, end->headers_length)));
  if (length > buffer.size() - end->body_start) {
    return make_error("Cloud Sync browser auth request ended before its body");
  }
  Request out{std::move(line), std::nullopt, buffer.substr(0, end->headers_length),
              buffer.substr(end->body_start, length)};
  if (out.line.method == "GET") {
    QV_TRY(auto target, svc::parse_browser_auth_get_target(out.line.target));
    out.target = std::move(target);
  }
  return out;
}

// The secret the start page handed out; none until it has been served.
using StartSecret = std::optional<std::string>;

// A form or a callback counts only from the browser that was given the start page.
Status check_secret(const Request& request, const StartSecret& secret) {
  if (!secret || !svc::browser_auth_request_has_secret(request.headers, *secret)) {
    return make_error("Cloud Sync browser auth request did not come from the browser that opened the sign-in page");
  }
  return {};
}

Result<Route> route_request(const Request& request, const svc::BrowserAuthSession& session, const StartSecret& secret) {
  if (request.target) {
    const auto& target = *request.target;
    if (target.path == "/auth/start") {
      const std::string* state = first_param(target, "state");
      if (state == nullptr) return make_error("Cloud Sync browser auth start missing state");
      if (*state != session.state) return make_error("Cloud Sync browser auth start state mismatch");
      // A second reader of the start page may be anyone who saw its address.
      if (secret) return make_error("Cloud Sync browser auth start page was already opened");
      return Route(StartPage{});
    }
    if (target.path == "/auth/callback") {
      const std::string* state = last_param(target, "state");
      const std::string* code = last_param(target, "code");
      if (state == nullptr) return make_error("Cloud Sync browser auth callback missing state");
      if (code == nullptr) return make_error("Cloud Sync browser auth callback missing code");
      QV_CHECK(check_secret(request, secret));
      return Route(Callback{*state, *code});
    }
    return Route(Ignored{});
  }
  if (request.line.method == "POST" && request.line.target == "/auth/password") {
    QV_TRY(auto form, svc::parse_sync_password_auth_form(request.body, session.state));
    QV_CHECK(check_secret(request, secret));
    return Route(std::move(form));
  }
  return Route(Ignored{});
}

enum class Outcome { keep_listening, finished };

// Completes a callback or a posted form on the program's store. A status
// means a stored session; none a sign-up waiting for its e-mail confirmation.
Result<std::optional<core::SyncStatus>> complete_sign_in(core::SyncStore& store, const Route& route,
                                                         const svc::BrowserAuthSession& session,
                                                         const BrowserAuthCompletion& completion) {
  if (const auto* callback = std::get_if<Callback>(&route)) {
    QV_TRY(auto status, completion.complete_code(store, session, callback->state, callback->code));
    return std::optional<core::SyncStatus>(std::move(status));
  }
  const auto& form = std::get<svc::SyncPasswordAuthForm>(route);
  if (form.sign_up) return completion.sign_up(store, form.email, form.password);
  QV_TRY(auto status, completion.sign_in(store, form.email, form.password));
  return std::optional<core::SyncStatus>(std::move(status));
}

// What one listener serves: the sign-in it was started for, and the secret
// its start page handed out.
struct Served {
  std::string state;
  StartSecret secret;
};

Result<Outcome> handle_request(int fd, const Request& request, core::SyncStore& store, BrowserAuthState& pending,
                               Served& served, const BrowserAuthCompletion& completion, AppHandle app) {
  // The query holds the state and the code: only the path is logged.
  log::debug(kTarget, "Cloud Sync browser auth request method={} path={}", request.line.method,
             support::url_without_query(request.line.target));
  auto session = copy_pending(pending);
  if (!session) return make_error("Cloud Sync browser sign-in was not started");
  if (session->state != served.state) return make_error("Cloud Sync browser sign-in was started again in Quenvale");
  QV_TRY(auto route, route_request(request, *session, served.secret));

  if (std::holds_alternative<Ignored>(route)) {
    log::debug(kTarget, "Cloud Sync browser auth ignored non-auth request");
    QV_CHECK(send_all(fd, svc::browser_auth_empty_response(), "write Cloud Sync browser auth empty response"));
    return Outcome::keep_listening;
  }
  if (std::holds_alternative<StartPage>(route)) {
    log::debug(kTarget, "Cloud Sync browser auth serving start page");
    // Taken before sending: a page that fails to go out is not served again either.
    served.secret = svc::new_browser_auth_secret();
    QV_CHECK(send_all(fd,
                      svc::browser_auth_page_response(svc::build_sync_browser_auth_form_html(*session),
                                                      svc::browser_auth_secret_cookie_header(*served.secret)),
                      "write Cloud Sync browser auth start response"));
    return Outcome::keep_listening;
  }
  QV_TRY(auto stored, complete_sign_in(store, route, *session, completion));
  clear_pending_browser_auth(pending);
  if (!stored) {
    log::info(kTarget, "Cloud Sync sign-up requires email confirmation before login");
    QV_CHECK(
        write_page(fd, "Confirm your email",
                   "Check your email to confirm your Quenvale account, then return to Quenvale and choose Login."));
    return Outcome::finished;
  }
  emit_sync_status_changed(app, *stored);
  // The service granted the sign-in, and this device could not keep it.
  if (!stored->signed_in) {
    log::warn(kTarget, "Cloud Sync browser auth could not be finished on this device: {}", stored->message);
    const bool no_keyring = stored->message.starts_with(svc::kSecretStoreUnavailablePrefix);
    QV_CHECK(write_page(fd, svc::kSignInNotFinishedTitle,
                        no_keyring ? std::string(svc::kSecretStoreUnavailableBrowserText) : stored->message));
    return Outcome::finished;
  }
  log::info(kTarget, "Cloud Sync browser auth completed");
  QV_CHECK(write_page(fd, "Cloud Sync sign-in complete", "You can return to Quenvale."));
  return Outcome::finished;
}

// Ends our side, then takes what the client still sends (bounded by the read
// time-out and the cap), so closing with unread bytes does not reset the
// connection before the client has read the page.
void drain_before_close(int fd, std::size_t limit) {
  ::shutdown(fd, SHUT_WR);
  char chunk[kReadChunk];
  std::size_t taken = 0;
  while (taken < limit) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    taken += static_cast<std::size_t>(n);
  }
}

// A connection that loses its place before its request is complete is
// closed unanswered: it may be a browser's spare preconnected socket, and a
// failure page there would tell the user of a failure that is none.
void drop_unfinished(Connection& c) { c.done = true; }

Status prepare_stream(int fd, const BrowserAuthListenerLimits& limits) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return support::errno_error(errno).context("prepare Cloud Sync browser auth stream");
  }
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limits.read_timeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((limits.read_timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    return support::errno_error(errno).context("prepare Cloud Sync browser auth stream");
  }
  return {};
}

}  // namespace

std::optional<svc::BrowserAuthSession> copy_pending_browser_auth(BrowserAuthState& state) {
  return copy_pending(state);
}

void clear_pending_browser_auth(BrowserAuthState& state) {
  std::lock_guard lock(state.mutex);
  state.pending.reset();
}

void run_browser_auth_listener(support::UniqueFd listener, std::shared_ptr<core::SyncStore> store,
                               std::shared_ptr<BrowserAuthState> pending, std::string state,
                               BrowserAuthCompletion completion, AppHandle app, BrowserAuthListenerLimits limits) {
  if (const int flags = ::fcntl(listener.get(), F_GETFL); flags >= 0) {
    static_cast<void>(::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK));
  }
  const auto& clock = support::steady_clock();
  const auto started = clock.now();
  Served served{std::move(state), std::nullopt};
  std::vector<Connection> open;
  std::vector<pollfd> polled;
  while (true) {
    auto now = clock.now();
    if (now - started >= limits.lifetime) {
      clear_pending_browser_auth(*pending);
      log::warn(kTarget, "Cloud Sync browser auth listener timed out");
      return;
    }
    // A newer sign-in, or one finished elsewhere, leaves nothing for this
    // listener to serve: its port closes, so an earlier tab cannot go on.
    if (const auto session = copy_pending(*pending); !session || session->state != served.state) {
      log::info(kTarget, "Cloud Sync browser auth listener ended: its sign-in is no longer pending");
      return;
    }
    // Every waiting client is taken at once; with the table full, the one
    // that has gone longest without sending makes room, so clients that only
    // trickle can never keep the browser waiting behind them.
    for (std::size_t accepted = 0; accepted < limits.max_connections; ++accepted) {
      support::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        // A client that gave up before it was accepted, or a signal: try again.
        if (err == EINTR || err == ECONNABORTED) continue;
        log::error(kTarget, "Cloud Sync browser auth callback listener failed error={}",
                   support::errno_error(err).context("accept Cloud Sync browser auth connection").full());
        return;
      }
      if (auto prepared = prepare_stream(connection.get(), limits); !prepared.ok()) {
        log::error(kTarget, "Cloud Sync browser auth listener failed to prepare stream error={}",
                   prepared.error().full());
        return;
      }
      if (open.size() >= std::max<std::size_t>(limits.max_connections, 1)) {
        auto idlest = std::min_element(open.begin(), open.end(), [](const Connection& a, const Connection& b) {
          return a.last_read < b.last_read;
        });
        log::warn(kTarget, "Cloud Sync browser auth dropped the longest idle connection to take a new one");
        drop_unfinished(*idlest);
        open.erase(idlest);
      }
      open.push_back(Connection{std::move(connection), {}, now, now});
    }

    // A client that is too slow loses its connection, not the sign-in.
    for (auto& c : open) {
      if (now < deadline_of(c, limits)) continue;
      log::warn(kTarget, "Cloud Sync browser auth dropped a connection that did not complete its request in time");
      drop_unfinished(c);
    }
    std::erase_if(open, [](const Connection& c) { return c.done; });

    // Wait for a connection, bytes or the next deadline.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(limits.poll_interval);
    polled.clear();
    polled.push_back({listener.get(), POLLIN, 0});
    for (const auto& c : open) {
      polled.push_back({c.fd.get(), POLLIN, 0});
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline_of(c, limits) - now));
    }
    if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) < 0 &&
        errno != EINTR) {
      log::error(kTarget, "Cloud Sync browser auth callback listener failed error={}",
                 support::errno_error(errno).context("wait for Cloud Sync browser auth connections").full());
      return;
    }

    for (std::size_t i = 0; i < open.size(); ++i) {
      if (polled[i + 1].revents == 0) continue;
      auto& c = open[i];
      auto read = read_available(c, limits);
      if (read.ok() && !read.value()) continue;
      // A read that failed, or a request that is not well formed, costs its connection only.
      auto request = read.ok() ? parse_request(c.buffer) : Result<Request>(std::move(read).error());
      if (!request.ok()) {
        // Only the reason is logged, never the bytes: they may hold the state or a code.
        log::warn(kTarget, "Cloud Sync browser auth dropped a connection with a malformed request error={}",
                  request.error().full());
        c.done = true;
        continue;
      }
      auto handled = handle_request(c.fd.get(), request.value(), *store, *pending, served, completion, app);
      if (!handled.ok()) {
        const std::string chain = handled.error().full();
        log::error(kTarget, "Cloud Sync browser auth listener closing after request error={}", chain);
        static_cast<void>(write_page(c.fd.get(), "Cloud Sync sign-in failed", chain));
        drain_before_close(c.fd.get(), limits.max_request_bytes);
        return;
      }
      if (handled.value() == Outcome::finished) return;
      c.done = true;
    }
    std::erase_if(open, [](const Connection& c) { return c.done; });
  }
}

void spawn_browser_auth_listener(support::UniqueFd listener, std::shared_ptr<core::SyncStore> store,
                                 std::shared_ptr<BrowserAuthState> pending, std::string state,
                                 BrowserAuthCompletion completion, AppHandle app, BrowserAuthListenerLimits limits) {
  std::thread([listener = std::move(listener), store = std::move(store), pending = std::move(pending),
               state = std::move(state), completion = std::move(completion), &app, limits]() mutable {
    try {
      run_browser_auth_listener(std::move(listener), std::move(store), std::move(pending), std::move(state),
                                std::move(completion), app, limits);
    } catch (const std::exception& e) {
      log::error(kTarget, "Cloud Sync browser auth callback listener failed error={}", e.what());
    } catch (...) {
      log::error(kTarget, "Cloud Sync browser auth callback listener failed error=unknown failure");
    }
  }).detach();
}

Result<support::UniqueFd> bind_loopback_listener() {
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return make_error(support::os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return make_error(support::os_error_text(errno));
  }
  return fd;
}

Result<int> loopback_listener_port(const support::UniqueFd& listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return make_error(support::os_error_text(errno));
  }
  return static_cast<int>(ntohs(address.sin_port));
}

}  // namespace quenvale::command_handlers
