// Two processes writing one database file, as two running programs (or the
// program and a sync run in another process) do.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/store.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using testing::file_bytes;
using testing::open_raw;
using testing::scalar;
using testing::TempDir;

// Runs in the child: `count` captures of `body_bytes`-byte bodies; every
// failure's whole text goes to `report`. Returns the number of failures.
int capture_many(const std::filesystem::path& db, const std::string& tag, int count, std::size_t body_bytes,
                 const std::filesystem::path& report) {
  std::ofstream out(report);
  auto store = QuenvaleStore::open_at(db);
  if (!store.ok()) {
    out << "open: " << store.error().full() << "\n";
    return count;
  }
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    std::string body = tag + " " + std::to_string(i) + " ";
    body.resize(body_bytes, 'x');
    auto item = store.value()->capture_item_with_assets(body, std::nullopt, std::nullopt, "test", {});
    if (!item.ok()) {
      ++failures;
      out << item.error().full() << "\n";
    }
  }
  return failures;
}

TEST(TwoProcesses, CapturingAtOnceNeitherFailsNorLosesAnything) {
  TempDir dir;
  const auto db = dir.path() / "quenvale.sqlite";
  ASSERT_TRUE(QuenvaleStore::open_at(db).ok());

  struct Writer {
    std::string tag;
    int count;
    std::size_t body_bytes;
  };
  // Large bodies keep one writer's transactions long while the other waits.
  const std::vector<Writer> writers{{"large", 20, 1 << 20}, {"small", 60, 16}};
  std::vector<pid_t> children;
  for (const auto& writer : writers) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int failures =
          capture_many(db, writer.tag, writer.count, writer.body_bytes, dir.path() / (writer.tag + ".txt"));
      std::fflush(nullptr);
      ::_exit(failures > 100 ? 100 : failures);
    }
    children.push_back(pid);
  }
  for (std::size_t w = 0; w < children.size(); ++w) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[w], &status, 0), children[w]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << writers[w].tag << " writer failed:\n"
                                      << file_bytes(dir.path() / (writers[w].tag + ".txt"));
  }

  auto c = open_raw(db);
  for (const auto& writer : writers) {
    EXPECT_EQ(scalar(c, "select count(*) from items where body like '" + writer.tag + " %'"),
              std::to_string(writer.count));
    EXPECT_EQ(scalar(c,
                     "select count(*) from op_log o join items i on i.id = o.entity_id "
                     "where o.op_type = 'item.create' and i.body like '" +
                         writer.tag + " %'"),
              std::to_string(writer.count));
  }
  EXPECT_EQ(scalar(c, "pragma integrity_check"), "ok");
}

}  // namespace
}  // namespace quenvale::core
