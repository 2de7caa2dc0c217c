#pragma once
// The pieces of a sync test: the loopback sync service with the test user's
// token, and devices, each a real store in a data folder of its own, signed in
// as that user, that run over HTTP to the service with a client made per run
// (as the program does).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"
#include "core/types.hpp"
#include "fakes/sync_service.hpp"
#include "sync/services/backend_http.hpp"
#include "sync/services/protocol.hpp"
#include "sync/services/session.hpp"
#include "sync/services/sync_runner/run_loop.hpp"
#include "temp_dir.hpp"

namespace quenvale::sync::services::testing {

inline constexpr const char* kUser = "user_1";
inline constexpr const char* kToken = "token-user-1";

// Started on 127.0.0.1 and knowing the test user's token.
class SyncService : public test_support::LoopbackSyncService {
 public:
  explicit SyncService(Options options = {}) : LoopbackSyncService(options) {
    add_token(kToken, kUser);
    start();
  }

  // The endpoints called so far, in order.
  std::vector<std::string> endpoints() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.endpoint);
    return out;
  }
  std::size_t count(std::string_view endpoint) const { return requests_to(endpoint).size(); }
  std::string device(std::size_t i = 0) const {
    const auto all = devices_of(kUser);
    return i < all.size() ? all[i] : std::string();
  }
};

inline std::unique_ptr<HttpSyncBackendClient> client_for(const test_support::LoopbackSyncService& service,
                                                         HttpSyncClientOptions options = {},
                                                         const std::string& token = kToken) {
  auto made = HttpSyncBackendClient::from_config({"local-override", service.base_url(), "http://127.0.0.1:1", "key"},
                                                 token, options);
  EXPECT_TRUE(made.ok()) << made.error().full();
  return std::move(made).value();
}

// A pull reply as the service would send it.
inline std::string pull_page(const std::vector<SyncEvent>& events, std::int64_t latest) {
  std::string out = "{\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + serialize_sync_event(events[i]);
  return out + "],\"latestServerSeq\":" + std::to_string(latest) + "}";
}

// A folder in memory when the machine has one: the convergence runs write a lot.
inline std::filesystem::path fast_temp_base() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

class SyncDevice {
 public:
  explicit SyncDevice(std::string name = "device",
                      const std::filesystem::path& base = std::filesystem::temp_directory_path())
      : name_(std::move(name)), dir_(base) {
    auto opened = core::QuenvaleStore::open_at(db_path());
    if (!opened.ok()) ADD_FAILURE() << opened.error().full();
    store_ = std::move(opened).value();
    SyncSession session;
    session.user_id = kUser;
    session.access_token = kToken;
    session.account_email = "user@example.com";
    auto signed_in = store_->save_sync_session(session);
    if (!signed_in.ok()) ADD_FAILURE() << signed_in.error().full();
  }

  core::QuenvaleStore& store() { return *store_; }

  // The session as a sign-in stores it (the test user, again or for the first time).
  Result<SyncStatus> sign_in() {
    SyncSession session;
    session.user_id = kUser;
    session.access_token = kToken;
    session.account_email = "user@example.com";
    return store_->save_sync_session(session);
  }
  Result<SyncStatus> sign_out() { return store_->clear_sync_session(); }
  // What a refused token refresh leaves: no session, and the reason in its place.
  Result<SyncStatus> require_reauth() {
    auto cleared = store_->clear_sync_session();
    if (!cleared.ok()) return cleared;
    return store_->set_sync_error(std::string(kReauthRequiredPrefix) + "Supabase Auth returned 400 Bad Request");
  }
  const std::string& name() const { return name_; }
  std::filesystem::path db_path() const { return dir_.path() / "quenvale.sqlite"; }
  std::filesystem::path data_root() const { return dir_.path(); }

  Result<SyncStatus> run(SyncBackendClient& client) { return sync_runner::run_sync_once(*store_, client); }
  Result<SyncStatus> run(const test_support::LoopbackSyncService& service, HttpSyncClientOptions options = {}) {
    auto client = client_for(service, options);
    return run(*client);
  }
  // A run with another account's token.
  Result<SyncStatus> run_with_token(const test_support::LoopbackSyncService& service, const std::string& token) {
    auto client = client_for(service, {}, token);
    return run(*client);
  }

  // A second connection for looking behind the store's back.
  core::sqlite::Connection raw() const {
    auto c = core::sqlite::Connection::open(db_path());
    if (!c.ok()) ADD_FAILURE() << c.error().full();
    return std::move(c).value();
  }

  std::string scalar(const std::string& sql) const {
    auto c = raw();
    auto stmt = c.prepare("select cast((" + sql + ") as text)");
    if (!stmt.ok()) {
      ADD_FAILURE() << stmt.error().full() << "\n" << sql;
      return {};
    }
    auto row = stmt->step();
    if (!row.ok() || !row.value()) return {};
    return stmt->optional_text(0).value().value_or("<null>");
  }

  std::size_t pending() {
    auto p = store_->list_pending_sync_events();
    EXPECT_TRUE(p.ok());
    return p.ok() ? p->size() : 0;
  }

  std::int64_t cursor() {
    auto s = store_->sync_state();
    EXPECT_TRUE(s.ok());
    return s.ok() ? s->last_pulled_server_seq : -1;
  }

  // Everything the device lists, as JSON text, with each item's attachment
  // bytes beside their records. With `with_updated_at` false, update times are
  // left out (they record when each device wrote a change), and so are the
  // creation times of the system rows, which every store seeds when it is made.
  std::string listing(bool with_updated_at = true) {
    std::string out;
    auto types = store_->list_space_types(true);
    auto spaces = store_->list_spaces(true);
    EXPECT_TRUE(types.ok() && spaces.ok());
    if (!types.ok() || !spaces.ok()) return "<unreadable>";
    for (auto t : types.value()) {
      if (!with_updated_at) t.updated_at.clear();
      if (!with_updated_at && t.is_system) t.created_at.clear();
      out += core::serialize_space_type(t) + "\n";
    }
    for (auto s : spaces.value()) {
      if (!with_updated_at) s.updated_at.clear();
      if (!with_updated_at && s.is_system) s.created_at.clear();
      out += core::serialize_space(s) + "\n";
    }
    for (const char* view : {"inbox", "questions", "trash"}) {
      auto items = store_->list_items(view, std::nullopt);
      EXPECT_TRUE(items.ok()) << (items.ok() ? "" : items.error().full());
      if (!items.ok()) continue;
      for (auto item : items.value()) {
        if (!with_updated_at) item.updated_at.clear();
        out += std::string(view) + " " + core::serialize_consumable_item(item) + "\n";
        for (const auto& asset : item.assets) {
          auto bytes = store_->read_item_asset_bytes(asset);
          out += "  bytes " + asset.id + " " +
                 (bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<unreadable>") + "\n";
        }
      }
    }
    return out;
  }

 private:
  std::string name_;
  test_support::TempDir dir_;
  core::StoreHandle store_;
};

}  // namespace quenvale::sync::services::testing
