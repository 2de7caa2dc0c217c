// One sync run over HTTP against the loopback service: the order of calls,
// the target and cursor rules, attachment transfer, and what a failure leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "support/base64.hpp"
#include "support/sha256.hpp"
#include "sync_device.hpp"

namespace quenvale::sync::services::testing {
namespace {

using Calls = std::vector<std::string>;
using Ordered = nlohmann::ordered_json;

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

core::ConsumableItem capture(SyncDevice& d, const std::string& body,
                             std::vector<core::DecodedCaptureAsset> assets = {}) {
  auto item = d.store().capture_item_with_assets(body, std::nullopt, std::nullopt, "test", std::move(assets));
  EXPECT_TRUE(item.ok()) << item.error().full();
  return item.value();
}

void expect_ok(const Result<SyncStatus>& r) { ASSERT_TRUE(r.ok()) << r.error().full(); }

std::string full_error(const Result<SyncStatus>& r) { return r.ok() ? "<ok>" : r.error().full(); }

SyncEvent event(const std::string& id, const std::string& type, const std::string& entity, nlohmann::json payload,
                std::optional<std::int64_t> seq) {
  SyncEvent e;
  e.client_op_id = id;
  e.op_type = type;
  e.entity_type = type.substr(0, type.find('.'));
  e.entity_id = entity;
  e.payload_version = 6;
  e.payload = std::move(payload);
  e.client_created_at = "2026-02-01T10:00:00+00:00";
  e.server_seq = seq;
  return e;
}

// The afterServerSeq of every pull request, in order.
std::vector<std::int64_t> pulled_after(const SyncService& service) {
  std::vector<std::int64_t> out;
  for (const auto& r : service.requests_to("sync-pull")) {
    out.push_back(nlohmann::json::parse(r.body).at("afterServerSeq").get<std::int64_t>());
  }
  return out;
}

TEST(SyncRunner, SignedOutAndPausedMakeNoRequest) {
  SyncService service;
  SyncDevice d;
  ASSERT_TRUE(d.store().set_sync_paused(true).ok());
  auto paused = d.run(service);
  expect_ok(paused);
  EXPECT_EQ(paused.value(), d.store().sync_status().value());
  ASSERT_TRUE(d.store().clear_sync_session().ok());
  EXPECT_EQ(full_error(d.run(service)), "sign in before running Cloud Sync");
  EXPECT_TRUE(service.requests().empty());
}

TEST(SyncRunner, FirstDeviceUploadsSnapshotThenOnlyOperations) {
  SyncService service;
  SyncDevice a("a");
  const auto item = capture(a, "with a file", {file_draft("notes.txt", "file bytes")});

  auto first = a.run(service);
  expect_ok(first);
  // Snapshot attachments, snapshot, pending operation's attachments, push, pull, ack.
  EXPECT_EQ(service.endpoints(), (Calls{"sync-bootstrap", "sync-asset-put", "sync-snapshot-put", "sync-asset-put",
                                        "sync-push", "sync-pull", "sync-ack"}));
  EXPECT_EQ(core::to_string(first->state), "synced");
  EXPECT_EQ(first->pending_count, 0);
  EXPECT_EQ(first->last_pulled_server_seq, 1);
  EXPECT_EQ(service.acked(kUser, service.device()), 1);
  ASSERT_TRUE(service.snapshot_of(kUser).has_value());
  EXPECT_EQ(service.snapshot_of(kUser)->at("items").size(), 1u);
  EXPECT_EQ(service.asset_bytes(kUser, item.assets.at(0).id), "file bytes");
  // Every request carries the user's token.
  for (const auto& r : service.requests()) EXPECT_EQ(r.authorization, std::string("Bearer ") + kToken);

  capture(a, "second");
  auto second = a.run(service);
  expect_ok(second);
  const auto calls = service.endpoints();
  EXPECT_EQ(Calls(calls.begin() + 7, calls.end()), (Calls{"sync-bootstrap", "sync-push", "sync-pull", "sync-ack"}));
  EXPECT_EQ(second->last_pulled_server_seq, 2);
  EXPECT_EQ(service.devices_of(kUser).size(), 1u) << "the stored device id is sent again";
}

TEST(SyncRunner, FailedSnapshotUploadIsRetriedOnTheNextRun) {
  SyncService service;
  SyncDevice a("a");
  capture(a, "note");
  service.force_reply("sync-snapshot-put", 503, "");
  EXPECT_EQ(full_error(a.run(service)), "sync endpoint sync-snapshot-put returned 503 Service Unavailable: ");
  EXPECT_EQ(a.pending(), 1u);
  EXPECT_FALSE(service.snapshot_of(kUser).has_value());

  expect_ok(a.run(service));
  ASSERT_TRUE(service.snapshot_of(kUser).has_value()) << "the device stays new until its snapshot is stored";
  expect_ok(a.run(service));
  EXPECT_EQ(service.count("sync-snapshot-put"), 2u);
  EXPECT_EQ(service.devices_of(kUser).size(), 1u);
}

TEST(SyncRunner, TargetAndPullLoop) {
  struct Case {
    const char* what;
    std::int64_t cursor;
    std::vector<std::vector<SyncEvent>> pages;  // forced pull replies, in order
    const char* error;                          // nullptr: succeeds
    std::int64_t final_cursor;
    std::vector<std::int64_t> pulls;  // afterServerSeq of each pull
  };
  const auto body = [](std::int64_t seq) {
    return event("op_r" + std::to_string(seq), "item.update_body", "item_elsewhere", {{"body", "b"}}, seq);
  };
  const auto padded = [](std::int64_t seq) {
    return event("op_r" + std::to_string(seq), "item.update_body", "item_elsewhere",
                 {{"body", "b"}, {"padding", std::string(std::size_t{9} << 20, 'p')}}, seq);
  };
  const std::vector<Case> cases = {
      {"at the target: exactly one pull", 9, {{}}, nullptr, 9, {9}},
      {"below the target, then an empty page", 3, {{body(4), body(5), body(6)}, {}}, nullptr, 6, {3, 6}},
      {"a page that does not move the cursor",
       3,
       {{body(2), body(3)}},
       "Cloud Sync pull made no progress toward server seq 9",
       3,
       {3}},
      // Past what a page may hold the reply is cut after the operation that
      // passed it; the cut page cannot say the vault's latest, so one past
      // the target is left for later rather than refused.
      {"a page cut short for its size", 3, {{padded(4), padded(10), body(5)}, {}}, nullptr, 4, {3, 4}},
      {"a page without sequences",
       3,
       {{event("op_n", "item.update_body", "item_elsewhere", {{"body", "b"}}, std::nullopt)}},
       "Cloud Sync pull made no progress toward server seq 9",
       3,
       {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncService service;
    SyncDevice d;
    expect_ok(d.run(service));  // registered with an empty vault
    // Another device's nine operations give the bootstrap's latest sequence 9.
    {
      SyncDevice other("other");
      for (int i = 0; i < 9; ++i) capture(other, "filler " + std::to_string(i));
      expect_ok(other.run(service));
    }
    ASSERT_TRUE(d.store().record_sync_success(c.cursor).ok());
    const std::size_t pulls_before = service.count("sync-pull");
    for (const auto& page : c.pages) service.force_reply("sync-pull", 200, pull_page(page, 9));

    auto result = d.run(service);
    if (c.error) {
      EXPECT_EQ(result.ok() ? "<ok>" : result.error().outermost(), c.error);
    } else {
      expect_ok(result);
      EXPECT_EQ(service.acked(kUser, d.store().sync_state()->device_id.value_or("")), c.final_cursor)
          << "the ack carries the final cursor";
    }
    EXPECT_EQ(d.cursor(), c.final_cursor);
    const auto after = pulled_after(service);
    EXPECT_EQ(std::vector<std::int64_t>(after.begin() + static_cast<std::ptrdiff_t>(pulls_before), after.end()),
              c.pulls);
  }
}

// A has three pending operations; another device already holds 1..5, so the
// service numbers A's 6, 7 and 8 and the bootstrap answers 5. With one
// operation per page, the number of pulls shows the target the push gave.
TEST(SyncRunner, PushTargetAndAcknowledgements) {
  struct Case {
    const char* what;
    std::function<void(Ordered&)> rewrite;
    std::int64_t target;
    std::size_t still_pending;
  };
  const std::vector<Case> cases = {
      {"in order", nullptr, 8, 0},
      {"highest acknowledgement in the middle",
       [](Ordered& r) {
         auto& acks = r["acks"];
         Ordered reordered = Ordered::array({acks[1], acks[2], acks[0]});
         acks = reordered;
       },
       8, 0},
      {"every acknowledgement dropped", [](Ordered& r) { r["acks"] = Ordered::array(); }, 5, 3},
      {"the last acknowledgement dropped", [](Ordered& r) { r["acks"].erase(2); }, 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncService service(SyncService::Options{.page_size = 1});
    SyncDevice a("a");
    expect_ok(a.run(service));
    {
      SyncDevice other("other");
      for (int i = 0; i < 5; ++i) capture(other, "other " + std::to_string(i));
      expect_ok(other.run(service));
    }
    for (int i = 0; i < 3; ++i) capture(a, "a " + std::to_string(i));
    if (c.rewrite) service.set_rewriter("sync-push", c.rewrite);
    const std::size_t pulls_before = service.count("sync-pull");

    auto status = a.run(service);
    expect_ok(status);
    EXPECT_EQ(status->last_pulled_server_seq, c.target);
    EXPECT_EQ(service.count("sync-pull") - pulls_before, static_cast<std::size_t>(c.target));
    EXPECT_EQ(a.pending(), c.still_pending);

    // Without faults the next run pushes what is left; the service keeps each operation once.
    service.clear_faults();
    expect_ok(a.run(service));
    EXPECT_EQ(a.pending(), 0u);
    EXPECT_EQ(service.events_of(kUser).size(), 8u) << "no operation is stored twice";
    EXPECT_EQ(a.scalar("select group_concat(server_seq, ',') from (select server_seq from op_log order by server_seq)"),
              "6,7,8");
    EXPECT_EQ(a.cursor(), 8);
  }
}

// Pages of two, the second with a file: [n0's create, n0's body edit],
// [n1 with its file, n2], [n3]. Whatever ends a run, the pages acknowledged
// before stay recorded, the service sees the calls in the same order, and
// the next run sends the rest, so another device gets the same notes.
TEST(SyncRunner, PushedPagesKeepTheirOrderAndWhatWasAcknowledged) {
  struct Case {
    const char* what;
    std::function<void(SyncService&, SyncDevice&, const std::string& first_item)> fault;
    bool fails;
    std::size_t pending;  // after the run
    Calls calls;          // of the run, up to its first pull
  };
  const Calls in_order = {"sync-bootstrap", "sync-push", "sync-asset-put", "sync-push", "sync-push"};
  const std::vector<Case> cases = {
      {"in order", nullptr, false, 0, in_order},
      {"the second page's file refused",
       [](SyncService& s, SyncDevice&, const std::string&) { s.force_reply("sync-asset-put", 500, ""); },
       true,
       3,
       {"sync-bootstrap", "sync-push", "sync-asset-put"}},
      {"the first page's body edit left unacknowledged and edited again meanwhile",
       [](SyncService& s, SyncDevice& d, const std::string& first_item) {
         int pushes = 0;
         s.set_rewriter("sync-push", [&d, first_item, pushes](Ordered& r) mutable {
           if (++pushes != 1) return;
           r["acks"].erase(1);
           // The pending edit goes and a new one comes last: no other change waits for a later run.
           ASSERT_TRUE(d.store().update_item_body(first_item, "n0 edited again").ok());
         });
       },
       false, 0, in_order},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncService service;
    SyncDevice a("a");
    expect_ok(a.run(service));
    const auto first = capture(a, "n0");
    ASSERT_TRUE(a.store().update_item_body(first.id, "n0 edited").ok());
    capture(a, "n1", {file_draft("n1.txt", "one")});
    capture(a, "n2");
    capture(a, "n3");
    if (c.fault) c.fault(service, a, first.id);
    const std::size_t calls_before = service.requests().size();
    const sync_runner::SyncRunOptions pages_of_two{2};
    auto run = sync_runner::run_sync_once_with(a.store(), *client_for(service), pages_of_two);
    EXPECT_EQ(run.ok(), !c.fails) << full_error(run);
    EXPECT_EQ(a.pending(), c.pending);
    auto calls = service.endpoints();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls_before));
    calls.erase(std::find(calls.begin(), calls.end(), "sync-pull"), calls.end());
    EXPECT_EQ(calls, c.calls);

    service.clear_faults();
    expect_ok(sync_runner::run_sync_once_with(a.store(), *client_for(service), pages_of_two));
    EXPECT_EQ(a.pending(), 0u);
    EXPECT_EQ(a.scalar("select count(*) from op_log where sync_status != 'synced' or server_seq is null"), "0");
    SyncDevice b("b");
    expect_ok(b.run(service));
    EXPECT_EQ(b.listing(false), a.listing(false));
  }
}

TEST(SyncRunner, FaultsLeavePendingWorkForTheNextRun) {
  struct Case {
    const char* what;
    std::function<void(SyncService&)> fault;
    HttpSyncClientOptions options;
    const char* error;  // the whole chain
    bool pushed;        // whether the operations were acknowledged before the fault
  };
  HttpSyncClientOptions short_wait;
  short_wait.timeouts.response = std::chrono::milliseconds(200);
  const char* unauthorized =
      R"(sync_unauthorized: sync endpoint sync-ack returned 401 Unauthorized: {"code":401,"message":"Invalid JWT"})";
  const std::vector<Case> cases = {
      {"bootstrap times out", [](SyncService& s) { s.set_delay("sync-bootstrap", std::chrono::seconds(30)); },
       short_wait, "call sync endpoint sync-bootstrap: operation timed out", false},
      {"attachment upload refused",
       [](SyncService& s) { s.force_reply("sync-asset-put", 500, ""); },
       {},
       "upload sync asset {asset}: sync endpoint sync-asset-put returned 500 Internal Server Error: ",
       false},
      {"push unavailable",
       [](SyncService& s) { s.force_reply("sync-push", 503, ""); },
       {},
       "sync endpoint sync-push returned 503 Service Unavailable: ",
       false},
      {"push stored but its reply lost",
       [](SyncService& s) { s.set_rewriter("sync-push", [](Ordered& r) { r = "lost"; }); },
       {},
       "decode sync endpoint sync-push: invalid type: string \"lost\", expected struct SyncPushResponse",
       false},
      {"pull rate limited",
       [](SyncService& s) { s.force_reply("sync-pull", 429, "slow down"); },
       {},
       "sync endpoint sync-pull returned 429 Too Many Requests: slow down",
       true},
      {"pull body is not JSON",
       [](SyncService& s) { s.force_reply("sync-pull", 200, "<html>"); },
       {},
       "decode sync endpoint sync-pull",
       true},
      {"ack refused",
       [=](SyncService& s) { s.force_reply("sync-ack", 401, R"({"code":401,"message":"Invalid JWT"})"); },
       {},
       unauthorized,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncService service;
    SyncDevice a("a");
    expect_ok(a.run(service));  // registered, snapshot stored
    const auto with_file = capture(a, "first", {file_draft("f.txt", "abc")});
    capture(a, "second");
    const auto listing = a.listing();
    const auto last_sync = a.scalar("select value from sync_state where key = 'last_sync_at'");
    c.fault(service);

    auto failed = a.run(service, c.options);
    ASSERT_FALSE(failed.ok());
    std::string expected = c.error;
    if (const auto at = expected.find("{asset}"); at != std::string::npos) {
      expected.replace(at, 7, with_file.assets.at(0).id);
    }
    EXPECT_EQ(failed.error().full().substr(0, expected.size()), expected) << failed.error().full();
    EXPECT_EQ(a.pending(), c.pushed ? 0u : 2u);
    EXPECT_EQ(a.listing(), listing);
    EXPECT_EQ(a.scalar("select value from sync_state where key = 'last_sync_at'"), last_sync);

    service.clear_faults();
    auto next = a.run(service);
    expect_ok(next);
    EXPECT_EQ(a.pending(), 0u);
    EXPECT_EQ(service.events_of(kUser).size(), 2u) << "no operation is stored twice";
    EXPECT_EQ(next->last_pulled_server_seq, 2);
  }
}

TEST(SyncRunner, InterruptedPullResumesAfterTheLastAppliedPage) {
  SyncService service(SyncService::Options{.page_size = 1});
  SyncDevice a("a");
  SyncDevice b("b");
  expect_ok(a.run(service));
  expect_ok(b.run(service));
  for (int i = 0; i < 3; ++i) capture(a, "from a " + std::to_string(i));
  expect_ok(a.run(service));

  // B's second page arrives broken: the first stays applied with its cursor.
  int pages = 0;
  service.set_rewriter("sync-pull", [&pages](Ordered& r) {
    if (++pages == 2) r = Ordered::array();
  });
  const std::size_t pulls_before = service.count("sync-pull");
  auto broken = b.run(service);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().outermost(), "decode sync endpoint sync-pull");
  EXPECT_EQ(b.scalar("select count(*) from items"), "1");
  EXPECT_EQ(b.cursor(), 1);
  EXPECT_EQ(service.count("sync-ack"), 3u) << "no ack for the broken run";

  service.clear_faults();
  expect_ok(b.run(service));
  EXPECT_EQ(b.scalar("select count(*) from items"), "3");
  const auto after = pulled_after(service);
  EXPECT_EQ(std::vector<std::int64_t>(after.begin() + static_cast<std::ptrdiff_t>(pulls_before), after.end()),
            (std::vector<std::int64_t>{0, 1, 1, 2}));
  EXPECT_EQ(b.listing(false), a.listing(false));
}

// A's own operations come back in pages that change nothing: the cursor
// they pass is stored all the same, when a later page fails and at the end
// of the run, and each page is asked for once, in order.
TEST(SyncRunner, PagesOfOwnOperationsStoreTheCursorTheyPass) {
  SyncService service(SyncService::Options{.page_size = 2});
  SyncDevice a("a");
  expect_ok(a.run(service));
  for (int i = 0; i < 6; ++i) capture(a, "own " + std::to_string(i));
  int pages = 0;
  service.set_rewriter("sync-pull", [&pages](Ordered& r) {
    if (++pages == 3) r = Ordered::array();
  });
  const std::size_t pulls_before = service.count("sync-pull");
  auto broken = a.run(service);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().outermost(), "decode sync endpoint sync-pull");
  EXPECT_EQ(a.cursor(), 4);

  service.clear_faults();
  expect_ok(a.run(service));
  EXPECT_EQ(a.cursor(), 6);
  EXPECT_EQ(a.scalar("select count(*) from items"), "6");
  const auto after = pulled_after(service);
  EXPECT_EQ(std::vector<std::int64_t>(after.begin() + static_cast<std::ptrdiff_t>(pulls_before), after.end()),
            (std::vector<std::int64_t>{0, 2, 4, 4}));
}

TEST(SyncRunner, PulledAttachmentsAreCheckedBeforeAnythingIsApplied) {
  SyncService service;
  SyncDevice a("a");
  const auto item = capture(a, "with file", {file_draft("f.txt", "good bytes")});
  expect_ok(a.run(service));
  const core::ItemAsset asset = item.assets.at(0);

  // A device that takes A's snapshot while the service answers other bytes
  // writes none of them: the note comes without its file, and it says so.
  {
    SyncDevice joining("joining");
    service.set_rewriter("sync-asset-get", [](Ordered& r) { r["bytesBase64"] = support::base64_encode("evil bytes"); });
    auto corrupt = joining.run(service);
    ASSERT_TRUE(corrupt.ok()) << corrupt.error().full();
    EXPECT_NE(corrupt->message.find("lost its attachment 'f.txt': the sync service sent a file that does not match it"),
              std::string::npos)
        << corrupt->message;
    EXPECT_EQ(joining.scalar("select body from items"), "with file");
    EXPECT_EQ(joining.scalar("select count(*) from item_assets"), "0");
    EXPECT_FALSE(std::filesystem::exists(joining.data_root() / asset.relative_path));
    service.clear_faults();
  }
  SyncDevice b("b");
  expect_ok(b.run(service));
  EXPECT_EQ(b.scalar("select body from items"), "with file");

  // A pulled operation whose record points outside its item's folder, takes
  // another attachment's path, names an id that is not a plain file name, is
  // too large, or does not read, is refused: no file is written or
  // overwritten, it is skipped with a history row, the cursor moves past it
  // and the run says so once. One whose bytes the service lacks is applied
  // without that attachment, and the run says so.
  struct Case {
    const char* what;
    std::function<void(core::ItemAsset&)> change;
    const char* error;             // within the refusal's history row, or the failure
    const char* reason = nullptr;  // as the run says it; none: the page fails
    // Records after the changed one.
    std::vector<core::ItemAsset> more = {};
    // The operation's item when not the record's own.
    std::optional<std::string> entity = {};
  };
  constexpr const char* kOutside = "an attachment in it names a file outside its item's folder";
  constexpr const char* kTaken = "an attachment in it names the file of another attachment";
  // Bytes the service holds for a record that reuses the attachment's path.
  core::ItemAsset reuse = asset;
  reuse.id = "asset_reuse";
  reuse.sha256 = support::sha256_hex(std::string_view("evil bytes"));
  {
    const std::string evil = "evil bytes";
    auto put = client_for(service)->put_asset(service.vault_of(kUser).value(), service.device(0), reuse,
                                              std::vector<std::uint8_t>(evil.begin(), evil.end()));
    ASSERT_TRUE(put.ok()) << put.error().full();
  }
  core::ItemAsset twin = asset;
  twin.relative_path = "assets/items/" + item.id + "/twin.txt";
  const auto in_folder_of = [](const std::string& id) {
    return [id](core::ItemAsset& x) {
      x.item_id = id;
      x.relative_path = "assets/items/" + id + "/" + x.id + ".txt";
    };
  };
  const std::vector<Case> cases = {
      {"another item's folder", [&](core::ItemAsset& x) { x.relative_path = "assets/items/" + item.id + "x/a.txt"; },
       "path must stay in its item's asset folder", kOutside},
      {"a nested path", [&](core::ItemAsset& x) { x.relative_path = "assets/items/" + item.id + "/../../../x"; },
       "path must stay in its item's asset folder", kOutside},
      {"someone else's record", [&](core::ItemAsset& x) { x.item_id = "item_other"; }, "does not belong to item",
       kOutside},
      {"too large", [&](core::ItemAsset& x) { x.size_bytes = 26'214'401; }, "exceeds 25 MiB limit",
       "an attachment in it is larger than 25 MiB"},
      {"missing at the service",
       [&](core::ItemAsset& x) {
         x.id = "asset_unknown";
         x.relative_path = "assets/items/" + item.id + "/other.txt";
       },
       "sync asset asset_unknown is missing from remote storage"},
      {"assets null", nullptr, "decode sync item assets", "it is malformed"},
      {"an existing attachment's path", [&](core::ItemAsset& x) { x = reuse; },
       "sync asset asset_reuse path is taken by attachment", kTaken},
      {"one path twice in a record list",
       [&](core::ItemAsset& x) {
         x = reuse;
         x.relative_path = twin.relative_path;
       },
       "path is also named by sync asset",
       kTaken,
       {twin}},
      {"an item id with a slash",
       in_folder_of(item.id + "/sub"),
       "is not a plain file name",
       kOutside,
       {},
       item.id + "/sub"},
      {"the item id \".\"", in_folder_of("."), "is not a plain file name", kOutside, {}, "."},
      {"an empty item id", in_folder_of(""), "is not a plain file name", kOutside, {}, ""},
  };
  int bad_ops = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cursor = b.cursor();
    core::ItemAsset bad = asset;
    nlohmann::json assets = nullptr;
    if (c.change) {
      c.change(bad);
      assets = nlohmann::json::array({core::item_asset_to_value(bad)});
      for (const auto& more : c.more) assets.push_back(core::item_asset_to_value(more));
    }
    const std::string entity = c.entity.value_or(item.id);
    const std::string op_id = "op_bad_" + std::to_string(++bad_ops);
    const SyncEvent bad_op = event(op_id, "item.attach_assets", entity, {{"assets", assets}}, std::nullopt);
    {
      // Another device of the account sent it: every later run would meet it again.
      auto pushed = client_for(service)->push(
          SyncPushRequest{service.vault_of(kUser).value(), service.device(0), std::vector<SyncEvent>{bad_op}});
      ASSERT_TRUE(pushed.ok()) << pushed.error().full();
    }
    auto r = b.run(service);
    if (c.reason == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_NE(r->message.find("lost its attachment 'f.txt': the sync service does not have its file"),
                std::string::npos)
          << r->message;
      EXPECT_EQ(b.cursor(), cursor + 1);
      EXPECT_NE(b.scalar("select old_value from sync_history where old_value like 'attachment asset_unknown %'")
                    .find(c.error),
                std::string::npos);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_EQ(r->message,
                std::string("A change from another device could not be applied and was skipped: ") + c.reason + ".");
      EXPECT_EQ(b.cursor(), cursor + 1);
      const std::string row = b.scalar(
          "select old_value from sync_history where field_name = 'refused' and "
          "replaced_by_client_op_id = '" +
          op_id + "'");
      EXPECT_NE(row.find(c.error), std::string::npos) << row;
      // Told once: the next run meets the operation no more and is just "Synced".
      auto next = b.run(service);
      ASSERT_TRUE(next.ok()) << next.error().full();
      EXPECT_EQ(next->message, "Synced");
    }
    EXPECT_EQ(b.scalar("select count(*) from item_assets"), "1");
    EXPECT_NE(b.listing().find("bytes " + asset.id + " good bytes"), std::string::npos);
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(b.data_root() / "assets")) {
    if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), b.data_root()).string());
  }
  EXPECT_EQ(files, std::vector<std::string>{asset.relative_path});

  // A valid file on disk is not fetched again; a changed one is replaced.
  const auto attach_again = [&](const std::string& op, std::int64_t /*seq*/) {
    auto pushed = client_for(service)->push(SyncPushRequest{
        service.vault_of(kUser).value(), service.device(0),
        std::vector<SyncEvent>{event(op, "item.attach_assets", item.id,
                                     {{"assets", nlohmann::json::array({core::item_asset_to_value(asset)})}},
                                     std::nullopt)}});
    ASSERT_TRUE(pushed.ok()) << pushed.error().full();
  };
  const std::size_t gets_before = service.count("sync-asset-get");
  attach_again("op_again", b.cursor() + 1);
  expect_ok(b.run(service));
  EXPECT_EQ(service.count("sync-asset-get"), gets_before);
  { std::ofstream(b.data_root() / asset.relative_path, std::ios::trunc | std::ios::binary) << "tampered!!"; }
  attach_again("op_again2", b.cursor() + 1);
  expect_ok(b.run(service));
  EXPECT_EQ(service.count("sync-asset-get"), gets_before + 1);
  EXPECT_NE(b.listing().find("bytes " + asset.id + " good bytes"), std::string::npos);
}

// Another client of the account sends an archive of "Other", which this
// program refuses to make: every device skips it with a history row and
// settles nothing, Other stays active and takes Spaces, and the run says so.
TEST(SyncRunner, APulledArchiveOfTheSystemSpaceTypeIsRefused) {
  SyncService service;
  SyncDevice a("a");
  capture(a, "note");
  expect_ok(a.run(service));
  SyncDevice b("b");
  expect_ok(b.run(service));
  const std::string other(core::kOtherSpaceTypeId);
  for (const char* replacement : {"space_type_other", "space_type_unknown"}) {
    SCOPED_TRACE(replacement);
    const std::string op_id = std::string("op_archive_other_") + replacement;
    auto pushed = client_for(service)->push(SyncPushRequest{
        service.vault_of(kUser).value(), service.device(0),
        std::vector<SyncEvent>{event(op_id, "space_type.archive", other,
                                     {{"replacementSpaceTypeId", replacement}, {"archivedAt", "2026-02-01T10:00:00Z"}},
                                     std::nullopt)}});
    ASSERT_TRUE(pushed.ok()) << pushed.error().full();
    for (SyncDevice* device : {&a, &b}) {
      auto r = device->run(service);
      ASSERT_TRUE(r.ok()) << r.error().full();
      EXPECT_EQ(r->message,
                "A change from another device could not be applied and was skipped: the system Space Type "
                "\"Other\" cannot be archived.");
      EXPECT_EQ(device->scalar("select status || ',' || coalesce(archived_at, '-') from space_types where id = '" +
                               other + "'"),
                "active,-");
      EXPECT_EQ(device->scalar("select count(*) from sync_history where field_name = 'refused' and "
                               "replaced_by_client_op_id = '" +
                               op_id + "'"),
                "1");
      EXPECT_EQ(device->pending(), 0u) << "no settlement is sent";
    }
  }
  auto made = b.store().create_space_with_type("Made after", other);
  EXPECT_TRUE(made.ok()) << made.error().full();
  expect_ok(b.run(service));
  expect_ok(a.run(service));
  EXPECT_EQ(a.listing(false), b.listing(false));
}

// General keeps its Space Type on every device, whatever a page or a
// snapshot says, as it does for a local move.
TEST(SyncRunner, APulledMoveOfGeneralToAnotherSpaceTypeIsRefused) {
  SyncService service;
  SyncDevice a("a");
  auto personal = a.store().create_space_type("Errands");
  ASSERT_TRUE(personal.ok()) << personal.error().full();
  expect_ok(a.run(service));
  SyncDevice b("b");
  expect_ok(b.run(service));
  const std::string general(core::kGeneralSpaceId);
  const std::string type_before = a.scalar("select space_type_id from spaces where id = '" + general + "'");
  auto pushed = client_for(service)->push(SyncPushRequest{
      service.vault_of(kUser).value(), service.device(0),
      std::vector<SyncEvent>{event("op_move_general", "space.update_type", general,
                                   {{"spaceTypeId", personal->id}, {"updatedAt", "2026-02-01T10:00:00Z"}},
                                   std::nullopt)}});
  ASSERT_TRUE(pushed.ok()) << pushed.error().full();
  for (SyncDevice* device : {&a, &b}) {
    auto r = device->run(service);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->message,
              "A change from another device could not be applied and was skipped: the system Space \"General\" "
              "cannot be moved to another Space Type.");
    EXPECT_EQ(device->scalar("select space_type_id from spaces where id = '" + general + "'"), type_before);
  }
  // Nor does a snapshot that says so move it.
  service.set_rewriter("sync-bootstrap", [&](Ordered& r) {
    if (!r.contains("latestSnapshot") || !r["latestSnapshot"].is_object()) return;
    for (auto& space : r["latestSnapshot"]["spaces"]) {
      if (space["id"] == general) space["spaceTypeId"] = personal->id;
    }
  });
  SyncDevice c("c");
  expect_ok(c.run(service));
  EXPECT_EQ(c.scalar("select space_type_id from spaces where id = '" + general + "'"), type_before);
  EXPECT_EQ(c.listing(false), a.listing(false));
}

TEST(SyncRunner, PulledOperationsWithoutAttachmentsFetchNothing) {
  SyncService service;
  SyncDevice a("a");
  const auto item = capture(a, "plain");
  expect_ok(a.run(service));
  SyncDevice b("b");
  expect_ok(b.run(service));
  const auto cursor = b.cursor();
  // Only creations and attachment operations name files, whatever others carry.
  service.force_reply(
      "sync-pull", 200,
      pull_page({event("op_body", "item.update_body", item.id,
                       {{"body", "edited"}, {"assets", "not a list"}, {"updatedAt", "2026-02-01T10:00:00+00:00"}},
                       cursor + 1)},
                cursor + 1));
  expect_ok(b.run(service));
  EXPECT_EQ(service.count("sync-asset-get"), 0u);
  EXPECT_EQ(b.scalar("select body from items"), "edited");
}

}  // namespace
}  // namespace quenvale::sync::services::testing
