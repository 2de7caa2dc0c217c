/*
 * An in-process HTTP server that plays the sync backend, keeping one vault per user in memory. A
 * POST goes through handle(), which applies delays and forced replies, checks headers and token,
 * parses the body, lets route() pick the endpoint's method and finally applies a rewriter to a
 * successful reply. The endpoint methods work on the same Impl state that the public setters and
 * getters touch from the test's thread, so one mutex guards that state and is held for the whole
 * of a request apart from its delay. start() binds and launches the listening thread; stop() wakes
 * delayed requests before joining it.
 */
#include "fakes/sync_service.hpp"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/types.hpp"
#include "support/base64.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/sha256.hpp"
#include "sync/services/protocol.hpp"

namespace quenvale::test_support {
namespace {

using Ordered = nlohmann::ordered_json;
namespace proto = sync::services;

// Ordered JSON keeps members in the order they were added, so the reply text is predictable.
struct Reply {
  int status = 200;
  Ordered body;
};

// The status is repeated as "code" in the body, so failure(403, "x") is sent as
// {"code":403,"message":"x"} with HTTP status 403.
Reply failure(int status, std::string message) {
  Ordered body;
  body["code"] = status;
  body["message"] = std::move(message);
  return {status, std::move(body)};
}

struct StoredEvent {
  core::SyncEvent event;  // with its serverSeq
  std::string device_id;
};

struct StoredAsset {
  nlohmann::json record;
  std::string bytes;
};

// One user's server-side state. The log is append-only with sequences 1, 2, 3, ... and no gaps,
// and seq_of_op maps each logged operation id to its sequence; both must change together, because
// push() trusts the map to recognise repeats and pull() uses sequences as positions.
struct Vault {
  std::string id;
  std::set<std::string> devices;
  std::vector<StoredEvent> log;
  std::map<std::string, std::int64_t> seq_of_op;
  std::optional<nlohmann::json> snapshot;
  std::map<std::string, StoredAsset> assets;
  std::map<std::string, std::int64_t> acks;

  // An empty log gives 0, which makes the first pushed operation number 1. The dereference relies
  // on push() setting server_seq before it stores an event.
  [[nodiscard]] std::int64_t latest() const { return log.empty() ? 0 : *log.back().event.server_seq; }
};

struct Forced {
  int status;
  std::string body;
};

// Returns a copy, so the result stays valid after the caller releases the mutex, unlike an
// iterator or pointer into the map.
template <class Map>
std::optional<typename Map::mapped_type> lookup(const Map& map, const typename Map::key_type& key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Goes through the program's own serializer and parses its text again, so pulled events have the
// same wire form that the client writes.
Ordered event_json(const core::SyncEvent& e) { return Ordered::parse(proto::serialize_sync_event(e)); }

// A missing member and one of another type both give nullopt, so callers refuse them alike. The
// body must already be known to be an object.
std::optional<std::string> text_member(const nlohmann::json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The members from the mutex down to the shuffle generator are shared between the server's threads
// and the test's thread. The methods here other than handle() take no lock themselves and expect
// the caller to hold it.
struct LoopbackSyncService::Impl {
  Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;

  // Access token to user id, consulted only while no token_check is set.
  std::map<std::string, std::string> tokens;
  TokenCheck token_check;
  PageHandler page_handler;
  std::map<std::string, Vault> vaults;  // by user id
  std::vector<LoggedRequest> log;
  int apikey_count = 0;

  // Replies queued per endpoint name, taken from the front, one per request.
  std::map<std::string, std::deque<Forced>> forced;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::map<std::string, Rewriter> rewriters;
  bool pull_without_progress = false;
  std::vector<Ordered> next_pull_extra;
  std::optional<std::mt19937_64> shuffle;

  // The pointer is good only while the mutex is held, since a vault can be erased by
  // forget_all_vaults().
  [[nodiscard]] const Vault* find_vault(const std::string& user) const {
    const auto it = vaults.find(user);
    return it == vaults.end() ? nullptr : &it->second;
  }

  // An installed check replaces the token table entirely: tokens given to add_token() then count
  // for nothing. The check runs under the mutex, so it must not call back into this service, which
  // would deadlock.
  std::optional<std::string> user_for(std::string_view token) {
    if (token_check) return token_check(token);
    const auto it = tokens.find(std::string(token));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }

  // The vault and device named in a body must be the caller's.
  Vault* caller_vault(const std::string& user, const nlohmann::json& body, Reply& refused) {
    // Absent or non-text ids give 400, while well-formed ids that don't match give 403. A user who
    // never bootstrapped has no vault and also lands on the 403.
    const auto vault_id = text_member(body, "vaultId");
    const auto device_id = text_member(body, "deviceId");
    const auto it = vaults.find(user);
    if (!vault_id || !device_id) {
      refused = failure(400, "vaultId and deviceId are required");
      return nullptr;
    }
    if (it == vaults.end() || it->second.id != *vault_id || !it->second.devices.contains(*device_id)) {
      refused = failure(403, "vault or device does not belong to this user");
      return nullptr;
    }
    return &it->second;
  }

  // Creates the vault on first use and returns the existing one afterwards. Both refusals come
  // before vaults[user], because that lookup inserts an entry and a refused request must leave
  // none behind.
  Reply bootstrap(const std::string& user, const nlohmann::json& body) {
    auto request = proto::bootstrap_request_from_value(body);
    if (!request.ok()) return failure(400, request.error().full());
    if (request->user_id != user) return failure(403, "userId does not match the token");
    auto& vault = vaults[user];
    if (vault.id.empty()) {
      // The derived form gives a test a vault id it can know in advance: user "u1" gets
      // "vault_of_u1".
      vault.id = options.vault_id_per_user ? "vault_of_" + user : support::new_id("vault");
    }
    // A device id is kept only if this vault issued it. An absent one becomes empty text, which is
    // not in the set, so it is replaced by a new id just like an unknown one; the client must use
    // the id in the reply.
    std::string device = request->device_id.value_or("");
    if (!vault.devices.contains(device)) {
      device = support::new_id("device");
      vault.devices.insert(device);
    }
    Ordered reply;
    reply["vaultId"] = vault.id;
    reply["deviceId"] = device;
    reply["latestServerSeq"] = vault.latest();
    // Dumping and parsing converts plain JSON to the ordered type. With no snapshot the member is
    // still present, as null.
    reply["latestSnapshot"] = vault.snapshot ? Ordered::parse(vault.snapshot->dump()) : Ordered();
    return {200, std::move(reply)};
  }

  // Appends new operations and acknowledges all of them in request order. Everything is validated
  // before the first append, so a refused push changes nothing.
  Reply push(const std::string& user, const nlohmann::json& body) {
    Reply refused;
    Vault* vault = caller_vault(user, body, refused);
    if (vault == nullptr) return refused;
    auto request = proto::push_request_from_value(body);
    if (!request.ok()) return failure(400, request.error().full());
    // Checked on the raw body because the parsed request can't be relied on to tell an absent
    // "serverSeq" from a null one, and only an explicit null is accepted.
    for (const auto& raw : body["events"]) {
      if (!raw.contains("serverSeq") || !raw["serverSeq"].is_null()) {
        return failure(400, "a pushed operation carries \"serverSeq\": null");
      }
    }
    Ordered acks = Ordered::array();
    for (auto& event : request->events) {
      std::int64_t seq = 0;
      // Makes a retried push harmless. With three operations logged and B known as 2, pushing A,
      // B, A is acknowledged as 4, 2, 4 and the log grows by one: the second A finds the entry the
      // first one made. The stored event is kept and the repeated one's content is ignored.
      if (const auto known = vault->seq_of_op.find(event.client_op_id); known != vault->seq_of_op.end()) {
        seq = known->second;
      } else {
        seq = vault->latest() + 1;
        vault->seq_of_op[event.client_op_id] = seq;
        event.server_seq = seq;
        vault->log.push_back({event, request->device_id});
      }
      Ordered ack;
      ack["clientOpId"] = event.client_op_id;
      ack["serverSeq"] = seq;
      acks.push_back(std::move(ack));
    }
    Ordered reply;
    reply["acks"] = std::move(acks);
    return {200, std::move(reply)};
  }

  // Returns up to page_size operations after the given sequence, then applies the delivery faults.
  // latestServerSeq is the end of the log, not of the page, so a client can see that more remains.
  Reply pull(const std::string& user, const nlohmann::json& body) {
    Reply refused;
    Vault* vault = caller_vault(user, body, refused);
    if (vault == nullptr) return refused;
    auto request = proto::pull_request_from_value(body);
    if (!request.ok()) return failure(400, request.error().full());
    const std::int64_t after = request->after_server_seq;
    const auto& entries = vault->log;
    // The log is numbered 1, 2, 3, ... so a sequence is also a position.
    std::vector<const StoredEvent*> page;
    // Serves the page that ends at the client's own position, so nothing in it is new. With after
    // = 4 and page_size = 2, last is 4 and first is 2, which gives sequences 3 and 4 again. The
    // clamp keeps a position beyond the log from indexing past its end.
    if (pull_without_progress) {
      const std::int64_t last = std::clamp<std::int64_t>(after, 0, static_cast<std::int64_t>(entries.size()));
      const std::int64_t first = std::max<std::int64_t>(0, last - static_cast<std::int64_t>(options.page_size));
      for (std::int64_t i = first; i < last; ++i) page.push_back(&entries[static_cast<std::size_t>(i)]);
    } else {
      // Entry i carries sequence i + 1, so starting at index "after" skips exactly what the client
      // has. With after = 2, page_size = 2 and five entries, indexes 2 and 3 give sequences 3 and
      // 4. A negative position starts at the beginning.
      for (std::int64_t i = std::max<std::int64_t>(after, 0);
           i < static_cast<std::int64_t>(entries.size()) && page.size() < options.page_size; ++i) {
        page.push_back(&entries[static_cast<std::size_t>(i)]);
      }
    }
    // An empty page stays empty, so a client that has caught up isn't handed repeats.
    if (shuffle && !page.empty()) {
      // Earlier operations delivered again, then the page in any order.
      const std::int64_t delivered = std::clamp<std::int64_t>(after, 0, static_cast<std::int64_t>(entries.size()));
      // Adds two picks from what was already delivered, possibly the same one twice, so the page
      // can exceed page_size by two. With after = 3 the picks come from sequences 1 to 3; with
      // after = 0 there is nothing to repeat.
      for (int k = 0; k < 2 && delivered > 0; ++k) {
        std::uniform_int_distribution<std::int64_t> pick(0, delivered - 1);
        page.push_back(&entries[static_cast<std::size_t>(pick(*shuffle))]);
      }
      std::shuffle(page.begin(), page.end(), *shuffle);
    }
    Ordered events = Ordered::array();
    for (const auto* stored : page) events.push_back(event_json(stored->event));
    // Added after the shuffle, so the extras come last and in the order given. They are sent once,
    // never enter the log and don't affect latestServerSeq. A refused pull returns earlier and
    // leaves them waiting.
    for (auto& extra : next_pull_extra) events.push_back(std::move(extra));
    next_pull_extra.clear();
    Ordered reply;
    reply["events"] = std::move(events);
    reply["latestServerSeq"] = vault->latest();
    return {200, std::move(reply)};
  }

  Reply ack(const std::string& user, const nlohmann::json& body) {
    Reply refused;
    Vault* vault = caller_vault(user, body, refused);
    if (vault == nullptr) return refused;
    const auto seq = body.find("serverSeq");
    if (seq == body.end() || !seq->is_number_integer()) return failure(400, "serverSeq must be an integer");
    // The latest value replaces the earlier one even if it is lower, so acked() shows what the
    // device last sent and not its maximum.
    vault->acks[body["deviceId"].get<std::string>()] = seq->get<std::int64_t>();
    return {200, Ordered::object()};
  }

  Reply snapshot_put(const std::string& user, const nlohmann::json& body) {
    Reply refused;
    Vault* vault = caller_vault(user, body, refused);
    if (vault == nullptr) return refused;
    const auto it = body.find("snapshot");
    if (it == body.end()) return failure(400, "snapshot is required");
    // Parsed only to validate. What is stored is the JSON as received, so snapshot_of() also shows
    // members the parser might not keep.
    auto snapshot = core::sync_snapshot_from_value(*it);
    if (!snapshot.ok()) return failure(400, snapshot.error().full());
    vault->snapshot = *it;
    return {200, Ordered::object()};
  }

  Reply snapshot_get(const std::string& user, const nlohmann::json& body) {
    Reply refused;
    Vault* vault = caller_vault(user, body, refused);
    if (vault == nullptr) return refused;
    Ordered reply = Ordered::object();
    // Without a snapshot the reply is an empty object with status 200, whereas bootstrap() sends
    // an explicit null.
    if (vault->snapshot) reply["snapshot"] = Ordered::parse(vault->snapshot->dump());
    return {200, std::move(reply)};
  }

  Reply asset_put(const std::string& user, const nlohmann::json& body) {
    Reply refused;
    Vault* vault = caller_vault(user, body, refused);
    if (vault == nullptr) return refused;
    if (!body.contains("asset")) return failure(400, "asset is required");
    auto asset = core::item_asset_from_value(body["asset"]);
    if (!asset.ok()) return failure(400, asset.error().full());
    const auto b64 = text_member(body, "bytesBase64");
    if (!b64) return failure(400, "bytesBase64 must be a text");
    // The order of checks decides the error a test sees: encoding first, then length, then hash.
    // Nothing is stored until the bytes match the record on all three, and a second upload under
    // the same id replaces the first.
    auto bytes = support::base64_decode_strict(*b64);
    if (!bytes.ok()) return failure(400, bytes.error().full());
    const std::string data(bytes->begin(), bytes->end());
    if (static_cast<std::int64_t>(data.size()) != asset->size_bytes)
      return failure(400, "size does not match sizeBytes");
    if (support::sha256_hex(data) != asset->sha256) return failure(400, "bytes do not match sha256");
    vault->assets[asset->id] = {body["asset"], data};
    return {200, Ordered::object()};
  }

  Reply asset_get(const std::string& user, const nlohmann::json& body) {
    Reply refused;
    Vault* vault = caller_vault(user, body, refused);
    if (vault == nullptr) return refused;
    if (!body.contains("asset")) return failure(400, "asset is required");
    auto asset = core::item_asset_from_value(body["asset"]);
    if (!asset.ok()) return failure(400, asset.error().full());
    Ordered reply = Ordered::object();
    // Found by id alone. An asset that was never uploaded is answered with 200 and no
    // "bytesBase64", not with an error.
    if (const auto it = vault->assets.find(asset->id); it != vault->assets.end()) {
      reply["bytesBase64"] = support::base64_encode(it->second.bytes);
    }
    return {200, std::move(reply)};
  }

  // Runs after authentication, so an unknown endpoint gives 404 only to a caller with a valid
  // token; others get 401.
  Reply route(const std::string& endpoint, const std::string& user, const nlohmann::json& body) {
    if (endpoint == proto::endpoint::kBootstrap) return bootstrap(user, body);
    if (endpoint == proto::endpoint::kPush) return push(user, body);
    if (endpoint == proto::endpoint::kPull) return pull(user, body);
    if (endpoint == proto::endpoint::kAck) return ack(user, body);
    if (endpoint == proto::endpoint::kSnapshotPut) return snapshot_put(user, body);
    if (endpoint == proto::endpoint::kSnapshotGet) return snapshot_get(user, body);
    if (endpoint == proto::endpoint::kAssetPut) return asset_put(user, body);
    if (endpoint == proto::endpoint::kAssetGet) return asset_get(user, body);
    return failure(404, "unknown endpoint");
  }

  // The order of the steps is what tests observe: delay, forced reply, apikey, content type,
  // token, body, endpoint. A request with both a bad token and a bad body therefore gets 401.
  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string endpoint = req.matches[1];
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex);
      if (const auto it = delays.find(endpoint); it != delays.end()) delay = it->second;
    }
    // wait_for releases the mutex while it sleeps, so other requests and the test's calls go on
    // meanwhile. The predicate ignores stray wake-ups and ends the delay early once stop() has
    // been called.
    if (delay.count() > 0) {
      std::unique_lock lock(mutex);
      stopping_cv.wait_for(lock, delay, [&] { return stopping; });
    }

    std::lock_guard lock(mutex);
    LoggedRequest logged{endpoint, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                         req.body, 0};
    // Each way out of the handler goes through here, so each request is logged exactly once with
    // the status it got, forced replies included.
    auto answer = [&](int status, std::string text) {
      logged.status = status;
      log.push_back(logged);
      res.status = status;
      res.set_content(text, "application/json");
    };
    auto answer_json = [&](const Reply& reply) { answer(reply.status, reply.body.dump()); };

    // Comes before the header checks, so a forced reply answers even an unauthenticated request,
    // and the operation itself isn't carried out.
    if (auto it = forced.find(endpoint); it != forced.end() && !it->second.empty()) {
      Forced f = it->second.front();
      it->second.pop_front();
      return answer(f.status, std::move(f.body));
    }
    if (req.has_header("apikey")) {
      ++apikey_count;
      return answer_json(failure(400, "the sync service takes no apikey header"));
    }
    if (!req.get_header_value("Content-Type").starts_with("application/json")) {
      return answer_json(failure(415, "Content-Type must be application/json"));
    }
    const std::string authorization = req.get_header_value("Authorization");
    std::optional<std::string> user;
    // Without the "Bearer " prefix the user stays empty and the request is refused like one with
    // an unknown token. The 7 is the length of that prefix, space included.
    if (authorization.starts_with("Bearer ")) user = user_for(std::string_view(authorization).substr(7));
    if (!user) return answer(401, R"({"code":401,"message":"Invalid JWT"})");

    auto body = support::json::parse(req.body);
    if (!body.ok() || !body->is_object()) return answer_json(failure(400, "the body must be a JSON object"));

    Reply reply = route(endpoint, *user, *body);
    // Only successful replies are rewritten. By then the vault has already changed, so a rewriter
    // alters what the client is told and not what was stored. It runs under the mutex and must not
    // call this service.
    if (reply.status == 200) {
      if (const auto it = rewriters.find(endpoint); it != rewriters.end() && it->second) it->second(reply.body);
    }
    answer_json(reply);
  }
};

LoopbackSyncService::LoopbackSyncService() : LoopbackSyncService(Options{}) {}

LoopbackSyncService::LoopbackSyncService(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  auto& s = impl_->server;
  // Captures a single path segment as the endpoint name, the key used by forced replies, delays,
  // rewriters and the log.
  const std::string pattern = R"(/functions/v1/([A-Za-z0-9_-]+))";
  s.Post(pattern, [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
  auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_content(R"({"code":405,"message":"Method Not Allowed"})", "application/json");
  };
  // The handler is copied under the lock and called outside it, so it may call this service. No
  // handler, or one that returns no page, gives the same 405 as the other methods. Page requests
  // are not logged.
  s.Get(pattern, [this, not_allowed](const httplib::Request& req, httplib::Response& res) {
    PageHandler handler;
    {
      std::lock_guard lock(impl_->mutex);
      handler = impl_->page_handler;
    }
    std::optional<PageReply> page;
    if (handler) page = handler(req.matches[1].str(), req.params);
    if (!page) return not_allowed(req, res);
    res.status = page->status;
    if (!page->location.empty()) res.set_header("Location", page->location);
    res.set_content(page->body, page->content_type);
  });
  s.Put(pattern, not_allowed);
  s.Patch(pattern, not_allowed);
  s.Delete(pattern, not_allowed);
  // Snapshots with attachments are large; the client's own cap is what tests probe.
  s.set_payload_max_length(512u * 1024 * 1024);
  // Headers and body go out as separate writes; without this each reply waits
  // on the client's delayed ACK, which dominates runs of many small requests.
  s.set_tcp_nodelay(true);
}

LoopbackSyncService::~LoopbackSyncService() { stop(); }

void LoopbackSyncService::start() {
  auto& s = impl_->server;
  // Binding happens on the caller's thread, so the port is known and a failure throws before any
  // thread exists. Both ways of binding report failure as -1.
  impl_->port = impl_->options.port == 0
                    ? s.bind_to_any_port("127.0.0.1")
                    : (s.bind_to_port("127.0.0.1", impl_->options.port) ? impl_->options.port : -1);
  if (impl_->port <= 0) throw std::runtime_error("bind the loopback sync service");
  // Returning only once the server is running matters to stop(): a stop that came before the
  // listening loop began could be lost, and the join would then hang.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::yield();
}

// The flag is set under the mutex so that a request about to start its delay can't miss it.
// Without the wake-up, the join would last as long as the longest delay. A second call, or the
// destructor after an explicit stop, finds no joinable thread and does nothing more.
void LoopbackSyncService::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

// Read without the mutex: start() writes the port before it launches the thread. Before start() it
// is 0, so origin() is useful only afterwards.
int LoopbackSyncService::port() const { return impl_->port; }
std::string LoopbackSyncService::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string LoopbackSyncService::base_url() const { return origin() + "/functions/v1"; }

void LoopbackSyncService::add_token(std::string token, std::string user_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->tokens[std::move(token)] = std::move(user_id);
}

void LoopbackSyncService::revoke_token(const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.erase(token);
}

// An empty function switches back to the token table, whose entries are still there.
void LoopbackSyncService::set_token_check(TokenCheck check) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_check = std::move(check);
}

void LoopbackSyncService::force_reply(const std::string& endpoint, int status, std::string body, int times) {
  std::lock_guard lock(impl_->mutex);
  // Appends to what is already queued: two replies of 503 followed by one of 500 answer three
  // requests in that order. A count of zero or less adds nothing.
  for (int i = 0; i < times; ++i) impl_->forced[endpoint].push_back({status, body});
}

void LoopbackSyncService::set_page_handler(PageHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->page_handler = std::move(handler);
}

void LoopbackSyncService::set_delay(const std::string& endpoint, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delays[endpoint] = delay;
}

void LoopbackSyncService::set_rewriter(const std::string& endpoint, Rewriter rewriter) {
  std::lock_guard lock(impl_->mutex);
  impl_->rewriters[endpoint] = std::move(rewriter);
}

void LoopbackSyncService::set_pull_without_progress(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->pull_without_progress = on;
}

void LoopbackSyncService::append_to_next_pull(std::vector<nlohmann::ordered_json> events) {
  std::lock_guard lock(impl_->mutex);
  // The queue is shared by all users, so the next accepted pull takes the extras, whoever makes
  // it.
  for (auto& e : events) impl_->next_pull_extra.push_back(std::move(e));
}

void LoopbackSyncService::set_shuffled_delivery(std::uint64_t seed) {
  std::lock_guard lock(impl_->mutex);
  // The generator keeps its state from pull to pull, so the same seed repeats a run only if the
  // pulls come in the same order.
  impl_->shuffle.emplace(seed);
}

// Ends the scripted misbehaviour only. Vaults, tokens, the token check, the page handler, the
// request log and the apikey count stay.
void LoopbackSyncService::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->forced.clear();
  impl_->delays.clear();
  impl_->rewriters.clear();
  impl_->pull_without_progress = false;
  impl_->next_pull_extra.clear();
  impl_->shuffle.reset();
}

// Tokens remain valid, but the ids clients hold no longer match, so their requests get 403 until
// they bootstrap again and receive new ones.
void LoopbackSyncService::forget_all_vaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->vaults.clear();
}

// Unlike forgetting the vault, this keeps its id and devices, so clients are still accepted.
// Clearing the log restarts numbering at 1, and seq_of_op must go with it, or a repeated push
// would be acknowledged with a sequence that no longer exists.
void LoopbackSyncService::lose_history(const std::string& user_id) {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->vaults.find(user_id);
  if (it == impl_->vaults.end()) return;
  Vault& vault = it->second;
  vault.log.clear();
  vault.seq_of_op.clear();
  vault.snapshot.reset();
  vault.assets.clear();
  vault.acks.clear();
}

std::vector<LoopbackSyncService::LoggedRequest> LoopbackSyncService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Takes the bare endpoint name, not a path, and returns copies in order of arrival.
std::vector<LoopbackSyncService::LoggedRequest> LoopbackSyncService::requests_to(std::string_view endpoint) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

int LoopbackSyncService::apikey_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->apikey_count;
}

std::optional<std::string> LoopbackSyncService::vault_of(const std::string& user_id) const {
  std::lock_guard lock(impl_->mutex);
  const Vault* vault = impl_->find_vault(user_id);
  return vault ? std::optional<std::string>(vault->id) : std::nullopt;
}

std::vector<std::string> LoopbackSyncService::devices_of(const std::string& user_id) const {
  std::lock_guard lock(impl_->mutex);
  const Vault* vault = impl_->find_vault(user_id);
  return vault ? std::vector<std::string>(vault->devices.begin(), vault->devices.end()) : std::vector<std::string>();
}

std::vector<core::SyncEvent> LoopbackSyncService::events_of(const std::string& user_id) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<core::SyncEvent> out;
  if (const Vault* vault = impl_->find_vault(user_id)) {
    for (const auto& stored : vault->log) out.push_back(stored.event);
  }
  return out;
}

std::optional<nlohmann::json> LoopbackSyncService::snapshot_of(const std::string& user_id) const {
  std::lock_guard lock(impl_->mutex);
  const Vault* vault = impl_->find_vault(user_id);
  return vault ? vault->snapshot : std::nullopt;
}

std::optional<std::string> LoopbackSyncService::asset_bytes(const std::string& user_id,
                                                            const std::string& asset_id) const {
  std::lock_guard lock(impl_->mutex);
  const Vault* vault = impl_->find_vault(user_id);
  if (vault == nullptr) return std::nullopt;
  const auto asset = lookup(vault->assets, asset_id);
  return asset ? std::optional<std::string>(asset->bytes) : std::nullopt;
}

// Empty both for a user without a vault and for a device that has not acknowledged anything, which
// differs from an acknowledged 0.
std::optional<std::int64_t> LoopbackSyncService::acked(const std::string& user_id, const std::string& device_id) const {
  std::lock_guard lock(impl_->mutex);
  const Vault* vault = impl_->find_vault(user_id);
  return vault ? lookup(vault->acks, device_id) : std::nullopt;
}

}  // namespace quenvale::test_support
