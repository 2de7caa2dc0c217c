#include "command_handlers/browser_auth_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "core/store.hpp"
#include "host/fake_host.hpp"
#include "sync/services/session.hpp"
#include "temp_dir.hpp"

namespace quenvale::command_handlers {
namespace {

namespace svc = sync::services;
using namespace std::chrono_literals;

// A browser stand-in on a raw socket, so a test can send any bytes at any pace.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  [[nodiscard]] bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // For a client that may find the connection gone.
  bool try_send(std::string_view bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void close_sending() { ::shutdown(fd_.get(), SHUT_WR); }
  // The listener has neither answered nor closed this connection yet.
  [[nodiscard]] bool still_waiting() const {
    char byte = 0;
    return ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Everything the listener sends until it closes the connection.
  std::string response() {
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  support::UniqueFd fd_;
  bool connected_ = false;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::QuenvaleStore::open_at(dir_.path() / "quenvale.sqlite");
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    store_ = std::move(opened).value();
    session_ = svc::BrowserAuthSession{"", "state-1", "verifier-1", ""};
    completion_.complete_code = [this](core::SyncStore& store, const svc::BrowserAuthSession& session,
                                       std::string_view state, std::string_view code) -> BrowserAuthCompletion::Status {
      note_store(store);
      calls_.push_back("code " + std::string(code) + " verifier " + session.code_verifier);
      QV_TRY(auto checked, svc::complete_sync_browser_auth_callback(session, state, code));
      return signed_in();
    };
    completion_.sign_in = [this](core::SyncStore& store, std::string_view email,
                                 std::string_view password) -> BrowserAuthCompletion::Status {
      note_store(store);
      calls_.push_back("sign in " + std::string(email) + " " + std::string(password));
      if (password != "right") return support::make_error("Supabase Auth returned 400 Bad Request: {}");
      return signed_in();
    };
    completion_.sign_up = [this](core::SyncStore& store, std::string_view email,
                                 std::string_view) -> support::Result<std::optional<core::SyncStatus>> {
      note_store(store);
      calls_.push_back("sign up " + std::string(email));
      return std::optional<core::SyncStatus>();
    };
  }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
  }

  // A completion handed any other store than the program's shows in the calls.
  void note_store(const core::SyncStore& store) {
    if (&store != store_.get()) calls_.emplace_back("on a store of its own");
  }

  static core::SyncStatus signed_in() {
    core::SyncStatus s;
    s.signed_in = true;
    s.state = core::SyncUiState::disabled;
    s.message = "Cloud Sync is off";
    return s;
  }

  // Binds, makes the session pending (unless told not to) and starts the listener.
  void start(bool with_pending = true) {
    auto bound = bind_loopback_listener();
    ASSERT_TRUE(bound.ok()) << bound.error().full();
    port_ = loopback_listener_port(bound.value()).value();
    session_.redirect_uri = "http://127.0.0.1:" + std::to_string(port_) + "/auth/callback";
    if (with_pending) pending_->pending = session_;
    thread_ = std::thread([this, fd = std::move(bound).value()]() mutable {
      run_browser_auth_listener(std::move(fd), store_, pending_, session_.state, completion_, host_, limits_);
    });
  }

  std::string exchange(std::string_view request) {
    RawClient client(port_);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.response();
  }

  // Opens the start page as the browser does; the cookie it was given, as
  // the request header line that returns it.
  std::string open_start_page() {
    const std::string page = exchange("GET /auth/start?state=state-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto at = page.find("\r\nset-cookie: ");
    EXPECT_NE(at, std::string::npos) << page;
    if (at == std::string::npos) return {};
    const auto value = at + std::string_view("\r\nset-cookie: ").size();
    return "Cookie: other=1; " + page.substr(value, page.find(';', value) - value) + "\r\n";
  }

  // The listener has ended: its thread is done and the port takes no connection.
  void expect_ended() {
    thread_.join();
    EXPECT_FALSE(RawClient(port_).connected());
  }

  test_support::TempDir dir_;
  core::StoreHandle store_;
  host::FakeHost host_;
  std::shared_ptr<BrowserAuthState> pending_ = std::make_shared<BrowserAuthState>();
  BrowserAuthCompletion completion_;
  BrowserAuthListenerLimits limits_{10s, 5ms, 2000ms, 4096};
  svc::BrowserAuthSession session_;
  std::vector<std::string> calls_;
  std::thread thread_;
  int port_ = 0;
};

std::string form_post(std::string_view body, std::string_view cookie = {}) {
  return "POST /auth/password HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         std::string(cookie) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string callback(std::string_view query, std::string_view cookie) {
  return "GET /auth/callback?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(cookie) + "\r\n";
}

TEST_F(ListenerTest, ServesTheFormThenSignsInAndEnds) {
  start();
  const std::string page = exchange("GET /auth/start?state=state-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: "));
  EXPECT_NE(page.find("action=\"http://127.0.0.1:" + std::to_string(port_) + "/auth/password\""), std::string::npos);
  EXPECT_NE(page.find(R"(name="state" value="state-1")"), std::string::npos);
  const auto cookie_at = page.find("\r\nset-cookie: quenvale_sign_in=");
  ASSERT_NE(cookie_at, std::string::npos) << page;
  const std::string cookie_line = page.substr(cookie_at + 2, page.find("\r\n", cookie_at + 2) - cookie_at - 2);
  EXPECT_TRUE(cookie_line.ends_with("; Path=/auth; Max-Age=1800; HttpOnly; SameSite=Lax")) << cookie_line;
  const std::string cookie = "Cookie: " +
                             cookie_line.substr(std::string_view("set-cookie: ").size(),
                                                cookie_line.find(';') - std::string_view("set-cookie: ").size()) +
                             "\r\n";
  EXPECT_GE(cookie.size(), std::string_view("Cookie: quenvale_sign_in=\r\n").size() + 43);

  EXPECT_EQ(exchange("GET /favicon.ico HTTP/1.1\r\n\r\n"), svc::browser_auth_empty_response());
  EXPECT_EQ(exchange("PUT /auth/password HTTP/1.1\r\n\r\n"), svc::browser_auth_empty_response());
  EXPECT_EQ(exchange(form_post("state=state-1").insert(19, "?x=1")), svc::browser_auth_empty_response());

  // The body arrives in two pieces; the listener waits for the announced length.
  {
    RawClient client(port_);
    const std::string request = form_post("state=state-1&mode=login&email=a%40b.c&password=right", cookie);
    client.send(request.substr(0, request.size() - 5));
    std::this_thread::sleep_for(50ms);
    client.send(request.substr(request.size() - 5));
    const std::string done = client.response();
    EXPECT_NE(done.find("<h1>Cloud Sync sign-in complete</h1><p>You can return to Quenvale.</p>"), std::string::npos);
  }
  expect_ended();
  EXPECT_EQ(calls_, std::vector<std::string>{"sign in a@b.c right"});
  EXPECT_FALSE(pending_->pending.has_value());
  const auto events = host_.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "quenvale://sync-status-changed");
  EXPECT_EQ(events[0].payload_json, signed_in().serialize());
}

TEST_F(ListenerTest, TheCallbackUsesTheLastCodeAndState) {
  start();
  const std::string cookie = open_start_page();
  const std::string done = exchange(callback("code=first&state=nope&code=second&state=state-1", cookie));
  EXPECT_NE(done.find("Cloud Sync sign-in complete"), std::string::npos);
  expect_ended();
  EXPECT_EQ(calls_, std::vector<std::string>{"code second verifier verifier-1"});
}

TEST_F(ListenerTest, ASignUpAwaitingConfirmationEndsWithoutASession) {
  start();
  const std::string done =
      exchange(form_post("state=state-1&mode=signup&email=n%40b.c&password=pw&password_confirm=pw", open_start_page()));
  EXPECT_NE(done.find("<h1>Confirm your email</h1><p>Check your email to confirm your Quenvale account, then return to "
                      "Quenvale and choose Login.</p>"),
            std::string::npos);
  expect_ended();
  EXPECT_FALSE(pending_->pending.has_value());
  EXPECT_TRUE(host_.emitted().empty());
}

// A credential store that cannot keep anything, as a system without a usable keyring.
class NoKeyring final : public svc::SyncTokenStore {
 public:
  support::Result<std::optional<svc::SyncTokenPair>> load(std::string_view) override {
    return std::optional<svc::SyncTokenPair>();
  }
  support::Status save(std::string_view, const svc::SyncTokenPair&) override {
    return support::make_error("Cannot create an item in a locked collection")
        .context("save Cloud Sync token to secret store");
  }
  support::Status remove(std::string_view) override { return {}; }
};

// The service granted the sign-in and this device could not keep it: the
// browser says so in words, the card the same with the cause after.
TEST_F(ListenerTest, ASignInThisDeviceCannotKeepIsNotCalledComplete) {
  NoKeyring tokens;
  completion_.sign_in = [&tokens](core::SyncStore& store, std::string_view,
                                  std::string_view) -> BrowserAuthCompletion::Status {
    return svc::session::save_sync_session_with_tokens(store, tokens,
                                                       core::SyncSession{"global", "user-1", "access", "a@b.c", "r"});
  };
  start();
  const std::string done = exchange(form_post("state=state-1&mode=login&email=a%40b.c&password=pw", open_start_page()));
  EXPECT_EQ(done.find("sign-in complete"), std::string::npos) << done;
  EXPECT_NE(done.find(std::string("<h1>") + std::string(svc::kSignInNotFinishedTitle) + "</h1><p>" +
                      svc::escape_browser_auth_html(svc::kSecretStoreUnavailableBrowserText) + "</p>"),
            std::string::npos)
      << done;
  expect_ended();
  const auto status = store_->sync_status();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->signed_in);
  EXPECT_EQ(status->message, std::string(svc::kSecretStoreUnavailablePrefix) +
                                 "save Cloud Sync token to secret store: Cannot create an item in a locked collection");
  const auto events = host_.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, status->serialize());
}

// Nothing pending, a newer sign-in, or one completed by the command: the
// listener has nothing to serve and closes its port.
TEST_F(ListenerTest, ItEndsOnceItsSignInIsNoLongerPending) {
  struct Case {
    const char* what;
    std::optional<svc::BrowserAuthSession> then_pending;
  } cases[] = {
      {"completed elsewhere", std::nullopt},
      {"begun again", svc::BrowserAuthSession{"", "state-2", "verifier-2", "http://127.0.0.1:1/auth/callback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    static_cast<void>(open_start_page());
    {
      std::lock_guard lock(pending_->mutex);
      pending_->pending = c.then_pending;
    }
    expect_ended();
    EXPECT_EQ(pending_->pending, c.then_pending);
    EXPECT_TRUE(calls_.empty());
  }
  start(false);
  expect_ended();
}

constexpr const char* kNotFromThePage =
    "Cloud Sync browser auth request did not come from the browser that opened the sign-in page";

// A well-formed request the sign-in must refuse gets the failure page with
// its reason, ends the listener, and leaves the pending sign-in in place.
TEST_F(ListenerTest, RefusedRequestsEndTheListenerAndKeepThePendingSignIn) {
  struct Case {
    const char* what;
    std::string request;
    std::string reason;
  } cases[] = {
      {"wrong start state", "GET /auth/start?state=other HTTP/1.1\r\n\r\n",
       "Cloud Sync browser auth start state mismatch"},
      {"start without state", "GET /auth/start HTTP/1.1\r\n\r\n", "Cloud Sync browser auth start missing state"},
      {"callback with another state", callback("code=c&state=state-2", "$C"), "Cloud Sync browser auth state mismatch"},
      {"callback without code", "GET /auth/callback?state=state-1 HTTP/1.1\r\n\r\n",
       "Cloud Sync browser auth callback missing code"},
      {"callback without state", "GET /auth/callback?code=c HTTP/1.1\r\n\r\n",
       "Cloud Sync browser auth callback missing state"},
      {"form with another state", form_post("state=state-2&mode=login&email=e&password=p"),
       "Cloud Sync password auth state mismatch"},
      {"refused credentials", form_post("state=state-1&mode=login&email=e&password=wrong", "$C"),
       "Supabase Auth returned 400 Bad Request: {}"},
      {"the start page again", "GET /auth/start?state=state-1 HTTP/1.1\r\n$C\r\n",
       "Cloud Sync browser auth start page was already opened"},
      {"form without the cookie", form_post("state=state-1&mode=login&email=e&password=right"), kNotFromThePage},
      {"form with another secret",
       form_post("state=state-1&mode=login&email=e&password=right",
                 "Cookie: quenvale_sign_in=" + std::string(43, 'A') + "\r\n"),
       kNotFromThePage},
      {"callback without the cookie", callback("code=c&state=state-1", ""), kNotFromThePage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    std::string request = c.request;
    if (const auto at = request.find("$C"); at != std::string::npos)
      request.replace(at, 2, open_start_page());
    else
      static_cast<void>(open_start_page());
    std::string page;
    {
      RawClient client(port_);
      client.send(request);
      client.close_sending();
      page = client.response();
    }
    EXPECT_NE(page.find("<h1>Cloud Sync sign-in failed</h1>"), std::string::npos) << page;
    EXPECT_NE(page.find(svc::escape_browser_auth_html(c.reason)), std::string::npos) << page;
    expect_ended();
    EXPECT_EQ(pending_->pending, session_);
    EXPECT_TRUE(host_.emitted().empty());
  }
}

// A connection whose request is not a well-formed one (nothing at all, cut
// short, undecodable, too large) is closed unanswered; the listener goes on
// and the browser's callback completes the sign-in.
TEST_F(ListenerTest, MalformedRequestsLoseTheirConnectionOnly) {
  const std::string cases[] = {
      "",
      "GET /auth/callback?code=c&state=state-1 HTTP/1.1\r\n",
      "POST /auth/password HTTP/1.1\r\nHost: x",
      form_post("state=state-1&mode=login&email=a%40b.c&password=right").substr(0, 120),
      "GET\r\n\r\n",
      "GET http://127.0.0.1/auth/callback?code=c&state=state-1 HTTP/1.1\r\n\r\n",
      std::string("\xff\xfe\x00\x01 junk\r\n\r\n", 13),
      "GET /auth/start?state=state-1 HTTP/1.1\r\n\r\n\xff\xfe",
      "POST /auth/password HTTP/1.1\r\ncontent-length: x\r\n\r\n",
      "POST /auth/password HTTP/1.1\r\ncontent-length: 1000000\r\n\r\n",
      "GET /auth/start?state=state-1 HTTP/1.1\r\nx: " + std::string(5000, 'a'),
  };
  start();
  for (const auto& request : cases) {
    SCOPED_TRACE(request.substr(0, 60));
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    if (!request.empty()) client.try_send(request);
    client.close_sending();
    EXPECT_EQ(client.response(), "");
    EXPECT_EQ(pending_->pending, session_);
  }
  const std::string done = exchange(callback("code=c&state=state-1", open_start_page()));
  EXPECT_NE(done.find("Cloud Sync sign-in complete"), std::string::npos) << done;
  expect_ended();
  EXPECT_EQ(calls_, std::vector<std::string>{"code c verifier verifier-1"});
}

// A browser opens a spare connection ahead of need and closes it unused: the
// sign-in goes on, and the real callback that follows completes it.
TEST_F(ListenerTest, AnUnusedPreconnectDoesNotEndTheSignIn) {
  start();
  {
    RawClient preconnect(port_);
    ASSERT_TRUE(preconnect.connected());
    preconnect.close_sending();
    EXPECT_EQ(preconnect.response(), "");
  }
  const std::string done = exchange(callback("code=c&state=state-1", open_start_page()));
  EXPECT_NE(done.find("Cloud Sync sign-in complete"), std::string::npos) << done;
  expect_ended();
  EXPECT_EQ(calls_, std::vector<std::string>{"code c verifier verifier-1"});
  EXPECT_EQ(host_.emitted().size(), 1u);
}

// A client that stalls, or trickles its request, loses its connection on
// time; the listener goes on and the browser's sign-in completes.
TEST_F(ListenerTest, ASlowClientLosesItsRequestOnTime) {
  limits_.read_timeout = 200ms;
  limits_.request_timeout = 400ms;
  start();
  {
    RawClient stalled(port_);
    stalled.send("GET /auth/start?state=state-1 HTTP/1.1\r\n");
    EXPECT_EQ(stalled.response(), "");
  }
  {
    // A byte well within the read time-out, for ten seconds: only the
    // request's own time limit ends it before the client is through.
    RawClient trickling(port_);
    constexpr std::size_t kBytes = 500;
    std::atomic<bool> ended = false;
    std::atomic<std::size_t> sent = 0;
    std::thread sender([&] {
      const std::string request = "GET /auth/start?state=state-1 HTTP/1.1\r\nx: " + std::string(kBytes, 'a');
      for (std::size_t i = 0; i < kBytes && !ended && trickling.try_send(request.substr(i, 1)); ++i) {
        sent = i + 1;
        std::this_thread::sleep_for(20ms);
      }
    });
    EXPECT_EQ(trickling.response(), "");
    ended = true;
    sender.join();
    EXPECT_LT(sent.load(), kBytes);
  }
  EXPECT_EQ(pending_->pending, session_);
  EXPECT_NE(exchange(callback("code=c&state=state-1", open_start_page())).find("Cloud Sync sign-in complete"),
            std::string::npos);
  expect_ended();
}

// A client that connects and sends nothing (or too slowly) does not hold up
// the browser's requests that come after it.
TEST_F(ListenerTest, TheBrowserIsServedWhileAnotherClientStalls) {
  limits_.read_timeout = 60s;
  limits_.request_timeout = 60s;
  start();
  RawClient idle(port_);
  ASSERT_TRUE(idle.connected());
  RawClient partial(port_);
  partial.send("GET /auth/start?state=state-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const std::string done = exchange(callback("code=c&state=state-1", open_start_page()));
  EXPECT_NE(done.find("Cloud Sync sign-in complete"), std::string::npos) << done;
  expect_ended();
  EXPECT_EQ(calls_, std::vector<std::string>{"code c verifier verifier-1"});
}

// More trickling clients than the listener reads side by side: the browser's
// request still gets in and is answered while the newest of them are
// connected; the longest idle ones were dropped with the failure page.
TEST_F(ListenerTest, TheBrowserIsServedWhileMoreClientsThanItsTableTrickle) {
  limits_.read_timeout = 60s;
  limits_.request_timeout = 60s;
  limits_.max_connections = 4;
  start();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /auth/start?state=state-1 HTTP/1.1\r\n");
  }
  const std::string cookie = open_start_page();
  EXPECT_TRUE(std::any_of(slow.end() - 3, slow.end(), [](const auto& c) { return c->still_waiting(); }));
  // The evicted ones were closed unanswered: no failure page for a socket the user never saw.
  EXPECT_EQ(slow.front()->response(), "");
  const std::string done = exchange(callback("code=c&state=state-1", cookie));
  EXPECT_NE(done.find("Cloud Sync sign-in complete"), std::string::npos) << done;
  expect_ended();
}

// Another local user can read the start address, state included, from the
// browser's command line. Whichever of the two opens the start page first,
// the other one's sign-in with its own account is refused.
TEST_F(ListenerTest, AnotherClientThatKnowsTheStateCannotSignIn) {
  const std::string intruder_form = "state=state-1&mode=login&email=intruder%40example.net&password=right";
  {
    SCOPED_TRACE("the browser opens the page first");
    start();
    static_cast<void>(open_start_page());
    const std::string refused = exchange(form_post(intruder_form));
    EXPECT_NE(refused.find(svc::escape_browser_auth_html(kNotFromThePage)), std::string::npos) << refused;
    expect_ended();
  }
  {
    SCOPED_TRACE("the intruder opens the page first");
    start();
    const std::string stolen = open_start_page();
    EXPECT_NE(stolen, "");
    const std::string refused = exchange("GET /auth/start?state=state-1 HTTP/1.1\r\n\r\n");
    EXPECT_NE(refused.find("Cloud Sync browser auth start page was already opened"), std::string::npos) << refused;
    // The browser's refusal ended the listener: the stolen cookie no longer buys anything.
    expect_ended();
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(pending_->pending, session_);
  EXPECT_TRUE(host_.emitted().empty());
}

TEST_F(ListenerTest, ItEndsAfterItsLifetimeAndForgetsThePendingSignIn) {
  limits_.lifetime = 100ms;
  start();
  thread_.join();
  EXPECT_FALSE(pending_->pending.has_value());
}

}  // namespace
}  // namespace quenvale::command_handlers
