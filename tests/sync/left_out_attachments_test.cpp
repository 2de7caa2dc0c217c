// A file a device lost, an attachment the service lacks or answers wrongly,
// and a snapshot record that does not read cost their own note's file or
// record, never a device its sync.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/base64.hpp"
#include "sync_device.hpp"

namespace quenvale::sync::services::testing {
namespace {

using Ordered = nlohmann::ordered_json;

// Wraps plain text as a file attachment. Where it is stored is known only from the captured item's
// `relative_path`.
core::DecodedCaptureAsset left_out_draft(std::string name, std::string bytes) {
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

// A function that returns a value cannot use ASSERT, so a failed capture is recorded and an empty
// item returned.
core::ConsumableItem left_out_capture(SyncDevice& d, const std::string& body,
                                      std::vector<core::DecodedCaptureAsset> assets = {}) {
  auto item = d.store().capture_item_with_assets(body, std::nullopt, std::nullopt, "test", std::move(assets));
  EXPECT_TRUE(item.ok()) << item.error().full();
  return item.ok() ? std::move(item).value() : core::ConsumableItem{};
}

// Runs one sync and expects it to end as synced, then hands back the status so the caller can read
// its message. An attachment left out must therefore not turn the state into an error. A failed
// run is recorded and gives a default status.
SyncStatus synced(SyncDevice& d, const SyncService& service) {
  auto r = d.run(service);
  EXPECT_TRUE(r.ok()) << d.name() << ": " << r.error().full();
  if (!r.ok()) return {};
  EXPECT_EQ(r->state, core::SyncUiState::synced) << d.name() << ": " << r->message;
  return std::move(r).value();
}

TEST(LeftOutAttachments, AFileLostOnThisDeviceCostsOnlyThatAttachment) {
  struct Case {
    const char* what;
    bool member_before;  // the loss meets a push, else the first device's snapshot
    std::function<void(const std::filesystem::path&)> lose;
  };
  const auto removed = [](const std::filesystem::path& p) { std::filesystem::remove(p); };
  // The file stays in place but its content no longer matches what was captured, so checking that
  // it exists would not be enough.
  const auto rewritten = [](const std::filesystem::path& p) { std::ofstream(p, std::ios::trunc) << "other bytes"; };
  const std::vector<Case> cases = {
      {"removed before the first push", true, removed},
      {"rewritten before the first push", true, rewritten},
      {"removed before the first snapshot", false, removed},
      {"rewritten before the first snapshot", false, rewritten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncService service;
    SyncDevice a("a");
    if (c.member_before) synced(a, service);
    // The body has two lines because the message should name the note by its first line only.
    const auto item = left_out_capture(a, "Receipts for March\nsecond line",
                                       {left_out_draft("kept.txt", "kept"), left_out_draft("lost.txt", "lost")});
    ASSERT_EQ(item.assets.size(), 2U);
    // The loss comes after the capture and before the sync, so the database still lists a file
    // that is gone or changed. Index 1 is "lost.txt".
    c.lose(a.data_root() / item.assets[1].relative_path);
    left_out_capture(a, "another note");

    const auto first = synced(a, service);
    // Nothing may stay queued: the note went out without the attachment instead of waiting for a
    // file that will not return.
    EXPECT_EQ(first.pending_count, 0);
    EXPECT_NE(first.message.find(
                  "Note 'Receipts for March' lost its attachment 'lost.txt': its file is missing or changed on this "
                  "device, so the note was sent without it"),
              std::string::npos)
        << first.message;
    // The lost attachment's row is gone from this device too; had both stayed, the query would
    // give two names.
    EXPECT_EQ(a.scalar("select group_concat(filename) from item_assets"), "kept.txt");
    // Told once.
    EXPECT_EQ(synced(a, service).message.find("lost its attachment"), std::string::npos);

    // B joins afterwards and hears nothing of the loss, because the note reached the service
    // already without that attachment.
    SyncDevice b("b");
    const auto joined = synced(b, service);
    EXPECT_EQ(joined.message.find("lost its attachment"), std::string::npos) << joined.message;
    EXPECT_EQ(b.scalar("select count(*) from items"), "2");
    EXPECT_EQ(b.listing(false), a.listing(false));
    // No bytes were uploaded under the lost attachment's id.
    EXPECT_FALSE(service.asset_bytes(kUser, item.assets[1].id).has_value());
  }
}

TEST(LeftOutAttachments, AnAttachmentTheServiceLacksOrAnswersWronglyIsLeftOutOnce) {
  struct Case {
    const char* what;
    std::function<void(SyncService&)> fault;
    const char* told;
  };
  const std::vector<Case> cases = {
      {"no bytes", [](SyncService& s) { s.set_rewriter("sync-asset-get", [](Ordered& r) { r.erase("bytesBase64"); }); },
       "the sync service does not have its file"},
      {"404", [](SyncService& s) { s.force_reply("sync-asset-get", 404, R"({"message":"not found"})", 100); },
       "the sync service does not have its file"},
      {"other bytes",
       [](SyncService& s) {
         // Valid Base64 of the wrong content. The next case does not decode at all, and both are
         // told in the same words.
         s.set_rewriter("sync-asset-get", [](Ordered& r) { r["bytesBase64"] = support::base64_encode("evil bytes"); });
       },
       "the sync service sent a file that does not match it"},
      {"not Base64",
       [](SyncService& s) { s.set_rewriter("sync-asset-get", [](Ordered& r) { r["bytesBase64"] = "AAA"; }); },
       "the sync service sent a file that does not match it"},
  };
  for (const auto& c : cases) {
    // Runs each fault along both ways a note can reach B. If B has synced before the capture it
    // pulls the note as a change; otherwise it first meets it in the snapshot.
    for (const bool by_snapshot : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (by_snapshot ? " in the snapshot" : " in a pulled create"));
      SyncService service;
      SyncDevice a("a");
      SyncDevice b("b");
      if (!by_snapshot) {
        synced(a, service);
        synced(b, service);
      }
      const auto item = left_out_capture(a, "Plans", {left_out_draft("plan.txt", "the plan")});
      left_out_capture(a, "Other");
      synced(a, service);

      // Set only after A has uploaded, so the fault strikes B's download and the service itself
      // holds the right bytes.
      c.fault(service);
      const auto joined = synced(b, service);
      EXPECT_NE(joined.message.find(std::string("Note 'Plans' lost its attachment 'plan.txt': ") + c.told),
                std::string::npos)
          << joined.message;
      // Both notes arrive, and the attachment leaves neither a row nor a file behind.
      EXPECT_EQ(b.scalar("select count(*) from items"), "2");
      EXPECT_EQ(b.scalar("select count(*) from item_assets"), "0");
      EXPECT_FALSE(std::filesystem::exists(b.data_root() / item.assets[0].relative_path));
      // Exactly one history row under the note's id records which attachment was left out.
      EXPECT_EQ(b.scalar("select count(*) from sync_history where field_name = 'refused' and entity_id = '" + item.id +
                         "' and old_value like 'attachment " + item.assets[0].id + " left out: %'"),
                "1");
      // B's cursor has caught up with A's, so the left-out attachment does not hold B back at that
      // change.
      EXPECT_EQ(b.cursor(), a.cursor());

      service.clear_faults();
      // With the service answering properly again, the next sync does not repeat the message.
      const auto again = synced(b, service);
      EXPECT_EQ(again.message.find("lost its attachment"), std::string::npos) << again.message;
    }
  }
}

TEST(LeftOutAttachments, ABadSnapshotRecordIsSkippedAndTheRestJoins) {
  struct Case {
    const char* what;
    std::function<void(Ordered& snapshot, const std::string& item_id)> spoil;
    const char* told;
  };
  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // edits would never reach the snapshot.
  const auto item_at = [](Ordered& snapshot, const std::string& id) -> Ordered& {
    for (auto& item : snapshot["items"]) {
      if (item["id"] == id) return item;
    }
    // Something must be returned by reference, so the whole snapshot stands in after the failure
    // is recorded.
    ADD_FAILURE() << "no item " << id;
    return snapshot;
  };
  const std::vector<Case> cases = {
      {"an unknown status", [&](Ordered& s, const std::string& id) { item_at(s, id)["status"] = "weird"; },
       "A change from another device could not be applied and was skipped: it is malformed."},
      {"two unknown statuses",
       [&](Ordered& s, const std::string& id) {
         // The note with the file gets a bad status and a bad kind, the plain one only a bad kind.
         // That makes two bad records, not three faults: one is described and "1 more" is counted.
         item_at(s, id)["status"] = "weird";
         for (auto& item : s["items"]) item["kind"] = "strange";
       },
       "A change from another device could not be applied and was skipped: it is malformed; 1 more change skipped "
       "too."},
      {"an attachment outside its item's folder",
       [&](Ordered& s, const std::string& id) { item_at(s, id)["assets"][0]["relativePath"] = "assets/items/x/y.txt"; },
       "Note 'With file' lost its attachment 'f.txt': its record from the sync service names a file it may not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncService service;
    SyncDevice a("a");
    const auto spoiled = left_out_capture(a, "With file", {left_out_draft("f.txt", "bytes")});
    left_out_capture(a, "Plain");
    synced(a, service);

    // Installed after A's sync, so it is B's bootstrap that meets the spoiled record. A reply
    // without a snapshot object passes unchanged.
    service.set_rewriter("sync-bootstrap", [&](Ordered& r) {
      if (r.contains("latestSnapshot") && r["latestSnapshot"].is_object()) c.spoil(r["latestSnapshot"], spoiled.id);
    });
    SyncDevice b("b");
    const auto joined = synced(b, service);
    EXPECT_NE(joined.message.find(c.told), std::string::npos) << joined.message;
    EXPECT_NE(b.scalar("select count(*) from sync_history where field_name = 'refused'"), "0");
    // The vault's log still brings what the snapshot could not.
    EXPECT_EQ(b.listing(false), a.listing(false));

    // B goes on with the vault: A's next change reaches it.
    service.clear_faults();
    left_out_capture(a, "Later");
    synced(a, service);
    const auto later = synced(b, service);
    // The exact text shows that the earlier skip is not told again.
    EXPECT_EQ(later.message, "Synced") << later.message;
    EXPECT_EQ(b.scalar("select count(*) from items where body = 'Later'"), "1");
  }
}

}  // namespace
}  // namespace quenvale::sync::services::testing
