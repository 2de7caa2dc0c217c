/*
 * Runs the HTTP client against servers on the loopback address and pins what counts as an answer
 * and what as a failure. A reply with a status is a success whatever that status is, and a fault
 * after it is reported beside it in body_error; without a status the call itself fails. The
 * fixture's handlers run on server threads, record what arrived and can be held at a gate, so
 * timeouts are provoked without an outside network. The last tests need no server: they fix status
 * texts, retry kinds and the rules for loopback and HTTPS addresses.
 */
#include "support/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>

#include "loopback_http_server.hpp"
#include "temp_dir.hpp"

namespace quenvale::support::http {
namespace {

using namespace std::chrono_literals;
using test_support::LoopbackHttpServer;

Request make_request(std::string url, std::string method = "GET", std::string body = "",
                     std::vector<Header> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// 1 MiB of text that shows where each byte came from.
std::string pattern(std::size_t n) {
  // The loop may overshoot by part of a number, which the resize cuts off: for n = 5 it builds
  // "0,1,2," and keeps "0,1,2".
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; out.size() < n; ++i) out += std::to_string(i) + ",";
  out.resize(n);
  return out;
}

// Holds slow handlers until the test is done with them, so the server can stop.
class Gate {
 public:
  // The wait ends after ten seconds even if nobody opens the gate, so a broken test cannot block a
  // server thread for good. The predicate also lets a handler through that arrives after the gate
  // was opened.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  void open() {
    // The flag changes under the lock, so a waiter cannot test it as closed and then miss the
    // notification. Nothing closes the gate again.
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Holds the latest recorded request only. Server threads write it and the test thread reads it,
// both under the mutex.
struct Seen {
  std::mutex mutex;
  std::string method;
  std::string body;
  httplib::Headers headers;
};

// Gives each test a fresh server, gate and set of counters, since the framework builds a new
// fixture object for every test.
class HttpClientTest : public ::testing::Test {
 protected:
  // All routes are registered before the server starts, so no request can meet a half-filled
  // table.
  void SetUp() override {
    auto& s = server_.server();
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      // The caller picks the status and the reply body through the query, so one route serves many
      // cases.
      const int status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      res.status = status;
      res.set_content(req.has_param("reply") ? req.get_param_value("reply") : "", "application/json");
      res.set_header("X-Reply", "yes");
    });
    s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      res.set_content("got", "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target", 302); });
    s.Get("/target", [this](const httplib::Request&, httplib::Response& res) {
      ++target_hits_;
      res.set_content("followed", "text/plain");
    });
    s.Get("/slow-status", [this](const httplib::Request&, httplib::Response& res) {
      gate_.wait();
      res.set_content("late", "text/plain");
    });
    s.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      // The first call sends five bytes, which puts the status and the start of the body on the
      // wire. The next call has a nonzero offset and stalls at the gate before it ends the body.
      res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("first", 5);
        gate_.wait();
        sink.done();
        return true;
      });
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2000, 'x'), "text/plain");
    });
    s.Get("/pattern", [](const httplib::Request& req, httplib::Response& res) {
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      res.set_content(pattern(std::size_t{1} << 20), "text/plain");
    });
    server_.start();
  }

  void TearDown() override {
    // The gate must open before the server stops: a handler still waiting there would otherwise
    // hold up the stop until its ten seconds are over.
    gate_.open();
    server_.stop();
  }

  // Runs on a server thread. The counter is atomic, so tests may read it without taking the lock
  // that guards the other fields.
  void remember(const httplib::Request& req) {
    std::lock_guard lock(seen_.mutex);
    seen_.method = req.method;
    seen_.body = req.body;
    seen_.headers = req.headers;
    ++requests_;
  }

  std::string url(std::string_view path) const { return server_.origin() + std::string(path); }

  // The handlers keep a pointer to the fixture. Members are destroyed in reverse order, the gate
  // and the records before the server, so the server has to be stopped in TearDown while they
  // still exist.
  LoopbackHttpServer server_;
  Gate gate_;
  Seen seen_;
  std::atomic<int> requests_{0};
  std::atomic<int> target_hits_{0};
};

TEST_F(HttpClientTest, EveryStatusIsAnAnswerWithItsBodyAndHeaders) {
  auto client = Client::create();
  ASSERT_TRUE(client.ok());
  // One client for all of them: connections are reused between calls.
  for (int status : {200, 201, 299, 401, 404, 429, 500, 503}) {
    Request request;
    request.method = "POST";
    // The reply parameter is percent-encoded and reaches the handler as "{}".
    request.url = url("/echo?status=" + std::to_string(status) + "&reply=%7B%7D");
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
    request.body = R"({"a":1})";
    auto reply = client->send(request);
    ASSERT_TRUE(reply.ok()) << status << ": " << reply.error().full();
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->success(), status >= 200 && status <= 299);
    EXPECT_EQ(reply->body, "{}");
    // The server sent "X-Reply"; asking in lower case shows that the lookup ignores case.
    EXPECT_EQ(reply->header("x-reply").value_or(""), "yes");
    EXPECT_FALSE(reply->body_error.has_value());
  }
  // What is left here comes from the last request of the loop, the one answered with 503.
  std::lock_guard lock(seen_.mutex);
  EXPECT_EQ(seen_.method, "POST");
  EXPECT_EQ(seen_.body, R"({"a":1})");
  EXPECT_EQ(seen_.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen_.headers.find("Authorization")->second, "Bearer t0k");
  EXPECT_EQ(seen_.headers.find("Accept")->second, "*/*");
  // The client adds an Accept header but neither Expect nor User-Agent, which the caller did not
  // ask for.
  EXPECT_EQ(seen_.headers.count("Expect"), 0u);
  EXPECT_EQ(seen_.headers.count("User-Agent"), 0u);
}

TEST_F(HttpClientTest, PostWithoutContentTypeSendsNoneOfItsOwn) {
  Request request;
  request.method = "POST";
  request.url = url("/echo");
  // libcurl 7.88 asks for "Expect: 100-continue" only above 1 MiB of body.
  request.body = std::string(2'000'000, 'b');
  auto reply = send(request);
  ASSERT_TRUE(reply.ok()) << reply.error().full();
  std::lock_guard lock(seen_.mutex);
  EXPECT_EQ(seen_.body.size(), 2'000'000u);
  EXPECT_EQ(seen_.headers.count("Content-Type"), 0u);
  EXPECT_EQ(seen_.headers.count("Expect"), 0u);
}

TEST_F(HttpClientTest, RedirectIsAnsweredNotFollowed) {
  auto reply = send(make_request(url("/redirect")));
  ASSERT_TRUE(reply.ok()) << reply.error().full();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->header("Location").value_or(""), "/target");
  // The Location header alone does not prove that the client stayed put; the target's own counter
  // does.
  EXPECT_EQ(target_hits_.load(), 0);
}

// Each refusal has to happen before anything goes on the wire, which the request counter shows.
// The value with a NUL inside is built with an explicit length of 10, because a plain C string
// would end at the NUL and hide the bad byte.
TEST_F(HttpClientTest, ControlCharactersInHeadersAndBadUrlsAreRefusedBeforeSending) {
  struct Case {
    std::string url;
    Header header;
    std::string error;
  } cases[] = {
      {"/echo", {"Authorization", "Bearer a\r\nX-Injected: 1"}, "invalid HTTP header value for `Authorization`"},
      {"/echo", {"Authorization", std::string("Bearer a\0b", 10)}, "invalid HTTP header value for `Authorization`"},
      {"/echo", {"Authorization", "Bearer \x7f"}, "invalid HTTP header value for `Authorization`"},
      {"/echo", {"Bad Name", "x"}, "invalid HTTP header name"},
      {"/echo", {"X-Bell", "\x07"}, "invalid HTTP header value for `X-Bell`"},
  };
  for (const auto& c : cases) {
    auto reply = send(make_request(url(c.url), "POST", "{}", {c.header}));
    ASSERT_FALSE(reply.ok()) << c.error;
    EXPECT_EQ(reply.error().full(), c.error);
    // The secret value is never part of the text.
    EXPECT_EQ(reply.error().full().find("Bearer"), std::string::npos);
  }
  // A tab is ordinary white space in a header value.
  auto tabbed = send(make_request(url("/echo"), "GET", "", {{"X-Tab", "a\tb"}}));
  ASSERT_TRUE(tabbed.ok()) << tabbed.error().full();
  // Only the request with the tab has arrived; the five refused before it left no trace at the
  // server.
  EXPECT_EQ(requests_.load(), 1);

  struct UrlCase {
    std::string url;
    std::string error;
  } urls[] = {
      {"ftp://127.0.0.1/file", "URL scheme is not allowed"},
      {"file:///etc/passwd", "URL scheme is not allowed"},
      {"not a url", "invalid URL"},
      {"", "invalid URL"},
      {"http://127.0.0.1/a\r\nb", "invalid URL"},
  };
  for (const auto& u : urls) {
    auto reply = send(make_request(u.url));
    ASSERT_FALSE(reply.ok()) << u.url;
    // Only the start of the text is fixed here, so more detail may follow it.
    EXPECT_TRUE(reply.error().full().starts_with(u.error)) << u.url << ": " << reply.error().full();
  }
  EXPECT_EQ(requests_.load(), 1);
}

TEST_F(HttpClientTest, RefusedConnectionHasTheCanonicalCause) {
  // A bound socket that never listens: its port refuses connections and stays ours.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The address was bound with port 0, which lets the kernel choose a free port; getsockname reads
  // back which one it was.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string target = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/echo";

  // The socket stays open until the call returns. Closed earlier, its port could go to another
  // process that does listen.
  auto reply = send(make_request(target, "POST", "{}"));
  ::close(fd);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().full(), "error trying to connect: connection refused");
  EXPECT_EQ(reply.error().kind(), ErrorKind::unreachable);
}

TEST_F(HttpClientTest, StatusThatNeverArrivesTimesOut) {
  Request request = make_request(url("/slow-status"));
  // Only the wait for the response is shortened. The handler stays at the gate until TearDown, so
  // the client's own limit is what ends the call.
  request.timeouts.response = 200ms;
  auto reply = send(request);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().full(), "operation timed out");
  EXPECT_EQ(reply.error().kind(), ErrorKind::unreachable);
}

TEST_F(HttpClientTest, BodyThatStallsAfterTheStatusIsABodyFailure) {
  Request request = make_request(url("/slow-body"));
  request.timeouts.body = 200ms;
  auto reply = send(request);
  // The status came in before the stall, so the call succeeds and the timeout is found in
  // body_error. Code that checks only ok() would take a partial body for a whole one.
  ASSERT_TRUE(reply.ok()) << reply.error().full();
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(reply->body_error.has_value());
  EXPECT_EQ(reply->body_error->full(), "operation timed out");
  EXPECT_EQ(reply->body_error->kind(), ErrorKind::unreachable);
}

TEST_F(HttpClientTest, BodyAboveTheCapIsNotRead) {
  Request request = make_request(url("/big"));
  request.max_body_bytes = 1000;
  auto capped = send(request);
  ASSERT_TRUE(capped.ok()) << capped.error().full();
  EXPECT_EQ(capped->status, 200);
  ASSERT_TRUE(capped->body_error.has_value());
  EXPECT_EQ(capped->body_error->full(), "response body is larger than 1000 bytes");
  // The test leaves open how much of the body is kept after the refusal, as long as it is not more
  // than the cap.
  EXPECT_LE(capped->body.size(), 1000u);

  // The cap is inclusive: a body of exactly 2000 bytes passes with a cap of 2000.
  request.max_body_bytes = 2000;
  auto exact = send(request);
  ASSERT_TRUE(exact.ok());
  EXPECT_FALSE(exact->body_error.has_value());
  EXPECT_EQ(exact->body.size(), 2000u);
}

// A streamed body comes to its reader in pieces as large as it asks for and
// is never kept; the reader may stop early, and its failure is the body's.
TEST_F(HttpClientTest, AStreamedBodyGoesToItsReaderPieceByPiece) {
  auto client = Client::create();
  ASSERT_TRUE(client.ok());
  // Each case sets how far the reader goes and how it ends. A cap of 1000 against a body of 1 MiB
  // must leave the reader with nothing at all, not with the first 1000 bytes.
  struct Case {
    const char* what;
    std::string path;
    std::size_t cap;
    std::size_t stop_after;  // bytes the reader takes before it returns
    bool reader_fails;
    std::string read;        // what the reader got
    std::string body_error;  // empty: none
  };
  const std::string whole = pattern(std::size_t{1} << 20);
  const std::vector<Case> cases = {
      {"read to the end", "/pattern", kDefaultMaxBodyBytes, SIZE_MAX, false, whole, ""},
      {"stopped early", "/pattern", kDefaultMaxBodyBytes, 10'000, false, whole.substr(0, 10'000), ""},
      {"a failing reader", "/pattern", kDefaultMaxBodyBytes, 10, true, whole.substr(0, 10), "reader refused"},
      {"above the cap", "/pattern", 1000, SIZE_MAX, false, "", "response body is larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request request = make_request(url(c.path));
    request.max_body_bytes = c.cap;
    std::string read;
    request.body_reader = [&](const BodySource& body) -> Status {
      // The buffer size does not divide the body: 1048576 bytes are 256 pieces of 4093 and a rest
      // of 768, so the end falls inside a buffer.
      std::vector<std::uint8_t> buffer(4093);
      while (read.size() < c.stop_after) {
        // Never asks for more than the case still allows. With a stop after 10,000 bytes, two full
        // pieces make 8186 and the third request is for 1814.
        const std::size_t want = std::min(buffer.size(), c.stop_after - read.size());
        QV_TRY(const std::size_t n, body(std::span(buffer).first(want)));
        // Zero bytes mean the end of the body, not an error.
        if (n == 0) break;
        read.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      }
      // The reader's own failure must come back as body_error, while the status stays a valid
      // answer.
      if (c.reader_fails) return make_error("reader refused");
      return {};
    };
    auto reply = client->send(request);
    ASSERT_TRUE(reply.ok()) << reply.error().full();
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->body.empty());
    EXPECT_EQ(read.size(), c.read.size());
    // Compared as a plain truth value, since EXPECT_EQ would print up to a megabyte of text on a
    // mismatch.
    EXPECT_TRUE(read == c.read);
    EXPECT_EQ(reply->body_error ? reply->body_error->full() : "", c.body_error);
  }
  // An error reply is kept as text, only its first part.
  Request failing = make_request(url("/pattern?status=500"));
  // If the client ran this reader for a 500 reply, its text would show up as the body error. The
  // size message expected below shows that the reader was passed over.
  failing.body_reader = [](const BodySource&) -> Status { return make_error("not called"); };
  auto refused = client->send(failing);
  ASSERT_TRUE(refused.ok()) << refused.error().full();
  EXPECT_EQ(refused->status, 500);
  ASSERT_TRUE(refused->body_error.has_value());
  EXPECT_EQ(refused->body_error->full(), "response body is larger than 65536 bytes");
  EXPECT_LE(refused->body.size(), kMaxStreamedErrorBodyBytes);
  // The client goes on after transfers ended early.
  auto after = client->send(make_request(url("/echo")));
  ASSERT_TRUE(after.ok()) << after.error().full();
  EXPECT_EQ(after->body, "got");
}

TEST(HttpTls, AnUntrustedCertificateIsRefused) {
  // A self-signed certificate made for this test: the platform's trust store does not know it.
  test_support::TempDir dir;
  const auto key = (dir.path() / "key.pem").string();
  const auto cert = (dir.path() / "cert.pem").string();
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout '" + key +
                           "' -out '" + cert + "' >/dev/null 2>&1";
  // This needs the openssl command on the machine; without it the test fails here, before any
  // thread is started.
  ASSERT_EQ(std::system(make.c_str()), 0);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> hits{0};
  server.Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("served", "text/plain");
  });
  // Binding comes before the thread starts, so the port is known and the client has something to
  // connect to.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  auto reply = send(make_request("https://127.0.0.1:" + std::to_string(port) + "/secret"));
  // Stopping and joining come before the checks: an ASSERT that fails returns from the test, and
  // destroying a thread that is still joinable terminates the program.
  server.stop();
  thread.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().full().starts_with("error trying to connect: tls: ")) << reply.error().full();
  // The handshake has to fail before the request is sent, so the handler never runs.
  EXPECT_EQ(hits.load(), 0);
}

TEST(HttpStatusText, StandardPhraseOrUnknown) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// Not every 5xx is worth another try: 501 and 505 count as lasting refusals, while 429 is the one
// 4xx code here that is retried.
TEST(HttpStatusText, OnlyBriefRefusalsAreWorthARetry) {
  for (const int code : {429, 500, 502, 503, 504}) EXPECT_EQ(status_error_kind(code), ErrorKind::unavailable) << code;
  for (const int code : {400, 401, 403, 404, 409, 413, 422, 501, 505}) {
    EXPECT_EQ(status_error_kind(code), ErrorKind::other) << code;
  }
}

TEST(HttpUrl, LoopbackHosts) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/functions/v1", true},
      {"http://127.3.2.1", true},
      {"http://localhost:9/x", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:80/", true},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://example.com/127.0.0.1", false},
      {"http://10.0.0.1/", false},
      {"https://project.supabase.co", false},
  };
  for (const auto& c : cases) {
    auto parts = parse_url(c.url);
    ASSERT_TRUE(parts.ok()) << c.url << ": " << parts.error().full();
    EXPECT_EQ(is_loopback_host(parts->host), c.loopback) << c.url << " host " << parts->host;
  }
  // The scheme is lowered while parsing, so later comparisons need only one spelling.
  EXPECT_EQ(parse_url("HTTPS://Example.com")->scheme, "https");
}

// The one transport rule of feedback, the updater and the Cloud Sync configuration.
TEST(HttpUrl, HttpsOrPlainHttpToThisMachineOnly) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://sync.example.com/functions/v1", true},
      {"HTTPS://Example.com", true},
      {"https://127.0.0.1:8443", true},
      {"http://127.0.0.1:8787/functions/v1", true},
      {"http://127.255.0.9/", true},
      {"http://localhost:9000", true},
      {"http://LocalHost", true},
      {"http://[::1]:9000", true},
      {"http://example.com", false},
      {"http://192.168.1.20:54321", false},
      {"http://127.0.0.1@auth.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://[::2]", false},
      {"ftp://127.0.0.1/", false},
  };
  for (const auto& c : cases) {
    auto parts = parse_url(c.url);
    // Refused addresses must parse as well, even the ftp one, so the verdict below comes from the
    // transport rule and not from a parse failure.
    ASSERT_TRUE(parts.ok()) << c.url << ": " << parts.error().full();
    EXPECT_EQ(is_https_or_loopback_http(*parts), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace quenvale::support::http
