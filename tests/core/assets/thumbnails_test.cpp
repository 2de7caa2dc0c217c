/*
 * Checks the thumbnails of captured images at three levels: the size arithmetic, the cache path
 * derived from an asset record, and the files the store hands out. The store tests capture an
 * image first, then ask for its thumbnail by asset id, which leads from the row to the asset file
 * and on to a file in the cache folder. They share one file-backed store per test, and some change
 * files behind its back to find out which one it relied on.
 */
#include "core/assets/thumbnails.hpp"

#include <gtest/gtest.h>

#include "../store_test_support.hpp"
#include "asset_test_support.hpp"
#include "core/store.hpp"
#include "support/image/image.hpp"

namespace quenvale::core::assets::thumbnails {
namespace {

namespace image = support::image;
using core::testing::Bytes;
using core::testing::file_bytes;
using core::testing::image_draft;

// The short edge is rounded down but never below 1: 641x400 gives 400 * 320 / 641 = 199.7, so 199,
// while 321x1 gives 0.99 and is raised to 1. An image whose long edge is exactly 320 is left as it
// is.
TEST(ThumbnailSize, LongEdgeBecomes320AndSmallImagesStay) {
  struct Case {
    std::uint32_t w, h;
    Size expected;
  } cases[] = {
      {4000, 3000, {320, 240}}, {3000, 4000, {240, 320}}, {321, 1, {320, 1}},     {10000, 1, {320, 1}},
      {200, 100, {200, 100}},   {320, 320, {320, 320}},   {641, 400, {320, 199}},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnail_size(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

// No file and no store exist here, so the path can depend only on the record's fields. The digest
// is part of the name, so a record with other content gets another cache file. The mime type picks
// the extension, and one without a thumbnail format is an error instead of a default.
TEST(ThumbnailName, FollowsTheRecordAlone) {
  ItemAsset asset;
  asset.id = "asset_a";
  asset.item_id = "item_i";
  asset.mime_type = "image/jpeg";
  asset.sha256 = "ab12";
  EXPECT_EQ(*item_asset_thumbnail_relative_path(asset), "cache/assets/items/item_i/asset_a/thumb_v1_320_ab12.jpg");
  asset.mime_type = "image/png";
  EXPECT_EQ(*item_asset_thumbnail_relative_path(asset), "cache/assets/items/item_i/asset_a/thumb_v1_320_ab12.png");
  asset.mime_type = "image/gif";
  EXPECT_EQ(item_asset_thumbnail_relative_path(asset).error().outermost(),
            "unsupported capture asset mime type: image/gif");
}

class Thumbnails : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = QuenvaleStore::open_at(dir_.path() / "quenvale.sqlite");
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    store_ = std::move(opened).value();
  }

  // A failed capture is reported here and gives an empty asset, because a helper that returns a
  // value can't use ASSERT_TRUE.
  ItemAsset capture(Bytes bytes, const char* mime, std::uint32_t w, std::uint32_t h) {
    auto item = store_->capture_item_with_assets("n", std::nullopt, std::nullopt, "t",
                                                 {image_draft(std::move(bytes), mime, w, h)});
    EXPECT_TRUE(item.ok()) << item.error().full();
    return item.ok() ? item->assets.at(0) : ItemAsset{};
  }

  image::Image thumbnail_of(const ItemAsset& asset, image::Format expected_format) {
    auto path = store_->resolve_item_asset_thumbnail_path(asset.id);
    EXPECT_TRUE(path.ok()) << path.error().full();
    if (!path.ok()) return {};
    const std::string text = file_bytes(*path);
    const Bytes bytes(text.begin(), text.end());
    // The format is read from the bytes, so a file with the right extension but the wrong encoding
    // fails.
    EXPECT_EQ(*image::sniff_format(bytes), expected_format);
    return *image::decode(bytes);
  }

  // Declared before the store, so it is destroyed after it and the store never outlives its
  // folder.
  core::testing::TempDir dir_;
  StoreHandle store_;
};

TEST_F(Thumbnails, ScalesDownByTheRecordedType) {
  const auto photo = capture(core::testing::jpeg_bytes(4000, 3000), "image/jpeg", 4000, 3000);
  auto t = thumbnail_of(photo, image::Format::jpeg);
  EXPECT_EQ(t.width, 320u);
  EXPECT_EQ(t.height, 240u);

  const auto line = capture(core::testing::png_bytes(321, 1), "image/png", 321, 1);
  t = thumbnail_of(line, image::Format::png);
  EXPECT_EQ(t.width, 320u);
  EXPECT_EQ(t.height, 1u);
}

TEST_F(Thumbnails, SmallPngIsNotScaledUp) {
  const Bytes png = core::testing::png_bytes(200, 100);
  const auto asset = capture(png, "image/png", 200, 100);
  const auto t = thumbnail_of(asset, image::Format::png);
  EXPECT_EQ(t.width, 200u);
  EXPECT_EQ(t.height, 100u);
  EXPECT_EQ(t.pixels, image::decode(png)->pixels) << "no resampling";
}

TEST_F(Thumbnails, ReusesAUsableCacheFileAndRemakesAnOversizedOne) {
  const auto asset = capture(core::testing::png_bytes(640, 400), "image/png", 640, 400);
  auto first = store_->resolve_item_asset_thumbnail_path(asset.id);
  ASSERT_TRUE(first.ok()) << first.error().full();

  // With the asset file gone, only a usable cached thumbnail can answer.
  std::filesystem::remove(dir_.path() / asset.relative_path);
  const Bytes small = core::testing::png_bytes(320, 200);
  core::testing::write_file(*first, std::string(small.begin(), small.end()));
  EXPECT_EQ(*store_->resolve_item_asset_thumbnail_path(asset.id), *first);

  // A long edge of 640 is over the limit, so the cached file is rejected and a new one is
  // attempted. That needs the removed asset file, so the read error proves the oversized file was
  // not served.
  const Bytes big = core::testing::png_bytes(640, 400);
  core::testing::write_file(*first, std::string(big.begin(), big.end()));
  auto remade = store_->resolve_item_asset_thumbnail_path(asset.id);
  ASSERT_FALSE(remade.ok());
  EXPECT_TRUE(remade.error().outermost().starts_with("read item asset ")) << remade.error().full();
}

TEST_F(Thumbnails, RefusesUnregisteredUnsupportedAndChangedAssets) {
  EXPECT_EQ(store_->resolve_item_asset_thumbnail_path("asset_none").error().outermost(),
            "item asset is not registered");
  auto in_memory = QuenvaleStore::open_in_memory();
  ASSERT_TRUE(in_memory.ok());
  EXPECT_EQ((*in_memory)->resolve_item_asset_thumbnail_path("asset_none").error().outermost(),
            "item asset is not registered");

  const auto asset = capture(core::testing::png_bytes(400, 400), "image/png", 400, 400);
  // These 7 bytes differ in length from the recorded PNG, so the size check answers before any
  // digest matters. The failure must also come before the cache folder is made.
  core::testing::write_file(dir_.path() / asset.relative_path, "changed");
  EXPECT_EQ(store_->resolve_item_asset_thumbnail_path(asset.id).error().outermost(),
            "item asset " + asset.id + " size does not match metadata");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "cache/assets/items" / asset.item_id / asset.id));
}

}  // namespace
}  // namespace quenvale::core::assets::thumbnails
