/*
 * Runs the HTTP sync client against a loopback service and checks both the decoded replies and the
 * requests that went out. The fixture starts a service that knows one token; a test usually makes
 * a client, bootstraps it to get vault and device ids, and passes those ids to the later calls.
 * Fault tests force a status and body on one endpoint and compare the error text. Flood tests
 * stream replies of about 100 MiB from a separate server and make the call in a forked child, so
 * that the client's peak memory can be measured apart from the server's.
 */
#include "sync/services/backend_http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <fstream>
#include <functional>

#include "fakes/sync_service.hpp"
#include "loopback_http_server.hpp"
#include "memory_probe.hpp"
#include "support/http.hpp"
#include "support/sha256.hpp"

namespace quenvale::sync::services {
namespace {

using namespace std::chrono_literals;
using test_support::LoopbackSyncService;

// The wire checks and the hand-made requests below spell this token and user out as literals, so a
// change here has to be repeated there.
constexpr const char* kToken = "token-a";
constexpr const char* kUser = "user_a";

SyncCloudConfig config_for(const std::string& base) { return {"local-override", base, "http://127.0.0.1:1", "key"}; }

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Size and hash come from the given bytes, so the record matches an upload only when both are
// built from the same text. Building them from different texts of equal length, such as "right"
// and "wrong", gives a mismatch in the hash alone.
ItemAsset asset_with(std::string_view bytes) {
  ItemAsset a;
  a.id = "asset_1";
  a.item_id = "item_1";
  a.kind = "file";
  a.mime_type = "text/plain";
  a.filename = "note.txt";
  a.relative_path = "assets/items/item_1/asset_1.txt";
  a.size_bytes = static_cast<std::int64_t>(bytes.size());
  a.sha256 = support::sha256_hex(bytes);
  a.created_at = "2026-03-01T09:15:02+00:00";
  return a;
}

// server_seq stays unset, which a push sends as null. A test that compares this event with a
// pulled one has to fill in the number the service assigned.
SyncEvent event_with(std::string id, std::string body) {
  SyncEvent e;
  e.client_op_id = std::move(id);
  e.entity_type = "item";
  e.entity_id = "item_1";
  e.op_type = "item.update_body";
  e.payload_version = 6;
  e.payload = {{"updatedAt", "2026-03-01T09:15:02+00:00"}, {"body", std::move(body)}};
  e.client_created_at = "2026-03-01T09:15:02+00:00";
  return e;
}

// The bytes a download hands on, gathered; none when the service holds none.
Result<std::optional<std::vector<std::uint8_t>>> fetch_asset(HttpSyncBackendClient& c, std::string_view vault,
                                                             std::string_view device, const ItemAsset& asset) {
  std::vector<std::uint8_t> bytes;
  // Pieces are appended in the order they arrive, and the empty Status tells the client to go on.
  auto got = c.get_asset(vault, device, asset, [&](std::span<const std::uint8_t> piece) -> Status {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return {};
  });
  // Three outcomes are kept apart: an error, no stored bytes (an empty optional), and stored
  // bytes, which may be an empty vector for a reply of zero bytes.
  if (!got.ok()) return std::move(got).error();
  if (!*got) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

class HttpSyncBackendTest : public ::testing::Test {
 protected:
  // The token is registered before the service starts, so that it is known by the time the first
  // request comes in.
  void SetUp() override {
    service_.add_token(kToken, kUser);
    service_.start();
  }

  // An empty `base` selects the fixture's own service. A malformed base or token still yields a
  // client, because those faults surface only when a call is made; the transport test depends on
  // that.
  std::unique_ptr<HttpSyncBackendClient> client(std::string token = kToken, HttpSyncClientOptions options = {},
                                                std::string base = "") {
    auto made = HttpSyncBackendClient::from_config(config_for(base.empty() ? service_.base_url() : base),
                                                   std::move(token), options);
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one;
    // EXPECT_TRUE records the failure instead.
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }

  // Bootstraps a device and answers its vault and device ids.
  std::pair<std::string, std::string> registered(HttpSyncBackendClient& c) {
    auto reply = c.bootstrap({kUser, std::nullopt});
    // The streamed text is evaluated only when the check fails, so error() is not asked of a good
    // reply.
    EXPECT_TRUE(reply.ok()) << reply.error().full();
    return {reply->vault_id, reply->device_id};
  }

  // Each test gets a new fixture and with it a new service object. Tokens are added and the
  // service is started in SetUp, before the test body runs.
  LoopbackSyncService service_;
};

TEST_F(HttpSyncBackendTest, EveryEndpointRoundTripsThroughTheService) {
  // Trailing slashes on the base change nothing.
  auto c = client(kToken, {}, service_.base_url() + "//");
  // Bootstrap has to come first, because the calls that follow need the vault and device ids it
  // answers.
  auto boot = c->bootstrap({kUser, std::nullopt});
  ASSERT_TRUE(boot.ok()) << boot.error().full();
  EXPECT_EQ(boot->latest_server_seq, 0);
  EXPECT_FALSE(boot->latest_snapshot.has_value());
  const auto vault = boot->vault_id;
  const auto device = boot->device_id;

  auto pushed = c->push({vault, device, {event_with("op_1", "one"), event_with("op_2", "two")}});
  ASSERT_TRUE(pushed.ok()) << pushed.error().full();
  ASSERT_EQ(pushed->acks.size(), 2u);
  // Acknowledgements come back in push order, and numbering in a new vault starts at 1.
  EXPECT_EQ(pushed->acks[0], (SyncPushAck{"op_1", 1}));
  EXPECT_EQ(pushed->acks[1], (SyncPushAck{"op_2", 2}));
  // Pushed again (an ack lost on the way): the same numbers, no second copy.
  auto again = c->push({vault, device, {event_with("op_2", "two")}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->acks.at(0), (SyncPushAck{"op_2", 2}));
  // The repeat is recognised by its client_op_id, so the log still holds two events.
  EXPECT_EQ(service_.events_of(kUser).size(), 2u);

  // The cursor is exclusive: asking after 1 leaves out op_1 and returns only the event numbered 2.
  auto pulled = c->pull({vault, device, 1});
  ASSERT_TRUE(pulled.ok()) << pulled.error().full();
  ASSERT_EQ(pulled->events.size(), 1u);
  auto expected = event_with("op_2", "two");
  expected.server_seq = 2;
  EXPECT_EQ(pulled->events[0], expected);
  EXPECT_EQ(pulled->latest_server_seq, 2);

  const auto asset = asset_with("hello bytes");
  // Reading before the upload shows that a missing asset is an answer without a value, not an
  // error. The snapshot below is checked in the same order for the same reason.
  auto none = fetch_asset(*c, vault, device, asset);
  ASSERT_TRUE(none.ok()) << none.error().full();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(c->put_asset(vault, device, asset, bytes_of("hello bytes")).ok());
  auto fetched = fetch_asset(*c, vault, device, asset);
  ASSERT_TRUE(fetched.ok() && fetched->has_value());
  EXPECT_EQ(**fetched, bytes_of("hello bytes"));

  core::SyncSnapshot snapshot;
  snapshot.created_at = "2026-03-01T09:15:02+00:00";
  auto empty = c->get_snapshot(vault, device);
  ASSERT_TRUE(empty.ok()) << empty.error().full();
  EXPECT_FALSE(empty->has_value());
  ASSERT_TRUE(c->put_snapshot(vault, device, snapshot).ok());
  auto got = c->get_snapshot(vault, device);
  // The condition can fail in two ways, so the message asks for error() only when the result
  // really is one.
  ASSERT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "none" : got.error().full());
  EXPECT_EQ(**got, snapshot);

  // 42 lies beyond the log's last number, 2. The service records it as sent, so this checks what
  // the client transmits and not whether the number is plausible.
  ASSERT_TRUE(c->ack(vault, device, 42).ok());
  EXPECT_EQ(service_.acked(kUser, device), 42);

  // A second device of the same user sees the vault's snapshot and log.
  auto second = client()->bootstrap({kUser, std::nullopt});
  // No device id was sent, so the service makes a new device but finds the same vault through the
  // user. The latest number is still 2, unmoved by the first device's acknowledgement of 42.
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->vault_id, vault);
  EXPECT_NE(second->device_id, device);
  EXPECT_EQ(second->latest_server_seq, 2);
  EXPECT_EQ(second->latest_snapshot, snapshot);

  // What went over the wire.
  const auto requests = service_.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_EQ(r.authorization, "Bearer token-a") << r.endpoint;
    EXPECT_EQ(r.content_type, "application/json") << r.endpoint;
  }
  // Compared byte for byte, so key order matters too: userId comes before deviceId, and a missing
  // device id is sent as an explicit null rather than left out.
  EXPECT_EQ(service_.requests_to("sync-bootstrap").at(0).body, R"({"userId":"user_a","deviceId":null})");
  EXPECT_EQ(service_.requests_to("sync-ack").at(0).body,
            R"({"deviceId":")" + device + R"(","serverSeq":42,"vaultId":")" + vault + R"("})");
  // event_with puts updatedAt in first, yet body leads on the wire: payload keys are written in
  // sorted order, not in the order they were added.
  EXPECT_EQ(
      service_.requests_to("sync-push").at(0).body.find(R"("payload":{"body":"one","updatedAt")") != std::string::npos,
      true);
  EXPECT_NE(service_.requests_to("sync-push").at(0).body.find(R"("serverSeq":null)"), std::string::npos);
  // The service counts requests that carry an apikey header; the client must send none.
  EXPECT_EQ(service_.apikey_requests(), 0);
}

// Each case forces one reply and calls one operation.
struct FaultCase {
  const char* name;
  std::string endpoint;
  int status;
  std::string body;
  // Answers the failure's whole chain, or "ok" / "none" / "bytes:<n>".
  std::function<std::string(HttpSyncBackendClient&, const std::string&, const std::string&)> call;
  // Compared as a prefix, and for 401 and 5xx replies as the whole text.
  std::string expected;
};

// The overloads turn each kind of result into one string, so that a single table can hold cases
// for different operations.
std::string describe(const Status& s) { return s.ok() ? "ok" : s.error().full(); }
template <class T>
std::string describe(const Result<std::optional<T>>& r) {
  // For a result that wraps an optional, overload resolution prefers this template to the general
  // one below because it is more specialised. Without it, an absent value would be reported as
  // plain "ok".
  if (!r.ok()) return r.error().full();
  if (!r->has_value()) return "none";
  // The size keeps an empty asset ("bytes:0") apart from a missing one ("none").
  if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return "bytes:" + std::to_string((*r)->size());
  return "some";
}
template <class T>
std::string describe(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().full();
}

TEST_F(HttpSyncBackendTest, StatusesAndBodyFaultsGiveTheProtocolTexts) {
  // These wrappers share one signature, so each can be stored in FaultCase::call. The ids they
  // don't need are simply ignored, as the vault is in `boot`.
  auto pull = [](HttpSyncBackendClient& c, const std::string& v, const std::string& d) {
    return describe(c.pull({v, d, 0}));
  };
  auto push = [](HttpSyncBackendClient& c, const std::string& v, const std::string& d) {
    return describe(c.push({v, d, {event_with("op_9", "x")}}));
  };
  auto boot = [](HttpSyncBackendClient& c, const std::string&, const std::string& d) {
    return describe(c.bootstrap({kUser, d}));
  };
  auto ack = [](HttpSyncBackendClient& c, const std::string& v, const std::string& d) {
    return describe(c.ack(v, d, 7));
  };
  auto put_asset = [](HttpSyncBackendClient& c, const std::string& v, const std::string& d) {
    return describe(c.put_asset(v, d, asset_with("x"), bytes_of("x")));
  };
  auto get_asset = [](HttpSyncBackendClient& c, const std::string& v, const std::string& d) {
    return describe(fetch_asset(c, v, d, asset_with("x")));
  };
  auto get_snapshot = [](HttpSyncBackendClient& c, const std::string& v, const std::string& d) {
    return describe(c.get_snapshot(v, d));
  };
  const std::string invalid_jwt = R"({"code":401,"message":"Invalid JWT"})";
  // The rows fall into two groups. Any status outside 2xx, a redirect included, becomes "returned
  // <status>: <body>", and only a 401 gets the sync_unauthorized prefix. A 2xx reply whose body
  // cannot be used becomes a "decode ..." error. Absence is judged by endpoint: an asset reply
  // without bytes reads as none whatever its JSON type, while a snapshot reply reads as none if
  // the key is missing but fails if the key is there and holds null.
  const std::vector<FaultCase> cases = {
      {"401 on pull", "sync-pull", 401, invalid_jwt, pull,
       "sync_unauthorized: sync endpoint sync-pull returned 401 Unauthorized: " + invalid_jwt},
      {"401 on asset upload", "sync-asset-put", 401, invalid_jwt, put_asset,
       "sync_unauthorized: sync endpoint sync-asset-put returned 401 Unauthorized: " + invalid_jwt},
      {"500 with an empty body", "sync-push", 500, "", push,
       "sync endpoint sync-push returned 500 Internal Server Error: "},
      {"429", "sync-bootstrap", 429, "slow down", boot,
       "sync endpoint sync-bootstrap returned 429 Too Many Requests: slow down"},
      {"503", "sync-ack", 503, "<html>down</html>", ack,
       "sync endpoint sync-ack returned 503 Service Unavailable: <html>down</html>"},
      {"unknown status", "sync-pull", 599, "x", pull, "sync endpoint sync-pull returned 599 <unknown status code>: x"},
      {"redirect", "sync-pull", 302, "", pull, "sync endpoint sync-pull returned 302 Found: "},
      // An error reply keeps at most its first 64 KiB, on every endpoint; past that it counts as unreadable.
      {"an error text within 64 KiB", "sync-asset-get", 502, std::string(60'000, 'y'), get_asset,
       "sync endpoint sync-asset-get returned 502 Bad Gateway: " + std::string(60'000, 'y')},
      {"an error reply past 64 KiB", "sync-push", 500, std::string(1'000'000, 'x'), push,
       "sync endpoint sync-push returned 500 Internal Server Error: "},
      {"an error reply past 64 KiB on bootstrap", "sync-bootstrap", 503, std::string(200'000, 'x'), boot,
       "sync endpoint sync-bootstrap returned 503 Service Unavailable: "},
      {"empty 2xx to an ignored reply", "sync-ack", 200, "", ack, "decode sync endpoint sync-ack"},
      {"null to ack", "sync-ack", 200, "null", ack, "ok"},
      {"object to ack", "sync-ack", 201, "{}", ack, "ok"},
      {"list to ack", "sync-ack", 200, " [1] ", ack, "ok"},
      {"not JSON", "sync-pull", 200, "not json", pull, "decode sync endpoint sync-pull"},
      {"two documents", "sync-ack", 200, "{} {}", ack, "decode sync endpoint sync-ack"},
      {"bootstrap without latestServerSeq", "sync-bootstrap", 200, R"({"vaultId":"v","deviceId":"d"})", boot,
       "decode sync endpoint sync-bootstrap: missing field `latestServerSeq`"},
      {"fractional serverSeq", "sync-push", 200, R"({"acks":[{"clientOpId":"op_9","serverSeq":1.5}]})", push,
       "decode sync endpoint sync-push"},
      {"pull page of the wrong type", "sync-pull", 200, R"({"events":{},"latestServerSeq":1})", pull,
       "decode sync endpoint sync-pull"},
      {"asset reply {}", "sync-asset-get", 200, "{}", get_asset, "none"},
      {"asset reply null bytes", "sync-asset-get", 200, R"({"bytesBase64":null})", get_asset, "none"},
      {"asset reply list", "sync-asset-get", 200, "[]", get_asset, "none"},
      {"asset reply text", "sync-asset-get", 200, R"("text")", get_asset, "none"},
      {"asset reply empty bytes", "sync-asset-get", 200, R"({"bytesBase64":""})", get_asset, "bytes:0"},
      {"asset reply bad Base64", "sync-asset-get", 200, R"({"bytesBase64":"AAA"})", get_asset,
       "decode sync asset response"},
      {"snapshot reply {}", "sync-snapshot-get", 200, "{}", get_snapshot, "none"},
      {"snapshot reply null", "sync-snapshot-get", 200, "null", get_snapshot, "none"},
      {"snapshot null", "sync-snapshot-get", 200, R"({"snapshot":null})", get_snapshot, "decode snapshot"},
      {"snapshot number", "sync-snapshot-get", 200, R"({"snapshot":5})", get_snapshot, "decode snapshot"},
  };
  auto c = client();
  // The ids come from a real bootstrap, made before any reply is forced.
  const auto [vault, device] = registered(*c);
  for (const auto& fault : cases) {
    // A forced reply has to be used up by one request. The pull after the loop expects "ok",
    // although the last reply forced on sync-pull was malformed.
    service_.force_reply(fault.endpoint, fault.status, fault.body);
    const std::string got = fault.call(*c, vault, device);
    // The expected text is the start of the chain; the reader's cause may follow.
    EXPECT_TRUE(got.starts_with(fault.expected)) << fault.name << ": " << got.substr(0, 300);
    if (fault.status == 401 || fault.status >= 500) {
      // These texts must match to the end. For the oversized rows a prefix check would also accept
      // a partial body after the colon; equality shows that none was added.
      EXPECT_EQ(got, fault.expected) << fault.name;
    }
  }
  // The client is still usable after every failure.
  EXPECT_EQ(describe(c->pull({vault, device, 0})), "ok");
}

TEST_F(HttpSyncBackendTest, TheServiceRefusesAnUnknownTokenAndTheClientNamesIt) {
  auto c = client();
  const auto [vault, device] = registered(*c);
  // Revoked only after the bootstrap, which needs a valid token. The 401 here comes from the
  // service's own check rather than a forced reply.
  service_.revoke_token(kToken);
  auto refused = c->pull({vault, device, 0});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().full(),
      R"(sync_unauthorized: sync endpoint sync-pull returned 401 Unauthorized: {"code":401,"message":"Invalid JWT"})");
}

TEST_F(HttpSyncBackendTest, TransportFailuresAreCallFailures) {
  // A port that refuses: bound, never listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back. The socket stays open until the cases have run, which keeps another process from taking
  // the port and answering on it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/functions/v1";

  HttpSyncClientOptions fast;
  // Far shorter than the 3 s delay set on sync-pull, so the client gives up long before the reply
  // is due.
  fast.timeouts.response = 200ms;
  service_.set_delay("sync-pull", 3s);

  // Counted before the cases run, so that the check at the end sees only what they add.
  const std::size_t before = service_.requests().size();
  struct Case {
    // Each case owns its client, because the base address, token and options are fixed when the
    // client is made.
    std::unique_ptr<HttpSyncBackendClient> client;
    std::function<std::string(HttpSyncBackendClient&)> call;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({client(kToken, {}, closed),
                   [](HttpSyncBackendClient& c) {
                     return describe(c.bootstrap({kUser, std::nullopt}));
                   },
                   "call sync endpoint sync-bootstrap: error trying to connect: connection refused"});
  cases.push_back({client(kToken, fast),
                   [](HttpSyncBackendClient& c) {
                     return describe(c.pull({"v", "d", 0}));
                   },
                   "call sync endpoint sync-pull: operation timed out"});
  // A line break in the token would start a second header, so the call has to fail before anything
  // is sent.
  cases.push_back({client("token\r\nX-Injected: yes"),
                   [](HttpSyncBackendClient& c) { return describe(c.ack("v", "d", 1)); },
                   "call sync endpoint sync-ack: invalid HTTP header value for `Authorization`"});
  cases.push_back({client(kToken, {}, "not a url"),
                   [](HttpSyncBackendClient& c) { return describe(c.ack("v", "d", 1)); },
                   "call sync endpoint sync-ack: invalid URL"});
  for (auto& c : cases) {
    const std::string got = c.call(*c.client);
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  ::close(fd);
  // Only the delayed pull reached the service; the token never left with a line break.
  service_.stop();
  const auto requests = service_.requests();
  // Of the four cases only the delayed pull adds a request: the refused port belongs to no
  // service, and the bad token and the bad URL stop inside the client.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().endpoint, "sync-pull");
}

TEST_F(HttpSyncBackendTest, AReplyAboveTheCapIsADecodingFailure) {
  HttpSyncClientOptions small;
  // The cap covers every reply this client reads, so the bootstrap reply in registered() has to
  // fit into 200 bytes as well.
  small.max_reply_bytes = 200;
  auto c = client(kToken, small);
  const auto [vault, device] = registered(*c);
  // The body is valid JSON with one extra key, so its size is the only reason to refuse it.
  service_.force_reply("sync-pull", 200, R"({"events":[],"latestServerSeq":0,"pad":")" + std::string(300, 'x') + "\"}");
  auto pulled = c->pull({vault, device, 0});
  ASSERT_FALSE(pulled.ok());
  EXPECT_EQ(pulled.error().full(), "decode sync endpoint sync-pull: response body is larger than 200 bytes");
}

using test_support::kAddressSanitizer;
using test_support::peak_growth_kib;

// Serves `head`, then `block` until `total` bytes are sent, then `tail`, as it
// goes, so the text is never whole in memory.
void serve_flood(test_support::LoopbackHttpServer& server, const std::string& path, std::string head, std::string block,
                 std::string tail, std::size_t total) {
  // Captured by copy, because the handler runs after this function has returned and its parameters
  // are gone.
  server.server().Post(path, [=](const httplib::Request&, httplib::Response& res) {
    // A chunked reply announces no length, so the client cannot turn it down up front and has to
    // count as it reads.
    res.set_chunked_content_provider("application/json",
                                     [=, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                       // `sent` lives in the lambda from one call to the next. The
                                       // head must not be empty: `sent` would stay 0 and this
                                       // branch would repeat without end.
                                       if (sent == 0) {
                                         sent += head.size();
                                         return sink.write(head.data(), head.size());
                                       }
                                       // Whole blocks are sent, so the reply may run past `total`
                                       // by up to one block.
                                       if (sent < total) {
                                         sent += block.size();
                                         // Once the client has closed the connection the write
                                         // fails, and the false it returns ends the reply early.
                                         return sink.write(block.data(), block.size());
                                       }
                                       sink.write(tail.data(), tail.size());
                                       sink.done();
                                       return true;
                                     });
  });
}

// Runs `call` in a child and checks that it answered as expected and that the
// child's peak memory above what it started with stayed under `bound_kib`.
void expect_peak_in_child(const std::function<bool()>& call, long bound_kib) {
  // The pipe carries the measured growth, and the child's exit status tells whether the call
  // answered as expected.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child gets a copy of the client, while the server's threads go on running in the parent.
  // What the server allocates therefore stays out of the child's figure.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool as_expected = false;
    const long growth = peak_growth_kib([&] { as_expected = call(); });
    // The child ends with _exit, which skips the destructors and exit handlers copied from the
    // parent, so the test run is not wound down twice.
    const bool written = ::write(pipe_fds[1], &growth, sizeof growth) == sizeof growth;
    ::_exit(as_expected && written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now, so a child that dies early gives end of file here
  // instead of a read that blocks forever.
  long growth = -1;
  const bool read = ::read(pipe_fds[0], &growth, sizeof growth) == sizeof growth;
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the reply was not read as expected";
  ASSERT_TRUE(read);
  // A negative growth means that nothing could be measured. The answer itself has been checked
  // above, and the skip leaves only this helper, so the caller's loop goes on.
  if (growth < 0) GTEST_SKIP() << "this system does not let the peak be reset";
  EXPECT_LT(growth, bound_kib);
}

std::string block_of(const std::string& element) {
  // Every element is preceded by a comma, so a head has to end with the first element of its list.
  // For "{}" the loop adds 21,846 copies of three bytes and stops at 65,538.
  std::string block;
  while (block.size() < 64 * 1024) block += "," + element;
  return block;
}

// A pull reply of any size costs one page of operations, read as it arrives:
// a flood of empty objects is refused at its first, a flood of operations
// ends as a page cut short. Each is read in a child whose peak memory above
// what it started with stays under 64 MiB.
TEST_F(HttpSyncBackendTest, AHugePullReplyCostsOnePageOfMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "peak memory is not the code's own under AddressSanitizer";
  // 104,857,600 bytes, well above the 64 MiB bound, so a client that held the whole reply would
  // fail.
  constexpr std::size_t kReplyBytes = std::size_t{100} << 20;
  constexpr long kGrowthBoundKiB = 64L * 1024;
  // The number is set because a pulled operation carries one, unlike one about to be pushed.
  auto operation = event_with("op_1", "x");
  operation.server_seq = 1;
  struct Case {
    const char* name;
    std::string element;
    bool accepted;
  };
  const std::vector<Case> cases = {{"empty objects", "{}", false},
                                   {"operations", serialize_sync_event(operation), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LoopbackHttpServer huge;
    // The head already contains one element, which the first block continues with a comma.
    serve_flood(huge, "/sync-pull", R"({"events":[)" + c.element, block_of(c.element), R"(],"latestServerSeq":1})",
                kReplyBytes);
    huge.start();
    auto pulling = client(kToken, {}, huge.origin());
    expect_peak_in_child(
        [&] {
          auto page = pulling->pull({"v", "d", 0});
          // An accepted page must be marked as cut and hold at least one event but fewer than
          // 524,288 (104,857,600 / 200). The refused flood must name the field missing from its
          // first empty object.
          return c.accepted ? page.ok() && page->cut && !page->events.empty() && page->events.size() < kReplyBytes / 200
                            : !page.ok() && page.error().full().find("missing field `clientOpId`") != std::string::npos;
        },
        kGrowthBoundKiB);
  }
}

// A snapshot's records are read one at a time, in a bootstrap reply and a
// snapshot-get reply alike: a flood of empty objects in any of its lists is
// refused at its first, within 64 MiB of peak memory whatever the reply's size.
TEST_F(HttpSyncBackendTest, AHugeSnapshotReplyIsRefusedAtItsFirstBadRecord) {
  if (kAddressSanitizer) GTEST_SKIP() << "peak memory is not the code's own under AddressSanitizer";
  constexpr std::size_t kReplyBytes = std::size_t{100} << 20;
  constexpr long kGrowthBoundKiB = 64L * 1024;
  struct Case {
    const char* endpoint;
    const char* head;
    const char* tail;
    const char* error;
  };
  // The bootstrap row floods the items list and the other row the spaces list. Each tail closes
  // exactly what its head left open, so the text is well-formed JSON and only the empty records
  // are at fault.
  const std::vector<Case> cases = {
      {"sync-bootstrap",
       R"({"vaultId":"v","deviceId":"d","latestServerSeq":1,)"
       R"("latestSnapshot":{"payloadVersion":6,"createdAt":"t","spaces":[],"items":[{})",
       "]}}", "missing field `id`"},
      {"sync-snapshot-get", R"({"snapshot":{"payloadVersion":6,"createdAt":"t","spaces":[{})", R"(],"items":[]}})",
       "missing field `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    test_support::LoopbackHttpServer huge;
    serve_flood(huge, std::string("/") + c.endpoint, c.head, block_of("{}"), c.tail, kReplyBytes);
    huge.start();
    auto reading = client(kToken, {}, huge.origin());
    expect_peak_in_child(
        [&] {
          std::string got;
          if (std::string_view(c.endpoint) == "sync-bootstrap") {
            auto reply = reading->bootstrap({"u", std::nullopt});
            got = reply.ok() ? "ok" : reply.error().full();
          } else {
            auto reply = reading->get_snapshot("v", "d");
            got = reply.ok() ? "ok" : reply.error().full();
          }
          // Only an exit status gets back to the parent, so the child prints the unexpected text
          // itself, cut to 300 characters.
          if (got.find(c.error) == std::string::npos) std::fprintf(stderr, "%s\n", got.substr(0, 300).c_str());
          return got.find(c.error) != std::string::npos;
        },
        kGrowthBoundKiB);
  }
}

// Push, acknowledgement and attachment replies are read as they arrive too:
// a flood is refused at its first bad record, or once it passes what the
// call can use (the acknowledgements' budget, an ignored reply's cap, the
// Base64 of the record's size), and a string that never ends costs about
// twice the bound of one value. Each is read in a child whose peak memory is
// bounded.
TEST_F(HttpSyncBackendTest, AHugeReplyOnAnyEndpointIsRefusedWithinBoundedMemory) {
  if (kAddressSanitizer) GTEST_SKIP() << "peak memory is not the code's own under AddressSanitizer";
  constexpr std::size_t kReplyBytes = std::size_t{100} << 20;
  // A complete acknowledgement, so a flood of them can be refused only for its size and not for a
  // bad record.
  const std::string ack = R"({"clientOpId":"op_1","serverSeq":1})";
  const auto asset = asset_with("a small file");
  struct Case {
    const char* name;
    const char* endpoint;
    std::string head;
    std::string block;
    std::string tail;
    const char* error;
    // The bound is set per row: 48 MiB for the endless string in a pull, 32 MiB for the others.
    long bound_kib;
  };
  const std::vector<Case> cases = {
      {"push, empty acknowledgements", "sync-push", R"({"acks":[{})", block_of("{}"), "]}",
       "missing field `clientOpId`", 32L * 1024},
      {"push, acknowledgements past their budget", "sync-push", R"({"acks":[)" + ack, block_of(ack), "]}",
       "the acknowledgements take more than", 32L * 1024},
      {"ack, a flood in an ignored reply", "sync-ack", R"({"x":[{})", block_of("{}"), "]}",
       "response body is larger than", 32L * 1024},
      {"asset, endless Base64", "sync-asset-get", R"({"bytesBase64":")", std::string(64 * 1024, 'A'), "\"}",
       "decode sync asset response: the text is longer than", 32L * 1024},
      {"pull, one endless string", "sync-pull", R"({"events":[],"latestServerSeq":1,"pad":")",
       std::string(64 * 1024, 'x'), "\"}", "one value takes more than", 48L * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LoopbackHttpServer huge;
    serve_flood(huge, std::string("/") + c.endpoint, c.head, c.block, c.tail, kReplyBytes);
    huge.start();
    auto calling = client(kToken, {}, huge.origin());
    const std::string_view endpoint = c.endpoint;
    expect_peak_in_child(
        [&] {
          std::string got;
          if (endpoint == "sync-push") {
            got = describe(calling->push({"v", "d", {event_with("op_1", "x")}}));
          } else if (endpoint == "sync-ack") {
            got = describe(calling->ack("v", "d", 1));
          } else if (endpoint == "sync-asset-get") {
            // Counts what reaches the sink. The record is 12 bytes long and the check allows two
            // more, so 15 bytes or more replace the error text and fail the case.
            std::size_t handed = 0;
            got = describe(calling->get_asset("v", "d", asset, [&](std::span<const std::uint8_t> piece) -> Status {
              handed += piece.size();
              return {};
            }));
            // Nothing past the record's size was handed on.
            if (handed > static_cast<std::size_t>(asset.size_bytes) + 2) got = "handed " + std::to_string(handed);
          } else {
            got = describe(calling->pull({"v", "d", 0}));
          }
          if (got.find(c.error) == std::string::npos) std::fprintf(stderr, "%s\n", got.substr(0, 300).c_str());
          return got.find(c.error) != std::string::npos;
        },
        c.bound_kib);
  }
}

TEST_F(HttpSyncBackendTest, ServicePagesAndChecksWhatItIsSent) {
  // A separate service with two operations to a page; the fixture's own service plays no part in
  // this test. Port 0 lets the system choose a free port.
  LoopbackSyncService paged({.page_size = 2, .port = 0});
  paged.add_token(kToken, kUser);
  paged.start();
  auto c = client(kToken, {}, paged.base_url());
  const auto [vault, device] = registered(*c);
  ASSERT_TRUE(
      c->push({vault, device, {event_with("op_1", "a"), event_with("op_2", "b"), event_with("op_3", "c")}}).ok());
  // Three operations in pages of two: after 0 come numbers 1 and 2, after 2 comes number 3, and
  // after 3 comes an empty page, which still counts as success.
  auto first = c->pull({vault, device, 0});
  auto second = c->pull({vault, device, 2});
  auto last = c->pull({vault, device, 3});
  ASSERT_TRUE(first.ok() && second.ok() && last.ok());
  EXPECT_EQ(first->events.size(), 2u);
  ASSERT_EQ(second->events.size(), 1u);
  EXPECT_EQ(second->events[0].server_seq, 3);
  EXPECT_TRUE(last->events.empty());

  // Pages without progress hold only operations the device already has.
  paged.set_pull_without_progress(true);
  auto stuck = c->pull({vault, device, 3});
  ASSERT_TRUE(stuck.ok());
  // An empty page passes too, and an event without a number counts as 0. The check rules out only
  // numbers above the cursor.
  for (const auto& e : stuck->events) EXPECT_LE(e.server_seq.value_or(0), 3);
  // Cleared so that the fault does not reach into the checks that follow.
  paged.clear_faults();

  // Bytes that do not match their record are refused.
  auto bad = c->put_asset(vault, device, asset_with("right"), bytes_of("wrong"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().full().starts_with("sync endpoint sync-asset-put returned 400 Bad Request: "))
      << bad.error().full();

  // Another user's vault is not reachable with this token.
  paged.add_token("token-b", "user_b");
  auto other = client("token-b", {}, paged.base_url());
  auto other_boot = other->bootstrap({"user_b", std::nullopt});
  ASSERT_TRUE(other_boot.ok());
  // The ids are real but belong to user_a, so the refusal is a 403 and not the 401 given for an
  // unknown token.
  auto crossed = other->pull({vault, device, 0});
  ASSERT_FALSE(crossed.ok());
  EXPECT_TRUE(crossed.error().full().starts_with("sync endpoint sync-pull returned 403 Forbidden"))
      << crossed.error().full();
  // Here the token is valid but the body names another user; the service compares the two and
  // refuses.
  auto impersonated = other->bootstrap({kUser, std::nullopt});
  ASSERT_FALSE(impersonated.ok());
  EXPECT_TRUE(impersonated.error().full().starts_with("sync endpoint sync-bootstrap returned 403 Forbidden"));

  // Requests that are not the client's are refused before any endpoint runs.
  namespace http = support::http;
  // Goes around the sync client to send requests it would not make itself. The answer is the
  // status and body in one string, so a check can match either the whole text or just the code.
  auto raw = [&](std::string method, std::vector<http::Header> headers) {
    http::Request r;
    r.method = std::move(method);
    r.url = paged.base_url() + "/sync-pull";
    r.headers = std::move(headers);
    r.body = "{}";
    auto reply = http::send(r);
    return reply.ok() ? std::to_string(reply->status) + " " + reply->body : reply.error().full();
  };
  // No Authorization header at all, and the next request uses a scheme other than Bearer; both get
  // the same 401 as a revoked token.
  EXPECT_EQ(raw("POST", {{"Content-Type", "application/json"}}), R"(401 {"code":401,"message":"Invalid JWT"})");
  EXPECT_EQ(raw("POST", {{"Content-Type", "application/json"}, {"Authorization", "Basic dG9rZW4tYQ=="}}),
            R"(401 {"code":401,"message":"Invalid JWT"})");
  // With a valid token the other rules show: a wrong content type gives 415, and a GET gives 405.
  EXPECT_TRUE(raw("POST", {{"Content-Type", "text/plain"}, {"Authorization", "Bearer token-a"}}).starts_with("415"));
  EXPECT_TRUE(raw("GET", {{"Authorization", "Bearer token-a"}}).starts_with("405"));
  EXPECT_TRUE(raw("POST", {{"Content-Type", "application/json"}, {"Authorization", "Bearer token-a"}, {"apikey", "k"}})
                  .starts_with("400"));
  // Only the last hand-made request carried the header, so the count also shows that the clients
  // above sent none to this service.
  EXPECT_EQ(paged.apikey_requests(), 1);
}

}  // namespace
}  // namespace quenvale::sync::services
