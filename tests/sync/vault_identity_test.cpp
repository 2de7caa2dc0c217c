// Who this device is in its vault, over HTTP against the loopback service:
// signing in again, a service that lost or replaced the vault, a restored
// backup, a sequence at the end of its range, and pushes in pages.

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <limits>
#include <set>

#include "fakes/sync_run_fixture.hpp"
#include "sync/services/session.hpp"
#include "sync/services/supabase_auth.hpp"
#include "sync_device.hpp"

namespace quenvale::sync::services::testing {
namespace {

core::ConsumableItem capture(SyncDevice& d, const std::string& body) {
  auto item = d.store().capture_item_with_assets(body, std::nullopt, std::nullopt, "test", {});
  EXPECT_TRUE(item.ok()) << item.error().full();
  return item.value();
}

// The item with a file attached; the answer lists its attachments.
Result<core::ConsumableItem> attach_file(SyncDevice& d, const std::string& item_id, const std::string& filename,
                                         const std::string& bytes) {
  return d.store().attach_assets_to_item(item_id, {{core::CaptureMode::file,
                                                    core::AssetKind::file,
                                                    "application/octet-stream",
                                                    filename,
                                                    std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                                    0,
                                                    0,
                                                    {},
                                                    {},
                                                    0}});
}

void sign_in_again(SyncDevice& d) {
  SyncSession session;
  session.user_id = kUser;
  session.access_token = kToken;
  ASSERT_TRUE(d.store().save_sync_session(session).ok());
}

// What a backup import of the device's own current data leaves: its store
// as it was, with no journal and Cloud Sync signed out and paused.
void import_own_backup(SyncDevice& d) {
  const test_support::TempDir dir;
  auto lists = d.store().export_backup_snapshot_to(dir.path() / "copy.sqlite");
  ASSERT_TRUE(lists.ok()) << lists.error().full();
  core::BackupArchiveData data;
  data.space_types = lists->space_types;
  data.spaces = lists->spaces;
  data.items = lists->items;
  ASSERT_TRUE(d.store().replace_with_backup_data(data).ok());
}

class RefusingAuth final : public SyncAuthClient {
 public:
  Result<SyncSession> refresh_session(std::string_view) override {
    return supabase_auth_status_error(400, R"({"error":"invalid_grant"})");
  }
};

// Two devices that have synced one capture each way; A's item is `item`.
struct Pair {
  SyncService service;
  SyncDevice a{"a", fast_temp_base()};
  SyncDevice b{"b", fast_temp_base()};
  core::ConsumableItem item;
  std::vector<std::string> answers;  // the message of every run's answer

  Pair() {
    item = capture(a, "v0");
    run(a);
    capture(b, "from b");
    run(b);
    run(a);
  }

  void run(SyncDevice& d) {
    auto r = d.run(service);
    ASSERT_TRUE(r.ok()) << d.name() << ": " << r.error().full();
    answers.push_back(r->message);
  }

  // The Space of that name lies under that Space Type on both devices.
  void expect_space_type_of(const std::string& space_name, std::string_view space_type_id) {
    for (auto* d : {&a, &b}) {
      EXPECT_EQ(d->scalar("select space_type_id from spaces where name = '" + space_name + "'"), space_type_id)
          << d->name();
    }
  }

  // A's edits of its own item, pushed.
  void edit_and_push() {
    ASSERT_TRUE(a.store().update_item_body(item.id, "v1").ok());
    ASSERT_TRUE(a.store().set_item_starred(item.id, true).ok());
    run(a);
  }
};

TEST(SyncVaultIdentity, EveryDeviceEndsWithTheSameDataAndNothingGoesBackwards) {
  struct Case {
    const char* what;
    std::function<void(Pair&)> fault;                 // after the first exchange
    std::vector<std::string> must_hold;               // texts both listings show afterwards
    bool says_it_started_over;                        // some run's answer says why data was sent again
    std::vector<std::string> must_lack = {};          // texts neither listing shows afterwards
    std::function<void(Pair&)> also_check = nullptr;  // after the last run
  };
  const std::vector<Case> cases = {
      {"signed out and in again to the same account",
       [](Pair& p) {
         p.edit_and_push();
         ASSERT_TRUE(p.a.store().clear_sync_session().ok());
         sign_in_again(p.a);
       },
       {"\"body\":\"v1\"", "from b"},
       false},
      {"reauth_required, then signed in again",
       [](Pair& p) {
         p.edit_and_push();
         test_support::MemoryTokenStore tokens;
         ASSERT_TRUE(tokens.save(kUser, SyncTokenPair{kToken, "refresh"}).ok());
         RefusingAuth auth;
         auto ended = session::refresh_sync_session(p.a.store(), tokens, auth);
         ASSERT_TRUE(ended.ok()) << ended.error().full();
         ASSERT_FALSE(ended->signed_in);
         sign_in_again(p.a);
       },
       {"\"body\":\"v1\"", "from b"},
       false},
      {"the service restarted empty on the same address",
       [](Pair& p) {
         p.service.forget_all_vaults();
         ASSERT_TRUE(p.a.store().update_item_body(p.item.id, "edited while apart").ok());
         capture(p.a, "a after the reset");
         p.run(p.b);  // B finds the empty vault first and gives it its snapshot
         capture(p.b, "b after the reset");
         p.run(p.b);
       },
       {"edited while apart", "a after the reset", "b after the reset", "from b"},
       true},
      {"the service lost the vault's history",
       [](Pair& p) {
         p.service.lose_history(kUser);
         capture(p.b, "b after the loss");
         p.run(p.b);
         capture(p.a, "a after the loss");
       },
       {"b after the loss", "a after the loss", "\"body\":\"v0\"", "from b"},
       true,
       {},
       // Said in words, once by each device that met the loss; the sequences go to the log.
       [](Pair& p) {
         const auto told = std::count(p.answers.begin(), p.answers.end(),
                                      "The sync service lost its data; this device sent everything again.");
         EXPECT_GE(told, 1);
         EXPECT_LE(told, 2);
         for (const auto& m : p.answers) EXPECT_EQ(m.find("server seq"), std::string::npos) << m;
       }},
      {"a backup imported on A",
       [](Pair& p) {
         ASSERT_TRUE(p.a.store().set_sync_paused(true).ok());
         capture(p.a, "captured before the backup");
         import_own_backup(p.a);
         sign_in_again(p.a);
         ASSERT_TRUE(p.a.store().set_sync_paused(false).ok());
       },
       {"captured before the backup", "from b", "\"body\":\"v0\""},
       true},
      {"a backup imported on A that holds an item in the trash and an archived Space the vault never had",
       [](Pair& p) {
         ASSERT_TRUE(p.a.store().set_sync_paused(true).ok());
         const auto binned = capture(p.a, "binned before the backup");
         ASSERT_TRUE(p.a.store().delete_item(binned.id).ok());
         auto old = p.a.store().create_space_with_type("Old", std::string(core::kOtherSpaceTypeId));
         ASSERT_TRUE(old.ok()) << old.error().full();
         ASSERT_TRUE(p.a.store().archive_space(old->id).ok());
         import_own_backup(p.a);
         sign_in_again(p.a);
         ASSERT_TRUE(p.a.store().set_sync_paused(false).ok());
       },
       {"binned before the backup", "from b"},
       true,
       {},
       [](Pair& p) {
         EXPECT_EQ(p.b.scalar("select count(*) from items where status = 'deleted' and deleted_at is not null "
                              "and purge_after is not null"),
                   "1");
         EXPECT_EQ(p.b.scalar("select count(*) from spaces where status = 'archived' and archived_at is not null"),
                   "1");
       }},
      {"a backup imported on A, and a file attached there before signing in again",
       [](Pair& p) {
         ASSERT_TRUE(p.a.store().set_sync_paused(true).ok());
         import_own_backup(p.a);
         ASSERT_TRUE(attach_file(p.a, p.item.id, "late.txt", "attached after the import").ok());
         sign_in_again(p.a);
         ASSERT_TRUE(p.a.store().set_sync_paused(false).ok());
       },
       {"\"filename\":\"late.txt\"", "from b"},
       true},
      {"the service restarted empty, and B, which never pulled A's last edit, reached it first",
       [](Pair& p) {
         ASSERT_TRUE(p.a.store().update_item_body(p.item.id, "v1").ok());
         p.run(p.a);
         p.service.forget_all_vaults();
         ASSERT_TRUE(p.a.store().set_item_starred(p.item.id, true).ok());
         p.run(p.b);  // B's snapshot still holds "v0", unstarred
       },
       {"\"body\":\"v0\"", "from b"},
       true,
       {"\"body\":\"v1\""},
       [](Pair& p) {
         // The field A changed while apart keeps A's value; the one the
         // snapshot replaced is in A's history.
         EXPECT_EQ(p.b.scalar("select count(*) from items where starred_at is not null"), "1");
         EXPECT_EQ(p.a.scalar("select count(*) from sync_history where entity_id = '" + p.item.id +
                              "' and field_name = 'body' and old_value = 'v1'"),
                   "1");
       }},
      {"the service restarted empty, and B, which never pulled A's attachment, reached it first",
       [](Pair& p) {
         ASSERT_TRUE(attach_file(p.a, p.item.id, "kept.txt", "attached before the reset").ok());
         p.run(p.a);
         p.service.forget_all_vaults();
         p.run(p.b);  // B's snapshot lacks the attachment
       },
       {"\"filename\":\"kept.txt\"", "from b"},
       true},
      {"the service restarted empty, and B detached A's file before reaching it first",
       [](Pair& p) {
         auto attached = attach_file(p.a, p.item.id, "kept.txt", "attached before the reset");
         ASSERT_TRUE(attached.ok()) << attached.error().full();
         p.run(p.a);
         p.run(p.b);
         p.service.forget_all_vaults();
         ASSERT_TRUE(p.b.store().detach_asset_from_item(p.item.id, attached->assets.at(0).id).ok());
         p.run(p.b);  // the new vault holds B's snapshot without the file, then B's detach
       },
       // A cannot tell the detach from a loss and sends the file again, later.
       {"\"filename\":\"kept.txt\"", "from b"},
       true},
      {"the service restarted empty, and A captured into a Space that only A sends to the new vault",
       [](Pair& p) {
         auto space = p.a.store().create_space_with_type("Trip", std::string(core::kOtherSpaceTypeId));
         ASSERT_TRUE(space.ok()) << space.error().full();
         p.run(p.a);  // B never pulls it from the old vault
         p.service.forget_all_vaults();
         auto item = p.a.store().capture_item_with_assets("packing list", std::nullopt, space->id, "test", {});
         ASSERT_TRUE(item.ok()) << item.error().full();
         p.run(p.b);
       },
       {"packing list", "\"name\":\"Trip\""},
       true,
       {},
       [](Pair& p) {
         EXPECT_EQ(p.b.scalar("select s.name from items i join spaces s on s.id = i.space_id "
                              "where i.body = 'packing list'"),
                   "Trip");
       }},
      {"the service restarted empty, and B reached it first with a Space made under a type A archived and restored",
       [](Pair& p) {
         auto type = p.a.store().create_space_type("Projects");
         ASSERT_TRUE(type.ok()) << type.error().full();
         p.run(p.a);
         p.run(p.b);
         ASSERT_TRUE(p.b.store().create_space_with_type("Made on b", type->id).ok());
         p.run(p.b);  // A never pulls it from the old vault
         p.service.forget_all_vaults();
         ASSERT_TRUE(p.a.store().archive_space_type(type->id, std::string(core::kOtherSpaceTypeId)).ok());
         ASSERT_TRUE(p.a.store().restore_space_type(type->id).ok());
         p.run(p.b);  // the new vault's snapshot holds the Space under the type; A's archive comes after it
       },
       {"Made on b"},
       true,
       {},
       [](Pair& p) { p.expect_space_type_of("Made on b", core::kOtherSpaceTypeId); }},
      {"the service restarted empty while B had not yet sent that it moved a Space out of a type A had archived",
       [](Pair& p) {
         auto type = p.a.store().create_space_type("Projects");
         auto replacement = p.a.store().create_space_type("Errands");
         ASSERT_TRUE(type.ok() && replacement.ok());
         p.run(p.a);
         p.run(p.b);
         ASSERT_TRUE(p.a.store().archive_space_type(type->id, std::string(core::kOtherSpaceTypeId)).ok());
         p.run(p.a);
         ASSERT_TRUE(p.b.store().create_space_with_type("Made on b", type->id).ok());
         p.run(p.b);  // B meets the archive after its Space and moves it to "Other"; it tells the vault next run
         p.run(p.a);  // so does A, and
         p.run(p.a);  // A tells the old vault
         p.service.forget_all_vaults();
         ASSERT_TRUE(p.a.store().restore_space_type(type->id).ok());
         ASSERT_TRUE(p.a.store().archive_space_type(type->id, replacement->id).ok());
         p.run(p.a);  // the new vault's snapshot holds the Space under "Other", then A's restore and archive
       },
       {"Made on b"},
       true,
       {},
       [](Pair& p) { p.expect_space_type_of("Made on b", core::kOtherSpaceTypeId); }},
      {"a backup imported on A, and a file detached there before signing in again",
       [](Pair& p) {
         auto attached = attach_file(p.a, p.item.id, "gone.txt", "detached after the import");
         ASSERT_TRUE(attached.ok()) << attached.error().full();
         p.run(p.a);
         p.run(p.b);
         ASSERT_TRUE(p.a.store().set_sync_paused(true).ok());
         import_own_backup(p.a);
         ASSERT_TRUE(p.a.store().detach_asset_from_item(p.item.id, attached->assets.at(0).id).ok());
         sign_in_again(p.a);
         ASSERT_TRUE(p.a.store().set_sync_paused(false).ok());
       },
       {"from b", "\"body\":\"v0\""},
       true,
       {"gone.txt"}},
      {"the service restarted empty, a new device reached it first, and only A had pulled A's last edit",
       [](Pair& p) {
         ASSERT_TRUE(p.a.store().update_item_body(p.item.id, "v1").ok());
         p.run(p.a);  // B never pulls it from the old vault
         p.service.forget_all_vaults();
         SyncDevice fresh("fresh", fast_temp_base());
         p.run(fresh);  // the new vault's snapshot lacks A's item: A sends it again, B holds it as "v0"
       },
       {"\"body\":\"v1\"", "from b"},
       true,
       {"\"body\":\"v0\""},
       [](Pair& p) {
         EXPECT_EQ(p.b.scalar("select count(*) from sync_history where entity_id = '" + p.item.id +
                              "' and field_name = 'body' and old_value = 'v0'"),
                   "1");
       }},
      {"the service restarted empty, a new device reached it first, then B, which never pulled A's attachment",
       [](Pair& p) {
         ASSERT_TRUE(attach_file(p.a, p.item.id, "kept.txt", "attached before the reset").ok());
         p.run(p.a);  // B never pulls it from the old vault
         p.service.forget_all_vaults();
         SyncDevice fresh("fresh", fast_temp_base());
         p.run(fresh);  // the new vault's snapshot lacks A's item
         p.run(p.b);    // B sends A's item again, without the attachment
       },
       {"\"filename\":\"kept.txt\"", "from b"},
       true},
      {"a backup imported on A after the service restarted empty, while a Space there holds a name the rule gave it",
       [](Pair& p) {
         auto first = p.a.store().create_space_with_type("Work", std::string(core::kOtherSpaceTypeId));
         ASSERT_TRUE(first.ok()) << first.error().full();
         p.run(p.a);
         ASSERT_TRUE(p.b.store().create_space_with_type("Work", std::string(core::kOtherSpaceTypeId)).ok());
         p.run(p.b);
         p.run(p.a);  // both hold "Work" and "Work (2)"
         p.service.forget_all_vaults();
         ASSERT_TRUE(p.a.store().set_sync_paused(true).ok());
         import_own_backup(p.a);
         sign_in_again(p.a);
         ASSERT_TRUE(p.a.store().set_sync_paused(false).ok());
         // The holder lets go of the name: the other Space chose it, so it takes it back.
         ASSERT_TRUE(p.b.store().rename_space(first->id, "Office").ok());
       },
       {"\"name\":\"Work\"", "\"name\":\"Office\""},
       true,
       {"Work (2)"}},
      {"a pulled sequence at the end of the range",
       [](Pair& p) {
         SyncEvent hostile;
         hostile.client_op_id = "op_hostile";
         hostile.entity_type = "item";
         hostile.entity_id = p.item.id;
         hostile.op_type = "item.update_body";
         hostile.payload_version = 6;
         hostile.payload = {{"body", "hostile"}};
         hostile.client_created_at = "2026-02-01T10:00:00+00:00";
         hostile.server_seq = std::numeric_limits<std::int64_t>::max();
         const std::int64_t cursor = p.a.cursor();
         p.service.force_reply("sync-pull", 200, pull_page({hostile}, cursor));
         auto refused = p.a.run(p.service);
         ASSERT_FALSE(refused.ok());
         EXPECT_NE(refused.error().full().find("Cloud Sync refused pulled operation op_hostile"), std::string::npos)
             << refused.error().full();
         EXPECT_EQ(p.a.cursor(), cursor);
         capture(p.b, "b after the hostile page");
         p.run(p.b);
       },
       {"b after the hostile page", "\"body\":\"v0\""},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    c.fault(p);
    if (::testing::Test::HasFatalFailure()) continue;
    for (int round = 0; round < 2; ++round) {
      p.run(p.a);
      p.run(p.b);
    }
    const std::string a = p.a.listing(false);
    EXPECT_EQ(a, p.b.listing(false));
    for (const auto& text : c.must_hold) EXPECT_NE(a.find(text), std::string::npos) << text << "\n" << a;
    for (const auto& text : c.must_lack) EXPECT_EQ(a.find(text), std::string::npos) << text << "\n" << a;
    if (c.also_check) c.also_check(p);
    EXPECT_EQ(p.a.pending(), 0u);
    EXPECT_EQ(p.b.pending(), 0u);
    bool said = false;
    for (const auto& m : p.answers) said = said || m.find("this device sent everything again") != std::string::npos;
    EXPECT_EQ(said, c.says_it_started_over);
  }
}

// Seven pending operations in pages of three; the second page's reply is lost
// after the service took it, as when the program is killed between pages.
// A pull page whose latest sequence is below what this device has applied
// is lost history wherever it comes: never "Synced" with part of the vault.
TEST(SyncVaultIdentity, APullPageBehindTheCursorIsLostHistory) {
  SyncService service(SyncService::Options{.page_size = 2});
  SyncDevice a("a");
  for (const char* body : {"one", "two", "three"}) capture(a, body);
  ASSERT_TRUE(a.run(service).ok());
  SyncDevice b("b");
  // It promises more than it has, then answers an empty page whose latest is 0.
  service.set_rewriter("sync-bootstrap", [](nlohmann::ordered_json& r) { r["latestServerSeq"] = 100; });
  service.set_rewriter("sync-pull", [](nlohmann::ordered_json& r) {
    if (r["events"].empty()) r["latestServerSeq"] = 0;
  });
  auto lied = b.run(service);
  ASSERT_FALSE(lied.ok());
  EXPECT_TRUE(lied.error().full().starts_with("The sync service lost its data")) << lied.error().full();
  // It starts over at the next run.
  EXPECT_EQ(b.cursor(), 0);
  auto reason = b.store().sync_republish_reason();
  ASSERT_TRUE(reason.ok());
  EXPECT_EQ(reason->value_or("<none>"), "the sync service lost its data");

  service.clear_faults();
  auto again = b.run(service);
  ASSERT_TRUE(again.ok()) << again.error().full();
  EXPECT_EQ(again->message, "The sync service lost its data; this device sent everything again.");
  EXPECT_EQ(b.listing(false), a.listing(false));
}

TEST(SyncVaultIdentity, PushGoesInAcknowledgedPagesAndResumesAfterAFailure) {
  SyncService service;
  SyncDevice a("a", fast_temp_base());
  auto first = a.run(service);
  ASSERT_TRUE(first.ok()) << first.error().full();
  for (int i = 0; i < 7; ++i) capture(a, "offline " + std::to_string(i));
  int pushes = 0;
  service.set_rewriter("sync-push", [&pushes](nlohmann::ordered_json& reply) {
    if (++pushes == 2) reply = "lost";
  });
  const sync_runner::SyncRunOptions options{3};
  auto client = client_for(service);
  auto broken = sync_runner::run_sync_once_with(a.store(), *client, options);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(a.pending(), 4u) << "the first page stays acknowledged";

  service.clear_faults();
  auto resumed = sync_runner::run_sync_once_with(a.store(), *client, options);
  ASSERT_TRUE(resumed.ok()) << resumed.error().full();
  EXPECT_EQ(a.pending(), 0u);
  std::vector<std::size_t> sizes;
  for (const auto& r : service.requests_to("sync-push")) {
    sizes.push_back(nlohmann::json::parse(r.body).at("events").size());
  }
  // The page whose reply was lost goes again, then the rest.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 3, 1}));
  std::set<std::string> logged;
  for (const auto& e : service.events_of(kUser)) logged.insert(e.client_op_id);
  EXPECT_EQ(logged.size(), 7u) << "every operation is in the vault once";
  SyncDevice b("b", fast_temp_base());
  ASSERT_TRUE(b.run(service).ok());
  EXPECT_EQ(a.listing(false), b.listing(false));
}

}  // namespace
}  // namespace quenvale::sync::services::testing
