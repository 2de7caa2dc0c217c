/*
 * Builds a throwaway data folder on disk and asks the asset scope for a verdict on percent-encoded
 * paths into it. SetUp lays out real files, folders and symlinks before each test, because
 * verdicts here depend on what exists and where links lead. Each test encodes a path, or writes
 * the escapes by hand, and compares the verdict: serve, missing or forbidden. Missing is expected
 * only inside an allowed root, so a refused path does not tell whether its file exists.
 */
#include "host/asset_scope.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "host/uri.hpp"

namespace quenvale::host {
namespace {
namespace fs = std::filesystem;

class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random number keeps fixtures of tests running at the same time out of each other's
    // folders.
    base_ = fs::temp_directory_path() / ("qv-scope-" + std::to_string(rd()));
    data_ = base_ / "quenvale";
    fs::create_directories(data_ / "assets" / "items" / "item_1");
    fs::create_directories(data_ / "cache" / "assets" / "items");
    // Shares the leading text "assets/items" with an allowed root, so a plain string prefix test
    // would wrongly let it in.
    fs::create_directories(data_ / "assets" / "items-evil");
    write(data_ / "assets" / "items" / "item_1" / "photo 1.png");
    write(data_ / "cache" / "assets" / "items" / "thumb.png");
    write(data_ / "quenvale.sqlite");
    write(data_ / "assets" / "items-evil" / "x.png");
    write(base_ / "secret.txt");
    fs::create_symlink(base_ / "secret.txt", data_ / "assets" / "items" / "item_1" / "escape.png");
    fs::create_symlink(data_ / "assets" / "items" / "item_1" / "photo 1.png",
                       data_ / "cache" / "assets" / "items" / "alias.png");
  }
  // Removes the symlinks themselves and does not follow them.
  void TearDown() override { fs::remove_all(base_); }

  // The temporary stream closes at the end of the statement, so the file is complete on return;
  // its folder must already exist.
  static void write(const fs::path& p) { std::ofstream(p) << "x"; }

  AssetVerdict verdict(const std::string& encoded) const {
    return AssetScope(asset_roots_for_data_root(data_)).decide(encoded).verdict;
  }
  std::string enc(const fs::path& p) const { return percent_encode_component(p.string()); }

  fs::path base_;
  fs::path data_;
};

TEST_F(AssetScopeTest, VerdictTable) {
  const fs::path items = data_ / "assets" / "items";
  struct Case {
    std::string encoded;
    AssetVerdict expected;
    const char* why;
  };
  // Joining with / does not normalize, so the dot-dot parts reach the scope as written:
  // items/../../quenvale.sqlite climbs over items and assets to the database. In the NUL row, the
  // text before %00 names a real attachment, which a reader stopping at the NUL would serve.
  const std::vector<Case> cases = {
      {enc(items / "item_1" / "photo 1.png"), AssetVerdict::serve, "attachment"},
      {(items / "item_1" / "photo%201.png").string(), AssetVerdict::serve, "path escaped only in part"},
      {enc(data_ / "cache" / "assets" / "items" / "thumb.png"), AssetVerdict::serve, "thumbnail"},
      {enc(data_ / "cache" / "assets" / "items" / "alias.png"), AssetVerdict::serve, "symlink staying inside"},
      {enc(items / "item_1" / "gone.png"), AssetVerdict::missing, "missing file inside"},
      {enc(items / "item_1"), AssetVerdict::missing, "a folder inside is no file"},
      {enc(data_ / "quenvale.sqlite"), AssetVerdict::forbidden, "the database"},
      {enc(items / ".." / ".." / "quenvale.sqlite"), AssetVerdict::forbidden, "dot-dot out of the scope"},
      {enc(items / "nope" / ".." / ".." / ".." / "quenvale.sqlite"), AssetVerdict::forbidden,
       "dot-dot through a missing folder"},
      {items.string() + "/%2E%2E/%2E%2E/quenvale.sqlite", AssetVerdict::forbidden, "escaped dot-dot"},
      {enc(items / "item_1" / "escape.png"), AssetVerdict::forbidden, "symlink leading outside"},
      {enc(data_ / "assets" / "items-evil" / "x.png"), AssetVerdict::forbidden, "sibling sharing the prefix"},
      {enc(items), AssetVerdict::forbidden, "the root itself"},
      {enc(base_ / "secret.txt"), AssetVerdict::forbidden, "outside the data folder"},
      {"relative%2Fphoto.png", AssetVerdict::forbidden, "relative path"},
      {enc(items / "item_1" / "photo 1.png") + "%2", AssetVerdict::forbidden, "broken escape"},
      {enc(items / "item_1") + "%2Fphoto%201.png%00.txt", AssetVerdict::forbidden, "escaped NUL"},
      {"", AssetVerdict::forbidden, "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.encoded), c.expected) << c.why << ": " << c.encoded;
}

TEST_F(AssetScopeTest, ADataFolderElsewhereIsRefusedUnderTheUsualScope) {
  const fs::path moved = base_ / "moved";
  fs::create_directories(moved / "assets" / "items");
  write(moved / "assets" / "items" / "a.png");
  // The file exists and its folders have the usual shape, but the roots still come from data_, so
  // existence and layout alone do not earn a serve.
  EXPECT_EQ(verdict(enc(moved / "assets" / "items" / "a.png")), AssetVerdict::forbidden);
}

TEST_F(AssetScopeTest, RefusalNamesTheDecodedPath) {
  const auto d = AssetScope(asset_roots_for_data_root(data_)).decide("%2Fetc%2Fpasswd");
  EXPECT_EQ(d.verdict, AssetVerdict::forbidden);
  EXPECT_EQ(asset_refusal_text(d.requested), "asset protocol not configured to allow the path: /etc/passwd");
}

}  // namespace
}  // namespace quenvale::host
