// Two devices of one vault: a new device takes the first device's whole
// store, and concurrent changes end the same on both.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "sync_device.hpp"

namespace quenvale::sync::services::testing {
namespace {

core::DecodedCaptureAsset file_draft(std::string name, std::string bytes) {
  return {core::CaptureMode::file,
          core::AssetKind::file,
          "application/octet-stream",
          std::move(name),
          std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
          0,
          0};
}

template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().full();
  return std::move(r).value();
}

void run_ok(SyncDevice& d, const SyncService& service) {
  auto r = d.run(service);
  ASSERT_TRUE(r.ok()) << d.name() << ": " << r.error().full();
}

// The HTTP client with a hook that runs once before the first pull.
struct EditBeforePull : SyncBackendClient {
  explicit EditBeforePull(std::unique_ptr<HttpSyncBackendClient> inner) : http(std::move(inner)) {}
  std::unique_ptr<HttpSyncBackendClient> http;
  std::function<void()> before_pull;

  Result<SyncBootstrapResponse> bootstrap(const SyncBootstrapRequest& r) override { return http->bootstrap(r); }
  Result<SyncPushResponse> push(const SyncPushRequest& r) override { return http->push(r); }
  Result<SyncPullResponse> pull(const SyncPullRequest& r) override {
    if (before_pull) std::exchange(before_pull, nullptr)();
    return http->pull(r);
  }
  Status put_asset(std::string_view v, std::string_view d, const ItemAsset& a,
                   std::span<const std::uint8_t> b) override {
    return http->put_asset(v, d, a, b);
  }
  Result<std::optional<std::vector<std::uint8_t>>> get_asset(std::string_view v, std::string_view d,
                                                             const ItemAsset& a) override {
    return http->get_asset(v, d, a);
  }
  Status put_snapshot(std::string_view v, std::string_view d, const SyncSnapshot& s) override {
    return http->put_snapshot(v, d, s);
  }
  Result<std::optional<SyncSnapshot>> get_snapshot(std::string_view v, std::string_view d) override {
    return http->get_snapshot(v, d);
  }
  Status ack(std::string_view v, std::string_view d, std::int64_t seq) override { return http->ack(v, d, seq); }
};

TEST(TwoDevices, NewDeviceListsExactlyWhatTheFirstDeviceLists) {
  SyncService service(SyncService::Options{.page_size = 3});  // several pages
  SyncDevice a("a");
  auto& s = a.store();
  auto type = ok(s.create_space_type("Projects"));
  auto work = ok(s.create_space_with_type("Work", type.id));
  auto old_space = ok(s.create_space_with_type("Old", core::kOtherSpaceTypeId));
  ok(s.archive_space(old_space.id));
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
  ok(s.detach_asset_from_item(with_files.id, with_files.assets.at(1).id));
  ok(s.update_item_space(later.id, work.id));
  ok(s.rename_space(work.id, "Deep Work"));
  ok(s.rename_space_type(type.id, "Big Projects"));
  ok(s.restore_space(old_space.id));
  run_ok(a, service);

  SyncDevice b("b");
  // One file is already on B's disk, valid: it is not fetched again.
  const auto& kept = with_files.assets.at(0);
  std::filesystem::create_directories((b.data_root() / kept.relative_path).parent_path());
  { std::ofstream(b.data_root() / kept.relative_path, std::ios::binary) << "first file"; }
  run_ok(b, service);
  run_ok(a, service);

  EXPECT_EQ(service.count("sync-asset-get"), 3u) << "two.txt, l.txt and extra.txt";
  // Update times record when each device wrote a change, so they are compared apart.
  EXPECT_EQ(b.listing(false), a.listing(false));
  EXPECT_NE(a.listing(false).find("bytes"), std::string::npos);
  EXPECT_EQ(b.scalar("select count(*) from op_log"), "0") << "remote changes are never journalled";
  EXPECT_EQ(b.store().sync_status()->last_pulled_server_seq,
            static_cast<std::int64_t>(service.events_of(kUser).size()));
}

// The conflict cases, each between A and B after both took the same start.
TEST(TwoDevices, ConflictTable) {
  struct World {
    SyncService service;
    SyncDevice a{"a"};
    SyncDevice b{"b"};
    core::ConsumableItem item;
    core::Space space;
  };
  auto start = [](World& w) {
    w.item = ok(w.a.store().capture_item_with_assets("original", std::nullopt, std::nullopt, "test", {}));
    w.space = ok(w.a.store().create_space_with_type("Shared", core::kOtherSpaceTypeId));
    run_ok(w.a, w.service);
    run_ok(w.b, w.service);
  };
  const auto history = [](SyncDevice& d) {
    return d.scalar("select group_concat(field_name || '=' || coalesce(old_value, 'null'), ';') from sync_history");
  };

  {
    SCOPED_TRACE("same field: the later push wins on both, only the loser keeps history");
    World w;
    start(w);
    ok(w.a.store().update_item_body(w.item.id, "from a"));
    ok(w.b.store().update_item_body(w.item.id, "from b"));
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
    EXPECT_EQ(w.a.scalar("select body || '/' || (starred_at is not null) from items"), "edited on b/1");
  }
  {
    SCOPED_TRACE("delete then a later restore: restored on both");
    World w;
    start(w);
    ok(w.a.store().delete_item(w.item.id));
    run_ok(w.a, w.service);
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
    ASSERT_TRUE(w.a.run(client).ok());
    EXPECT_EQ(w.a.scalar("select body from items"), "typed on a meanwhile");
    EXPECT_EQ(history(w.a), "<null>");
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
    const std::string q = "select name from spaces where id = '" + w.space.id + "'";
    EXPECT_EQ(w.a.scalar(q), "Beta");
    EXPECT_EQ(w.b.scalar(q), "Beta");
    EXPECT_EQ(history(w.a), "name=Alpha");
  }
  {
    SCOPED_TRACE("a same-named Space made offline on both: refused until one is renamed");
    World w;
    start(w);
    auto on_a = ok(w.a.store().create_space_with_type("Trips", core::kOtherSpaceTypeId));
    auto on_b = ok(w.b.store().create_space_with_type("trips", core::kOtherSpaceTypeId));
    run_ok(w.a, w.service);
    const auto before = w.b.listing();
    auto refused = w.b.run(w.service);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().outermost(), "apply space create");
    EXPECT_NE(refused.error().full().find("UNIQUE constraint failed: spaces.normalized_name"), std::string::npos);
    EXPECT_EQ(w.b.listing(), before) << "nothing of the page is applied";
    ok(w.b.store().rename_space(on_b.id, "Trips (b)"));
    run_ok(w.b, w.service);
    // A now meets B's creation under the same name first and is refused in turn, until it renames its own.
    ASSERT_FALSE(w.a.run(w.service).ok());
    ok(w.a.store().rename_space(on_a.id, "Trips (a)"));
    run_ok(w.a, w.service);
    run_ok(w.b, w.service);
    EXPECT_EQ(w.a.listing(false), w.b.listing(false));
  }
}

}  // namespace
}  // namespace quenvale::sync::services::testing
