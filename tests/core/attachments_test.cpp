/*
 * Follows attachments through the store: capture and attach write files and rows, detach takes
 * them away, and the read and write calls hold a file against its recorded size and digest. Each
 * test looks at both sides, the files under the data folder and the rows read over a separate
 * connection, since the two must agree after a success and after a refusal. The journal in op_log
 * ties them together: an operation not yet synced can keep a file on disk after its row is gone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "assets/asset_test_support.hpp"
#include "core/store.hpp"
#include "store_test_support.hpp"
#include "support/sha256.hpp"

namespace quenvale::core {
namespace {

using testing::Bytes;
using testing::file_bytes;
using testing::file_draft;
using testing::image_draft;
using testing::png_bytes;
using testing::scalar;

// The raw connection works on the same database as the store, so a test can install a trigger or
// mark the journal as synced without going through the code it checks.
class Attachments : public testing::StoreFixture {
 protected:
  std::filesystem::path root() const { return dir_.path(); }
  // The value comes back as text, which is why counts are compared with "0" and "1".
  std::string sql(const std::string& q) { return scalar(*raw_, q); }

  // An empty draft list is allowed and gives a plain item, which several tests use as a target to
  // attach to. A failure is reported here and returns an empty item, so callers that index its
  // assets use at() or check the size first.
  ConsumableItem capture_with(std::vector<DecodedCaptureAsset> drafts, std::string body = "note") {
    auto item = store_->capture_item_with_assets(body, std::nullopt, std::nullopt, "test", std::move(drafts));
    EXPECT_TRUE(item.ok()) << item.error().full();
    return item.ok() ? item.value() : ConsumableItem{};
  }

  // Every regular file below assets/items, as data-relative texts.
  std::vector<std::string> asset_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing assets folder yields the end iterator instead of an
    // exception, so "nothing was ever written" comes out as an empty list.
    for (auto it = std::filesystem::recursive_directory_iterator(root() / "assets", ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), root()).string());
    }
    return out;
  }
};

TEST_F(Attachments, CaptureStoresTheImageUnderItsItemWithTheRowsDigest) {
  const Bytes png = png_bytes(64, 48);
  // The body is left empty on purpose: an image captured without text gets "Pasted image" as its
  // body.
  const ConsumableItem item = capture_with({image_draft(png, "image/png", 64, 48)}, "");
  ASSERT_EQ(item.assets.size(), 1u);
  const ItemAsset& asset = item.assets[0];
  EXPECT_EQ(item.body, "Pasted image");
  EXPECT_EQ(asset.relative_path, "assets/items/" + item.id + "/" + asset.id + ".png");

  const auto path = root() / asset.relative_path;
  EXPECT_EQ(file_bytes(path), std::string(png.begin(), png.end()));
  // The digest is computed here from the original bytes, so the row is compared with the input and
  // not with what the store wrote.
  EXPECT_EQ(sql("select sha256 from item_assets where id = '" + asset.id + "'"), support::sha256_hex(png));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "never executable, never readable by others";

  // The journal's create operation names the attachment, so sync can upload it.
  EXPECT_NE(sql("select payload from op_log where op_type = 'item.create'").find(asset.relative_path),
            std::string::npos);
  EXPECT_EQ(asset_files(), std::vector<std::string>{asset.relative_path}) << "no temporary file left";
}

// Each refusal must leave neither a file nor an item row, whichever check raises it. The cases
// share one store, so the two checks after the loop cover all of them together.
TEST_F(Attachments, RefusedCaptureWritesNothing) {
  struct Case {
    std::vector<DecodedCaptureAsset> drafts;
    std::optional<std::string> space;
    std::string expected;
  };
  auto archived = store_->create_space_with_type("Old", kOtherSpaceTypeId);
  ASSERT_TRUE(archived.ok());
  ASSERT_TRUE(store_->archive_space(archived->id).ok());
  std::vector<Case> cases;
  // The valid draft comes first, so a store that wrote drafts one by one as it checked them would
  // leave ok.txt behind.
  cases.push_back({{file_draft("ok.txt"), file_draft("../evil")},
                   std::nullopt,
                   "file attachment filename must not contain path separators"});
  // PNG bytes declared as JPEG: the type is checked against the content, not taken from the
  // caller.
  cases.push_back({{image_draft(png_bytes(4, 4), "image/jpeg", 4, 4)},
                   std::nullopt,
                   "capture asset bytes do not match declared mime type"});
  cases.push_back({{file_draft("ok.txt")}, archived->id, "space is archived"});
  for (auto& c : cases) {
    auto r = store_->capture_item_with_assets("x", std::nullopt, c.space, "test", std::move(c.drafts));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), c.expected);
  }
  EXPECT_TRUE(asset_files().empty());
  EXPECT_EQ(sql("select count(*) from items"), "0");

  auto in_memory = QuenvaleStore::open_in_memory();
  ASSERT_TRUE(in_memory.ok());
  // The space does not exist either, yet the storage error is the one returned, so a store without
  // a data folder refuses drafts before it looks up the space.
  auto r = (*in_memory)->capture_item_with_assets("", std::nullopt, std::string("nowhere"), "t", {file_draft("a")});
  EXPECT_EQ(r.error().outermost(), "asset storage requires a file-backed profile");
}

TEST_F(Attachments, FailedTransactionRemovesTheWrittenFiles) {
  // The abort hits the insert of an asset row, so the failure comes from inside the database,
  // after the drafts have passed their checks. Dropping the rows is then not enough, as a rollback
  // does not touch files.
  testing::exec(*raw_,
                "create trigger refuse_assets before insert on item_assets "
                "begin select raise(abort, 'refused by test'); end");
  auto r = store_->capture_item_with_assets("x", std::nullopt, std::nullopt, "t", {file_draft("a.txt")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().outermost().starts_with("insert item asset asset_")) << r.error().full();
  // Without drafts no asset row is inserted and the trigger stays quiet, so this capture succeeds.
  // It is the single item counted at the end; the item of the refused capture must have been
  // rolled back.
  auto item = capture_with({});
  auto attached = store_->attach_assets_to_item(item.id, {file_draft("b.txt")});
  ASSERT_FALSE(attached.ok());
  EXPECT_TRUE(asset_files().empty());
  EXPECT_EQ(sql("select count(*) from items"), "1");
}

TEST_F(Attachments, AttachJournalsTheNewAssetsAndBumpsTheItem) {
  EXPECT_EQ(store_->attach_assets_to_item("item_missing", {file_draft("a.txt")}).error().outermost(), "item not found");
  EXPECT_TRUE(asset_files().empty()) << "nothing written for a missing item";
  const ConsumableItem item = capture_with({});
  EXPECT_EQ(store_->attach_assets_to_item(item.id, {}).error().outermost(), "no assets to attach");

  auto attached = store_->attach_assets_to_item(item.id, {file_draft("a.txt"), file_draft("b.md")});
  ASSERT_TRUE(attached.ok()) << attached.error().full();
  ASSERT_EQ(attached->assets.size(), 2u);
  // Equal times are accepted, since both calls may fall on the same clock reading.
  EXPECT_GE(attached->updated_at, item.updated_at);
  // Two files attached in one call make one operation, not one for each file.
  EXPECT_EQ(sql("select count(*) from op_log where op_type = 'item.attach_assets'"), "1");
  EXPECT_EQ(asset_files().size(), 2u);
}

// Drafts captured or attached together share one creation time; their
// random ids must not decide the order they are shown in.
TEST_F(Attachments, AttachmentsKeepTheOrderTheyWereAddedIn) {
  std::vector<std::string> names;
  std::vector<DecodedCaptureAsset> drafts;
  // Eight drafts make a lucky pass unlikely: random ids would sort into this order once in 8! =
  // 40320 runs.
  for (int i = 0; i < 8; ++i) {
    names.push_back("part-" + std::to_string(i) + ".txt");
    drafts.push_back(file_draft(names.back()));
  }
  const ConsumableItem item = capture_with(std::move(drafts));
  // The names are added against alphabetical order, so sorting by filename would fail as well.
  auto attached = store_->attach_assets_to_item(item.id, {file_draft("later-b.txt"), file_draft("later-a.txt")});
  ASSERT_TRUE(attached.ok()) << attached.error().full();
  names.insert(names.end(), {"later-b.txt", "later-a.txt"});
  std::vector<std::string> shown;
  for (const auto& asset : attached->assets) shown.push_back(asset.filename);
  EXPECT_EQ(shown, names);
}

TEST_F(Attachments, DetachKeepsAFileAPendingOperationStillNames) {
  const ConsumableItem item = capture_with({file_draft("keep.txt")});
  const ItemAsset asset = item.assets.at(0);
  // The thumbnail folder is made by hand, as a text file has none of its own. It is only a cache
  // that no operation names, so it goes at once even while the asset file has to stay.
  const auto thumb_folder = root() / "cache/assets/items" / item.id / asset.id;
  testing::write_file(thumb_folder / "t.png", "x");

  EXPECT_EQ(store_->detach_asset_from_item(item.id, "asset_other").error().outermost(), "asset not found on item");
  auto detached = store_->detach_asset_from_item(item.id, asset.id);
  ASSERT_TRUE(detached.ok()) << detached.error().full();
  EXPECT_TRUE(detached->assets.empty());
  EXPECT_TRUE(std::filesystem::exists(root() / asset.relative_path)) << "the pending item.create names it";
  EXPECT_FALSE(std::filesystem::exists(thumb_folder));
  EXPECT_EQ(sql("select count(*) from op_log where op_type = 'item.detach_asset'"), "1");

  // Once the journal has been pushed the file goes with the row.
  const ConsumableItem second = capture_with({file_draft("drop.txt")});
  // Runs after the second capture so that its item.create is marked too; left pending, that
  // operation would keep drop.txt on disk as it kept keep.txt.
  testing::exec(*raw_, "update op_log set sync_status = 'synced'");
  ASSERT_TRUE(store_->detach_asset_from_item(second.id, second.assets.at(0).id).ok());
  EXPECT_FALSE(std::filesystem::exists(root() / second.assets.at(0).relative_path));
}

TEST_F(Attachments, ReadsAndValidityChecks) {
  const ConsumableItem item = capture_with({file_draft("a.txt", {'a', 'b', 'c'})});
  ItemAsset asset = item.assets.at(0);
  const auto path = root() / asset.relative_path;

  EXPECT_EQ(*store_->item_asset_file_valid(asset), true);
  EXPECT_EQ(*store_->read_item_asset_bytes(asset), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(*store_->resolve_registered_asset_path(asset.relative_path), path);

  // Same length as "abc", so the size check passes and only the digest can tell the two apart.
  testing::write_file(path, "abd");
  EXPECT_EQ(*store_->item_asset_file_valid(asset), false);
  EXPECT_EQ(store_->read_item_asset_bytes(asset).error().outermost(),
            "item asset " + asset.id + " checksum does not match metadata");
  // A missing file is a plain "not valid", but a folder in its place is an error: the check
  // answers false for absent or different content and fails when it cannot read what is there.
  std::filesystem::remove(path);
  EXPECT_EQ(*store_->item_asset_file_valid(asset), false);
  std::filesystem::create_directory(path);
  auto folder = store_->item_asset_file_valid(asset);
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().outermost().starts_with("read item asset ")) << folder.error().full();

  // The file exists, but no row names it. The path is resolved through the registered assets, so
  // being present under the item's folder is not enough.
  const std::string stray = "assets/items/" + item.id + "/unregistered.txt";
  testing::write_file(root() / stray, "x");
  EXPECT_EQ(store_->resolve_registered_asset_path(stray).error().outermost(), "item asset path is not registered");
  // This path would still end inside the data folder, at assets/quenvale.sqlite. It is refused for
  // the ".." itself, before anything is opened.
  asset.relative_path = "assets/items/../quenvale.sqlite";
  EXPECT_EQ(store_->read_item_asset_bytes(asset).error().outermost(), "asset path contains unsafe components");
}

TEST_F(Attachments, FetchedFileIsCheckedThenInstalledWithoutFollowingLinks) {
  const Bytes bytes = {'s', 'y', 'n', 'c'};
  // No row is inserted for this record: the write relies on the path, size and digest it is given.
  ItemAsset asset{.id = "asset_f",
                  .item_id = "item_f",
                  .kind = "file",
                  .capture_mode = CaptureMode::file,
                  .mime_type = "text/plain",
                  .filename = "f.txt",
                  .relative_path = "assets/items/item_f/asset_f.txt",
                  .size_bytes = 4,
                  .sha256 = support::sha256_hex(bytes),
                  .width = 0,
                  .height = 0,
                  .created_at = "2026-03-01T09:00:00+00:00"};
  const auto target = root() / asset.relative_path;

  // Four bytes as recorded, so the digest is what refuses them. Even the item's folder must not
  // appear, so the check has to come before any folder is made.
  EXPECT_EQ(store_->write_item_asset_bytes(asset, Bytes{'s', 'y', 'n', 'k'}).error().outermost(),
            "item asset asset_f checksum does not match metadata");
  EXPECT_FALSE(std::filesystem::exists(target.parent_path())) << "nothing written";

  // A link planted at the target is replaced, never written through.
  const auto outside = root() / "outside.txt";
  testing::write_file(outside, "keep");
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::create_symlink(outside, target);
  ASSERT_TRUE(store_->write_item_asset_bytes(asset, bytes).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(file_bytes(target), "sync");
  EXPECT_EQ(file_bytes(outside), "keep");
  // One entry means the file itself and no temporary file beside it.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(target.parent_path()), std::filesystem::directory_iterator()),
      1);
}

// A fetched file that arrives in pieces is counted and hashed as it is
// written: one longer than its record is refused at the piece that passes
// it, one shorter or different is never installed, and a failing source
// keeps its own error; none leaves a file, a temporary file or a folder.
TEST_F(Attachments, FetchedFileInPiecesIsInstalledOnlyWholeAndMatching) {
  const std::string text = "streamed bytes";
  ItemAsset asset{.id = "asset_p",
                  .item_id = "item_p",
                  .kind = "file",
                  .capture_mode = CaptureMode::file,
                  .mime_type = "text/plain",
                  .filename = "p.txt",
                  .relative_path = "assets/items/item_p/asset_p.txt",
                  .size_bytes = static_cast<std::int64_t>(text.size()),
                  .sha256 = support::sha256_hex(text),
                  .width = 0,
                  .height = 0,
                  .created_at = "2026-03-01T09:00:00+00:00"};
  const auto target = root() / asset.relative_path;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool source_fails;
    const char* error;  // nullptr: installed
    // Counts the pieces offered to the sink, including the one it refuses.
    std::size_t pieces_taken;
  };
  // The record is 14 bytes long. "too long" reaches 9 and then 18, so it stops at the second piece
  // and the last two are never offered. "different" has 14 bytes and falls to the digest, while
  // "source fails" stops at 9 but must report its own error, not the size. "whole" adds up to 6 +
  // 5 + 3 = 14. It has to stay last, because it creates the folder that the other cases expect to
  // be absent.
  const std::vector<Case> cases = {
      {"too long",
       {"streamed ", "bytes and", " more", " still"},
       false,
       "item asset asset_p size does not match metadata",
       2},
      {"too short", {"streamed"}, false, "item asset asset_p size does not match metadata", 1},
      {"different", {"streamed BYTES"}, false, "item asset asset_p checksum does not match metadata", 1},
      {"source fails", {"streamed "}, true, "the service went away", 1},
      {"whole", {"stream", "ed by", "tes"}, false, nullptr, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t taken = 0;
    const auto written = store_->write_item_asset_from(asset, [&](const auto& sink) -> support::Status {
      for (const auto& piece : c.pieces) {
        // Counted before the sink is called, because a refusal leaves the lambda at once.
        ++taken;
        QV_CHECK(sink(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())));
      }
      if (c.source_fails) return support::Error("the service went away");
      return {};
    });
    EXPECT_EQ(taken, c.pieces_taken);
    if (c.error == nullptr) {
      ASSERT_TRUE(written.ok()) << written.error().full();
      EXPECT_EQ(file_bytes(target), text);
      continue;
    }
    ASSERT_FALSE(written.ok());
    // Searched in the full text, so the message may sit below an outer one.
    EXPECT_NE(written.error().full().find(c.error), std::string::npos) << written.error().full();
    // Content that contradicts its record is reported as invalid data, which lets a caller tell it
    // from a source that failed. The kind of the source's own error is not checked here.
    if (std::string_view(c.error).starts_with("item asset")) {
      EXPECT_EQ(written.error().kind(), support::ErrorKind::invalid_data);
    }
    EXPECT_FALSE(std::filesystem::exists(target.parent_path())) << "nothing left behind";
  }
}

}  // namespace
}  // namespace quenvale::core
