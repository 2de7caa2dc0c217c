// Export, inspect and import on real stores in temporary folders, with the
// real tools holding the archive to the ZIP and sha256sum formats.

#include "commands/application/backup_service.hpp"
#include "core/store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): setenv
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "core/assets/import_switch.hpp"
#include "core/assets/work_files.hpp"
#include "core/sqlite/sqlite.hpp"
#include "small_file_system.hpp"
#include "support/image/image.hpp"
#include "temp_dir.hpp"
#include "tools/fault_vfs.hpp"
#include "tools/store_check.hpp"

namespace quenvale::commands::application::backup_service {
namespace {

namespace fs = std::filesystem;
using core::QuenvaleStore;
using core::StoreHandle;
using test_support::TempDir;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

StoreHandle open_store(const fs::path& db) {
  auto s = QuenvaleStore::open_at(db);
  if (!s.ok()) ADD_FAILURE() << s.error().full();
  return std::move(s).value();
}

std::vector<std::uint8_t> png_bytes() {
  support::image::Image img;
  img.width = 3;
  img.height = 2;
  img.pixels.assign(3 * 2 * 4, 0x7f);
  return support::image::encode_png(img).value();
}

core::DecodedCaptureAsset image_asset() {
  core::DecodedCaptureAsset a;
  a.mode = core::CaptureMode::paste;
  a.kind = core::AssetKind::image;
  a.mime_type = "image/png";
  a.bytes = png_bytes();
  a.width = 3;
  a.height = 2;
  return a;
}

core::DecodedCaptureAsset file_asset(const std::string& name, const std::string& content) {
  core::DecodedCaptureAsset a;
  a.mode = core::CaptureMode::file;
  a.kind = core::AssetKind::file;
  a.mime_type = "application/pdf";
  a.original_filename = name;
  a.bytes.assign(content.begin(), content.end());
  return a;
}

// Everything a user can see of a store, as one text.
std::string store_view(QuenvaleStore& store) {
  // The seven built-in types are seeded by each store itself (their times are its own).
  auto types = store.list_space_types(true).value();
  std::erase_if(types, [](const core::SpaceType& t) { return t.is_system; });
  std::string out = core::serialize_space_types(types);
  out += core::serialize_spaces(store.list_spaces(true).value());
  for (const char* view : {"inbox", "questions", "starred", "trash"}) {
    out += core::serialize_consumable_items(store.list_items(view, std::nullopt).value());
  }
  return out;
}

// Relative path to bytes of every file below a folder.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = file_bytes(e.path());
  }
  return out;
}

std::vector<std::string> temp_entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(".tmp") || name.starts_with(".quenvale-")) out.push_back(name);
  }
  return out;
}

class BackupService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    store_ = open_store(db_);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Unicode bodies and Space names, an archived Space, a custom Space Type, a
  // deleted item, image and file attachments and an empty Space.
  void populate() {
    auto& s = *store_;
    const auto type = s.create_space_type("Forschung ✦").value();
    const auto work = s.create_space_with_type("Ärger & Co / Büro", type.id).value();
    const auto old = s.create_space_with_type("Old trips", "space_type_travel").value();
    ASSERT_TRUE(s.create_space_with_type("Empty", "space_type_other").ok());
    auto a = s.capture_item_with_assets("Ask 李 about the \"plan\"\tnow", core::QueueId::questions, work.id, "test",
                                        {image_asset(), file_asset("Quarterly report.pdf", "%PDF-1.4 report")});
    ASSERT_TRUE(a.ok()) << a.error().full();
    ASSERT_TRUE(s.set_item_starred(a->id, true).ok());
    auto b = s.capture_item_with_assets("Trip notes 🧳", std::nullopt, old.id, "test", {});
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(s.archive_space(old.id).ok());
    auto c = s.capture_item_with_assets("to be deleted", std::nullopt, std::nullopt, "test",
                                        {file_asset("x.txt", "deleted but kept")});
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(s.delete_item(c->id).ok());
    ASSERT_TRUE(s.capture_item_with_assets("plain inbox", std::nullopt, std::nullopt, "test", {}).ok());
  }

  TempDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  fs::path data_ = dir_.path() / "data";
  fs::path db_ = data_ / "quenvale.sqlite";
  StoreHandle store_;
};

TEST_F(BackupService, RoundTripThroughRealTools) {
  populate();
  const auto out = dir_.path() / "out" / "backup.quenvale.zip";
  auto exported = backup_export_command(*store_, out.string());
  ASSERT_TRUE(exported.ok()) << exported.error().full();
  EXPECT_EQ(exported->output_path, out.string());
  EXPECT_EQ(exported->summary.item_count, 4U);
  EXPECT_EQ(exported->summary.deleted_item_count, 1U);
  EXPECT_EQ(exported->summary.space_count, 4U);
  EXPECT_EQ(exported->summary.archived_space_count, 1U);
  EXPECT_TRUE(exported->summary.has_sqlite_snapshot);
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_TRUE(temp_entries(out.parent_path()).empty());

  const auto [t_rc, t_out] = run("unzip -tq " + out.string());
  EXPECT_EQ(t_rc, 0) << t_out;
  const auto [py_rc, py_out] =
      run("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
          "assert z.testzip() is None; print(len(z.namelist()))\" " +
          out.string());
  EXPECT_EQ(py_out, "12\n");  // 4 fixed, 3 attachments, 4 notes, the checksum file
  const auto x = dir_.path() / "x";
  const auto [x_rc, x_out] = run("unzip -q " + out.string() + " -d " + x.string() + " && cd " + x.string() +
                                 " && sha256sum -c --quiet checksums.sha256");
  EXPECT_EQ(x_rc, 0) << x_out;
  const auto [l_rc, listing] = run("unzip -Z1 " + out.string());
  EXPECT_TRUE(
      listing.starts_with("manifest.json\ndata/quenvale.json\ndata/quenvale.sqlite\nassets/.keep\nassets/items/"))
      << listing;
  EXPECT_TRUE(listing.ends_with("checksums.sha256\n"));

  auto inspected = backup_inspect_command(out.string());
  ASSERT_TRUE(inspected.ok()) << inspected.error().full();
  EXPECT_EQ(*inspected, exported->summary);

  // A fresh store gets the same lists and the same attachment bytes.
  const auto other_db = dir_.path() / "other" / "quenvale.sqlite";
  auto other = open_store(other_db);
  std::vector<std::string> deleted_for;
  ImportOptions options;
  options.delete_sync_tokens = [&](const std::string& user) { deleted_for.push_back(user); };
  auto imported = backup_import_command(*other, out.string(), true, options);
  ASSERT_TRUE(imported.ok()) << imported.error().full();
  EXPECT_EQ(store_view(*other), store_view(*store_));
  EXPECT_EQ(tree(other_db.parent_path() / "assets"), tree(data_ / "assets"));
  EXPECT_EQ(tree(data_ / "assets").size(), 3U);
  EXPECT_TRUE(fs::exists(imported->rollback_path));
  EXPECT_TRUE(deleted_for.empty()) << "nobody was signed in";
  EXPECT_TRUE(temp_entries(other_db.parent_path()).empty());
  EXPECT_TRUE(fs::is_empty(tmp_));
  auto raw = core::sqlite::Connection::open(other_db).value();
  auto count = [&](const std::string& sql) {
    auto stmt = raw.prepare(sql).value();
    static_cast<void>(stmt.step());
    return stmt.optional_integer(0).value().value_or(-1);
  };
  EXPECT_EQ(count("select count(*) from op_log"), 0);
  EXPECT_EQ(count("select count(*) from sync_history"), 0);
  EXPECT_EQ(count("select count(*) from sync_state where (key, value) in (values ('signed_in','false'),"
                  "('enabled','false'),('paused','true'),('state','signed_out'))"),
            4);
  EXPECT_EQ(count("select count(*) from sync_state where key = 'message'"), 0) << "nobody was signed in to be told";
}

// Unpacked and packed again by Info-ZIP's zip, whose UTF-8 names carry no
// UTF-8 flag but a Unicode Path field: the archive reads and imports as written.
TEST_F(BackupService, ABackupPackedAgainByZipImports) {
  populate();
  const auto out = dir_.path() / "backup.zip";
  auto exported = backup_export_command(*store_, out.string());
  ASSERT_TRUE(exported.ok()) << exported.error().full();
  const auto x = dir_.path() / "x";
  const auto again = dir_.path() / "again.zip";
  const auto [rc, log] = run("export LC_ALL=C.UTF-8 && unzip -q " + out.string() + " -d " + x.string() + " && cd " +
                             x.string() + " && zip -qr " + again.string() + " .");
  ASSERT_EQ(rc, 0) << log;
  const auto [l_rc, listing] = run("LC_ALL=C.UTF-8 unzip -Z1 " + again.string());
  ASSERT_NE(listing.find("\xc3\xa4rger"), std::string::npos) << "no name with a non-ASCII letter: " << listing;

  auto inspected = backup_inspect_command(again.string());
  ASSERT_TRUE(inspected.ok()) << inspected.error().full();
  EXPECT_EQ(*inspected, exported->summary);
  const auto other_db = dir_.path() / "other" / "quenvale.sqlite";
  auto other = open_store(other_db);
  auto imported = backup_import_command(*other, again.string(), true);
  ASSERT_TRUE(imported.ok()) << imported.error().full();
  EXPECT_EQ(store_view(*other), store_view(*store_));
  EXPECT_EQ(tree(other_db.parent_path() / "assets"), tree(data_ / "assets"));
}

// The built-in Space Types are never deleted by an import, so their creation
// time is taken from the archive like every other field.
TEST_F(BackupService, AnImportRestoresTheCreationTimeOfTheBuiltInTypes) {
  auto raw = core::sqlite::Connection::open(db_).value();
  ASSERT_TRUE(raw.execute("update space_types set created_at = '2020-02-02T10:00:00+00:00' where is_system = 1").ok());
  const auto out = dir_.path() / "backup.zip";
  ASSERT_TRUE(backup_export_command(*store_, out.string()).ok());
  const auto other_db = dir_.path() / "other" / "quenvale.sqlite";
  auto other = open_store(other_db);
  auto imported = backup_import_command(*other, out.string(), true);
  ASSERT_TRUE(imported.ok()) << imported.error().full();
  const auto types = other->list_space_types(true).value();
  for (const auto& type : types) {
    if (type.is_system) {
      EXPECT_EQ(type.created_at, "2020-02-02T10:00:00+00:00") << type.id;
    }
  }
}

// The data file renders every body, so it is held to no entry limit, only to
// the archive's total: a store of the longest bodies exports and imports. A
// body above the capture limit is refused.
TEST_F(BackupService, TheDataFileMayOutgrowTheSmallEntriesLimit) {
  std::string body;
  for (int i = 0; body.size() < 700'000; ++i) body += fmt::format("{:08x} ", i);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(store_->capture_item_with_assets(body, std::nullopt, std::nullopt, "test", {}).ok());
  }
  auto longer = store_->capture_item_with_assets(std::string(core::kMaxItemBodyBytes + 1, 'x'), std::nullopt,
                                                 std::nullopt, "test", {});
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().outermost(), core::kItemBodyTooLong);
  ExportOptions export_options;
  const auto out = dir_.path() / "big.zip";
  auto exported = backup_export_command(*store_, out.string(), export_options);
  ASSERT_TRUE(exported.ok()) << exported.error().full();
  const auto other_db = dir_.path() / "other" / "quenvale.sqlite";
  auto other = open_store(other_db);
  ImportOptions import_options;
  import_options.limits = export_options.limits;
  auto imported = backup_import_command(*other, out.string(), true, import_options);
  ASSERT_TRUE(imported.ok()) << imported.error().full();
  EXPECT_EQ(store_view(*other), store_view(*store_));
}

// More items than any count limit once allowed (each is a note entry):
// filled by plain SQL, exported, and imported into another store whole.
TEST_F(BackupService, AStoreOfMoreThanFiftyThousandItemsExportsAndImports) {
  constexpr int kItems = 50'200;
  {
    auto db = core::sqlite::Connection::open(store_->database_path().value());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        db->execute(
              fmt::format("with recursive n(x) as (select 0 union all select x + 1 from n where x < {}) "
                          "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, "
                          "source, created_at, updated_at) select printf('item_%032x', x), 'note ' || x, 'plain', "
                          "'inbox', 'plain', 'inbox', 'space_general', printf('%012d', x), 'test', "
                          "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + x, 'unixepoch'), "
                          "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + x, 'unixepoch') from n",
                          kItems - 1))
            .ok());
  }
  const auto out = dir_.path() / "many.zip";
  auto exported = backup_export_command(*store_, out.string());
  ASSERT_TRUE(exported.ok()) << exported.error().full();
  EXPECT_EQ(exported->summary.item_count, static_cast<std::uint64_t>(kItems));
  const auto other_db = dir_.path() / "other" / "quenvale.sqlite";
  auto other = open_store(other_db);
  auto imported = backup_import_command(*other, out.string(), true);
  ASSERT_TRUE(imported.ok()) << imported.error().full();
  EXPECT_EQ(imported->summary.item_count, static_cast<std::uint64_t>(kItems));
  EXPECT_EQ(store_view(*other), store_view(*store_));
}

// A killed export leaves its half-written archive beside the target and its
// workspace in the temporary folder; the next export into that folder removes
// both, and leaves alone what a running export holds.
TEST_F(BackupService, TheNextExportRemovesWhatAKilledOneLeft) {
  const auto folder = dir_.path() / "out";
  fs::create_directories(folder);
  std::ofstream(folder / ".quenvale-backup-AbC123.tmp") << "half an archive";
  fs::create_directories(tmp_ / ".quenvale-tmp-Zz99yy");
  std::ofstream(tmp_ / ".quenvale-tmp-Zz99yy" / "quenvale.sqlite") << "half a copy";
  fs::create_directories(tmp_ / "someone-elses");
  auto running = core::assets::work_files::create_locked_archive_file(folder);
  ASSERT_TRUE(running.ok()) << running.error().full();
  auto exported = backup_export_command(*store_, (folder / "backup.zip").string());
  ASSERT_TRUE(exported.ok()) << exported.error().full();
  EXPECT_EQ(temp_entries(folder), std::vector<std::string>{running->path.filename().string()});
  EXPECT_EQ(temp_entries(tmp_), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(tmp_ / "someone-elses"));
}

TEST_F(BackupService, ExportRefusesPathsOfTheLiveStore) {
  fs::create_directories(dir_.path() / "links");
  fs::create_symlink(db_, dir_.path() / "links" / "db-link");
  const std::string refused = "backup output path must not be the active Quenvale database";
  struct Case {
    fs::path output;
    std::string error;
  };
  const std::vector<Case> cases = {
      {db_, refused},
      {dir_.path() / "links" / "db-link", refused},
      {data_ / "." / "quenvale.sqlite", refused},
      {data_ / ".." / "data" / "quenvale.sqlite", refused},
      {data_ / "quenvale.sqlite-wal", refused},
      {data_ / "quenvale.sqlite-journal", refused},
      {data_ / "assets" / "items" / "x.zip", "backup output path must not be inside the Quenvale assets folder"},
      {"", "path has no file name: "},
      {std::string("a\0b.zip", 7), "backup path must not contain a NUL byte"},
  };
  const auto before = file_bytes(db_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = backup_export_command(*store_, c.output.native());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), c.error);
    EXPECT_TRUE(fs::is_empty(tmp_));
    EXPECT_TRUE(temp_entries(data_).empty());
  }
  EXPECT_EQ(file_bytes(db_), before);
  EXPECT_FALSE(fs::exists(data_ / "quenvale.sqlite-journal"));
}

TEST_F(BackupService, FailedExportsLeaveTheTargetAsItWas) {
  populate();
  const auto folder = dir_.path() / "out";
  // A folder as the target: built and read back, then the rename fails.
  fs::create_directories(folder / "a-folder");
  auto to_folder = backup_export_command(*store_, (folder / "a-folder").string());
  ASSERT_FALSE(to_folder.ok());
  EXPECT_EQ(to_folder.error().outermost(), "finalize backup archive to " + (folder / "a-folder").string());
  EXPECT_TRUE(temp_entries(folder).empty());

  // A database copy above its entry's limit: no archive, the old file stays.
  const auto target = folder / "existing.zip";
  std::ofstream(target) << "previous backup";
  ExportOptions tight;
  tight.limits.store_entry_bytes = 65536;
  auto too_big = backup_export_command(*store_, target.string(), tight);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().outermost(),
            "backup entry data/quenvale.sqlite exceeds maximum allowed size of 65536 bytes");
  EXPECT_EQ(file_bytes(target), "previous backup");
  EXPECT_TRUE(temp_entries(folder).empty());
  EXPECT_TRUE(fs::is_empty(tmp_));
  // Every kind of entry is held to its own limit as it is written, as a reader holds it.
  struct Limit {
    std::uint64_t backup::archive::ReaderLimits::*field;
    std::string first_entry;
  };
  for (const Limit& limit : {Limit{&backup::archive::ReaderLimits::asset_entry_bytes, "assets/items/"},
                             Limit{&backup::archive::ReaderLimits::other_entry_bytes, "notes/"}}) {
    SCOPED_TRACE(limit.first_entry);
    ExportOptions small;
    small.limits.*limit.field = 1;
    auto refused = backup_export_command(*store_, target.string(), small);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().outermost().starts_with("backup entry " + limit.first_entry)) << refused.error().full();
    EXPECT_TRUE(refused.error().outermost().ends_with(" exceeds maximum allowed size of 1 bytes"))
        << refused.error().full();
    EXPECT_EQ(file_bytes(target), "previous backup");
    EXPECT_TRUE(temp_entries(folder).empty());
  }

  // An attachment whose bytes are not its row's any more (its size the same,
  // so only its digest tells): the bytes written are checked, the old file stays.
  const auto files = tree(data_ / "assets");
  const auto first = data_ / "assets" / files.begin()->first;
  const std::string original = file_bytes(first);
  std::string altered = original;
  altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x20);
  std::ofstream(first, std::ios::binary | std::ios::trunc) << altered;
  auto changed = backup_export_command(*store_, target.string());
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(changed.error().outermost().starts_with("backup asset assets/items/")) << changed.error().full();
  EXPECT_TRUE(changed.error().outermost().ends_with(" checksum does not match metadata")) << changed.error().full();
  EXPECT_EQ(file_bytes(target), "previous backup");
  EXPECT_TRUE(temp_entries(folder).empty());
  std::ofstream(first, std::ios::binary | std::ios::trunc) << original;

  // An attachment file gone from the data folder stops the export before any archive exists.
  fs::remove(data_ / "assets" / files.begin()->first);
  auto missing = backup_export_command(*store_, target.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().outermost().starts_with("read backup asset metadata ")) << missing.error().full();
  EXPECT_EQ(file_bytes(target), "previous backup");
  EXPECT_TRUE(temp_entries(folder).empty());
}

// Attachments of more than the temporary folder holds (a 4 MiB tmpfs, as a
// temporary folder in memory is small beside a store): export, inspect and
// import stream them, the database copy goes beside the archive, and the
// round trip is exact.
TEST_F(BackupService, AStoreLargerThanTheTemporaryFolderIsBackedUp) {
  test_support::SmallFileSystem small(tmp_);
  if (!small.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not allowed here (" << small.error() << ")";
  populate();
  std::mt19937 random(7);
  for (int i = 0; i < 3; ++i) {
    std::string noise(2 * 1024 * 1024, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    ASSERT_TRUE(store_
                    ->capture_item_with_assets(fmt::format("noise {}", i), std::nullopt, std::nullopt, "test",
                                               {file_asset(fmt::format("noise-{}.bin", i), noise)})
                    .ok());
  }
  const auto archive = dir_.path() / "out" / "backup.zip";
  auto exported = backup_export_command(*store_, archive.string());
  ASSERT_TRUE(exported.ok()) << exported.error().full();
  auto inspected = backup_inspect_command(archive.string());
  ASSERT_TRUE(inspected.ok()) << inspected.error().full();
  EXPECT_EQ(*inspected, exported->summary);
  const auto fresh_db = dir_.path() / "fresh" / "quenvale.sqlite";
  auto fresh = open_store(fresh_db);
  auto imported = backup_import_command(*fresh, archive.string(), true);
  ASSERT_TRUE(imported.ok()) << imported.error().full();
  EXPECT_EQ(store_view(*fresh), store_view(*store_));
  EXPECT_EQ(tree(fresh_db.parent_path() / "assets" / "items"), tree(data_ / "assets" / "items"));
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_TRUE(temp_entries(archive.parent_path()).empty());
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// One leaf page of the items table zeroed, as a failing disk leaves it: the
// export refuses as a damaged database (which the user is told in those
// words, with the way back), naming its step, and leaves nothing.
TEST_F(BackupService, AnExportOfADamagedStoreSaysSo) {
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store_
                    ->capture_item_with_assets(fmt::format("note {} {}", i, std::string(400, 'x')), std::nullopt,
                                               std::nullopt, "test", {})
                    .ok());
  }
  store_.reset();
  // The closed store leaves its log; every page goes into the file first.
  {
    auto folding = core::sqlite::Connection::open(db_);
    ASSERT_TRUE(folding.ok() && folding->execute("pragma wal_checkpoint(truncate)").ok());
  }
  ASSERT_FALSE(fs::exists(data_ / "quenvale.sqlite-wal"));
  {
    auto raw = core::sqlite::Connection::open(db_).value();
    auto root = raw.prepare("select rootpage from sqlite_master where name = 'items'").value();
    ASSERT_TRUE(root.step().value());
    const auto root_page = static_cast<std::size_t>(root.integer(0).value());
    auto size = raw.prepare("pragma page_size").value();
    ASSERT_TRUE(size.step().value());
    const auto page_size = static_cast<std::size_t>(size.integer(0).value());
    const std::string bytes = file_bytes(db_);
    const std::size_t header = (root_page - 1) * page_size + (root_page == 1 ? 100 : 0);
    ASSERT_EQ(bytes[header], 0x05) << "the items table fits one page";
    const std::size_t leaf = big_endian(bytes, header + 8, 4);  // its right-most child
    ASSERT_EQ(bytes[(leaf - 1) * page_size], 0x0d);
    std::fstream out(db_, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>((leaf - 1) * page_size));
    out << std::string(page_size, '\0');
  }
  store_ = open_store(db_);
  const auto folder = dir_.path() / "out";
  auto exported = backup_export_command(*store_, (folder / "backup.zip").string());
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().kind(), support::ErrorKind::damaged) << exported.error().full();
  EXPECT_EQ(exported.error().outermost(), "read items for backup archive") << exported.error().full();
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_TRUE(temp_entries(data_).empty());
}

// The file passes the consistency checks; an import starts a new journal, so
// the archive's items have no journal rows.
void expect_consistent(const fs::path& db, const std::string& label) {
  auto checked = test_support::check_store(db);
  if (checked.journal_rows == 0) {
    std::erase_if(checked.problems, [](const std::string& p) { return p.ends_with("has no creation in the journal"); });
  }
  for (const auto& problem : checked.problems) ADD_FAILURE() << label << ": " << problem;
}

class BackupImport : public BackupService {
 protected:
  void SetUp() override {
    BackupService::SetUp();
    populate();
    archive_ = dir_.path() / "backup.zip";
    ASSERT_TRUE(backup_export_command(*store_, archive_.string()).ok());
    // What the archive holds differs from what the store then holds.
    ASSERT_TRUE(store_
                    ->capture_item_with_assets("after the backup", std::nullopt, std::nullopt, "test",
                                               {file_asset("late.txt", "late")})
                    .ok());
    before_view_ = store_view(*store_);
    before_assets_ = tree(data_ / "assets");
  }

  std::vector<fs::path> rollbacks() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().filename().string().starts_with("quenvale.rollback-")) out.push_back(e.path());
    }
    return out;
  }

  void expect_unchanged() {
    EXPECT_EQ(store_view(*store_), before_view_);
    EXPECT_EQ(tree(data_ / "assets"), before_assets_);
    EXPECT_TRUE(temp_entries(data_).empty());
    EXPECT_TRUE(fs::is_empty(tmp_));
  }

  // The view and the attachment files of the archive imported into a fresh store.
  std::pair<std::string, std::map<std::string, std::string>> archived_state() {
    const auto fresh_db = dir_.path() / "fresh" / "quenvale.sqlite";
    auto fresh = open_store(fresh_db);
    EXPECT_TRUE(backup_import_command(*fresh, archive_.string(), true).ok());
    return std::pair{store_view(*fresh), tree(fresh_db.parent_path() / "assets" / "items")};
  }

  fs::path archive_;
  std::string before_view_;
  std::map<std::string, std::string> before_assets_;
};

TEST_F(BackupImport, WithoutConfirmationNothingIsOpened) {
  auto r = backup_import_command(*store_, (dir_.path() / "no-such.zip").string(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "backup import requires --confirm-replace");
  EXPECT_TRUE(rollbacks().empty());
  expect_unchanged();
}

// Rewrites the archive with Python's zipfile, each entry's bytes through
// `change` (a Python expression over `name` and `data`); with `resum` the
// checksum file is computed anew.
void rewrite(const fs::path& from, const fs::path& to, const std::string& change, bool resum) {
  const auto [rc, out] =
      run("python3 -c \"import sys, zipfile, hashlib, json\n"
          "src = zipfile.ZipFile(sys.argv[1])\n"
          "entries = [(i.filename, src.read(i)) for i in src.infolist() if i.filename != 'checksums.sha256']\n"
          "def change(name, data):\n"
          "    return " +
          change +
          "\n"
          "entries = [(n, change(n, d)) for n, d in entries]\n"
          "sums = ''.join(hashlib.sha256(d).hexdigest() + '  ' + n + '\\n' for n, d in entries).encode()\n"
          "if not " +
          (resum ? "True" : "False") +
          ": sums = src.read('checksums.sha256')\n"
          "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
          "    for n, d in entries: z.writestr(n, d)\n"
          "    z.writestr('checksums.sha256', sums)\" " +
          from.string() + " " + to.string());
  ASSERT_EQ(rc, 0) << out;
}

TEST_F(BackupImport, InvalidArchivesChangeNothing) {
  const auto bad = dir_.path() / "bad.zip";
  const auto bytes = file_bytes(archive_);
  const auto db_bytes = file_bytes(db_);
  struct Case {
    std::string label;
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a zip", [&] { std::ofstream(bad, std::ios::binary | std::ios::trunc) << "hello"; }, "open backup zip"},
      {"cut in half",
       [&] { std::ofstream(bad, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2); },
       "open backup zip"},
      {"an altered attachment",
       [&] { rewrite(archive_, bad, "data[:-1] + b'!' if name.startswith('assets/items/') else data", false); },
       "backup checksum mismatch for "},
      {"an unknown Space Type",
       [&] {
         rewrite(archive_, bad,
                 "data.replace(b'\\\"spaceTypeId\\\": \\\"space_type_travel', b'\\\"spaceTypeId\\\": \\\"gone') "
                 "if name == 'data/quenvale.json' else data",
                 true);
       },
       "backup space "},  // "... references missing space type gone"
      {"an unsafe item id",
       [&] {
         rewrite(archive_, bad,
                 "data.replace(b'\\\"id\\\": \\\"item_', b'\\\"id\\\": \\\"../item_', 1) if name == "
                 "'data/quenvale.json' else data",
                 true);
       },
       "backup contains invalid item id: ../item_"},
      // Found as the replacing transaction reads the last item: it ends unwritten.
      {"the last item in a Space it lacks",
       [&] {
         rewrite(archive_, bad,
                 "b'\\\"spaceId\\\": \\\"gone_'.join(data.rsplit(b'\\\"spaceId\\\": \\\"', 1)) if name == "
                 "'data/quenvale.json' else data",
                 true);
       },
       "backup item "},  // "... references missing space gone_space_general"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.make();
    auto r = backup_import_command(*store_, bad.string(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().outermost().starts_with(c.error)) << r.error().full();
    EXPECT_TRUE(rollbacks().empty());
    EXPECT_EQ(file_bytes(db_), db_bytes);
    expect_unchanged();
  }
}

// Items the text lists before its Spaces are checked as the archive is read;
// either order imports the same.
TEST_F(BackupImport, AnArchiveListingItsItemsFirstImportsTheSame) {
  const auto archived = archived_state();
  const auto first = dir_.path() / "items-first.zip";
  rewrite(archive_, first,
          "(lambda d: json.dumps({'items': d['items'], **{k: v for k, v in d.items() if k != 'items'}}).encode())"
          "(json.loads(data)) if name == 'data/quenvale.json' else data",
          true);
  const auto [rc, listed] = run("unzip -p " + first.string() + " data/quenvale.json | head -c 12");
  ASSERT_EQ(listed, "{\"items\": [{") << "the rewrite puts the items first";
  auto imported = backup_import_command(*store_, first.string(), true);
  ASSERT_TRUE(imported.ok()) << imported.error().full();
  EXPECT_EQ(imported->summary.item_count, backup_inspect_command(archive_.string())->item_count);
  EXPECT_EQ(store_view(*store_), archived.first);
  EXPECT_EQ(tree(data_ / "assets" / "items"), archived.second);
}

TEST_F(BackupImport, ReplacesEverythingAndKeepsARollback) {
  const auto archived_view = [&] {
    auto fresh_db = dir_.path() / "fresh" / "quenvale.sqlite";
    auto fresh = open_store(fresh_db);
    EXPECT_TRUE(backup_import_command(*fresh, archive_.string(), true).ok());
    return store_view(*fresh);
  }();
  auto first = backup_import_command(*store_, archive_.string(), true);
  ASSERT_TRUE(first.ok()) << first.error().full();
  auto second = backup_import_command(*store_, archive_.string(), true);
  ASSERT_TRUE(second.ok()) << second.error().full();
  EXPECT_NE(first->rollback_path, second->rollback_path);
  EXPECT_EQ(rollbacks().size(), 2U);
  EXPECT_EQ(fs::path(first->rollback_path).parent_path(), data_);
  EXPECT_EQ(store_view(*store_), archived_view);
  EXPECT_EQ(tree(data_ / "assets").size(), 3U);
  EXPECT_TRUE(temp_entries(data_).empty());
  // The first rollback copy holds the data from before the import.
  auto restored = open_store(first->rollback_path);
  EXPECT_EQ(store_view(*restored), before_view_);
}

// A failure at any step leaves the old data complete (the database put back
// from the rollback copy when the folder switch fails), never a mix.
TEST_F(BackupImport, FaultAtEveryStepLeavesTheOldData) {
  struct Case {
    std::string step;
    int occurrence;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"copy", 1, "stage backup asset files"},
      {"copy", 3, "stage backup asset files"},
      {"replace", 1, "replace local data from backup archive"},
      {"move live", 1, "restore backup asset files"},
      {"activate staged", 1, "restore backup asset files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " #" + std::to_string(c.occurrence));
    int seen = 0;
    ImportOptions options;
    options.fault_probe = [&](std::string_view step) -> support::Status {
      if (step == c.step && ++seen == c.occurrence) return support::make_error("injected fault");
      return {};
    };
    auto r = backup_import_command(*store_, archive_.string(), true, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), c.error);
    EXPECT_EQ(r.error().root(), "injected fault");
    expect_unchanged();
  }
  // Each refused attempt removed the rollback copy it took.
  EXPECT_EQ(rollbacks(), std::vector<fs::path>{});
}

// Copies taken by imports that replaced the data are the user's way back to
// each earlier state: an import refused after its copy (here as a full disk
// would refuse its staging) removes its own copy and prunes none of them.
// Only an import that replaced the data prunes, to the newest few.
TEST_F(BackupImport, ARefusedImportKeepsEveryWayBack) {
  const std::size_t kept = core::assets::work_files::kKeptImportRollbacks;
  for (std::size_t i = 0; i < kept; ++i) ASSERT_TRUE(backup_import_command(*store_, archive_.string(), true).ok());
  auto copies = rollbacks();
  std::sort(copies.begin(), copies.end());
  ASSERT_EQ(copies.size(), kept);
  before_view_ = store_view(*store_);
  before_assets_ = tree(data_ / "assets");
  for (const char* step : {"copy", "marker", "replace", "move live", "activate staged"}) {
    SCOPED_TRACE(step);
    for (int attempt = 0; attempt < 2; ++attempt) {
      ImportOptions options;
      options.fault_probe = [&](std::string_view at) -> support::Status {
        if (at == step) return support::make_error("No space left on device");
        return {};
      };
      ASSERT_FALSE(backup_import_command(*store_, archive_.string(), true, options).ok());
      auto now = rollbacks();
      std::sort(now.begin(), now.end());
      EXPECT_EQ(now, copies);
      expect_unchanged();
    }
  }
  auto replaced = backup_import_command(*store_, archive_.string(), true);
  ASSERT_TRUE(replaced.ok()) << replaced.error().full();
  auto now = rollbacks();
  std::sort(now.begin(), now.end());
  ASSERT_EQ(now.size(), kept);
  EXPECT_TRUE(std::find(now.begin(), now.end(), fs::path(replaced->rollback_path)) != now.end());
}

// The rollback copy is never in WAL mode, not even for a moment: a kill then
// would leave its -wal and -shm beside it.
TEST_F(BackupImport, TheRollbackCopyNeverHasWalFiles) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, data_.c_str(), IN_CREATE), 0);
  auto imported = backup_import_command(*store_, archive_.string(), true);
  ASSERT_TRUE(imported.ok()) << imported.error().full();
  std::vector<std::string> created;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(watch, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if (event->len > 0) created.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  const std::string copy = fs::path(imported->rollback_path).filename().string();
  EXPECT_TRUE(std::find(created.begin(), created.end(), copy) != created.end());
  for (const auto& name : created) EXPECT_FALSE(name.starts_with(copy + "-w") || name.starts_with(copy + "-s")) << name;
  // It holds the data from before the import.
  auto restored = open_store(imported->rollback_path);
  EXPECT_EQ(store_view(*restored), before_view_);
}

// A kill anywhere in the import, from the first staged copy to the marker's
// removal: the child ends with _exit at the Nth step it reaches, as SIGKILL
// would leave it (no destructor runs). The next opening settles the switch:
// the old data with the old files up to the commit, the archive's data with
// its files after it, and nothing of the run left in the data folder.
TEST_F(BackupImport, AKillAtEveryStepIsSettledByTheNextOpening) {
  constexpr int kKilled = 86;
  store_.reset();
  const auto archived = archived_state();
  const auto old_assets = tree(data_ / "assets" / "items");
  std::set<std::string> forward_steps;
  std::set<std::string> back_steps;
  for (int n = 1;; ++n) {
    test_support::TempDir scratch(dir_.path());  // outside the temporary folder the test watches
    const auto data = scratch.path() / "data";
    fs::copy(data_, data, fs::copy_options::recursive);
    const auto db = data / "quenvale.sqlite";
    const auto step_file = scratch.path() / "step";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = QuenvaleStore::open_at(db);
      if (!store.ok()) ::_exit(2);
      int seen = 0;
      ImportOptions options;
      options.fault_probe = [&](std::string_view step) -> support::Status {
        if (++seen == n) {
          std::ofstream(step_file) << step;
          ::_exit(kKilled);
        }
        return {};
      };
      ::_exit(backup_import_command(**store, archive_.string(), true, options).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == kKilled) << "step " << n << " exited " << code;
    const std::string step = code == 0 ? "none" : file_bytes(step_file);
    SCOPED_TRACE("killed at " + step + " #" + std::to_string(n));

    auto reopened = open_store(db);
    const auto view = store_view(*reopened);
    const auto assets = tree(data / "assets" / "items");
    if (view == archived.first) {
      forward_steps.insert(step);
      EXPECT_EQ(assets, archived.second);
    } else {
      back_steps.insert(step);
      EXPECT_EQ(view, before_view_);
      EXPECT_EQ(assets, old_assets);
    }
    reopened.reset();
    expect_consistent(db, step);
    EXPECT_TRUE(temp_entries(data).empty()) << ::testing::PrintToString(temp_entries(data));
    // The reader's folder of the killed run goes with the next read's own.
    ASSERT_TRUE(backup_inspect_command(archive_.string()).ok());
    EXPECT_TRUE(fs::is_empty(tmp_));
    if (code == 0 || ::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(back_steps, (std::set<std::string>{"copy", "marker", "replace"}));
  EXPECT_EQ(forward_steps,
            (std::set<std::string>{"move live", "activate staged", "remove previous", "settle", "none"}));
}

// The exported archive rewritten by Python's zipfile with each method it
// has, written to a file, streamed through a pipe (sizes in data descriptors)
// and with ZIP64 records forced, reads as the same archive.
TEST_F(BackupImport, ArchivesRewrittenByPythonReadTheSame) {
  const auto expected = backup_inspect_command(archive_.string());
  ASSERT_TRUE(expected.ok()) << expected.error().full();
  struct Case {
    std::string method;
    std::string layout;  // file, pipe or zip64
  };
  std::vector<Case> cases;
  for (const char* method : {"ZIP_STORED", "ZIP_DEFLATED", "ZIP_BZIP2", "ZIP_LZMA"}) {
    for (const char* layout : {"file", "pipe", "zip64"}) cases.push_back({method, layout});
  }
  const auto copy = dir_.path() / "python.zip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.layout);
    const std::string target = c.layout == "pipe" ? "sys.stdout.buffer" : "sys.argv[2]";
    const auto [rc, out] =
        run("python3 -c \"import sys, zipfile\n"
            "src = zipfile.ZipFile(sys.argv[1])\n"
            "with zipfile.ZipFile(" +
            target + ", 'w', zipfile." + c.method +
            ") as z:\n"
            "    for info in src.infolist():\n"
            "        with z.open(info.filename, 'w', force_zip64=" +
            (c.layout == "zip64" ? "True" : "False") +
            ") as w:\n"
            "            w.write(src.read(info))\" " +
            archive_.string() + " " + copy.string() + (c.layout == "pipe" ? " | cat > " + copy.string() : ""));
    ASSERT_EQ(rc, 0) << out;
    auto inspected = backup_inspect_command(copy.string());
    ASSERT_TRUE(inspected.ok()) << inspected.error().full();
    EXPECT_EQ(*inspected, *expected);
  }
  // One of them imported gives the archive's data.
  auto imported = backup_import_command(*store_, copy.string(), true);
  ASSERT_TRUE(imported.ok()) << imported.error().full();
  EXPECT_EQ(tree(data_ / "assets").size(), 3U);
}

// A full disk: the export's line ends in the cause's words, and an import
// refused at its rollback copy leaves no part of the copy; neither leaves a
// temporary file.
TEST_F(BackupService, AFullDiskEndsTheLineInItsCauseAndLeavesNothing) {
  populate();
  test_support::SmallFileSystem fs_out(dir_.path() / "full");
  if (!fs_out.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not allowed here (" << fs_out.error() << ")";
  ASSERT_TRUE(test_support::fill_up(dir_.path() / "full" / "filler"));
  auto exported = backup_export_command(*store_, (dir_.path() / "full" / "backup.zip").string());
  ASSERT_FALSE(exported.ok());
  // The database copy is made beside the archive: SQLite's words for the same cause.
  EXPECT_TRUE(exported.error().full().ends_with(": No space left on device") ||
              exported.error().full().ends_with(": database or disk is full"))
      << exported.error().full();
  EXPECT_TRUE(temp_entries(dir_.path() / "full").empty());
  EXPECT_TRUE(fs::is_empty(tmp_));

  const auto archive = dir_.path() / "backup.zip";
  ASSERT_TRUE(backup_export_command(*store_, archive.string()).ok());
  // A store on a disk that fills up while it runs.
  const auto full_db = dir_.path() / "full" / "data" / "quenvale.sqlite";
  std::filesystem::remove(dir_.path() / "full" / "filler");
  auto full_store = open_store(full_db);
  ASSERT_TRUE(test_support::fill_up(dir_.path() / "full" / "filler"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto imported = backup_import_command(*full_store, archive.string(), true);
    ASSERT_FALSE(imported.ok());
    EXPECT_EQ(imported.error().outermost(), "create rollback snapshot before backup import") << imported.error().full();
    std::vector<std::string> rollbacks;
    for (const auto& e : fs::directory_iterator(full_db.parent_path())) {
      if (e.path().filename().string().starts_with("quenvale.rollback-")) rollbacks.push_back(e.path().string());
    }
    EXPECT_EQ(rollbacks, std::vector<std::string>{});
    EXPECT_TRUE(temp_entries(full_db.parent_path()).empty());
  }
}

// The attachments are written on several threads: a disk that fills up
// under one of them refuses the import in the disk's words, with every
// other copy stopped and nothing of the staging, the rollback copy or the
// new data left.
TEST_F(BackupService, AFullDiskWhileStagingRefusesTheImportAndLeavesNothing) {
  populate();
  std::mt19937 random(11);
  for (int i = 0; i < 4; ++i) {
    std::string noise(1536 * 1024, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    ASSERT_TRUE(store_
                    ->capture_item_with_assets(fmt::format("noise {}", i), std::nullopt, std::nullopt, "test",
                                               {file_asset(fmt::format("noise-{}.bin", i), noise)})
                    .ok());
  }
  const auto archive = dir_.path() / "backup.zip";
  ASSERT_TRUE(backup_export_command(*store_, archive.string()).ok());
  test_support::SmallFileSystem small(dir_.path() / "full");
  if (!small.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not allowed here (" << small.error() << ")";
  const auto full_db = dir_.path() / "full" / "data" / "quenvale.sqlite";
  auto full_store = open_store(full_db);
  ASSERT_TRUE(full_store->capture_item_with_assets("kept", std::nullopt, std::nullopt, "test", {}).ok());
  const auto before = store_view(*full_store);
  auto imported = backup_import_command(*full_store, archive.string(), true);
  ASSERT_FALSE(imported.ok());
  EXPECT_EQ(imported.error().outermost(), "stage backup asset files") << imported.error().full();
  EXPECT_TRUE(imported.error().full().ends_with(": No space left on device")) << imported.error().full();
  EXPECT_EQ(store_view(*full_store), before);
  EXPECT_FALSE(fs::exists(full_db.parent_path() / "assets" / "items"));
  EXPECT_TRUE(temp_entries(full_db.parent_path()).empty());
  for (const auto& e : fs::directory_iterator(full_db.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("quenvale.rollback-")) << e.path();
  }
}

// The faults are injected above the file system, so a memory one serves as
// well and spares the real syncs of the sweep below.
fs::path scratch_base() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

// Every read, write, sync and lock SQLite makes during an import is failed in
// turn (once, and as a disk that stays broken from that call on). After each:
// a clear error value or a whole success, a consistent file, and either the
// old data with the old attachments or the archive's data with its own.
TEST_F(BackupImport, EverySqliteFaultLeavesTheOldOrTheNewDataWhole) {
  using test_support::FaultKind;
  store_.reset();
  const auto archived = archived_state();
  const auto old_assets = tree(data_ / "assets" / "items");
  const std::set<std::string> texts = {"create rollback snapshot before backup import",
                                       "replace local data from backup archive", "restore backup asset files"};
  auto& vfs = test_support::FaultVfs::install();
  struct Sweep {
    FaultKind kind;
    bool persistent;
  };
  const Sweep sweeps[] = {{FaultKind::read, false}, {FaultKind::write, false}, {FaultKind::sync, false},
                          {FaultKind::lock, false}, {FaultKind::read, true},   {FaultKind::write, true},
                          {FaultKind::sync, true},  {FaultKind::lock, true}};
  for (const auto& sweep : sweeps) {
    std::uint64_t failures = 0;
    for (std::uint64_t n = 1;; ++n) {
      const std::string label = std::string(test_support::fault_kind_name(sweep.kind)) + " #" + std::to_string(n) +
                                (sweep.persistent ? " and every later one" : "");
      test_support::TempDir scratch(scratch_base());
      const auto data = scratch.path() / "data";
      fs::copy(data_, data, fs::copy_options::recursive);
      const auto db = data / "quenvale.sqlite";
      auto store = open_store(db);

      vfs.arm(sweep.kind, n, sweep.persistent);
      auto r = backup_import_command(*store, archive_.string(), true);
      const bool fired = vfs.fired();
      vfs.disarm();
      store.reset();

      if (!r.ok()) {
        ++failures;
        // A fault in the reader's scratch index refuses the archive before the store is touched.
        const bool reading = r.error().full().find("use backup scratch index") != std::string::npos ||
                             r.error().full().find("create backup scratch index") != std::string::npos;
        EXPECT_TRUE(texts.contains(r.error().outermost()) || reading) << label << ": " << r.error().full();
      }
      expect_consistent(db, label);
      const auto view = store_view(*open_store(db));
      const auto assets = tree(data / "assets" / "items");
      if (r.ok()) {
        EXPECT_EQ(view, archived.first) << label;
        EXPECT_EQ(assets, archived.second) << label;
      } else {
        EXPECT_EQ(view, before_view_) << label << ": " << r.error().full();
        EXPECT_EQ(assets, old_assets) << label;
      }
      EXPECT_TRUE(temp_entries(data).empty()) << label;
      EXPECT_TRUE(fs::is_empty(tmp_)) << label;
      if (!fired || ::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(failures, 0U) << test_support::fault_kind_name(sweep.kind) << ": no fault reached the import";
  }
}

}  // namespace
}  // namespace quenvale::commands::application::backup_service
