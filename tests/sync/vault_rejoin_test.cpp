// A device that meets a vault it has not sent its data to, after the
// service lost its data, sends everything again whichever device came first.

#include <gtest/gtest.h>

#include <functional>

#include "commands/application/backup_service.hpp"
#include "sync_device.hpp"

namespace quenvale::sync::services::testing {
namespace {

void rejoin_capture(SyncDevice& d, const std::string& body) {
  auto item = d.store().capture_item_with_assets(body, std::nullopt, std::nullopt, "test", {});
  ASSERT_TRUE(item.ok()) << item.error().full();
}

SyncStatus rejoin_run(SyncDevice& d, const SyncService& service) {
  auto r = d.run(service);
  EXPECT_TRUE(r.ok()) << d.name() << ": " << r.error().full();
  return r.ok() ? std::move(r).value() : SyncStatus{};
}

TEST(VaultRejoin, ADeviceMeetingANewVaultSendsItsDataWhicheverDeviceCameFirst) {
  struct Case {
    const char* what;
    bool b_held_the_notes;       // B synced with the old vault before the loss
    bool a_signs_out;            // A signs out and in again before it meets the new vault
    bool same_vault_id = false;  // the new vault has the old one's id
  };
  const std::vector<Case> cases = {
      {"a fresh device makes the new vault", false, false},
      {"a fresh device makes the new vault, A signed in again", false, true},
      {"a member makes the new vault", true, false},
      {"a member makes the new vault, A signed in again", true, true},
      {"a fresh device makes a new vault under the old id", false, false, true},
      {"a fresh device makes a new vault under the old id, A signed in again", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncService service(SyncService::Options{.vault_id_per_user = c.same_vault_id});
    SyncDevice a("a", fast_temp_base());
    for (const char* body : {"one", "two", "three"}) rejoin_capture(a, body);
    rejoin_run(a, service);
    SyncDevice b("b", fast_temp_base());
    if (c.b_held_the_notes) rejoin_run(b, service);

    service.forget_all_vaults();
    if (c.a_signs_out) {
      ASSERT_TRUE(a.sign_out().ok());
    }
    rejoin_run(b, service);  // B meets the empty service first
    // Its sequences pass A's cursor.
    for (const char* body : {"b1", "b2", "b3", "b4", "b5"}) rejoin_capture(b, body);
    rejoin_run(b, service);
    if (c.a_signs_out) {
      ASSERT_TRUE(a.sign_in().ok());
    }
    const auto back = rejoin_run(a, service);
    EXPECT_EQ(back.pending_count, 0);

    SyncDevice fresh("c", fast_temp_base());
    rejoin_run(fresh, service);
    EXPECT_EQ(fresh.scalar("select count(*) from items where body in ('one', 'two', 'three')"), "3");
    rejoin_run(b, service);
    EXPECT_EQ(b.listing(false), a.listing(false));
    EXPECT_EQ(fresh.listing(false), a.listing(false));
  }
}

// A backup import makes the next run send the restored data; only a device
// that synced before has sent anything to send "again".
TEST(VaultRejoin, AfterABackupImportOnlyADeviceThatSyncedBeforeSaysItSentEverythingAgain) {
  namespace backup = commands::application::backup_service;
  struct Case {
    const char* what;
    bool synced_before;
    bool signed_out_before_import;
    const char* told;
  };
  for (const auto& c :
       {Case{"never synced", false, false, "Synced"}, Case{"never synced, signed out", false, true, "Synced"},
        Case{"synced before", true, false, "A backup was imported; this device sent everything again."},
        Case{"synced, then signed out", true, true, "A backup was imported; this device sent everything again."}}) {
    SCOPED_TRACE(c.what);
    SyncService service;
    SyncDevice b("b", fast_temp_base());
    rejoin_capture(b, "b's note");
    rejoin_run(b, service);

    SyncDevice a("a", fast_temp_base());
    rejoin_capture(a, "a's note");
    if (c.synced_before) rejoin_run(a, service);
    if (c.signed_out_before_import) {
      ASSERT_TRUE(a.sign_out().ok());
    }
    const auto archive = a.data_root() / "backup.zip";
    ASSERT_TRUE(backup::backup_export_command(a.store(), archive.string()).ok());
    backup::ImportOptions options;
    options.delete_sync_tokens = [](const std::string&) {};
    auto imported = backup::backup_import_command(a.store(), archive.string(), true, options);
    ASSERT_TRUE(imported.ok()) << imported.error().full();
    ASSERT_TRUE(a.sign_in().ok());
    ASSERT_TRUE(a.store().set_sync_paused(false).ok());
    const auto first = rejoin_run(a, service);
    EXPECT_EQ(first.message, c.told);
    EXPECT_EQ(first.pending_count, 0);

    SyncDevice fresh("c", fast_temp_base());
    rejoin_run(fresh, service);
    EXPECT_EQ(fresh.scalar("select group_concat(body, ', ') from (select body from items order by body)"),
              "a's note, b's note");
  }
}

constexpr const char* kSecondUser = "user_2";
constexpr const char* kSecondToken = "token-user-2";

void sign_in_as(SyncDevice& d, const char* user, const char* token) {
  SyncSession session;
  session.user_id = user;
  session.access_token = token;
  ASSERT_TRUE(d.store().save_sync_session(session).ok());
}

SyncStatus run_as_second(SyncDevice& d, const SyncService& service) {
  auto client = HttpSyncBackendClient::from_config({"local-override", service.base_url(), "http://127.0.0.1:1", "key"},
                                                   kSecondToken, {});
  EXPECT_TRUE(client.ok());
  auto r = d.run(**client);
  EXPECT_TRUE(r.ok()) << d.name() << ": " << r.error().full();
  return r.ok() ? std::move(r).value() : SyncStatus{};
}

// A device that switches accounts sends what it holds into the new one and
// says so: its other devices get it, and it is never apart while "Synced".
TEST(VaultRejoin, ADeviceThatSwitchesAccountsSendsWhatItHoldsIntoTheNewOne) {
  for (const bool signs_out_first : {true, false}) {
    SCOPED_TRACE(signs_out_first ? "signed out, then in as the other" : "signed in as the other");
    SyncService service;
    service.add_token(kSecondToken, kSecondUser);
    SyncDevice other("other of user 2", fast_temp_base());
    sign_in_as(other, kSecondUser, kSecondToken);
    rejoin_capture(other, "account two's note");
    run_as_second(other, service);

    SyncDevice a("a", fast_temp_base());
    rejoin_capture(a, "account one's note");
    rejoin_run(a, service);
    if (signs_out_first) {
      ASSERT_TRUE(a.sign_out().ok());
    }
    sign_in_as(a, kSecondUser, kSecondToken);
    const auto switched = run_as_second(a, service);
    EXPECT_EQ(switched.message, "Signed in to another account; this device sent everything again.");
    EXPECT_EQ(switched.pending_count, 0);

    SyncDevice fresh("fresh of user 2", fast_temp_base());
    sign_in_as(fresh, kSecondUser, kSecondToken);
    run_as_second(fresh, service);
    run_as_second(other, service);
    EXPECT_EQ(fresh.scalar("select count(*) from items"), "2");
    EXPECT_EQ(fresh.listing(false), a.listing(false));
    EXPECT_EQ(other.listing(false), a.listing(false));
  }
}

// A device that was the first in the other account's vault sent its data
// there as the vault's snapshot, and holds no sent operation afterwards;
// coming back it still sends what it got there.
TEST(VaultRejoin, ADeviceBackFromAVaultItStartedSendsWhatItGotThere) {
  for (const bool signs_out_first : {true, false}) {
    SCOPED_TRACE(signs_out_first ? "signed out, then in again" : "signed in again");
    SyncService service;
    service.add_token(kSecondToken, kSecondUser);
    SyncDevice a("a", fast_temp_base());
    rejoin_capture(a, "account one's note");
    rejoin_run(a, service);
    sign_in_as(a, kSecondUser, kSecondToken);
    run_as_second(a, service);
    SyncDevice other("other of user 2", fast_temp_base());
    sign_in_as(other, kSecondUser, kSecondToken);
    rejoin_capture(other, "account two's note");
    run_as_second(other, service);
    run_as_second(a, service);

    if (signs_out_first) {
      ASSERT_TRUE(a.sign_out().ok());
    }
    ASSERT_TRUE(a.sign_in().ok());
    const auto back = rejoin_run(a, service);
    EXPECT_EQ(back.message, "Signed in to another account; this device sent everything again.");
    SyncDevice fresh("fresh of user 1", fast_temp_base());
    rejoin_run(fresh, service);
    EXPECT_EQ(fresh.scalar("select count(*) from items"), "2");
    EXPECT_EQ(fresh.listing(false), a.listing(false));
  }
}

// What the switch's run tells, told together: why it sent everything again,
// then the first name the clash rule changed, with the count of the others.
TEST(VaultRejoin, TheSwitchAndTheRenamesItCausedAreToldInOneSentenceEach) {
  SyncService service;
  service.add_token(kSecondToken, kSecondUser);
  SyncDevice other("other of user 2", fast_temp_base());
  sign_in_as(other, kSecondUser, kSecondToken);
  for (const char* name : {"Work", "Home"}) {
    ASSERT_TRUE(other.store().create_space_with_type(name, core::kOtherSpaceTypeId).ok());
  }
  run_as_second(other, service);

  SyncDevice a("a", fast_temp_base());
  for (const char* name : {"Work", "Home"}) {
    ASSERT_TRUE(a.store().create_space_with_type(name, core::kOtherSpaceTypeId).ok());
  }
  rejoin_run(a, service);
  ASSERT_TRUE(a.sign_out().ok());
  sign_in_as(a, kSecondUser, kSecondToken);
  const auto switched = run_as_second(a, service);
  // Which of the two is told first follows the records' order there.
  const std::string told = switched.message;
  EXPECT_TRUE(told ==
                  "Signed in to another account; this device sent everything again. Renamed 'Work' to 'Work (2)': "
                  "another device has a Space with that name; 1 more name changed too" ||
              told ==
                  "Signed in to another account; this device sent everything again. Renamed 'Home' to 'Home (2)': "
                  "another device has a Space with that name; 1 more name changed too")
      << told;
  run_as_second(other, service);
  EXPECT_EQ(other.listing(false), a.listing(false));
}

// The service took A's note but its reply was lost; A went to another account
// and came back before it pushed again, so it pulls the vault from its start
// with the note still to send. Changes that B made to the note after the
// service took it reach A too.
TEST(VaultRejoin, ADeviceBackFromAnotherAccountTakesLaterChangesOfANoteWhoseSendingItMissed) {
  struct Case {
    const char* what;
    std::function<bool(core::QuenvaleStore&, const std::string&)> change_on_b;
    const char* column;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"B deletes it", [](core::QuenvaleStore& s, const std::string& id) { return s.delete_item(id).ok(); }, "status",
       "deleted"},
      {"B edits it",
       [](core::QuenvaleStore& s, const std::string& id) { return s.update_item_body(id, "edited on b").ok(); }, "body",
       "edited on b"},
      {"B stars it", [](core::QuenvaleStore& s, const std::string& id) { return s.set_item_starred(id, true).ok(); },
       "starred_at is not null", "1"},
  };
  for (const auto& c : cases) {
    for (const bool runs_there : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (runs_there ? ", A ran in the other account" : ""));
      SyncService service;
      service.add_token(kSecondToken, kSecondUser);
      SyncDevice a("a", fast_temp_base());
      SyncDevice b("b", fast_temp_base());
      // A has sent something to this account, so it sends everything again when it comes back.
      rejoin_capture(a, "sent and answered");
      rejoin_run(a, service);
      rejoin_run(b, service);
      rejoin_capture(a, "sent unanswered");
      const std::string id = a.scalar("select id from items where body = 'sent unanswered'");
      service.set_rewriter("sync-push", [](nlohmann::ordered_json& reply) { reply = "lost"; });
      ASSERT_FALSE(a.run(service).ok());
      service.clear_faults();
      ASSERT_EQ(a.pending(), 1u);

      sign_in_as(a, kSecondUser, kSecondToken);
      if (runs_there) run_as_second(a, service);
      rejoin_run(b, service);
      ASSERT_TRUE(c.change_on_b(b.store(), id));
      rejoin_run(b, service);

      ASSERT_TRUE(a.sign_in().ok());
      rejoin_run(a, service);
      rejoin_run(b, service);
      const std::string sql = std::string("select ") + c.column + " from items where id = '" + id + "'";
      EXPECT_EQ(a.scalar(sql), c.value);
      EXPECT_EQ(b.scalar(sql), c.value);
      EXPECT_EQ(a.listing(false), b.listing(false));
      EXPECT_EQ(a.pending(), 0u);
    }
  }
}

}  // namespace
}  // namespace quenvale::sync::services::testing
