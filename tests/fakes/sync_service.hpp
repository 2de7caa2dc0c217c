#pragma once
// The project's own sync service for tests and for trying Cloud Sync by hand:
// the eight endpoints under "/functions/v1/" on 127.0.0.1, speaking the wire
// form the client speaks (the protocol's own readers check every request).
//
// Per user it keeps a vault: registered devices, a log of operations numbered
// from 1 (an operation pushed again under the same clientOpId keeps its first
// number), the latest snapshot, the attachments' bytes (checked against the
// record's size and SHA-256 on upload) and the last ack of each device.
//
// Every request must be a POST of JSON with "Authorization: Bearer <token>"
// naming a live token; otherwise 405, 415 or 401 {"code":401,"message":"Invalid
// JWT"}. A request carrying an "apikey" header is refused with 400 and counted,
// since the client sends none to this service.
//
// Fault hooks: forced replies (status and body) per endpoint, delayed replies,
// reply rewriting (drop, reorder or renumber acks; take members out), pull
// pages that make no progress, extra operations in the next pull page, and
// shuffled pages that also deliver earlier operations again.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync_event.hpp"

namespace quenvale::test_support {

class LoopbackSyncService {
 public:
  struct Options {
    // Operations per pull page.
    std::size_t page_size = 100;
    // 0: a port the system picks.
    int port = 0;
    // A vault's id follows from its user, as a service that keeps one vault
    // per account would give it again after losing its data.
    bool vault_id_per_user = false;
  };

  struct LoggedRequest {
    std::string endpoint;
    std::string authorization;
    std::string content_type;
    std::string body;
    int status = 0;
  };

  // The user a bearer token belongs to, or none when the token is not live.
  using TokenCheck = std::function<std::optional<std::string>(std::string_view token)>;
  using Rewriter = std::function<void(nlohmann::ordered_json& reply)>;
  // A GET of "/functions/v1/<page>" (the hosted sign-in pages): the handler's
  // reply, or 405 when it has none for the page.
  struct PageReply {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::string location;  // sent as "Location" when not empty
  };
  using PageHandler = std::function<std::optional<PageReply>(std::string_view page,
                                                             const std::multimap<std::string, std::string>& query)>;

  LoopbackSyncService();
  explicit LoopbackSyncService(Options options);
  ~LoopbackSyncService();
  LoopbackSyncService(const LoopbackSyncService&) = delete;
  LoopbackSyncService& operator=(const LoopbackSyncService&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own until stop().
  void start();
  void stop();
  [[nodiscard]] int port() const;
  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string origin() const;
  // "http://127.0.0.1:PORT/functions/v1": the sync API base URL to configure.
  [[nodiscard]] std::string base_url() const;

  // ---- Tokens
  void add_token(std::string token, std::string user_id);
  void revoke_token(const std::string& token);
  // Replaces the token table (an authentication service of the tests, say).
  void set_token_check(TokenCheck check);
  void set_page_handler(PageHandler handler);

  // ---- Fault hooks (endpoint names as on the wire: "sync-push", ...)
  // The next `times` requests to the endpoint get this reply and change nothing.
  void force_reply(const std::string& endpoint, int status, std::string body, int times = 1);
  // Every reply of the endpoint waits this long first (released early by stop()).
  void set_delay(const std::string& endpoint, std::chrono::milliseconds delay);
  // Edits every successful reply of the endpoint before it is sent.
  void set_rewriter(const std::string& endpoint, Rewriter rewriter);
  // Pull pages hold only operations at or below "afterServerSeq".
  void set_pull_without_progress(bool on);
  // Appended as they are to the next pull page.
  void append_to_next_pull(std::vector<nlohmann::ordered_json> events);
  // Each pull page is shuffled and may repeat operations delivered before.
  void set_shuffled_delivery(std::uint64_t seed);
  // Clears every hook above.
  void clear_faults();

  // ---- Losing what it holds
  // Every vault gone, as a service restarted empty on the same address (tokens stay).
  void forget_all_vaults();
  // The user's vault keeps its id and devices but loses its log, snapshot,
  // attachments and acks, as a service restored from an old copy might.
  void lose_history(const std::string& user_id);

  // ---- What the service holds and saw
  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  [[nodiscard]] std::vector<LoggedRequest> requests_to(std::string_view endpoint) const;
  [[nodiscard]] int apikey_requests() const;
  [[nodiscard]] std::optional<std::string> vault_of(const std::string& user_id) const;
  [[nodiscard]] std::vector<std::string> devices_of(const std::string& user_id) const;
  // The log in server order, each with its serverSeq.
  [[nodiscard]] std::vector<core::SyncEvent> events_of(const std::string& user_id) const;
  [[nodiscard]] std::optional<nlohmann::json> snapshot_of(const std::string& user_id) const;
  [[nodiscard]] std::optional<std::string> asset_bytes(const std::string& user_id, const std::string& asset_id) const;
  [[nodiscard]] std::optional<std::int64_t> acked(const std::string& user_id, const std::string& device_id) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenvale::test_support
