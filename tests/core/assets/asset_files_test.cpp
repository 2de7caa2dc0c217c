/*
 * Checks the rules an attachment must meet on its way into and out of the data folder. Drafts go
 * through prepare_item_assets, which either refuses them with a message or returns the records to
 * be stored, with generated ids, paths and digests. The later tests cover the other direction:
 * turning a stored relative path into a place under the data root, and comparing bytes with the
 * size and digest in their record. Refusals are compared word for word, so rewording a message
 * means changing the tables here.
 */
#include "core/assets/asset_files.hpp"

#include <gtest/gtest.h>

#include "asset_test_support.hpp"
#include "support/sha256.hpp"

namespace quenvale::core::assets {
namespace {

using core::testing::Bytes;
using core::testing::file_draft;
using core::testing::image_draft;
using core::testing::jpeg_bytes;
using core::testing::png_bytes;

// The item id and the timestamp are fixed here and come back in the expected relative paths and in
// created_at.
Result<std::vector<ItemAsset>> prepare_one(DecodedCaptureAsset draft) {
  std::vector<DecodedCaptureAsset> drafts{std::move(draft)};
  return prepare_item_assets("item_1", drafts, "2026-03-01T09:00:00+00:00");
}

// Folds both outcomes into one string so a table can hold either. Just the outermost message is
// compared, so detail from an image decoder deeper in the chain may change freely.
std::string refusal(DecodedCaptureAsset draft) {
  auto r = prepare_one(std::move(draft));
  return r.ok() ? "accepted" : r.error().outermost();
}

TEST(PrepareItemAssets, RefusesBadAttachmentsWithTheirMessage) {
  const Bytes png = png_bytes(100, 50);
  Bytes truncated_jpeg = jpeg_bytes(64, 64);
  // Half the file keeps its leading signature, so the bytes are still identified as a JPEG and the
  // refusal comes from decoding.
  truncated_jpeg.resize(truncated_jpeg.size() / 2);
  // Used twice: declared as a GIF it is refused for its type, declared as a PNG it is refused
  // because the bytes disagree with the declaration.
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  // The rows also pin which check speaks. The "bomb" declares the same 60000 by 60000 as its
  // header, so decoding has to refuse it rather than the comparison of dimensions. The "swapped
  // sides" row has 5000 pixels either way, which shows that width and height are compared one by
  // one.
  struct Case {
    const char* name;
    DecodedCaptureAsset draft;
    std::string expected;
  } cases[] = {
      {"empty", file_draft("a.txt", {}), "capture asset cannot be empty"},
      {"one byte over", file_draft("a.bin", Bytes(kMaxAssetBytes + 1, 'x')), "capture asset exceeds 25 MiB limit"},
      {"blank name", file_draft("   "), "file attachment requires a filename"},
      {"slash", file_draft("a/b.txt"), "file attachment filename must not contain path separators"},
      {"dot", file_draft("."), "file attachment filename must not contain path separators"},
      {"dot dot", file_draft(".."), "file attachment filename must not contain path separators"},
      {"trailing slash", file_draft("a/"), "file attachment filename must not contain path separators"},
      {"zero width", image_draft(png, "image/png", 0, 50), "capture asset dimensions must be positive"},
      {"gif mime", image_draft(gif, "image/gif", 1, 1), "unsupported capture asset mime type: image/gif"},
      {"png declared jpeg", image_draft(png, "image/jpeg", 100, 50),
       "capture asset bytes do not match declared mime type"},
      {"gif declared png", image_draft(gif, "image/png", 1, 1), "capture asset bytes do not match declared mime type"},
      {"no signature", image_draft({'h', 'e', 'l', 'l', 'o'}, "image/png", 1, 1), "identify capture asset image"},
      {"claims png", image_draft({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0}, "image/png", 1, 1),
       "decode capture asset image"},
      {"truncated jpeg", image_draft(truncated_jpeg, "image/jpeg", 64, 64), "decode capture asset image"},
      {"bomb", image_draft(core::testing::png_claiming(60000, 60000), "image/png", 60000, 60000),
       "decode capture asset image"},
      {"swapped sides", image_draft(png_bytes(50, 100), "image/png", 100, 50),
       "capture asset dimensions do not match image bytes"},
  };
  // Each draft is moved out of its row, so the loop variable is not const and the table is spent
  // afterwards.
  for (auto& c : cases) EXPECT_EQ(refusal(std::move(c.draft)), c.expected) << c.name;
}

// Together with the "one byte over" row above, this makes the limit inclusive.
TEST(PrepareItemAssets, AcceptsExactlyTheSizeLimit) {
  EXPECT_EQ(refusal(file_draft("a.bin", Bytes(kMaxAssetBytes, 'x'))), "accepted");
}

// The extension is what follows the last dot, trimmed, lower-cased and stripped of punctuation: "
// Report.PDF " gives ".pdf" and "x.b-c" gives ".bc". A name whose one dot comes first or last has
// none. A backslash is an ordinary character here, unlike the slash refused above.
TEST(PrepareItemAssets, FileNamesAndExtensions) {
  struct Case {
    std::string name;
    std::string extension;
  } cases[] = {
      {" Report.PDF ", ".pdf"}, {"a.tar.gz", ".gz"},         {".bashrc", ""}, {"README", ""}, {"notes.", ""},
      {"x.b-c", ".bc"},         {"back\\slash.txt", ".txt"},
  };
  for (const auto& c : cases) {
    auto r = prepare_one(file_draft(c.name));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
    const ItemAsset& a = r->front();
    EXPECT_EQ(a.filename, c.name) << "kept untrimmed";
    EXPECT_EQ(a.relative_path, "assets/items/item_1/" + a.id + c.extension) << c.name;
    EXPECT_EQ(a.width, 0);
    EXPECT_EQ(a.height, 0);
  }
}

TEST(PrepareItemAssets, ImageRecord) {
  const Bytes jpeg = jpeg_bytes(40, 30);
  auto r = prepare_one(image_draft(jpeg, "image/jpeg", 40, 30, CaptureMode::area));
  ASSERT_TRUE(r.ok()) << r.error().full();
  const ItemAsset& a = r->front();
  EXPECT_TRUE(a.id.starts_with("asset_"));
  // The prefix "asset_" has 6 characters and the generated part has 32.
  EXPECT_EQ(a.id.size(), 6u + 32u);
  // An image takes its name from its id and its type, so image/jpeg becomes ".jpg".
  EXPECT_EQ(a.filename, a.id + ".jpg");
  EXPECT_EQ(a.relative_path, "assets/items/item_1/" + a.id + ".jpg");
  EXPECT_EQ(a.kind, "image");
  EXPECT_EQ(a.capture_mode, CaptureMode::area);
  EXPECT_EQ(a.size_bytes, static_cast<std::int64_t>(jpeg.size()));
  EXPECT_EQ(a.sha256, support::sha256_hex(jpeg));
  EXPECT_EQ(a.created_at, "2026-03-01T09:00:00+00:00");
}

// The rows fix the order of the checks as well as their results. A leading "." or a ".." anywhere
// is an unsafe component, while a "." further in gets past that check and fails on the required
// prefix. The explicit length 22 keeps both NUL characters in the string, which a plain literal
// would cut at the first one. A name such as ".hidden" is not a dot component and is accepted.
TEST(PathGuards, RefuseEscapes) {
  const std::filesystem::path root = "/data";
  struct Case {
    std::string relative;
    std::string expected;
  } cases[] = {
      {"assets/items/i/a.png", "/data/assets/items/i/a.png"},
      {"assets/items/../../etc/passwd", "asset path contains unsafe components"},
      {"assets/items/i/..", "asset path contains unsafe components"},
      {"/etc/passwd", "asset path must be relative"},
      {"./assets/items/i/a.png", "asset path contains unsafe components"},
      {std::string("assets/items/i/a\0.png\0", 22), "asset path contains unsafe components"},
      {"assets/./items/i/a.png", "asset path must stay under assets/items"},
      {"cache/assets/items/i/a.png", "asset path must stay under assets/items"},
      {"assets/items/i/.hidden", "/data/assets/items/i/.hidden"},
  };
  for (const auto& c : cases) {
    auto r = asset_path_in_data_root(root, c.relative);
    EXPECT_EQ(r.ok() ? r->string() : r.error().outermost(), c.expected) << c.relative;
  }
  EXPECT_EQ(cache_path_in_data_root(root, "assets/items/i/a.png").error().outermost(),
            "cache path must stay under cache/assets/items");
  // The prefix matches here, so the ".." must be caught by looking at the components.
  EXPECT_EQ(cache_path_in_data_root(root, "cache/assets/items/../x").error().outermost(),
            "cache path contains unsafe components");
  EXPECT_TRUE(safe_relative_path("", "asset path").ok());
}

TEST(VerifyItemAssetBytes, ChecksSizeThenExactLowerCaseDigest) {
  const Bytes bytes = {'a', 'b', 'c'};
  ItemAsset asset;
  asset.id = "asset_x";
  asset.size_bytes = 3;
  asset.sha256 = support::sha256_hex(bytes);
  EXPECT_TRUE(verify_item_asset_bytes(asset, bytes).ok());
  // One byte against a recorded size of 3 would fail the digest too; the message shows that size
  // is compared first.
  EXPECT_EQ(verify_item_asset_bytes(asset, Bytes{'a'}).error().outermost(),
            "item asset asset_x size does not match metadata");
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // digest of "abc" contains letters, so upper case really changes it.
  for (auto& c : asset.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify_item_asset_bytes(asset, bytes).error().outermost(),
            "item asset asset_x checksum does not match metadata");
}

}  // namespace
}  // namespace quenvale::core::assets
