// Two devices of one vault: a new device takes the first device's whole
// store, and concurrent changes end the same on both.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>

#include "sync_device.hpp"

namespace quenvale::sync::services::testing {
namespace {

// Builds one attachment draft for a capture. The braces fill the struct by position, so the order
// of the values has to match the order of its members. The text is copied byte by byte into a
// vector, which lets a test compare the stored file with the same literal later.
core::DecodedCaptureAsset file_draft(std::string name, std::string bytes) {
  return {core::CaptureMode::file,
          core::AssetKind::file,
          "application/octet-stream",
          std::move(name),
          std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
          0,
          0,
          {},
          {},
          0};
}

// Unwraps a result inside an expression, so a case can write ok(...).id in one step. It uses
// EXPECT because gtest's ASSERT macros return without a value and so do not compile in a function
// that returns T. The error text is built when the check fails, not on success.
template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().full();
  return std::move(r).value();
}

// Does one sync run with a client made for that run. The ASSERT leaves this helper, not the test
// that called it, so after a failed run the test goes on and may report further failures that
// follow from the first; the device name in the message tells whose run broke.
void run_ok(SyncDevice& d, const SyncService& service) {
  auto r = d.run(service);
  ASSERT_TRUE(r.ok()) << d.name() << ": " << r.error().full();
}

// The HTTP client with a hook that runs once before the first pull.
struct EditBeforePull : SyncBackendClient {
  // Takes ownership of the real client. before_pull is set afterwards by the test, and while it is
  // empty the wrapper behaves like the client inside it.
  explicit EditBeforePull(std::unique_ptr<HttpSyncBackendClient> inner) : http(std::move(inner)) {}
  std::unique_ptr<HttpSyncBackendClient> http;
  std::function<void()> before_pull;

  // Apart from pull, the calls pass straight through, so the service gets the same requests as in
  // a plain run and the hook's moment is the one difference.
  Result<SyncBootstrapResponse> bootstrap(const SyncBootstrapRequest& r) override { return http->bootstrap(r); }
  Result<SyncPushResponse> push(const SyncPushRequest& r) override { return http->push(r); }
  Result<SyncPullResponse> pull(const SyncPullRequest& r) override {
    // The exchange empties the member before the hook is called, so a run that pulls several pages
    // fires it on the first page and not again. The test for an empty function is needed too,
    // since calling an empty std::function throws.
    if (before_pull) std::exchange(before_pull, nullptr)();
    return http->pull(r);
  }
  Status put_asset(std::string_view v, std::string_view d, const ItemAsset& a,
                   std::span<const std::uint8_t> b) override {
    return http->put_asset(v, d, a, b);
  }
  Result<bool> get_asset(std::string_view v, std::string_view d, const ItemAsset& a,
                         const AssetByteSink& sink) override {
    return http->get_asset(v, d, a, sink);
  }
  Status put_snapshot(std::string_view v, std::string_view d, const SyncSnapshot& s) override {
    return http->put_snapshot(v, d, s);
  }
  Result<std::optional<SyncSnapshot>> get_snapshot(std::string_view v, std::string_view d) override {
    return http->get_snapshot(v, d);
  }
  Status ack(std::string_view v, std::string_view d, std::int64_t seq) override { return http->ack(v, d, seq); }
};

// Checks that a device joining late ends with the first device's state, although it gets that
// state in two ways: what A had at its first run comes by snapshot, what A did afterwards by
// operations. The data is varied on purpose (an archived Space, a starred and edited item, a
// deleted one, files) so that a state lost on either way shows up as a difference in the listings.
TEST(TwoDevices, NewDeviceListsExactlyWhatTheFirstDeviceLists) {
  SyncService service(SyncService::Options{.page_size = 3});  // several pages
  SyncDevice a("a");
  auto& s = a.store();
  auto type = ok(s.create_space_type("Projects"));
  auto work = ok(s.create_space_with_type("Work", type.id));
  auto old_space = ok(s.create_space_with_type("Old", core::kOtherSpaceTypeId));
  ok(s.archive_space(old_space.id));
  // with_files is a copy made at capture time. Its asset list keeps both files even after one is
  // detached from the item, which the detach and the copy to B's disk below depend on.
  auto with_files = ok(s.capture_item_with_assets("files", std::nullopt, work.id, "test",
                                                  {file_draft("one.txt", "first file"), file_draft("two.txt", "2")}));
  auto question = ok(s.capture_item_with_assets("? why", std::nullopt, std::nullopt, "test", {}));
  auto gone = ok(s.capture_item_with_assets("gone", std::nullopt, std::nullopt, "test", {}));
  ok(s.set_item_starred(question.id, true));
  ok(s.update_item_body(question.id, "? why not"));
  ok(s.delete_item(gone.id));
  run_ok(a, service);  // snapshot, assets, journal

  // More changes after the snapshot travel only as operations.
  auto later = ok(s.capture_item_with_assets("later", std::nullopt, std::nullopt, "test", {file_draft("l.txt", "L")}));
  ok(s.attach_assets_to_item(later.id, {file_draft("extra.txt", "extra bytes")}));
  // two.txt is detached after A's first run, so the snapshot still lists it and B fetches it. That
  // is why it is among the three fetches counted below.
  ok(s.detach_asset_from_item(with_files.id, with_files.assets.at(1).id));
  ok(s.update_item_space(later.id, work.id));
  ok(s.rename_space(work.id, "Deep Work"));
  ok(s.rename_space_type(type.id, "Big Projects"));
  // The snapshot holds this Space as archived and the restore comes as an operation, so B has to
  // apply the operations on top of the snapshot to end up right.
  ok(s.restore_space(old_space.id));
  run_ok(a, service);

  SyncDevice b("b");
  // One file is already on B's disk, valid: it is not fetched again.
  const auto& kept = with_files.assets.at(0);
  // The folder has to be made first, because an ofstream does not create missing parents. The
  // braces around the stream close it, so the bytes are written out before B's run looks for them.
  // They are the same bytes that A captured as one.txt.
  std::filesystem::create_directories((b.data_root() / kept.relative_path).parent_path());
  { std::ofstream(b.data_root() / kept.relative_path, std::ios::binary) << "first file"; }
  run_ok(b, service);
  run_ok(a, service);

  EXPECT_EQ(service.count("sync-asset-get"), 3u) << "two.txt, l.txt and extra.txt";
  // Update times record when each device wrote a change, so they are compared apart.
  EXPECT_EQ(b.listing(false), a.listing(false));
  // Equal listings prove little if neither held a file, so this looks for the word that listing()
  // writes before an asset's bytes.
  EXPECT_NE(a.listing(false).find("bytes"), std::string::npos);
  EXPECT_EQ(b.scalar("select count(*) from op_log"), "0") << "remote changes are never journalled";
  // With three events to a page B needs several pulls. Its cursor equals the number of the user's
  // events when it has read through the last page, so a pull that stops early fails here.
  EXPECT_EQ(b.store().sync_status()->last_pulled_server_seq,
            static_cast<std::int64_t>(service.events_of(kUser).size()));
}

// The conflict cases, each between A and B after both took the same start.
TEST(TwoDevices, ConflictTable) {
  // A case builds its own World, so no event, row or history entry carries over from the case
  // before. The service is declared first, which means it is started before the devices and
  // destroyed after them.
  struct World {
    SyncService service;
    SyncDevice a{"a"};
    SyncDevice b{"b"};
    core::ConsumableItem item;
    core::Space space;
  };
  // A has to run before B: B's run then finds the item and the Space on the service. One item is
  // captured, so the cases can query items without a where clause, as scalar() reads just the
  // first row.
  auto start = [](World& w) {
    w.item = ok(w.a.store().capture_item_with_assets("original", std::nullopt, std::nullopt, "test", {}));
    w.space = ok(w.a.store().create_space_with_type("Shared", core::kOtherSpaceTypeId));
    run_ok(w.a, w.service);
    run_ok(w.b, w.service);
  };
  // Turns the history into one string, such as "body=from a" for a single replaced body. With no
  // rows group_concat gives NULL, which scalar() returns as "<null>"; a row whose old value is
  // NULL reads "null" without the brackets, so the two can be told apart.
  const auto history = [](SyncDevice& d) {
    return d.scalar("select group_concat(field_name || '=' || coalesce(old_value, 'null'), ';') from sync_history");
  };

  {
    SCOPED_TRACE("same field: the later push wins on both, only the loser keeps history");
    World w;
    start(w);
    ok(w.a.store().update_item_body(w.item.id, "from a"));
    ok(w.b.store().update_item_body(w.item.id, "from b"));
    // The order of the runs picks the winner, not the order of the edits. A's body reaches the
    // service first and B's second, so B keeps its own when it pulls. A needs its second run to
    // see "from b", and that is when "from a" goes into A's history.
    run_ok(w.a, w.service);
    run_ok(w.b, w.service);
    run_ok(w.a, w.service);
    EXPECT_EQ(w.a.scalar("select body from items"), "from b");
    EXPECT_EQ(w.b.scalar("select body from items"), "from b");
    EXPECT_EQ(history(w.a), "body=from a");
    EXPECT_EQ(history(w.b), "<null>");
  }
  {
    SCOPED_TRACE("different fields both survive");
    World w;
    start(w);
    ok(w.a.store().set_item_starred(w.item.id, true));
    ok(w.b.store().update_item_body(w.item.id, "edited on b"));
    run_ok(w.a, w.service);
    run_ok(w.b, w.service);
    run_ok(w.a, w.service);
    EXPECT_EQ(w.a.listing(false), w.b.listing(false));
    // Reads both fields in one value: the "is not null" test yields 1 in SQLite, so a starred item
    // with B's text gives "edited on b/1", and losing either change alters the string.
    EXPECT_EQ(w.a.scalar("select body || '/' || (starred_at is not null) from items"), "edited on b/1");
  }
  {
    SCOPED_TRACE("delete then a later restore: restored on both");
    World w;
    start(w);
    ok(w.a.store().delete_item(w.item.id));
    run_ok(w.a, w.service);
    // B has not run since A's delete, so it restores an item that is still in its own inbox. The
    // restore has to be sent even though it changes nothing visible on B, or A would stay on
    // "deleted".
    ok(w.b.store().restore_item(w.item.id));
    run_ok(w.b, w.service);
    run_ok(w.a, w.service);
    EXPECT_EQ(w.a.scalar("select status from items"), "inbox");
    EXPECT_EQ(w.b.scalar("select status from items"), "inbox");
    EXPECT_EQ(history(w.a), "status=deleted");
    EXPECT_EQ(history(w.b), "<null>") << "B's own later restore beat the earlier delete";
  }
  {
    SCOPED_TRACE("a local edit made while the pull runs: the remote change is skipped, then pushed over it");
    World w;
    start(w);
    ok(w.b.store().update_item_body(w.item.id, "from b"));
    run_ok(w.b, w.service);
    // The user types on A after A's push and before its pull.
    EditBeforePull client(client_for(w.service));
    client.before_pull = [&] { ok(w.a.store().update_item_body(w.item.id, "typed on a meanwhile")); };
    // This run has nothing of A's to push when it starts. The hook then writes the new body, and
    // the pull brings "from b" while that edit is still unsent. The unsent edit has to win, and
    // since nothing was overwritten A's history stays empty.
    ASSERT_TRUE(w.a.run(client).ok());
    EXPECT_EQ(w.a.scalar("select body from items"), "typed on a meanwhile");
    EXPECT_EQ(history(w.a), "<null>");
    // The typed text is pushed now, which puts it after B's edit in the service's order. B
    // therefore takes it and keeps "from b" in its history.
    run_ok(w.a, w.service);
    run_ok(w.b, w.service);
    EXPECT_EQ(w.b.scalar("select body from items"), "typed on a meanwhile");
    EXPECT_EQ(history(w.b), "body=from b");
  }
  {
    SCOPED_TRACE("a Space renamed on both devices ends with the later name on both");
    World w;
    start(w);
    ok(w.a.store().rename_space(w.space.id, "Alpha"));
    ok(w.b.store().rename_space(w.space.id, "Beta"));
    run_ok(w.a, w.service);
    run_ok(w.b, w.service);
    run_ok(w.a, w.service);
    // The filter by id is needed here: a store seeds a system Space of its own, so the table has
    // more than one row.
    const std::string q = "select name from spaces where id = '" + w.space.id + "'";
    EXPECT_EQ(w.a.scalar(q), "Beta");
    EXPECT_EQ(w.b.scalar(q), "Beta");
    EXPECT_EQ(history(w.a), "name=Alpha");
  }
}

// Clashes between what two devices did apart. Every run succeeds, both end
// with the same rows and nothing left to send, and the value the clash rule
// replaced is in the history of both.
TEST(TwoDevices, ClashTable) {
  struct World {
    SyncService service;
    SyncDevice a{"a"};
    SyncDevice b{"b"};
    core::SpaceType type;
    core::SpaceType second_type;
    core::Space space;
  };
  // apart makes the clashing changes, in some cases with runs of its own to fix which change
  // reaches the service first. check reads the outcome after the shared rounds at the end of the
  // test.
  struct Case {
    const char* what;
    bool b_joins_late;  // A's first run and B's data come in the case
    std::function<void(World&)> apart;
    std::function<void(World&)> check;
  };
  const auto name_of = [](SyncDevice& d, const std::string& table, const std::string& id) {
    return d.scalar("select name from " + table + " where id = '" + id + "'");
  };
  const auto type_of = [](SyncDevice& d, const std::string& space_id) {
    return d.scalar("select space_type_id from spaces where id = '" + space_id + "'");
  };
  // Limited to one record, because a clash can leave entries for several. The checks search the
  // string for one entry instead of comparing it whole, so further entries for the same record do
  // not fail them.
  const auto history = [](SyncDevice& d, const std::string& id) {
    return d.scalar(
        "select group_concat(field_name || '=' || coalesce(old_value, 'null'), ';') from sync_history "
        "where entity_id = '" +
        id + "'");
  };
  // Ids the cases keep between their two steps.
  std::string first;
  std::string second;
  // The lambdas hold first and second by reference. A case that reads one of them in check has set
  // it in apart, so a value left over from the case before is not used.
  const std::vector<Case> cases{
      {"a Space made on both under one name: the earlier keeps it", false,
       [&](World& w) {
         // The names differ in letter case alone and still clash. A's Space is made first and
         // keeps "Trips"; B's keeps its own spelling and gets the number, "trips (2)".
         first = ok(w.a.store().create_space_with_type("Trips", core::kOtherSpaceTypeId)).id;
         second = ok(w.b.store().create_space_with_type("trips", core::kOtherSpaceTypeId)).id;
       },
       [&](World& w) {
         for (auto* d : {&w.a, &w.b}) {
           EXPECT_EQ(name_of(*d, "spaces", first), "Trips");
           EXPECT_EQ(name_of(*d, "spaces", second), "trips (2)");
           EXPECT_NE(history(*d, second).find("name=trips"), std::string::npos) << d->name();
         }
       }},
      {"a rename into the name the other device just gave a new Space", false,
       [&](World& w) {
         // What counts is when the record was made, not when it claimed the name. "Shared" comes
         // from the common setup and is older than B's new "alpha", so it may take "Alpha" by a
         // rename and the new Space has to give way.
         first = w.space.id;
         ok(w.a.store().rename_space(first, "Alpha"));
         second = ok(w.b.store().create_space_with_type("alpha", core::kOtherSpaceTypeId)).id;
       },
       [&](World& w) {
         for (auto* d : {&w.a, &w.b}) {
           EXPECT_EQ(name_of(*d, "spaces", first), "Alpha") << "the older Space keeps the name";
           EXPECT_EQ(name_of(*d, "spaces", second), "alpha (2)");
           EXPECT_NE(history(*d, second).find("name=alpha"), std::string::npos) << d->name();
         }
       }},
      {"a Space Type made on both under one name", false,
       [&](World& w) {
         first = ok(w.a.store().create_space_type("Areas")).id;
         second = ok(w.b.store().create_space_type("AREAS")).id;
       },
       [&](World& w) {
         for (auto* d : {&w.a, &w.b}) {
           EXPECT_EQ(name_of(*d, "space_types", first), "Areas");
           EXPECT_EQ(name_of(*d, "space_types", second), "AREAS (2)");
           EXPECT_NE(history(*d, second).find("name=AREAS"), std::string::npos) << d->name();
         }
       }},
      {"a Space Type renamed into a name the other device just used", false,
       [&](World& w) {
         // The two ids change roles here: second is the older type from the setup and keeps
         // "life", while first is the new one that becomes "Life (2)".
         second = w.type.id;
         first = ok(w.a.store().create_space_type("Life")).id;
         ok(w.b.store().rename_space_type(second, "life"));
       },
       [&](World& w) {
         // The type made before the new one keeps the name, wherever the rename came from.
         for (auto* d : {&w.a, &w.b}) {
           EXPECT_EQ(name_of(*d, "space_types", second), "life");
           EXPECT_EQ(name_of(*d, "space_types", first), "Life (2)");
         }
       }},
      {"a new device that has a Space of the vault's name", true,
       [&](World& w) {
         first = ok(w.a.store().create_space_with_type("Work", core::kOtherSpaceTypeId)).id;
         run_ok(w.a, w.service);
         second = ok(w.b.store().create_space_with_type("work", core::kOtherSpaceTypeId)).id;
         // The item is captured before B has ever synced. It refers to its Space by id, so giving
         // that Space the name "work (2)" must not move the item into A's "Work".
         ok(w.b.store().capture_item_with_assets("offline on b", std::nullopt, second, "test", {}));
       },
       [&](World& w) {
         for (auto* d : {&w.a, &w.b}) {
           EXPECT_EQ(name_of(*d, "spaces", first), "Work");
           EXPECT_EQ(name_of(*d, "spaces", second), "work (2)");
           EXPECT_EQ(d->scalar("select space_id from items where body = 'offline on b'"), second) << d->name();
         }
       }},
      {"crossed archives: A archives one type into a second that B archives", false,
       [&](World& w) {
         // "Shared" starts under "Projects". A's archive sends it to "Errands" and B's archive
         // sends what is in "Errands" to the Other type, so both devices have to follow the chain
         // to its end and not leave the Space under an archived type.
         ok(w.a.store().archive_space_type(w.type.id, w.second_type.id));
         ok(w.b.store().archive_space_type(w.second_type.id, core::kOtherSpaceTypeId));
       },
       [&](World& w) {
         for (auto* d : {&w.a, &w.b}) {
           EXPECT_EQ(type_of(*d, w.space.id), core::kOtherSpaceTypeId) << d->name();
           EXPECT_EQ(d->scalar("select count(*) from space_types where status = 'archived'"), "2");
           EXPECT_NE(history(*d, w.space.id).find("spaceTypeId="), std::string::npos) << d->name();
         }
       }},
      {"both archive one type, each into another replacement: the later archive's wins", false,
       [&](World& w) {
         ok(w.a.store().archive_space_type(w.type.id, w.second_type.id));
         // A runs before B in a round, so B's archive is the later one in the service's order and
         // its replacement decides where the Space goes.
         ok(w.b.store().archive_space_type(w.type.id, core::kOtherSpaceTypeId));
       },
       [&](World& w) {
         for (auto* d : {&w.a, &w.b}) EXPECT_EQ(type_of(*d, w.space.id), core::kOtherSpaceTypeId) << d->name();
       }},
      {"A archives and restores a type, not knowing the Space B made under it first", false,
       [&](World& w) {
         first = ok(w.b.store().create_space_with_type("Made on b", w.type.id)).id;
         // This run puts B's new Space on the service ahead of A's archive. Taken in that order
         // the archive moves the Space to "Errands", and the restore does not bring it back. A did
         // both steps without having the Space, so it has to reach the same result when the Space
         // arrives by pull.
         run_ok(w.b, w.service);
         ok(w.a.store().archive_space_type(w.type.id, w.second_type.id));
         ok(w.a.store().restore_space_type(w.type.id));
       },
       [&](World& w) {
         // Where the archive put it on B, since B's Space came first.
         for (auto* d : {&w.a, &w.b}) EXPECT_EQ(type_of(*d, first), w.second_type.id) << d->name();
         EXPECT_NE(history(w.a, first).find("spaceTypeId=" + w.type.id), std::string::npos);
       }},
      {"A archives a type while B moves a Space into it", false,
       [&](World& w) {
         first = ok(w.a.store().create_space_with_type("Moved", core::kOtherSpaceTypeId)).id;
         run_ok(w.a, w.service);
         run_ok(w.b, w.service);
         ok(w.a.store().archive_space_type(w.second_type.id, w.type.id));
         ok(w.b.store().update_space_type(first, w.second_type.id));
       },
       [&](World& w) {
         for (auto* d : {&w.a, &w.b}) {
           // The check leaves open which type the Space ends under, as long as it is not the
           // archived one. That both devices agree on it is covered by the comparison of the
           // listings in the loop below.
           EXPECT_NE(type_of(*d, first), w.second_type.id) << d->name() << ": never under an archived type";
           EXPECT_NE(history(*d, first).find("spaceTypeId=" + w.second_type.id), std::string::npos) << d->name();
         }
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    // These records are made before a case starts, so they are older than what the case adds. The
    // rename cases rely on that, since age decides who keeps a name.
    w.type = ok(w.a.store().create_space_type("Projects"));
    w.second_type = ok(w.a.store().create_space_type("Errands"));
    w.space = ok(w.a.store().create_space_with_type("Shared", w.type.id));
    if (!c.b_joins_late) {
      run_ok(w.a, w.service);
      run_ok(w.b, w.service);
    }
    c.apart(w);
    // A runs first in a round, so it meets what B sent in round one no earlier than round two. The
    // third round gives a change that came out of a pull the chance to travel as well, before both
    // devices are expected to have nothing pending.
    for (int round = 0; round < 3; ++round) {
      run_ok(w.a, w.service);
      run_ok(w.b, w.service);
    }
    EXPECT_EQ(w.a.listing(false), w.b.listing(false));
    EXPECT_EQ(w.a.pending(), 0u);
    EXPECT_EQ(w.b.pending(), 0u);
    c.check(w);
  }
}

// A name of the user's that the clash rule changes is told once, in the
// answer of the run that changed it; the next run says "Synced" again.
TEST(TwoDevices, ARenameByTheClashRuleIsToldOnceInTheRunsAnswer) {
  // The text in what is also part of the expected answers, so it has to be spelled as the messages
  // spell it.
  struct Kind {
    const char* what;
    std::function<std::string(SyncDevice&, const std::string&)> create;
    std::function<void(SyncDevice&, const std::string&, const std::string&)> rename;
  };
  const std::vector<Kind> kinds{
      {"Space",
       [](SyncDevice& d, const std::string& name) {
         return ok(d.store().create_space_with_type(name, core::kOtherSpaceTypeId)).id;
       },
       [](SyncDevice& d, const std::string& id, const std::string& name) { ok(d.store().rename_space(id, name)); }},
      {"Space Type", [](SyncDevice& d, const std::string& name) { return ok(d.store().create_space_type(name)).id; },
       [](SyncDevice& d, const std::string& id, const std::string& name) {
         ok(d.store().rename_space_type(id, name));
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    SyncService service;
    SyncDevice a{"a", fast_temp_base()};
    SyncDevice b{"b", fast_temp_base()};
    // Runs the device and hands back the message of that run. As in ok(), EXPECT is used because
    // the lambda returns a value.
    const auto answer = [&](SyncDevice& d) {
      auto r = d.run(service);
      EXPECT_TRUE(r.ok()) << d.name() << ": " << r.error().full();
      return r.ok() ? r->message : std::string();
    };
    // The first runs join both devices to the vault before there is a clash, so the answers
    // compared below are about the two "Work" records.
    answer(a);
    answer(b);
    const std::string older = kind.create(a, "Work");
    kind.create(b, "Work");
    // The shared end of both messages. For a Space, B's answer reads "Renamed 'Work' to 'Work
    // (2)': another device has a Space with that name", and A's has "this device" in its place.
    const std::string is_a = std::string(" a ") + kind.what + " with that name";

    EXPECT_EQ(answer(a), "Synced");
    // B's own "Work" gives way to the older one from A.
    EXPECT_EQ(answer(b), "Renamed 'Work' to 'Work (2)': another device has" + is_a);
    EXPECT_EQ(answer(b), "Synced");
    // B's "Work" comes to A, which has the older one.
    EXPECT_EQ(answer(a), "Renamed 'Work' to 'Work (2)': this device has" + is_a);
    EXPECT_EQ(answer(a), "Synced");

    // A's rename gives B's record its name back, here at once and on B by the pull.
    kind.rename(a, older, "Office");
    // B's record got its name back on A when the rename was made, not during this run, so there is
    // nothing to tell and the answer is plain.
    EXPECT_EQ(answer(a), "Synced");
    EXPECT_EQ(answer(b),
              std::string("Renamed 'Work (2)' back to 'Work': no other ") + kind.what + " has that name now");
    EXPECT_EQ(answer(b), "Synced");
    EXPECT_EQ(a.listing(false), b.listing(false));
  }
}

// Three devices claim one name, for a Space and for a Space Type, and meet the
// claims in different orders, so that a claim of a lower rank often arrives
// after a higher one and takes the name from it. Every order ends with the
// same names on every device, ranked by creation time and id;
// when the record holding the name leaves it, the next one takes it and the
// last one moves up, on every device, each rename in that device's history.
TEST(TwoDevices, ThreeClaimsOfOneNameEndAlikeInAnyOrder) {
  struct Table {
    const char* what;
    const char* table;
    std::function<std::string(core::QuenvaleStore&, const std::string&)> create;
    std::function<void(core::QuenvaleStore&, const std::string&, const std::string&)> rename;
  };
  const std::vector<Table> tables{
      {"spaces", "spaces",
       [](core::QuenvaleStore& s, const std::string& name) {
         return ok(s.create_space_with_type(name, core::kOtherSpaceTypeId)).id;
       },
       [](core::QuenvaleStore& s, const std::string& id, const std::string& name) { ok(s.rename_space(id, name)); }},
      {"space types", "space_types",
       [](core::QuenvaleStore& s, const std::string& name) { return ok(s.create_space_type(name)).id; },
       [](core::QuenvaleStore& s, const std::string& id, const std::string& name) {
         ok(s.rename_space_type(id, name));
       }},
  };
  // Which device runs when, before the rounds that bring everyone level.
  const std::vector<std::string> orders{"cba", "cab", "bca", "acb", "ccbba"};
  for (const auto& t : tables) {
    for (const auto& order : orders) {
      SCOPED_TRACE(std::string(t.what) + ", first runs " + order);
      SyncService service;
      SyncDevice a{"a"};
      SyncDevice b{"b"};
      SyncDevice c{"c"};
      std::array<SyncDevice*, 3> devices{&a, &b, &c};
      // All three join before the claims are made, so the claims meet in ordinary runs and not as
      // part of a device's first one.
      for (auto* d : devices) run_ok(*d, service);
      std::vector<std::string> ids;
      // Entry i belongs to device i and to ids[i]. The spellings clash but stay distinguishable,
      // so a check can tell whose name a record carries.
      const std::array<std::string, 3> chosen{"Plans", "plans", "PLANS"};
      for (std::size_t i = 0; i < devices.size(); ++i) ids.push_back(t.create(devices[i]->store(), chosen[i]));
      // The letter gives the index: 'c' - 'a' is 2, which is device C.
      for (char who : order) run_ok(*devices[static_cast<std::size_t>(who - 'a')], service);
      // Two rounds, because A runs first: what B and C send in the first round comes to A in the
      // second.
      const auto level = [&] {
        for (int round = 0; round < 2; ++round)
          for (auto* d : devices) run_ok(*d, service);
      };
      const auto name_of = [&](SyncDevice& d, std::size_t i) {
        return d.scalar(std::string("select name from ") + t.table + " where id = '" + ids[i] + "'");
      };
      level();
      // The ranks, by creation time and then id.
      std::vector<std::size_t> rank{0, 1, 2};
      // The order of creation is not assumed to be the rank, since two claims could carry the same
      // time and the id then decides. Joining time and id into one string compares the time first.
      // A is asked because after level() it has all three records. A result of {1, 0, 2} would
      // mean that B's claim holds the plain name.
      std::sort(rank.begin(), rank.end(), [&](std::size_t x, std::size_t y) {
        const auto made = [&](std::size_t i) {
          return a.scalar(std::string("select created_at || id from ") + t.table + " where id = '" + ids[i] + "'");
        };
        return made(x) < made(y);
      });
      for (auto* d : devices) {
        SCOPED_TRACE(d->name());
        // With ranks 0, 1, 2 the names are "Plans", "plans (2)" and "PLANS (3)": a record keeps
        // its own spelling and the number follows its rank.
        EXPECT_EQ(name_of(*d, rank[0]), chosen[rank[0]]);
        EXPECT_EQ(name_of(*d, rank[1]), chosen[rank[1]] + " (2)");
        EXPECT_EQ(name_of(*d, rank[2]), chosen[rank[2]] + " (3)");
        EXPECT_EQ(d->listing(false), a.listing(false));
        EXPECT_EQ(d->pending(), 0u);
      }

      // The holder gives up the name on A alone. After the next rounds the second claim has to
      // drop its number and the third has to go from (3) to (2), on the devices that merely pulled
      // the rename too.
      t.rename(a.store(), ids[rank[0]], "Done");
      level();
      for (auto* d : devices) {
        SCOPED_TRACE(d->name());
        EXPECT_EQ(name_of(*d, rank[1]), chosen[rank[1]]);
        EXPECT_EQ(name_of(*d, rank[2]), chosen[rank[2]] + " (2)");
        EXPECT_EQ(d->listing(false), a.listing(false));
        // Looks for the numbered name the last record had until now. It is searched for within the
        // joined values because the same record may have earlier name changes in its history.
        const auto history = d->scalar("select group_concat(old_value, ';') from sync_history where entity_id = '" +
                                       ids[rank[2]] + "' and field_name = 'name'");
        EXPECT_NE(history.find(chosen[rank[2]] + " (3)"), std::string::npos) << history;
      }
    }
  }
}

// A pulled archive that moves Spaces into its replacement, a type this device
// archived later in the service's order: that archive moved them on on every
// other device. Here C archives a type that A's move had just filled (C's
// own note of the move stays unsent while C is away), and A, not knowing,
// archives and restores the replacement.
TEST(TwoDevices, SpacesAPulledArchiveMovesIntoATypeArchivedLaterHereMoveOn) {
  SyncService service;
  SyncDevice a{"a"};
  SyncDevice b{"b"};
  SyncDevice c{"c"};
  const auto first = ok(a.store().create_space_type("Projects"));
  const auto second = ok(a.store().create_space_type("Errands"));
  const auto space = ok(a.store().create_space_with_type("Shared", first.id));
  for (auto* d : {&a, &b, &c}) run_ok(*d, service);
  ok(a.store().update_space_type(space.id, second.id));
  run_ok(a, service);
  // C has not pulled A's move yet, so here the Space is still under "Projects" and this archive
  // does not touch it. The run that follows then brings the Space into a type C has already
  // archived.
  ok(c.store().archive_space_type(second.id, first.id));
  run_ok(c, service);
  // A has not run since its move, so it does not know of C's archive. Here the Space is under
  // "Errands", and archiving "Projects" leaves it there.
  ok(a.store().archive_space_type(first.id, core::kOtherSpaceTypeId));
  ok(a.store().restore_space_type(first.id));
  const auto type_of = [&](SyncDevice& d) {
    return d.scalar("select space_type_id from spaces where id = '" + space.id + "'");
  };
  // B replays the service's order: into "Errands" by A's move, to "Projects" by C's archive, to
  // the Other type by A's archive. A meets C's archive after making its own, so it has to carry
  // the Space on from "Projects" to end like B. C stays out of these rounds so that its unsent
  // note cannot settle the matter.
  for (int round = 0; round < 2; ++round)
    for (auto* d : {&a, &b}) run_ok(*d, service);
  for (auto* d : {&a, &b}) {
    EXPECT_EQ(type_of(*d), core::kOtherSpaceTypeId) << d->name();
    EXPECT_EQ(d->pending(), 0u) << d->name();
  }
  EXPECT_EQ(a.listing(false), b.listing(false));

  // Now C comes back and can send what it held. The test asks that all three agree afterwards, not
  // under which type the Space ends.
  for (int round = 0; round < 2; ++round)
    for (auto* d : {&c, &a, &b}) run_ok(*d, service);
  for (auto* d : {&b, &c}) EXPECT_EQ(d->listing(false), a.listing(false)) << d->name();
}

// Records no program of ours sends, which a device must still apply so that
// every item stays listed and the system Space stays what it is.
TEST(TwoDevices, OddRecordsTable) {
  struct Case {
    const char* what;
    std::function<void(SyncService&, const core::ConsumableItem&)> serve;
  };
  // Puts an event straight into the reply of the next pull, past the push that would normally
  // create it. The event goes through the real serializer first, so it has the shape a device
  // expects. As the next pull takes it, it has to be queued after A's run and before B's.
  const auto deliver = [](SyncService& service, std::string op_type, std::string entity_id, nlohmann::json payload) {
    SyncEvent e;
    e.client_op_id = "op_odd_" + entity_id;
    e.op_type = std::move(op_type);
    e.entity_type = "item";
    e.entity_id = std::move(entity_id);
    e.payload = std::move(payload);
    e.payload_version = 6;
    e.client_created_at = "2026-02-01T10:00:00+00:00";
    service.append_to_next_pull({nlohmann::ordered_json::parse(serialize_sync_event(e))});
  };
  const std::vector<Case> cases{
      {"an item moved into a Space no device has",
       [&](SyncService& service, const core::ConsumableItem& item) {
         deliver(service, "item.update_space", item.id, {{"toSpaceId", "space_nowhere"}});
       }},
      {"an item made in a Space no device has",
       [&](SyncService& service, const core::ConsumableItem&) {
         deliver(service, "item.create", "item_odd", {{"body", "odd"}, {"spaceId", "space_nowhere"}});
       }},
      {"a snapshot that archives General, renames it and clears its system flag",
       [](SyncService& service, const core::ConsumableItem&) {
         service.set_rewriter("sync-bootstrap", [](nlohmann::ordered_json& reply) {
           // The snapshot in the reply may be missing or null, in which case there is nothing to
           // rewrite and the reply goes out as it is.
           if (!reply["latestSnapshot"].is_object()) return;
           for (auto& space : reply["latestSnapshot"]["spaces"]) {
             if (space["id"] != core::kGeneralSpaceId) continue;
             space["name"] = "Gone";
             space["status"] = "archived";
             space["isSystem"] = false;
             space["archivedAt"] = "2026-02-01T10:00:00+00:00";
           }
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncService service;
    SyncDevice a("a");
    SyncDevice b("b");
    const auto item = ok(a.store().capture_item_with_assets("shared", std::nullopt, std::nullopt, "test", {}));
    run_ok(a, service);
    // Made before B's first run, so B's own item has to stay listed next to what comes from the
    // service.
    ok(b.store().capture_item_with_assets("b's own", std::nullopt, std::nullopt, "test", {}));
    c.serve(service, item);
    run_ok(b, service);
    // General is expected at the head of the list. The four checks then show that the served
    // records changed neither its name nor its system flag nor its status.
    const auto general = ok(b.store().list_spaces(true)).at(0);
    EXPECT_EQ(general.id, core::kGeneralSpaceId);
    EXPECT_EQ(general.name, "General");
    EXPECT_TRUE(general.is_system);
    EXPECT_EQ(general.status, core::SpaceStatus::active);
    // Every item is listed in General.
    std::string listed;
    for (const auto& i : ok(b.store().list_items("inbox", std::string(core::kGeneralSpaceId)))) {
      listed += (listed.empty() ? "" : ",") + i.id;
    }
    // The right side lists the ids of all rows in items, whatever Space they name, sorted in an
    // inner query so that group_concat gets them in order. An item left pointing at
    // "space_nowhere" would be in this string but missing from General's list.
    EXPECT_EQ(listed, b.scalar("select group_concat(id, ',') from (select id from items order by sort_key)"));
  }
}

}  // namespace
}  // namespace quenvale::sync::services::testing
