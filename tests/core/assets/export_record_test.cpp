// The record of where unfinished exports write: an ending program removes its
// own unfinished archives, a start removes those a killed run left, and an
// archive a live export holds stays.

#include "core/assets/export_record.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/assets/work_files.hpp"
#include "temp_dir.hpp"

namespace quenvale::core::assets::export_record {
namespace {

namespace fs = std::filesystem;

// Starts an export in a child process that is then killed: its archive stays
// locked by nobody, and recorded.
fs::path archive_of_a_killed_export(const fs::path& data_root, const fs::path& folder) {
  int answer[2];
  EXPECT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto made = work_files::create_locked_archive_file(folder);
    if (!made.ok()) ::_exit(1);
    auto recorded = Recorded::add(data_root, made->path);
    if (!recorded.ok()) ::_exit(1);
    const std::string path = made->path.string();
    (void)::write(answer[1], path.data(), path.size());
    ::close(answer[1]);
    ::pause();
  }
  ::close(answer[1]);
  std::string path(4096, '\0');
  const ssize_t n = ::read(answer[0], path.data(), path.size());
  ::close(answer[0]);
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return path;
}

TEST(ExportRecord, AStartRemovesWhatAKilledExportLeftAndKeepsALiveOne) {
  test_support::TempDir temp;
  const auto data_root = temp.path() / "data";
  const auto chosen = temp.path() / "Documents";
  fs::create_directories(data_root);
  fs::create_directories(chosen);

  const auto left = archive_of_a_killed_export(data_root, chosen);
  ASSERT_FALSE(left.empty());
  ASSERT_TRUE(fs::exists(left));
  // A live export of another process (the command line) on the same store.
  auto live = work_files::create_locked_archive_file(chosen);
  ASSERT_TRUE(live.ok()) << live.error().full();
  auto live_record = Recorded::add(data_root, live->path);
  ASSERT_TRUE(live_record.ok()) << live_record.error().full();
  // A name that is not an export's temp file is never removed through the record.
  const auto kept = chosen / "notes.txt";
  std::FILE* f = std::fopen(kept.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  f = std::fopen((data_root / kRecordName).c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "1 %s\n", kept.c_str());
  std::fclose(f);

  EXPECT_EQ(remove_dead(data_root), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(live->path));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(remove_dead(data_root), 0u) << "the line went with the file";
}

TEST(ExportRecord, AnEndingProgramRemovesItsOwnUnfinishedArchives) {
  test_support::TempDir temp;
  const auto data_root = temp.path() / "data";
  fs::create_directories(data_root);
  auto running = work_files::create_locked_archive_file(temp.path());
  ASSERT_TRUE(running.ok()) << running.error().full();
  auto recorded = Recorded::add(data_root, running->path);
  ASSERT_TRUE(recorded.ok()) << recorded.error().full();
  const auto killed = archive_of_a_killed_export(data_root, temp.path());

  EXPECT_EQ(remove_own(data_root), 1u);
  EXPECT_FALSE(fs::exists(running->path)) << "the export still runs, and still holds it";
  EXPECT_TRUE(fs::exists(killed)) << "another process's line is left to a start";

  // A finished export leaves no line behind.
  auto finished = work_files::create_locked_archive_file(temp.path());
  ASSERT_TRUE(finished.ok());
  { auto done = Recorded::add(data_root, finished->path); }
  EXPECT_EQ(remove_own(data_root), 0u);
  EXPECT_TRUE(fs::exists(finished->path));
}

}  // namespace
}  // namespace quenvale::core::assets::export_record
