// The archive reader against hostile and damaged archives: each case gets its
// exact message, nothing is written outside the reader's temporary folder,
// and that folder is gone afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): setenv

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "archive_data_fixture.hpp"
#include "backup/archive/archive_io.hpp"
#include "memory_probe.hpp"
#include "support/json.hpp"
#include "support/sha256.hpp"
#include "temp_dir.hpp"
#include "zip_fixture.hpp"

namespace quenvale::backup::archive {
namespace {

using test_support::RawEntry;
using test_support::RawZip;
using test_support::TempDir;

using Entries = std::vector<std::pair<std::string, std::string>>;

const std::string kAssetPath = "assets/items/item_1/asset_1.pdf";
const std::string kAssetBytes = "%PDF-1.4 a small file";

core::BackupArchiveData fixture_data() {
  core::ItemAsset a;
  a.id = "asset_1";
  a.item_id = "item_1";
  a.kind = "file";
  a.mime_type = "application/pdf";
  a.filename = "Report.pdf";
  a.relative_path = kAssetPath;
  a.size_bytes = static_cast<std::int64_t>(kAssetBytes.size());
  a.sha256 = support::sha256_hex(kAssetBytes);
  return test_support::one_item_archive_data("2026-03-01T09:15:00+00:00", "Buy milk", a);
}

std::string manifest_text(const std::string& created_at = "2026-03-01T09:15:00+00:00") {
  BackupArchiveManifest m;
  m.created_at = created_at;
  m.app_version = "0.3.0";
  return manifest::encode_manifest(m);
}

// A valid archive's entries, without the checksum file.
Entries valid_entries() {
  return {
      {"manifest.json", manifest_text()},
      {"data/quenvale.json", core::serialize_backup_archive_data_pretty(fixture_data())},
      {"data/quenvale.sqlite", "not really a database"},
      {"assets/.keep", ""},
      {kAssetPath, kAssetBytes},
      {"notes/inbox/buy-milk-item_1.md", "---\n"},
  };
}

// The checksum lines of the entries at `at`, in that order.
std::string checksum_lines(const Entries& entries, std::initializer_list<std::size_t> at) {
  std::string out;
  for (const std::size_t i : at) out += support::sha256_hex(entries[i].second) + "  " + entries[i].first + "\n";
  return out;
}

std::string checksums_of(const Entries& entries) {
  std::string out;
  for (const auto& [name, bytes] : entries) out += support::sha256_hex(bytes) + "  " + name + "\n";
  return out;
}

RawZip zip_of(const Entries& entries) {
  RawZip zip;
  for (const auto& [name, bytes] : entries) zip.add(test_support::deflated_entry(name, bytes));
  return zip;
}

RawZip valid_zip(Entries entries = valid_entries()) {
  const auto sums = checksums_of(entries);
  entries.emplace_back("checksums.sha256", sums);
  return zip_of(entries);
}

class ArchiveReader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // The outcome's text ("" for success); asserts nothing is left behind.
  std::string read(const RawZip& zip, const ReaderLimits& limits = {}) {
    const auto path = dir_.path() / "in" / "backup.zip";
    std::filesystem::create_directories(path.parent_path());
    zip.write(path);
    std::string text;
    {
      auto r = read_backup_archive(path, limits);
      text = r.ok() ? "" : r.error().outermost();
      if (r.ok()) summary_ = r->summary;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "temporary folder left behind";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
    return text;
  }

  TempDir dir_;
  std::filesystem::path tmp_ = dir_.path() / "tmp";
  BackupArchiveSummary summary_;
};

TEST_F(ArchiveReader, ValidArchiveAnswersItsSummary) {
  EXPECT_EQ(read(valid_zip()), "");
  EXPECT_EQ(manifest::serialize_backup_summary(summary_),
            R"({"formatVersion":1,"schemaVersion":3,"exportedAt":"2026-03-01T09:15:00+00:00","appVersion":"0.3.0",)"
            R"("spaceCount":1,"archivedSpaceCount":0,"itemCount":1,"deletedItemCount":0,"hasSqliteSnapshot":true,)"
            R"("plaintext":true})");
  auto without_sqlite = valid_entries();
  without_sqlite.erase(without_sqlite.begin() + 2);
  EXPECT_EQ(read(valid_zip(without_sqlite)), "");
  EXPECT_FALSE(summary_.has_sqlite_snapshot);
}

TEST_F(ArchiveReader, HostileArchivesFailWithTheirMessage) {
  auto changed = [](const std::function<void(Entries&)>& change) {
    auto e = valid_entries();
    change(e);
    return valid_zip(e);
  };
  auto raw_changed = [](const std::string& name, const std::function<void(RawEntry&)>& change) {
    auto entries = valid_entries();
    entries.emplace_back("checksums.sha256", checksums_of(entries));
    RawZip zip;
    for (const auto& [n, bytes] : entries) {
      RawEntry e = test_support::deflated_entry(n, bytes);
      if (n == name) change(e);
      zip.add(e);
    }
    return zip;
  };
  auto with_sums = [](const std::function<void(Entries&, std::string&)>& change) {
    auto entries = valid_entries();
    std::string sums = checksums_of(entries);
    change(entries, sums);
    entries.emplace_back("checksums.sha256", sums);
    return zip_of(entries);
  };
  ReaderLimits small;
  small.asset_entry_bytes = 1024;
  small.other_entry_bytes = 2048;
  // A 10 MiB run of zeros deflates to about 10 KiB: a bomb for a 1 KiB asset limit.
  RawEntry bomb = test_support::deflated_entry(kAssetPath, std::string(10 * 1024 * 1024, '\0'));
  bomb.uncompressed_size = 10;

  struct Case {
    std::string label;
    RawZip zip;
    std::string error;
    ReaderLimits limits = {};
  };
  const std::string unsafe = "backup archive contains unsafe entry path: ";
  const std::vector<Case> cases = {
      {"entry named ..", changed([](Entries& e) { e.emplace_back("../evil", "x"); }), unsafe + "../evil"},
      {"absolute entry", changed([](Entries& e) { e.emplace_back("/tmp/evil", "x"); }), unsafe + "/tmp/evil"},
      {"backslash", changed([](Entries& e) { e.emplace_back("assets\\evil", "x"); }), unsafe + "assets\\evil"},
      {"NUL byte", changed([](Entries& e) { e.emplace_back(std::string("a\0b", 3), "x"); }), unsafe + "a\\u{0}b"},
      {"duplicate", changed([](Entries& e) { e.push_back(e[4]); }),
       "backup archive contains duplicate entry: " + kAssetPath},
      // A directory entry is skipped; it needs no checksum line.
      {"directory entry", zip_of([] {
         auto e = valid_entries();
         e.emplace_back("checksums.sha256", checksums_of(e));
         e.insert(e.begin(), {"assets/items/", ""});
         return e;
       }()),
       ""},
      // A symbolic link is just bytes here: never created as a link, and unreferenced.
      {"symlink entry", changed([](Entries& e) { e.emplace_back("assets/items/item_1/link", "/etc/passwd"); }),
       "backup archive contains unreferenced asset file: assets/items/item_1/link"},
      {"bad CRC", raw_changed("data/quenvale.json", [](RawEntry& e) { e.crc ^= 0x10U; }),
       "read zip entry data/quenvale.json"},
      {"encrypted", raw_changed("manifest.json", [](RawEntry& e) { e.flags = 1; }), "read zip entry 0"},
      {"unsupported method", raw_changed("assets/.keep", [](RawEntry& e) { e.method = 9; }), "read zip entry 3"},
      {"declared asset size above the limit", raw_changed(kAssetPath, [](RawEntry& e) { e.uncompressed_size = 1025; }),
       "backup entry " + kAssetPath + " exceeds maximum allowed size of 1024 bytes", small},
      {"other entry exactly at the limit",
       changed([](Entries& e) { e.emplace_back("notes/x.md", std::string(2048, 'n')); }), "", small},
      {"other entry one byte over", changed([](Entries& e) { e.emplace_back("notes/x.md", std::string(2049, 'n')); }),
       "backup entry notes/x.md exceeds maximum allowed size of 2048 bytes", small},
      // The database copy holds the whole store, as the data file renders it.
      {"database copy above the other entries' limit", changed([](Entries& e) { e[2].second.resize(4096, 'd'); }), "",
       small},
      {"decompression bomb under a lying size",
       [&] {
         auto entries = valid_entries();
         entries.emplace_back("checksums.sha256", checksums_of(entries));
         RawZip zip;
         for (const auto& [n, bytes] : entries)
           zip.add(n == kAssetPath ? bomb : test_support::deflated_entry(n, bytes));
         return zip;
       }(),
       "backup entry " + kAssetPath + " exceeds maximum allowed size of 1024 bytes", small},
      {"inflating past its bytes' worth", changed([](Entries& e) {
         for (int i = 0; i < 60; ++i) e.emplace_back("notes/n" + std::to_string(i), std::string(1800, 'x'));
       }),
       "backup archive inflates to more than 10 bytes for each of its own bytes",
       [] {
         ReaderLimits l;
         l.inflate_per_archive_byte = 10;
         return l;
       }()},
      // White space after the data is valid JSON and costs nothing to hold:
      // only the inflation bound, which no small archive escapes, limits it.
      {"a data file followed by white space", with_sums([](Entries& e, std::string& sums) {
         e[1].second += std::string(17 * 1024 * 1024, ' ');
         sums = checksums_of(e);
       }),
       ""},
      {"a small archive of white space", with_sums([](Entries& e, std::string& sums) {
         e[1].second += std::string(17 * 1024 * 1024, ' ');
         sums = checksums_of(e);
       }),
       "backup archive inflates to more than 100 bytes for each of its own bytes",
       [] {
         ReaderLimits l;
         l.inflate_per_archive_byte = 100;
         return l;
       }()},
      // Every record after the checksum file names the attachment's bytes: refused
      // before one byte is staged.
      {"records sharing one entry's bytes",
       [] {
         RawZip zip = valid_zip();
         for (int i = 0; i < 3; ++i) {
           RawEntry shared = test_support::deflated_entry("assets/items/item_1/copy" + std::to_string(i), kAssetBytes);
           shared.share_local_header_of = 4;
           zip.add(shared);
         }
         return zip;
       }(),
       "backup archive contains overlapping entries: zip entries 4 and 7 overlap"},
      {"no checksum file", zip_of(valid_entries()), "backup archive missing required entry: checksums.sha256"},
      {"empty archive", RawZip(), "backup archive missing required entry: checksums.sha256"},
      {"wrong digest", with_sums([](Entries& e, std::string&) { e[2].second += "!"; }),
       "backup checksum mismatch for data/quenvale.sqlite"},
      {"upper-case digest", with_sums([](Entries& e, std::string& sums) {
         sums.clear();
         for (const auto& [n, b] : e) {
           std::string d = support::sha256_hex(b);
           if (n == "assets/.keep") {
             for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
           }
           sums += d + "  " + n + "\n";
         }
       }),
       "backup checksum mismatch for assets/.keep"},
      {"CRLF, blank lines, no final line feed", with_sums([](Entries& e, std::string& sums) {
         sums.clear();
         for (const auto& [n, b] : e) sums += support::sha256_hex(b) + "  " + n + "\r\n\r\n  \n";
         sums.resize(sums.size() - 7);
       }),
       ""},
      {"one space", with_sums([](Entries&, std::string& sums) { sums += "abc assets/.keep\n"; }),
       "invalid checksum line: abc assets/.keep"},
      // The checksum file is read from its copy a piece at a time.
      {"lines across read pieces", with_sums([](Entries&, std::string& sums) {
         std::string blank;
         for (int i = 0; i < 50'000; ++i) blank += i % 2 == 0 ? "\n" : " \r\n";
         sums = blank + sums + blank;
       }),
       ""},
      // sha256sum -c fails the wrong one of two lines for an entry: neither may count.
      {"the right line then a wrong one",
       with_sums([](Entries& e, std::string& sums) { sums += std::string(64, '0') + "  " + e[2].first + "\n"; }),
       "backup checksum file names data/quenvale.sqlite more than once"},
      {"a wrong line then the right one",
       with_sums([](Entries& e, std::string& sums) { sums = std::string(64, '0') + "  " + e[1].first + "\n" + sums; }),
       "backup checksum file names data/quenvale.json more than once"},
      {"the same line twice", with_sums([](Entries& e, std::string& sums) {
         sums += support::sha256_hex(e[3].second) + "  " + e[3].first + "\r\n";
       }),
       "backup checksum file names assets/.keep more than once"},
      // Lines in archive order are matched without a lookup; the first
      // fault in byte order of names is still the one answered.
      {"a wrong digest in order, a smaller name left out after it", with_sums([](Entries& e, std::string& sums) {
         sums = checksum_lines(e, {0, 1, 2, 4, 5});
         e[2].second += "!";
       }),
       "backup checksum missing entry for assets/.keep"},
      {"a wrong digest in order, a larger name left out after it", with_sums([](Entries& e, std::string& sums) {
         sums = checksum_lines(e, {0, 1, 2, 3, 5});
         e[3].second += "!";
       }),
       "backup checksum mismatch for assets/.keep"},
      {"out of order, every entry once", with_sums([](Entries& e, std::string& sums) {
         sums = checksum_lines(e, {0, 1, 3, 2, 5, 4});
       }),
       ""},
      {"an entry listed in order named again after a stray line", with_sums([](Entries& e, std::string& sums) {
         sums = checksum_lines(e, {0, 1, 3, 2, 4, 5, 0});
       }),
       "backup checksum file names manifest.json more than once"},
      {"a line for the checksum file itself",
       with_sums([](Entries&, std::string& sums) { sums += std::string(64, '0') + "  checksums.sha256\n"; }), ""},
      {"two lines for the checksum file itself", with_sums([](Entries&, std::string& sums) {
         sums += std::string(64, '0') + "  checksums.sha256\n" + std::string(64, '1') + "  checksums.sha256\n";
       }),
       "backup checksum file names checksums.sha256 more than once"},
      {"an unknown name twice", with_sums([](Entries&, std::string& sums) {
         sums += std::string(64, '0') + "  gone.txt\n" + std::string(64, '0') + "  gone.txt\n";
       }),
       "backup checksum references missing entry gone.txt"},
      {"a body at the limit", with_sums([](Entries& e, std::string& sums) {
         auto d = fixture_data();
         d.items[0].body = std::string(1'048'576, 'a');
         e[1].second = core::serialize_backup_archive_data_pretty(d);
         sums = checksums_of(e);
       }),
       ""},
      // Capture and edits refuse it; an archive must not bring it in.
      {"a body over the limit", with_sums([](Entries& e, std::string& sums) {
         auto d = fixture_data();
         d.items[0].body = std::string(1'048'577, 'a');
         e[1].second = core::serialize_backup_archive_data_pretty(d);
         sums = checksums_of(e);
       }),
       "backup item item_1 has a body of 1048577 bytes: an item holds at most 1 MiB (1048576 bytes)"},
      {"a line longer than any name",
       with_sums([](Entries&, std::string& sums) { sums += std::string(200'000, 'a') + "  assets/.keep\n"; }),
       "backup checksum line is longer than 131072 bytes"},
      // A text that is not UTF-8, or has a line no name fits, is refused for
      // that, wherever it is, before any line's own fault.
      {"a line of no form, then text that is not UTF-8",
       with_sums([](Entries&, std::string& sums) { sums = "abc assets/.keep\n" + sums + "\xff\xfe\n"; }),
       "decode backup checksum file"},
      {"an entry named twice, then a line longer than any name", with_sums([](Entries& e, std::string& sums) {
         sums += support::sha256_hex(e[3].second) + "  " + e[3].first + "\n" + std::string(200'000, 'a') + "\n";
       }),
       "backup checksum line is longer than 131072 bytes"},
      {"listed unknown entry is fine", with_sums([](Entries& e, std::string& sums) {
         e.insert(e.begin(), {"README.txt", "hello"});
         sums = checksums_of(e);
       }),
       ""},
      {"unlisted unknown entry", with_sums([](Entries& e, std::string&) {
         e.insert(e.begin(), {"README.txt", "hi"});
       }),
       "backup checksum missing entry for README.txt"},
      {"listed missing manifest", with_sums([](Entries& e, std::string&) { e.erase(e.begin()); }),
       "backup checksum references missing entry manifest.json"},
      {"missing data", with_sums([](Entries& e, std::string& sums) {
         e.erase(e.begin() + 1);
         sums = checksums_of(e);
       }),
       "backup archive missing required entry: data/quenvale.json"},
      {"deeply nested manifest", with_sums([](Entries& e, std::string& sums) {
         e[0].second = std::string(200'000, '[');
         sums = checksums_of(e);
       }),
       "decode backup manifest"},
      {"foreign format", with_sums([](Entries& e, std::string& sums) {
         e[0].second =
             R"({"format":"other","formatVersion":1,"createdAt":"","appVersion":"","dataPath":"","sqlitePath":"",)"
             R"("assetsRoot":"","notesRoot":"","files":[],"counts":{"spaces":0,"archivedSpaces":0,"items":0,)"
             R"("deletedItems":0},"plaintext":true})";
         e[1].second = "not even json";
         sums = checksums_of(e);
       }),
       "backup archive has unsupported format: other"},
      {"data that does not decode", with_sums([](Entries& e, std::string& sums) {
         e[1].second = "{}";
         sums = checksums_of(e);
       }),
       "decode quenvale backup json"},
      {"item id that is not a plain name", with_sums([](Entries& e, std::string& sums) {
         auto d = fixture_data();
         d.items[0].id = "a/../b";
         d.items[0].assets.clear();
         e[1].second = core::serialize_backup_archive_data_pretty(d);
         e.erase(e.begin() + 4);
         sums = checksums_of(e);
       }),
       "backup contains invalid item id: a/../b"},
      // Inspect reads through here too: it names what an import would refuse.
      {"spaces whose names the store takes for one", with_sums([](Entries& e, std::string& sums) {
         auto d = fixture_data();
         for (const auto* name : {"Work", " WORK "}) {
           core::Space s = d.spaces[0];
           s.id = std::string("space_") + (name[0] == ' ' ? "b" : "a");
           s.name = name;
           s.is_system = false;
           d.spaces.push_back(s);
         }
         e[1].second = core::serialize_backup_archive_data_pretty(d);
         sums = checksums_of(e);
       }),
       "backup spaces space_a and space_b have the same name"},
      {"asset file altered", with_sums([](Entries& e, std::string& sums) {
         e[4].second[0] = 'X';
         sums = checksums_of(e);
       }),
       "backup asset " + kAssetPath + " checksum does not match metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read(c.zip, c.limits), c.error);
  }
}

// Entries are inflated several at a time, yet an archive is refused for the
// fault a reading in archive order meets first, the inflation bound counted
// over the entries before it.
TEST_F(ArchiveReader, TheFirstFaultInArchiveOrderIsTheOneAnswered) {
  constexpr int kNotes = 400;
  const auto note = [](int i) { return "notes/n" + std::to_string(i) + ".md"; };
  // `damaged` gets a wrong CRC-32, `unreadable` a method without a decoder;
  // `after` is added behind the notes.
  const auto archive = [&](int damaged, std::optional<std::pair<std::string, std::string>> after = {},
                           int unreadable = -1) {
    auto entries = valid_entries();
    for (int i = 0; i < kNotes; ++i)
      entries.emplace_back(note(i), std::string(32 * 1024, static_cast<char>('a' + i % 26)));
    if (after) entries.push_back(*after);
    entries.emplace_back("checksums.sha256", checksums_of(entries));
    RawZip zip;
    for (const auto& [n, bytes] : entries) {
      RawEntry e = test_support::deflated_entry(n, bytes);
      if (n == note(damaged)) e.crc ^= 0x10U;
      if (n == note(unreadable)) e.method = 9;
      zip.add(e);
    }
    return zip;
  };
  ReaderLimits tight;
  tight.inflate_per_archive_byte = 10;
  const std::string too_much = "backup archive inflates to more than 10 bytes for each of its own bytes";
  struct Case {
    std::string label;
    RawZip zip;
    std::string error;
    ReaderLimits limits = {};
  };
  const std::vector<Case> cases = {
      {"a damaged note before a badly named entry", archive(3, {{"../evil", "x"}}), "read zip entry " + note(3)},
      {"a damaged note before a duplicate", archive(3, {{note(300), "x"}}), "read zip entry " + note(3)},
      {"a badly named entry before a damaged note", archive(kNotes + 1, {{"../evil", "x"}}),
       "backup archive contains unsafe entry path: ../evil"},
      // Notes start at entry 6.
      {"an unreadable note before a damaged one", archive(3, {}, 2), "read zip entry 8"},
      {"a damaged note before an unreadable one", archive(3, {}, 5), "read zip entry " + note(3)},
      // The notes after it pass the bound together, the ones before it do not.
      {"a damaged note early in an archive past the bound", archive(1), "read zip entry " + note(1), tight},
      {"a damaged note after the bound is passed", archive(350), too_much, tight},
      {"past the bound, nothing damaged", archive(kNotes + 1), too_much, tight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read(c.zip, c.limits), c.error);
  }
}

// The data file is read while the other entries are: its faults still come
// after theirs, and an item's files are checked against what the walk read.
TEST_F(ArchiveReader, DataFaultsComeAfterThoseOfTheEntries) {
  const auto with = [](bool stray_space, const std::function<void(Entries&)>& change, bool fresh_sums = true) {
    auto entries = valid_entries();
    if (stray_space) {
      auto d = fixture_data();
      d.items[0].space_id = "space_gone";
      entries[1].second = core::serialize_backup_archive_data_pretty(d);
    }
    std::string sums = checksums_of(entries);
    change(entries);
    entries.emplace_back("checksums.sha256", fresh_sums ? checksums_of(entries) : sums);
    return zip_of(entries);
  };
  const std::string stray = "backup item item_1 references missing space space_gone";
  struct Case {
    std::string label;
    RawZip zip;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a stray Space alone", with(true, [](Entries&) {}), stray},
      {"a stray Space and a badly named entry", with(true, [](Entries& e) { e.emplace_back("../evil", "x"); }),
       "backup archive contains unsafe entry path: ../evil"},
      {"a stray Space and a wrong digest",
       with(
           true, [](Entries& e) { e[2].second += "!"; }, false),
       "backup checksum mismatch for data/quenvale.sqlite"},
      {"an attachment changed", with(false, [](Entries& e) { e[4].second += "!"; }),
       "backup asset " + kAssetPath + " size does not match metadata"},
      {"an attachment missing", with(false, [](Entries& e) { e.erase(e.begin() + 4); }),
       "backup archive missing asset file for item item_1: " + kAssetPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read(c.zip), c.error);
  }
}

// A few kilobytes of archive whose data file holds a megabyte of "{}" under a
// key the reader skips: its tree would take 30 times the text, so the reader
// refuses it once the budget is spent, never building the whole of it.
TEST_F(ArchiveReader, DataWhoseTreeOutgrowsItsTextIsRefused) {
  auto entries = valid_entries();
  std::string flood = R"({"padding":[{})";
  for (int i = 0; i < 350'000; ++i) flood += ",{}";
  flood += "],";
  entries[1].second = flood + entries[1].second.substr(1);
  const auto path = dir_.path() / "flood.zip";
  valid_zip(entries).write(path);
  EXPECT_LT(std::filesystem::file_size(path), 16U * 1024);
  auto r = read_backup_archive(path);
  ASSERT_FALSE(r.ok());
  // The member's own text sets its budget, so the refusal comes early.
  EXPECT_TRUE(r.error().full().starts_with(
      "decode quenvale backup json: JSON text is too large to read: its elements would take more than "))
      << r.error().full();
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// Floods of tiny values where the data file has none (an unknown member, an
// item's member, the items list) cost what one value may hold, not what the
// text says: each is refused, read in a child whose peak memory is bounded.
// The archives are written as streams, so making them costs what deflating
// the 180 MB does and nothing more.
TEST_F(ArchiveReader, FloodsOfEmptyObjectsAreRefusedWithinAMemoryBound) {
  const std::string data = valid_entries()[1].second;
  struct Flood {
    std::string before;
    std::string after;
  };
  const std::vector<Flood> cases = {
      {R"({"padding":[)", "]," + data.substr(1)},
      {R"({"schemaVersion":3,"items":[)", "]}"},
      {R"({"schemaVersion":3,"items":[{"id":"item_1","padding":[)", "]}]}"},
  };
  // 60 million "{}" in pieces of 64 Ki of them.
  constexpr std::size_t kObjects = 60'000'000;
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece;
  for (std::size_t i = 0; i < kPiece; ++i) piece += ",{}";
  constexpr long kPeakBoundKiB = 400L * 1024;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto path = dir_.path() / "flood.zip";
    std::vector<BackupArchiveEntry> entries;
    for (auto& [name, bytes] : valid_entries()) entries.emplace_back(name, bytes);
    entries[1].content = EntryWriter([&](const std::function<Status(std::string_view)>& write) -> Status {
      QV_CHECK(write(cases[i].before + "{}"));
      for (std::size_t done = 1; done < kObjects; done += kPiece) {
        QV_CHECK(write(std::string_view(piece).substr(0, 3 * std::min(kPiece, kObjects - done))));
      }
      return write(cases[i].after);
    });
    ASSERT_TRUE(archive_io::write_zip_archive(path, entries).ok());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto r = read_backup_archive(path);
      ::_exit(r.ok() ? 1 : 0);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the archive was accepted";
    EXPECT_LT(usage.ru_maxrss, kPeakBoundKiB);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// Nothing is staged, so what entries declare reserves nothing: 65,000
// attachments that each claim 25 MiB (1.7 TB) in a file of a few megabytes
// are refused at the first, whose bytes end short of its claim.
TEST_F(ArchiveReader, SizesClaimedBeyondTheBytesAreRefusedAtTheFirst) {
  RawZip zip = valid_zip();
  for (int i = 0; i < 65'000; ++i) {
    RawEntry e = test_support::stored_entry(fmt::format("assets/items/item_{}/asset_{}.pdf", i, i), "");
    e.uncompressed_size = 26'214'400;
    zip.add(std::move(e));
  }
  EXPECT_EQ(read(zip), "read zip entry assets/items/item_0/asset_0.pdf");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// What the reader keeps of each entry lives on disk: 200,000 entries (the
// notes of a store that size) add a fixed amount to its memory, not an
// amount per entry. Read in a child, whose peak is reset before it reads.
TEST_F(ArchiveReader, MemoryDoesNotGrowWithTheEntries) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "peak memory is not the code's own under AddressSanitizer";
  const auto path = dir_.path() / "many.zip";
  ASSERT_TRUE(
      archive_io::write_zip_archive(path, [](const std::function<Status(BackupArchiveEntry &&)>& add) -> Status {
        for (int i = 0; i < 200'000; ++i) {
          QV_CHECK(add(BackupArchiveEntry{fmt::format("notes/inbox/a-note-title-item_{:07}.md", i), std::string()}));
        }
        return Status();
      }).ok());
  constexpr long kGrowthBoundKiB = 16L * 1024;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::optional<Result<BackupArchiveContents>> r;
    const long growth = test_support::peak_growth_kib([&] { r = read_backup_archive(path); });
    if (r->ok() || r->error().full() != "backup archive missing required entry: manifest.json") ::_exit(1);
    std::fprintf(stderr, "reading 200,000 entries grew the peak by %ld KiB\n", growth);
    ::_exit(growth >= 0 && growth < kGrowthBoundKiB ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another answer; 2: memory grew past the bound";
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// A file deflated ahead on a thread of its own is written byte for byte as
// the same file streamed when its turn comes (empty, small, incompressible,
// larger than any buffer, with ZIP64 sizes or classic ones), and notes
// deflated together on several threads as each deflated in turn; a file
// that cannot be opened is refused as the run starts.
TEST_F(ArchiveReader, EntriesDeflatedInParallelAreWrittenAsSerialWritesAre) {
  // One time for every write: the archives are compared byte for byte.
  const support::ManualClock clock(support::SystemTime(std::chrono::seconds(1772356507)));
  std::string text;
  for (int i = 0; text.size() < 3'000'000; ++i) text += fmt::format("line {} of a note, {}\n", i, i * 7919 % 1000);
  std::string noise(700'000, '\0');
  std::uint32_t seed = 5;
  for (auto& c : noise) c = static_cast<char>((seed = seed * 1664525U + 1013904223U) >> 24U);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""}, {"small", "a few bytes"}, {"noise", noise}, {"text", text}};
  for (const auto& [label, bytes] : files) {
    for (const std::string& name : {std::string(kSqliteEntry), std::string("assets/items/item_1/asset_1.bin")}) {
      SCOPED_TRACE(label + " as " + name);
      const auto source = dir_.path() / ("source-" + label);
      std::ofstream(source, std::ios::binary) << bytes;
      const auto work = dir_.path() / "work";
      std::filesystem::create_directories(work);
      const auto write = [&](const std::filesystem::path& path, bool ahead) {
        std::vector<BackupArchiveEntry> entries{{"first.txt", std::string("before it")}};
        if (ahead) {
          auto started = FileDeflatedAhead::start(source, work);
          ASSERT_TRUE(started.ok()) << started.error().full();
          entries.emplace_back(name, std::move(started).value());
        } else {
          entries.emplace_back(name, source);
        }
        entries.emplace_back("last.txt", std::string("after it"));
        // The file written as a path, in turn on this thread; ahead, in blocks on several.
        auto written = archive_io::write_zip_archive(path, entries, clock, {ahead});
        ASSERT_TRUE(written.ok()) << written.error().full();
      };
      write(dir_.path() / "serial.zip", false);
      write(dir_.path() / "ahead.zip", true);
      EXPECT_EQ(test_support::read_file(dir_.path() / "ahead.zip"),
                test_support::read_file(dir_.path() / "serial.zip"));
      const auto [rc, out] = test_support::run_command("unzip -t " + (dir_.path() / "ahead.zip").string());
      EXPECT_EQ(rc, 0) << out;
      std::filesystem::remove_all(work);
    }
  }
  // Notes deflated together on several threads, in batches that a large
  // note or a file entry ends, against each deflated as it comes.
  const auto notes = [&](const std::function<Status(BackupArchiveEntry &&)>& add) -> Status {
    for (int i = 0; i < 3'000; ++i) {
      QV_CHECK(
          add({fmt::format("notes/inbox/note-{}.md", i), fmt::format("---\nid: {}\n---\n{}", i, text.substr(i, i))}));
      if (i % 1'000 == 999) QV_CHECK(add({fmt::format("notes/inbox/large-{}.md", i), text}));
      if (i == 1'500) QV_CHECK(add({"assets/items/item_2/asset_2.bin", dir_.path() / "source-noise"}));
    }
    return add({"notes/inbox/empty.md", std::string()});
  };
  for (const bool parallel : {false, true}) {
    const auto path = dir_.path() / (parallel ? "together.zip" : "one-by-one.zip");
    auto written = archive_io::write_zip_archive(path, notes, clock, {parallel});
    ASSERT_TRUE(written.ok()) << written.error().full();
  }
  EXPECT_EQ(test_support::read_file(dir_.path() / "together.zip"),
            test_support::read_file(dir_.path() / "one-by-one.zip"));
  const auto [rc, out] = test_support::run_command("unzip -tq " + (dir_.path() / "together.zip").string());
  EXPECT_EQ(rc, 0) << out;
  // The notes made and deflated ahead on a thread of their own, then copied
  // in after a file entry, against the same entries written in turn: many
  // batches, one note whose stream is larger than the window the copy reads
  // the others through, and long notes each alone in its batch.
  const auto notes_only = [&](const std::function<Status(BackupArchiveEntry &&)>& add) -> Status {
    for (int i = 0; i < 3'000; ++i) {
      QV_CHECK(
          add({fmt::format("notes/inbox/note-{}.md", i), fmt::format("---\nid: {}\n---\n{}", i, text.substr(i, i))}));
      if (i % 1'000 == 999) QV_CHECK(add({fmt::format("notes/inbox/large-{}.md", i), text}));
      if (i == 2'000) QV_CHECK(add({"notes/inbox/noise.md", noise + noise}));
      // The second of two long notes is alone in its batch.
      if (i == 2'500) {
        QV_CHECK(add({"notes/inbox/long-a.md", text}));
        QV_CHECK(add({"notes/inbox/long-b.md", text}));
      }
    }
    return add({"notes/inbox/empty.md", std::string()});
  };
  const auto work = dir_.path() / "ahead-work";
  std::filesystem::create_directories(work);
  for (const bool ahead : {false, true}) {
    const auto path = dir_.path() / (ahead ? "notes-ahead.zip" : "notes-in-turn.zip");
    std::unique_ptr<EntriesDeflatedAhead> made;
    if (ahead) {
      auto started = EntriesDeflatedAhead::start(notes_only, work, "notes.deflated");
      ASSERT_TRUE(started.ok()) << started.error().full();
      made = std::move(started).value();
    }
    auto written = archive_io::write_zip_archive(
        path,
        [&](const std::function<Status(BackupArchiveEntry &&)>& add) -> Status {
          QV_CHECK(add({"assets/items/item_2/asset_2.bin", dir_.path() / "source-noise"}));
          return ahead ? made->for_each(add) : notes_only(add);
        },
        clock, {ahead});
    ASSERT_TRUE(written.ok()) << written.error().full();
  }
  EXPECT_EQ(test_support::read_file(dir_.path() / "notes-ahead.zip"),
            test_support::read_file(dir_.path() / "notes-in-turn.zip"));
  // A source that fails ends the run with its error, handed out in place of
  // the entries: after one note, or after batches already in flight.
  for (const int made_first : {1, 3'000}) {
    SCOPED_TRACE(made_first);
    auto failing = EntriesDeflatedAhead::start(
        [&](const std::function<Status(BackupArchiveEntry &&)>& add) -> Status {
          for (int i = 0; i < made_first; ++i) QV_CHECK(add({fmt::format("notes/{}.md", i), text.substr(i, 2'000)}));
          return support::make_error("the database file is damaged");
        },
        work, fmt::format("failing-{}.deflated", made_first));
    ASSERT_TRUE(failing.ok()) << failing.error().full();
    const auto waited = (*failing)->wait();
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().full(), "the database file is damaged");
    int handed = 0;
    auto failed = (*failing)->for_each([&](BackupArchiveEntry&&) -> Status {
      ++handed;
      return {};
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().full(), "the database file is damaged");
    EXPECT_EQ(handed, 0);
  }

  auto gone = FileDeflatedAhead::start(dir_.path() / "no-such-file", dir_.path());
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().full().find("No such file or directory"), std::string::npos) << gone.error().full();
}

TEST_F(ArchiveReader, TruncatedFileIsNotAZip) {
  const auto path = dir_.path() / "cut.zip";
  const auto bytes = valid_zip().bytes();
  test_support::write_file(path, bytes.substr(0, bytes.size() / 2));
  auto r = read_backup_archive(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "open backup zip");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
  EXPECT_EQ(read_backup_archive(dir_.path() / "missing.zip").error().full(),
            "open backup archive " + (dir_.path() / "missing.zip").string() + ": No such file or directory");
}

// No count of entries is refused: 50,001 of them (more than the notes of a
// 50,000-item store) are all read.
TEST_F(ArchiveReader, EntriesAreNotCounted) {
  RawZip many;
  for (int i = 0; i < 50'001; ++i) many.add(test_support::stored_entry("n/" + std::to_string(i), ""));
  EXPECT_EQ(read(many), "backup archive missing required entry: checksums.sha256");
}

}  // namespace
}  // namespace quenvale::backup::archive
