// The validation rules, one table per check, with the message each input gets.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "archive_data_fixture.hpp"
#include "backup/archive/validation.hpp"
#include "core/store.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "temp_dir.hpp"

namespace quenvale::backup::archive::validation {
namespace {

using test_support::TempDir;

// Feeds small tables of inputs to the validators and compares the exact text each returns, with an
// empty string standing for success. Most rows apply one change to a value that passes as it
// stands, so a failing row points at a single rule. The builders stack: an image asset starts as a
// file asset, and a file asset sits inside the one-item archive data. Archive data that passes is
// also imported into a store in memory, which ties the validator's verdict to the store's. The
// last test compares metadata with real files in a temporary folder.
std::string outcome(const support::Status& s) { return s.ok() ? "" : s.error().full(); }

TEST(Validation, EntryNames) {
  // Refused names share this prefix. What follows it is the name in its printable form, so the
  // comparison also pins how a NUL byte or a backslash is quoted.
  const std::string unsafe = "backup archive contains unsafe entry path: ";
  struct Case {
    std::string name;
    bool ok;
  };
  // Empty segments, an inner "." and a trailing slash pass, while a leading "." and a ".." in any
  // position are refused. The NUL row gives its length of 3 explicitly, because building the
  // string from the bare literal would stop at the NUL and test "a" instead.
  const std::vector<Case> cases = {
      {"manifest.json", true},
      {"a//b", true},
      {"a/./b", true},
      {"dir/", true},
      {"", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"../x", false},
      {"a/../b", false},
      {"..", false},
      {"./a", false},
      {".", false},
      {"a/..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(validate_zip_entry_name(c.name)), c.ok ? "" : unsafe + support::text::printable(c.name));
  }
}

TEST(Validation, Manifest) {
  struct Case {
    // Applied to a default-built manifest, which the first row shows to be valid without changes.
    // A new default that breaks a rule therefore fails that row first.
    std::function<void(BackupArchiveManifest&)> change;
    std::string error;
    // What the page words the failure by.
    support::ErrorKind kind = support::ErrorKind::other;
  };
  // A version below the range and one above it fail differently: 0 is called invalid and keeps the
  // kind "other", while 2 asks for a newer client and carries upgrade_required.
  const std::vector<Case> cases = {
      {[](BackupArchiveManifest&) {}, ""},
      {[](BackupArchiveManifest& m) { m.format = "other"; }, "backup archive has unsupported format: other",
       support::ErrorKind::format_unsupported},
      {[](BackupArchiveManifest& m) { m.format_version = 0; }, "backup archive format version is invalid"},
      {[](BackupArchiveManifest& m) { m.format_version = 2; },
       "backup archive format version 2 requires a newer Quenvale client", support::ErrorKind::upgrade_required},
      {[](BackupArchiveManifest& m) { m.data_path = "x"; }, "backup manifest points to unexpected data path"},
      {[](BackupArchiveManifest& m) { m.sqlite_path = "x"; }, "backup manifest points to unexpected sqlite path"},
      {[](BackupArchiveManifest& m) { m.plaintext = false; },
       "encrypted Quenvale backup archives are not supported by this client"},
      {[](BackupArchiveManifest& m) {
         // Neither the file list nor the counts are compared with anything at this stage. A
         // manifest naming a file called "anything" and claiming 99 items still passes.
         m.files = {"anything"};
         m.counts.items = 99;
       },
       ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The rows have no labels, so the trace shows their position counted from zero: 0 is the
    // unchanged manifest and 3 is format version 2.
    SCOPED_TRACE(i);
    BackupArchiveManifest m;
    cases[i].change(m);
    const Status checked = validate_manifest(m);
    EXPECT_EQ(outcome(checked), cases[i].error);
    // A kind exists only on a failed status, so it is read only here. If a row expected to fail
    // succeeds, the text comparison above has already reported it.
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().kind(), cases[i].kind);
    }
  }
}

// Builds a file asset that belongs to item_1. The caller picks the path, which has to lie under
// assets/items/item_1/ and be named after the id if the asset is meant to pass.
core::ItemAsset file_asset(std::string id, std::string path) {
  core::ItemAsset a;
  a.id = std::move(id);
  a.item_id = "item_1";
  a.kind = "file";
  a.mime_type = "application/pdf";
  a.filename = "Report.pdf";
  a.relative_path = std::move(path);
  // Equals the length of the ten-byte content that the AssetFiles test writes, so that test has to
  // replace only the digest.
  a.size_bytes = 10;
  // Has the length of a hexadecimal SHA-256 digest but belongs to none of the files written here.
  // A test that compares file contents must set the real digest first.
  a.sha256 = std::string(64, '0');
  a.created_at = "t";
  return a;
}

// Builds on file_asset with an empty path and then derives the path from the file name: "I.png"
// becomes assets/items/item_1/I.png. Rows that need the two to disagree change one of them
// afterwards.
core::ItemAsset image_asset(std::string id, std::string mime, std::string filename) {
  core::ItemAsset a = file_asset(std::move(id), "");
  a.kind = "image";
  a.mime_type = std::move(mime);
  a.filename = std::move(filename);
  // Reads the member and not the parameter, because the parameter was moved from on the line
  // above.
  a.relative_path = "assets/items/item_1/" + a.filename;
  a.width = 4;
  a.height = 3;
  return a;
}

// The rows below count on its layout: spaces[0] is the General space with id space_general, and
// items[0] is item_1 holding asset_1 as its first asset. A change to this layout breaks their
// indexes and messages.
core::BackupArchiveData valid_data() {
  return test_support::one_item_archive_data("t", "b", file_asset("asset_1", "assets/items/item_1/asset_1.pdf"));
}

TEST(Validation, Data) {
  using D = core::BackupArchiveData;
  // Leaves the status and the system mark at their defaults. Rows about archived or built-in types
  // set those fields themselves after building the type.
  auto custom_type = [](std::string id, std::string name) {
    core::SpaceType t;
    t.id = std::move(id);
    t.name = std::move(name);
    return t;
  };
  auto space = [](std::string id, std::string type) {
    core::Space s;
    s.id = std::move(id);
    // Derives the name from the id, so spaces with different ids also have different names and the
    // rule against equal names stays out of rows that test something else.
    s.name = "S " + s.id;
    s.space_type_id = std::move(type);
    return s;
  };
  struct Case {
    std::string label;
    // Edits a private copy of the valid data, so a row may clear or overwrite anything without
    // affecting later rows.
    std::function<void(D&)> change;
    std::string error;
  };
  // Schema version 1 is still accepted, 0 is refused as invalid, and 4 is refused with a request
  // for a newer client.
  const std::vector<Case> cases = {
      {"valid", [](D&) {}, ""},
      {"schema 1", [](D& d) { d.schema_version = 1; }, ""},
      {"schema 0", [](D& d) { d.schema_version = 0; }, "backup json schema version is invalid"},
      {"schema 4", [](D& d) { d.schema_version = 4; }, "backup json schema version 4 requires a newer Quenvale client"},
      {"duplicate type",
       [&](D& d) {
         // The names differ on purpose, leaving the repeated id as the one conflict in this row.
         d.space_types = {custom_type("t1", "A"), custom_type("t1", "B")};
       },
       "backup contains duplicate space type id: t1"},
      {"blank type name", [&](D& d) { d.space_types = {custom_type("t1", "   ")}; },
       "backup contains invalid space type metadata"},
      {"archived type without date",
       [&](D& d) {
         // The type itself is acceptable. Setting the archived status without a date is what makes
         // it fail.
         d.space_types = {custom_type("t1", "A")};
         d.space_types[0].status = core::SpaceStatus::archived;
       },
       "backup archived space type t1 is missing archivedAt"},
      {"built-in type without any listed", [&](D& d) { d.spaces.push_back(space("s1", "space_type_travel")); }, ""},
      {"custom type listed after",
       [&](D& d) {
         // The space refers to the second type in the list, so resolving t9 has to look past t0.
         // The row would fail if only the first listed type were considered.
         d.spaces.push_back(space("s1", "t9"));
         d.space_types = {custom_type("t0", "A"), custom_type("t9", "B")};
       },
       ""},
      {"unknown type", [&](D& d) { d.spaces.push_back(space("s1", "nope")); },
       "backup space s1 references missing space type nope"},
      {"duplicate space", [&](D& d) { d.spaces.push_back(d.spaces[0]); },
       "backup contains duplicate space id: space_general"},
      {"general lower-case", [](D& d) { d.spaces[0].name = "general"; }, "backup General space has invalid metadata"},
      {"general archived", [](D& d) { d.spaces[0].status = core::SpaceStatus::archived; },
       "backup General space must be active"},
      {"no spaces", [](D& d) { d.spaces.clear(); }, "backup must contain exactly one General space"},
      {"duplicate item", [](D& d) { d.items.push_back(d.items[0]); }, "backup contains duplicate item id: item_1"},
      {"item in unknown space", [](D& d) { d.items[0].space_id = "gone"; },
       "backup item item_1 references missing space gone"},
      {"body format", [](D& d) { d.items[0].body_format = "html"; }, "backup item item_1 has invalid body format"},
      {"deleted without date", [](D& d) { d.items[0].status = core::ItemStatus::deleted; },
       "backup deleted item item_1 is missing deletedAt"},
      {"duplicate asset id across items",
       [](D& d) {
         // The copy gets its own item id, owner and path, so asset_1 is the only thing the two
         // items share. This shows that asset ids must be unique across the whole archive and not
         // just within one item.
         auto second = d.items[0];
         second.id = "item_2";
         second.assets[0].item_id = "item_2";
         second.assets[0].relative_path = "assets/items/item_2/asset_1.pdf";
         d.items.push_back(second);
       },
       "backup contains duplicate asset id: asset_1"},
      {"duplicate asset path",
       [](D& d) { d.items[0].assets.push_back(file_asset("asset_2", "assets/items/item_1/asset_1.pdf")); },
       "backup contains duplicate asset path: assets/items/item_1/asset_1.pdf"},
      // Ids and paths must be plain names, so a later export can always write them.
      {"item id with ..",
       [](D& d) {
         // The asset still names item_1 as its owner and in its path. Removing it leaves the item
         // id as the only thing to refuse.
         d.items[0].id = "a/../b";
         d.items[0].assets.clear();
       },
       "backup contains invalid item id: a/../b"},
      {"space id with a slash", [&](D& d) { d.spaces.push_back(space("x/y", "space_type_other")); },
       "backup contains invalid space id: x/y"},
      {"type id with a backslash", [&](D& d) { d.space_types = {custom_type("t\\1", "A")}; },
       "backup contains invalid space type id: t\\1"},
      // An id quoted in a message is escaped and cut.
      {"item id with a line feed", [](D& d) { d.items[0].id = "item\n1"; },
       "backup contains invalid item id: item\\n1"},
      {"item id of 70,000 bytes", [](D& d) { d.items[0].id = std::string(70'000, 'i'); },
       "backup contains invalid item id: " + std::string(80, 'i') + "\u2026"},
      {"space type id of 129 bytes", [&](D& d) { d.space_types = {custom_type(std::string(129, 't'), "A")}; },
       "backup contains invalid space type id: " + std::string(80, 't') + "\u2026"},
      // What the store would refuse, refused here so inspect and import agree.
      {"spaces named alike",
       [&](D& d) {
         // The valid data holds one space, so these two land at positions 1 and 2 and are renamed
         // there. "Work" and " WORK " count as equal, so both surrounding blanks and ASCII case
         // are ignored.
         d.spaces.push_back(space("s1", "space_type_other"));
         d.spaces.push_back(space("s2", "space_type_other"));
         d.spaces[1].name = "Work";
         d.spaces[2].name = " WORK ";
       },
       "backup spaces s1 and s2 have the same name"},
      {"a space named like General",
       [&](D& d) {
         // The General space is part of the comparison, and the message names it first because it
         // comes first in the list.
         d.spaces.push_back(space("s1", "space_type_other"));
         d.spaces[1].name = "GENERAL";
       },
       "backup spaces space_general and s1 have the same name"},
      {"types named alike",
       [&](D& d) {
         d.space_types = {custom_type("t1", "Work"), custom_type("t2", "work")};
       },
       "backup space types t1 and t2 have the same name"},
      {"a type named like a built-in one", [&](D& d) { d.space_types = {custom_type("t1", "TRAVEL")}; },
       "backup space types space_type_travel and t1 have the same name"},
      // SQLite's lower() folds ASCII only: these two are distinct for the store.
      {"types differing in a non-ASCII letter's case",
       [&](D& d) {
         d.space_types = {custom_type("t1", "\u00c4rger"), custom_type("t2", "\u00e4rger")};
       },
       ""},
      {"a built-in type not marked as a system type",
       [&](D& d) {
         // The id alone marks this type as built in. With that id, is_system must be true even
         // when the name matches the built-in one.
         d.space_types = {custom_type("space_type_travel", "Travel")};
         d.space_types[0].is_system = false;
       },
       "backup space type space_type_travel is built in but not marked as a system type"},
      {"a built-in type under another name",
       [&](D& d) {
         // Renaming a built-in type is allowed as long as its id is kept and it is marked as a
         // system type. Being an accepted row, it also goes through the store below.
         d.space_types = {custom_type("space_type_travel", "Trips")};
         d.space_types[0].is_system = true;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each row, since the changes are destructive and would otherwise add up.
    auto d = valid_data();
    c.change(d);
    EXPECT_EQ(outcome(validate_backup_data(d)), c.error);
    // Inspect runs these checks alone: what they accept, an import into a real store must accept.
    if (c.error.empty()) {
      // Each accepted row gets an empty store of its own, so the import result cannot depend on
      // data left by an earlier row.
      auto store = core::QuenvaleStore::open_in_memory();
      ASSERT_TRUE(store.ok()) << store.error().full();
      EXPECT_EQ(outcome((*store)->replace_with_backup_data(d)), "");
    }
  }
}

TEST(Validation, Assets) {
  using A = core::ItemAsset;
  // The id is the one field set, which is enough for the checks made here: the owner comparison
  // and the folder expected in the path.
  core::ConsumableItem item;
  item.id = "item_1";
  struct Case {
    std::string label;
    A asset;
    std::string error;
  };
  // Takes the asset by value and returns the changed copy, so file and png stay valid for all the
  // rows that start from them.
  auto with = [](A a, const std::function<void(A&)>& change) {
    change(a);
    return a;
  };
  // A file asset's last path segment must be its id, alone or followed by a dot and more text.
  // "A", "A.pdf" and "A.tar.gz" pass, while "A0.pdf" merely begins with the id and is refused.
  const A file = file_asset("A", "assets/items/item_1/A");
  const A png = image_asset("I", "image/png", "I.png");
  // The size limit is inclusive: 26,214,400 bytes, which is 25 times 1,024 times 1,024, passes and
  // one byte more fails. An empty file fails with the same message.
  const std::vector<Case> cases = {
      {"file bare id", file, ""},
      {"file with extension", with(file, [](A& a) { a.relative_path = "assets/items/item_1/A.pdf"; }), ""},
      {"file with two extensions", with(file, [](A& a) { a.relative_path = "assets/items/item_1/A.tar.gz"; }), ""},
      {"file id prefix only", with(file, [](A& a) { a.relative_path = "assets/items/item_1/A0.pdf"; }),
       "backup asset A has invalid relative path"},
      {"file in a sub-folder", with(file, [](A& a) { a.relative_path = "assets/items/item_1/sub/A.pdf"; }),
       "backup asset A has invalid relative path"},
      {"file of another item", with(file, [](A& a) { a.item_id = "item_2"; }),
       "backup asset A references item item_2 but is attached to item_1"},
      {"file name with blanks", with(file, [](A& a) { a.filename = "  Report.pdf  "; }), ""},
      {"file name with a slash", with(file, [](A& a) { a.filename = "a/b.pdf"; }),
       "backup asset A has an invalid filename"},
      {"file name dot", with(file, [](A& a) { a.filename = "."; }), "backup asset A has an invalid filename"},
      {"file name dot dot", with(file, [](A& a) { a.filename = ".."; }), "backup asset A has an invalid filename"},
      {"empty", with(file, [](A& a) { a.size_bytes = 0; }), "backup asset A has invalid size"},
      {"too large", with(file, [](A& a) { a.size_bytes = 26'214'401; }), "backup asset A has invalid size"},
      {"largest", with(file, [](A& a) { a.size_bytes = 26'214'400; }), ""},
      {"png", png, ""},
      {"jpg", image_asset("I", "image/jpeg", "I.jpg"), ""},
      {"jpeg extension", image_asset("I", "image/jpeg", "I.jpeg"), "backup asset I filename does not match mime type"},
      {"upper-case extension", image_asset("I", "image/png", "I.PNG"),
       "backup asset I filename does not match mime type"},
      {"gif", image_asset("I", "image/gif", "I.gif"), "backup asset I has unsupported mime type image/gif"},
      {"no width", with(png, [](A& a) { a.width = 0; }), "backup asset I has invalid dimensions"},
      {"image path elsewhere", with(png, [](A& a) { a.relative_path = "assets/items/other/I.png"; }),
       "backup asset I has invalid relative path"},
      // Two spellings of one file would let two assets overwrite each other.
      {"image name with ./",
       with(png,
            [](A& a) {
              // Name and path change together so that they still agree. The refusal then comes
              // from the spelling and not from a mismatch between the two.
              a.filename = "./I.png";
              a.relative_path = "assets/items/item_1/./I.png";
            }),
       "backup asset I has an invalid filename"},
      {"image name with a backslash",
       with(png,
            [](A& a) {
              // Again both fields agree, but the expected message is the one for unsafe entry
              // paths, so this spelling is caught by the path rule and not by the file name rule.
              a.filename = "a\\I.png";
              a.relative_path = "assets/items/item_1/a\\I.png";
            }),
       "backup archive contains unsafe entry path: assets/items/item_1/a\\I.png"},
      {"unknown kind", with(file, [](A& a) { a.kind = "video"; }), "backup asset A has unsupported kind video"},
      {"asset id with a slash", with(file, [](A& a) { a.id = "x/y"; }), "backup contains invalid asset id: x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(validate_backup_asset(item, c.asset)), c.error);
  }
}

TEST(Validation, AssetFiles) {
  TempDir dir;
  const std::string bytes = "0123456789";
  const auto good = dir.path() / "asset-4";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // check opens the file.
  std::ofstream(good) << bytes;
  const auto altered = dir.path() / "asset-5";
  // Ten bytes like the good file, with only the last one different. The size check passes, and the
  // digest has to find the change.
  std::ofstream(altered) << "0123456780";
  const auto shorter = dir.path() / "asset-6";
  // Five bytes where ten are declared. Its digest is wrong as well, so the expected message shows
  // that the size is reported first.
  std::ofstream(shorter) << "01234";
  auto data = valid_data();
  // Replaces the all-zero digest from file_asset with that of the good content. Without this the
  // first row would fail its checksum.
  data.items[0].assets[0].sha256 = support::sha256_hex(bytes);
  // The maps are keyed by the path inside the archive and point to the file on disk, so the key
  // must equal the asset's relative path.
  const std::string path = data.items[0].assets[0].relative_path;
  using Files = std::map<std::string, std::filesystem::path>;
  struct Case {
    std::string label;
    Files files;
    std::string error;
  };
  // The last row maps the good file a second time under a path that no asset names. Its content is
  // fine, but a file without a matching asset is an error too.
  const std::vector<Case> cases = {
      {"all there", Files{{path, good}}, ""},
      {"missing", Files{}, "backup archive missing asset file for item item_1: " + path},
      {"size differs", Files{{path, shorter}}, "backup asset " + path + " size does not match metadata"},
      {"byte differs", Files{{path, altered}}, "backup asset " + path + " checksum does not match metadata"},
      {"left over", Files{{path, good}, {"assets/items/item_1/extra", good}},
       "backup archive contains unreferenced asset file: assets/items/item_1/extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome(validate_backup_asset_files(data, c.files)), c.error);
  }
  // Nothing exists at this path. Only the outermost text is compared, so the test does not depend
  // on the wording of causes beneath it.
  const auto gone = verify_backup_asset_file("label", dir.path() / "nope", 10, "");
  EXPECT_EQ(gone.error().outermost(), "read backup asset metadata " + (dir.path() / "nope").string());
  // The same digest in upper case is refused, so digests are compared as exact lower-case text.
  std::string upper_digest = support::sha256_hex(bytes);
  for (auto& ch : upper_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(outcome(verify_backup_asset_file("label", good, 10, upper_digest)),
            "backup asset label checksum does not match metadata");
}

}  // namespace
}  // namespace quenvale::backup::archive::validation
