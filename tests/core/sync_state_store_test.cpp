// The store's Cloud Sync state rows: what each writer leaves in sync_state
// and the status it answers.

#include <gtest/gtest.h>

#include <map>

#include "store_test_support.hpp"

namespace quenvale::core::testing {
namespace {

class SyncStateStoreTest : public StoreFixture {
 protected:
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    auto stmt = raw_->prepare("select key, value from sync_state where key != 'items_fts_trigram_v1'");
    EXPECT_TRUE(stmt.ok());
    while (stmt->step().value()) out[stmt->text(0).value()] = stmt->text(1).value();
    return out;
  }
  core::SyncSession session(std::string user, std::optional<std::string> email) {
    core::SyncSession s;
    s.user_id = std::move(user);
    s.access_token = "access";
    s.account_email = std::move(email);
    return s;
  }
};

TEST_F(SyncStateStoreTest, WritersLeaveTheirRowsAndAnswerTheStatus) {
  using Rows = std::map<std::string, std::string>;
  auto signed_in = store_->save_sync_session(session("user-1", "a@b.c"));
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().full();
  EXPECT_EQ(core::to_string(signed_in->state), "disabled");
  EXPECT_EQ(signed_in->account_email, "a@b.c");
  EXPECT_EQ(rows(),
            (Rows{{"signed_in", "true"}, {"region", "global"}, {"user_id", "user-1"}, {"account_email", "a@b.c"}}));

  ASSERT_TRUE(store_->enable_sync("vault-1", "device-1").ok());
  auto failed = store_->record_sync_failure(SyncUiState::offline, "gone");
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(core::to_string(failed->state), "offline");
  EXPECT_EQ(failed->message, "gone");

  // Pausing removes a stored failure; resuming gives the derived state.
  auto paused = store_->set_sync_paused(true);
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(core::to_string(paused->state), "paused");
  EXPECT_EQ(to_string(store_->set_sync_paused(false)->state), "synced");

  auto synced = store_->record_sync_success(42);
  ASSERT_TRUE(synced.ok());
  EXPECT_EQ(synced->last_pulled_server_seq, 42);
  EXPECT_EQ(synced->message, "Synced");
  EXPECT_TRUE(synced->last_sync_at.has_value());
  EXPECT_EQ(rows().count("state"), 0u);
  EXPECT_EQ(rows().at("message"), "Synced");

  // The same user again keeps the vault; no e-mail deletes the stored one.
  ASSERT_TRUE(store_->save_sync_session(session("user-1", std::nullopt)).ok());
  EXPECT_EQ(rows().count("account_email"), 0u);
  EXPECT_EQ(rows().at("vault_id"), "vault-1");

  // Another user: the old vault, device, cursor and last sync time go.
  auto other = store_->save_sync_session(session("user-2", "x@y.z"));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->vault_id.has_value());
  EXPECT_FALSE(other->device_id.has_value());
  EXPECT_FALSE(other->last_sync_at.has_value());
  EXPECT_EQ(other->last_pulled_server_seq, 0);

  auto ended = store_->set_sync_error("reauth_required: refused");
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->signed_in);
  EXPECT_EQ(core::to_string(ended->state), "error");
  EXPECT_EQ(ended->message, "reauth_required: refused");
  EXPECT_EQ(ended->error_kind, core::SyncErrorKind::sign_in);

  // Only "region" (and keys that are not Cloud Sync's) survive a sign-out,
  // and the duty to send this device's data to the vault it joins next: it
  // was in user-1's vault, which user-2's lacks.
  exec(*raw_, "update sync_state set value = 'eu' where key = 'region'");
  auto cleared = store_->clear_sync_session();
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(core::to_string(cleared->state), "signed_out");
  EXPECT_EQ(cleared->message, "Sign in to enable Cloud Sync");
  EXPECT_EQ(rows(), (Rows{{"region", "eu"}, {"republish_reason", "signed in to another account"}}));
  EXPECT_EQ(scalar(*raw_, "select value from sync_state where key = 'items_fts_trigram_v1'"), "ready");
}

TEST_F(SyncStateStoreTest, StartedRunsWriteNothingAndFailuresNameTheirStep) {
  auto started = store_->record_sync_started();
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(core::to_string(started->state), "syncing");
  EXPECT_EQ(started->message, "Cloud Sync is syncing");
  EXPECT_TRUE(rows().empty());

  exec(*raw_, "drop table sync_state");
  EXPECT_EQ(store_->sync_status().error().outermost(), "query sync state");
  EXPECT_EQ(store_->set_sync_paused(true).error().outermost(), "set sync state paused");
  EXPECT_EQ(store_->clear_sync_session().error().outermost(), "query sync state");
}

}  // namespace
}  // namespace quenvale::core::testing
