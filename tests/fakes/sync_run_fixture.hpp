/*
 * Builds the set of services a sync run needs, so that it can be exercised without leaving the
 * loopback interface. Tokens live in a map, backend calls go over real HTTP to the loopback
 * service, and a refresh skips HTTP and registers its new token directly at that service. The test
 * and the refresh clients share one script object, which steers the next refresh and records what
 * was asked. The loopback service must be started before the services are built and must outlive
 * them.
 */
#pragma once
// What a sync command needs in tests: tokens kept in memory, the loopback sync
// service as the backend, and a refresh that mints a fresh token at that
// service (or fails as told). The runner is the program's own.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/application/sync_service.hpp"
#include "fakes/sync_service.hpp"
#include "sync/services/backend_http.hpp"
#include "sync/services/session.hpp"
#include "sync/services/token_store.hpp"

namespace quenvale::test_support {

class MemoryTokenStore final : public sync::services::SyncTokenStore {
 public:
  support::Result<std::optional<sync::services::SyncTokenPair>> load(std::string_view account) override {
    std::lock_guard lock(mutex_);
    const auto it = pairs_.find(std::string(account));
    // An unknown account is a success holding an empty optional, so callers can tell "no tokens"
    // from a store that failed.
    if (it == pairs_.end()) return std::optional<sync::services::SyncTokenPair>();
    return std::optional<sync::services::SyncTokenPair>(it->second);
  }
  support::Status save(std::string_view account, const sync::services::SyncTokenPair& pair) override {
    std::lock_guard lock(mutex_);
    pairs_[std::string(account)] = pair;
    return {};
  }
  support::Status remove(std::string_view account) override {
    std::lock_guard lock(mutex_);
    // Recorded even when no pair was stored, so removed() lists the calls in order, repeats
    // included.
    removed_.emplace_back(account);
    pairs_.erase(std::string(account));
    return {};
  }
  std::vector<std::string> removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, sync::services::SyncTokenPair> pairs_;
  std::vector<std::string> removed_;
};

// Trades a refresh token for a new access token that the loopback service accepts.
class LoopbackRefresh final : public sync::services::SyncAuthClient {
 public:
  // Shared by the test and each client built from it, so the count and the tokens seen carry on
  // from one client to the next. Hold the mutex to touch the fields while a refresh may be
  // running.
  struct Script {
    std::mutex mutex;
    // Set: the refresh fails with this error.
    std::optional<support::Error> failure;
    // False: the minted access token is not made live at the service.
    bool accepted_by_service = true;
    std::vector<std::string> refresh_tokens_seen;
    int minted = 0;
  };

  LoopbackRefresh(LoopbackSyncService& service, std::string user_id, std::shared_ptr<Script> script)
      : service_(service), user_id_(std::move(user_id)), script_(std::move(script)) {}

  support::Result<core::SyncSession> refresh_session(std::string_view refresh_token) override {
    std::lock_guard lock(script_->mutex);
    script_->refresh_tokens_seen.emplace_back(refresh_token);
    // A scripted failure mints nothing and leaves the count alone, but the token was already
    // recorded above, so failed attempts show up too.
    if (script_->failure) return *script_->failure;
    // The first refresh gives "access-refreshed-1" with "refresh-2", the second
    // "access-refreshed-2" with "refresh-3".
    const int n = ++script_->minted;
    core::SyncSession session;
    session.user_id = user_id_;
    session.access_token = "access-refreshed-" + std::to_string(n);
    session.refresh_token = "refresh-" + std::to_string(n + 1);
    if (script_->accepted_by_service) service_.add_token(session.access_token, user_id_);
    return session;
  }

 private:
  LoopbackSyncService& service_;
  std::string user_id_;
  std::shared_ptr<Script> script_;
};

using RunOnce = std::function<support::Result<core::SyncStatus>(core::LocalStore&, sync::services::SyncBackendClient&)>;

// Services against `service` for the account `user_id`.
inline std::shared_ptr<commands::application::sync_service::SyncRunServices> loopback_sync_run_services(
    LoopbackSyncService& service, const std::string& user_id, std::shared_ptr<MemoryTokenStore> tokens,
    std::shared_ptr<LoopbackRefresh::Script> refresh, RunOnce run_once) {
  auto services = std::make_shared<commands::application::sync_service::SyncRunServices>();
  // Read once, here: the URL contains the port, which the service knows only after start().
  const std::string base = service.base_url();
  services->cloud_config = [base]() -> support::Result<std::optional<sync::services::SyncCloudConfig>> {
    return std::optional<sync::services::SyncCloudConfig>(
        sync::services::SyncCloudConfig{"local-override", base, "http://127.0.0.1:1", "publishable-key"});
  };
  services->tokens = std::move(tokens);
  services->backend = [](const sync::services::SyncCloudConfig& config,
                         std::string token) -> support::Result<std::unique_ptr<sync::services::SyncBackendClient>> {
    QV_TRY(auto client, sync::services::HttpSyncBackendClient::from_config(config, std::move(token)));
    return std::unique_ptr<sync::services::SyncBackendClient>(std::move(client));
  };
  // Each call makes a new client around the same script. The service is captured by reference, so
  // these services must not be used after it is gone.
  services->auth =
      [&service, user_id,
       refresh](sync::services::SyncCloudConfig) -> support::Result<std::unique_ptr<sync::services::SyncAuthClient>> {
    return std::unique_ptr<sync::services::SyncAuthClient>(
        std::make_unique<LoopbackRefresh>(service, user_id, refresh));
  };
  services->run_once = std::move(run_once);
  return services;
}

}  // namespace quenvale::test_support
