// The archive's documents and notes: the manifest's exact text and strict
// reading, the note slugs, paths and Markdown, and the path rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/archive/export.hpp"
#include "backup/archive/manifest.hpp"
#include "temp_dir.hpp"

namespace quenvale::backup::archive {
namespace {

using test_support::TempDir;

// Fields not set here, such as the format name, the version and the paths, come from the struct's
// defaults, so a changed default fails this test too.
TEST(Manifest, EncodesTheFormatsExactText) {
  BackupArchiveManifest m;
  m.created_at = "2026-03-01T09:15:00+00:00";
  m.app_version = "0.3.0";
  m.files = {"manifest.json", "data/quenvale.json"};
  // Four different numbers, so that two counts written under each other's names would show.
  m.counts = {3, 1, 5, 2};
  EXPECT_EQ(manifest::encode_manifest(m),
            "{\n"
            "  \"format\": \"quenvale-backup\",\n"
            "  \"formatVersion\": 1,\n"
            "  \"createdAt\": \"2026-03-01T09:15:00+00:00\",\n"
            "  \"appVersion\": \"0.3.0\",\n"
            "  \"dataPath\": \"data/quenvale.json\",\n"
            "  \"sqlitePath\": \"data/quenvale.sqlite\",\n"
            "  \"assetsRoot\": \"assets/\",\n"
            "  \"notesRoot\": \"notes/\",\n"
            "  \"files\": [\n"
            "    \"manifest.json\",\n"
            "    \"data/quenvale.json\"\n"
            "  ],\n"
            "  \"counts\": {\n"
            "    \"spaces\": 3,\n"
            "    \"archivedSpaces\": 1,\n"
            "    \"items\": 5,\n"
            "    \"deletedItems\": 2\n"
            "  },\n"
            "  \"plaintext\": true\n"
            "}");
  // Comparing the whole struct catches a field that is written but not read back.
  auto back = manifest::decode_manifest(manifest::encode_manifest(m));
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, m);
}

TEST(Manifest, DecodingIsStrict) {
  const std::string counts = R"("counts":{"spaces":1,"archivedSpaces":0,"items":0,"deletedItems":0})";
  // The version is pasted in as raw text so that tokens other than integers can be tried. `extra`
  // goes in just before the closing brace and therefore has to begin with a comma.
  auto doc = [&](const std::string& version, const std::string& extra = "") {
    return R"({"format":"quenvale-backup","formatVersion":)" + version +
           R"(,"createdAt":"t","appVersion":"v","dataPath":"d","sqlitePath":"s","assetsRoot":"a","notesRoot":"n","files":[],)" +
           counts + R"(,"plaintext":true)" + extra + "}";
  };
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // Unknown members are accepted, known ones must appear once and with the right type. 1.0 is
  // refused although it equals 1, and 4294967296 is one more than a u32 can hold. The run of
  // 100,000 brackets must end in an error instead of exhausting the stack.
  const std::vector<Case> cases = {
      {doc("1"), ""},
      {doc("1", R"(,"unknown":{"nested":[1,2]})"), ""},
      {doc("1.0"), "invalid type: floating point `1.0`, expected u32 for field `formatVersion`"},
      {doc("-1"), "invalid value: integer `-1`, expected u32 for field `formatVersion`"},
      {doc("4294967296"), "invalid value: integer `4294967296`, expected u32 for field `formatVersion`"},
      {doc("1", R"(,"format":"again")"), "duplicate field `format`"},
      {R"({"format":"quenvale-backup"})", "missing field `formatVersion`"},
      {std::string(100'000, '['), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    // Cut short because one of the texts is 100,000 bytes long.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto r = manifest::decode_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().full();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().full().find(c.error), std::string::npos) << r.error().full();
    }
  }
}

TEST(Manifest, SummaryCountsTheDataNotTheManifest) {
  BackupArchiveManifest m;
  // Values that cannot come from the data, so any 99 in the summary would show that the manifest
  // was counted.
  m.counts = {99, 99, 99, 99};
  m.created_at = "manifest time";
  core::BackupArchiveData data;
  data.exported_at = "data time";
  data.app_version = "9.9.9";
  data.spaces.resize(3);
  // Archived Spaces and deleted items count in the totals as well: three Spaces of which one is
  // archived, two items of which one is deleted.
  data.spaces[1].status = core::SpaceStatus::archived;
  data.items.resize(2);
  data.items[0].status = core::ItemStatus::deleted;
  const auto s = manifest::summary_for_archive(m, data, true);
  EXPECT_EQ(manifest::serialize_backup_summary(s),
            R"({"formatVersion":1,"schemaVersion":3,"exportedAt":"data time","appVersion":"9.9.9","spaceCount":3,)"
            R"("archivedSpaceCount":1,"itemCount":2,"deletedItemCount":1,"hasSqliteSnapshot":true,"plaintext":true})");
}

TEST(NoteSlug, FollowsTheSlugRules) {
  const std::string sixty(60, 'A');
  // U+0130 lower-cases to "i" + U+0307 (three bytes); at 47 bytes the slug passes 48 mid-mapping.
  const std::string dotted_i = std::string(46, 'a') + "\xC4\xB0" + "zzz";
  struct Case {
    std::string text;
    // Nullopt when the text holds no letter or digit; the note paths then use a fixed word,
    // "capture" for a note and "space" for a Space.
    std::optional<std::string> slug;
  };
  // Runs of other characters become one hyphen, and none stays at either end. The last capital
  // sigma turns into σ, not the word-final ς, so position in the word plays no part. The limit
  // counts bytes: for the dotted I, 46 + 1 + 2 = 49, so the mapping is kept whole and the three z
  // are dropped.
  const std::vector<Case> cases = {
      {"Call Anna about the Q3 plan!", "call-anna-about-the-q3-plan"},
      {"!!! ??? ...", std::nullopt},
      {"\xF0\x9F\x98\x80\xF0\x9F\x8E\x89", std::nullopt},
      {"   \t\n", std::nullopt},
      {"", std::nullopt},
      {sixty, std::string(48, 'a')},
      {"ÄÖÜ straße", "äöü-straße"},
      {"ΟΔΟΣ", "οδοσ"},
      {"Work / Client A", "work-client-a"},
      {"Q3_Plan\tÄB9 z\x7f", "q3-plan-äb9-z"},
      {"--leading and trailing--", "leading-and-trailing"},
      {"Ⅻ ½ ٣", "ⅻ-½-٣"},
      {dotted_i, std::string(46, 'a') + "i\xCC\x87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(note_slug(c.text), c.slug);
  }
}

// The id is fixed, which is why the expected paths end in "-item_1.md". Status, kind and queue
// keep their defaults: inbox, plain and inbox.
core::ConsumableItem item(std::string body, std::string space_id, std::string space_name) {
  core::ConsumableItem i;
  i.id = "item_1";
  i.body = std::move(body);
  i.body_format = "plain";
  i.space_id = std::move(space_id);
  i.space_name = std::move(space_name);
  i.source = "quick-capture";
  i.created_at = "2026-03-01T09:15:00+00:00";
  i.updated_at = "2026-03-01T09:16:00+00:00";
  return i;
}

// Deletion outranks everything: the deleted question in Work goes to notes/trash. Otherwise an
// item in General goes into a folder named after its queue, while one in another Space goes into
// that Space's folder with the queue as a prefix of the file name.
TEST(NotePath, SortsNotesByWhereTheItemLives) {
  struct Case {
    core::ConsumableItem item;
    std::string path;
  };
  // Takes its item by value and returns the changed copy, so the helpers can be nested, as in
  // deleted(question(...)).
  auto question = [](core::ConsumableItem i) {
    i.kind = core::ItemKind::question;
    i.queue_id = core::QueueId::questions;
    return i;
  };
  auto deleted = [](core::ConsumableItem i) {
    i.status = core::ItemStatus::deleted;
    return i;
  };
  const std::vector<Case> cases = {
      {item("Buy milk", "space_general", "General"), "notes/inbox/buy-milk-item_1.md"},
      {question(item("Why?", "space_general", "General")), "notes/questions/why-item_1.md"},
      {question(item("Why?", "space_w", "Work / Client A")), "notes/spaces/work-client-a/questions-why-item_1.md"},
      {item("Plan", "space_w", "Work / Client A"), "notes/spaces/work-client-a/inbox-plan-item_1.md"},
      {deleted(question(item("Old", "space_w", "Work"))), "notes/trash/old-item_1.md"},
      {item("!!!", "space_e", "\xF0\x9F\x98\x80"), "notes/spaces/space/inbox-capture-item_1.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest::note_path_for_item(c.item), c.path);
}

TEST(NoteMarkdown, FrontMatterThenTheBodyUnchanged) {
  // The body looks like front matter itself and must still follow the real block untouched. The
  // quote and the line break in the Space name have to be escaped, or the name would break out of
  // its line.
  auto i = item("---\nfront: matter\n---\nbody line\n", "space_w", "Say \"hi\"\nthere");
  i.starred_at = "2026-03-02T00:00:00+00:00";
  // Times that are not set are written as a bare null, without quotes. The body already ends in a
  // line feed, and one more is added after it.
  EXPECT_EQ(manifest::markdown_for_item(i),
            "---\n"
            "id: \"item_1\"\n"
            "queueId: \"inbox\"\n"
            "spaceId: \"space_w\"\n"
            "spaceName: \"Say \\\"hi\\\"\\nthere\"\n"
            "status: \"inbox\"\n"
            "kind: \"plain\"\n"
            "bodyFormat: \"plain\"\n"
            "source: \"quick-capture\"\n"
            "createdAt: \"2026-03-01T09:15:00+00:00\"\n"
            "updatedAt: \"2026-03-01T09:16:00+00:00\"\n"
            "deletedAt: null\n"
            "purgeAfter: null\n"
            "starredAt: \"2026-03-02T00:00:00+00:00\"\n"
            "---\n"
            "\n"
            "---\nfront: matter\n---\nbody line\n"
            "\n");
}

TEST(Paths, DefaultNameAndRollbackNameUseUtc) {
  // 2026-03-01 00:30:05 UTC: the local date may still be the day before.
  support::ManualClock clock(support::SystemTime(std::chrono::seconds(1772325005)));
  EXPECT_EQ(export_names::default_backup_filename(clock), "quenvale-backup-2026-03-01.quenvale.zip");
  const auto a = manifest::rollback_path_for("/data/q/quenvale.sqlite", clock);
  // Same path and same clock as the call before: only the varying end of the name keeps two
  // rollback files of one second apart.
  const auto b = manifest::rollback_path_for("/data/q/quenvale.sqlite", clock);
  EXPECT_EQ(a.parent_path(), "/data/q");
  EXPECT_TRUE(a.filename().string().starts_with("quenvale.rollback-20260301-003005-")) << a;
  // The end of the name differs from call to call, so its length is checked instead of its text.
  EXPECT_EQ(a.filename().string().size(), std::string("quenvale.rollback-20260301-003005-").size() + 36 + 7);
  EXPECT_NE(a, b);
  // A bare file name has an empty parent, which has to become "." to name a folder.
  EXPECT_EQ(manifest::rollback_path_for("quenvale.sqlite", clock).parent_path(), ".");
}

TEST(Paths, ResolveForCompare) {
  TempDir dir;
  // The temporary folder may itself be reached through a symbolic link; without this the expected
  // paths would not match the resolved ones.
  const auto real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(real / "folder");
  std::filesystem::create_directory_symlink(real / "folder", real / "link");
  // Only db.sqlite exists. new.zip never does, which shows that the last part of a path may be
  // missing while its parent folder must resolve.
  std::ofstream(real / "folder" / "db.sqlite") << "x";
  struct Case {
    std::filesystem::path path;
    std::string expected;  // a path, or the error's outermost text
  };
  const std::vector<Case> cases = {
      {real / "link" / "db.sqlite", (real / "folder" / "db.sqlite").string()},
      {real / "link" / "new.zip", (real / "folder" / "new.zip").string()},
      {real / "folder" / ".." / "folder" / "./db.sqlite", (real / "folder" / "db.sqlite").string()},
      {real / "missing" / "new.zip", "resolve parent directory for " + (real / "missing" / "new.zip").string()},
      {"", "path has no file name: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolve_path_for_compare(c.path);
    // One comparison serves both results: a success compares the resolved path, a failure its
    // outermost message.
    EXPECT_EQ(r.ok() ? r->string() : r.error().outermost(), c.expected);
  }
}

}  // namespace
}  // namespace quenvale::backup::archive
