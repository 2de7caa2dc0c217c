// What killed runs leave in the data folder goes at the next opening; what a
// live run holds, and everything that is not a leftover of ours, stays.

#include "core/assets/work_files.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "../store_test_support.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"

namespace quenvale::core::assets::work_files {
namespace {

namespace fs = std::filesystem;
using core::testing::StoreFixture;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

void touch(const fs::path& path, const std::string& bytes = "x") { std::ofstream(path, std::ios::binary) << bytes; }

// A process id that no running process has.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class WorkFiles : public StoreFixture {};

TEST_F(WorkFiles, TheNextOpeningRemovesWhatDeadRunsLeft) {
  store_.reset();
  const fs::path data = dir_.path();
  const std::string migration = "quenvale.sqlite.rollback-v0-to-v1-20260301T081502.042Z-";
  struct Case {
    std::string name;
    bool folder;
    bool stays;
  };
  const std::vector<Case> cases = {
      {".tmpAb12Cd", true, false},                             // staging folder of an older build
      {".quenvale-tmp-Zz99yy", true, false},                   // staging folder of a killed import
      {".quenvale-import-switch.0a1b2c3d.tmp", false, false},  // a marker never renamed into place
      {migration + std::to_string(dead_pid()) + ".rollback.tmp", false, false},
      {migration + std::to_string(dead_pid()) + ".rollback.tmp-journal", false, false},
      {migration + std::to_string(::getpid()) + ".rollback.tmp", false, true},  // still being written
      {".tmpAb12", true, true},                                                 // not a name of ours
      {".quenvale-tmp-Zz99yy.txt", false, true},
      {"notes.tmp", false, true},
      {".tmpAb12Cd-file", false, true},
  };
  for (const auto& c : cases) {
    if (c.folder) {
      fs::create_directories(data / c.name / "assets" / "items" / "item_1");
      touch(data / c.name / "assets" / "items" / "item_1" / "a.png");
    } else {
      touch(data / c.name);
    }
  }
  // A run that is alive holds its folder.
  auto live = create_locked_directory(data);
  ASSERT_TRUE(live.ok()) << live.error().full();
  touch(live->path / "asset-0");

  auto reopened = QuenvaleStore::open_at(db());
  ASSERT_TRUE(reopened.ok()) << reopened.error().full();
  const auto left = names_in(data);
  for (const auto& c : cases) EXPECT_EQ(left.contains(c.name), c.stays) << c.name;
  EXPECT_TRUE(left.contains(live->path.filename().string()));
  EXPECT_TRUE(fs::exists(live->path / "asset-0"));
}

// Another process's clean-up may take a new folder before its creator holds
// it; the creator then draws another name instead of failing.
TEST_F(WorkFiles, AFolderTakenByAnotherCleanUpIsMadeAgain) {
  const fs::path parent = dir_.path() / "shared-temp";
  fs::create_directories(parent);
  std::jthread cleaner([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) remove_dead_temp_folders(parent);
  });
  for (int i = 0; i < 3000; ++i) {
    auto made = create_locked_directory(parent);
    ASSERT_TRUE(made.ok()) << "attempt " << i << ": " << made.error().full();
    EXPECT_TRUE(fs::is_directory(made->path));
    std::error_code ec;
    fs::remove_all(made->path, ec);
  }
}

// A sort larger than SQLite's memory spills into a temporary file: with the
// claim, it is made in our folder, which goes when the claim does.
TEST_F(WorkFiles, SqliteTemporaryFilesAreMadeInAFolderOfOurs) {
  const fs::path parent = dir_.path() / "temp";
  fs::create_directories(parent);
  fs::path folder;
  {
    auto claimed = SqliteTempFolder::claim(parent);
    ASSERT_TRUE(claimed.ok()) << claimed.error().full();
    folder = claimed->path();
    EXPECT_TRUE(is_temp_directory_name(folder.filename().string()));
    EXPECT_FALSE(try_lock(folder).ok()) << "held while claimed";

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
    auto db = sqlite::Connection::open(dir_.path() / "sort.sqlite").value();
    ASSERT_TRUE(db.execute("pragma temp_store = file; pragma cache_size = 8").ok());
    ASSERT_TRUE(db.execute("create table t(x); with recursive n(i) as (select 1 union all select i + 1 from n "
                           "where i < 20000) insert into t select randomblob(200) from n")
                    .ok());
    auto sorted = db.prepare("select x from t order by x");
    ASSERT_TRUE(sorted.ok()) << sorted.error().full();
    ASSERT_TRUE(sorted->step().ok());
    std::vector<std::string> created;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
      for (char* at = events; at < events + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0) created.emplace_back(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::close(watch);
    ASSERT_FALSE(created.empty()) << "the sort made no temporary file in our folder";
    EXPECT_TRUE(created.front().starts_with("etilqs_")) << created.front();
  }
  EXPECT_FALSE(fs::exists(folder));
}

// An import rollback copy that a full disk or a kill cut short is removed at
// the next opening once it has stood unchanged for a while; a whole copy, and
// one that may still be being written, stay.
TEST_F(WorkFiles, ACutImportRollbackCopyGoesAtTheNextOpening) {
  store_.reset();
  const fs::path data = dir_.path();
  const auto whole = [&](const fs::path& path) {
    ASSERT_TRUE(sqlite::Connection::open(path).value().execute("create table t(x)").ok());
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool old;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"quenvale.rollback-20260301-081502-a.sqlite", [](const fs::path& p) { touch(p, ""); }, true, false},
      {"quenvale.rollback-20260301-081502-b.sqlite", [](const fs::path& p) { touch(p, "SQLite for"); }, true, false},
      {"quenvale.rollback-20260301-081502-c.sqlite", [](const fs::path& p) { touch(p, std::string(200, 'x')); }, true,
       false},
      {"quenvale.rollback-20260301-081502-d.sqlite", whole, true, false},  // beside its journal below
      {"quenvale.rollback-20260301-081502-d.sqlite-journal", [](const fs::path& p) { touch(p); }, true, false},
      {"quenvale.rollback-20260301-081502-e.sqlite-wal", [](const fs::path& p) { touch(p); }, true, false},
      {"quenvale.rollback-20260301-081502-f.sqlite", whole, true, true},
      {"quenvale.rollback-20260301-081502-g.sqlite", [](const fs::path& p) { touch(p, ""); }, false, true},
      {"quenvale.rollback-20260301-081502-h.txt", [](const fs::path& p) { touch(p, ""); }, true, true},
  };
  for (const auto& c : cases) c.make(data / c.name);
  for (const auto& c : cases) {
    if (!c.old) continue;
    const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (data / c.name).c_str(), times, 0), 0) << c.name;
  }
  auto reopened = QuenvaleStore::open_at(db());
  ASSERT_TRUE(reopened.ok()) << reopened.error().full();
  const auto left = names_in(data);
  for (const auto& c : cases) EXPECT_EQ(left.contains(c.name), c.stays) << c.name;
}

TEST_F(WorkFiles, OnlyTheNewestImportRollbacksStay) {
  const fs::path data = dir_.path();
  std::vector<std::string> copies;
  for (int i = 0; i < 5; ++i) {
    copies.push_back("quenvale.rollback-2026030" + std::to_string(i) + "-081502-uuid.sqlite");
    touch(data / copies.back());
    // Their order by time is the reverse of their order by name.
    const struct timespec times[2] = {{1'700'000'000 - i * 60, 0}, {1'700'000'000 - i * 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (data / copies.back()).c_str(), times, 0), 0);
  }
  touch(data / "quenvale.sqlite.rollback-v0-to-v1-20200101T000000.000Z-1.sqlite");
  prune_import_rollbacks(data);
  const auto left = names_in(data);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(left.contains(copies[i]), i < static_cast<int>(kKeptImportRollbacks)) << i;
  EXPECT_TRUE(left.contains("quenvale.sqlite.rollback-v0-to-v1-20200101T000000.000Z-1.sqlite"));
}

}  // namespace
}  // namespace quenvale::core::assets::work_files
