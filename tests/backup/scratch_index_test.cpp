// The scratch index's walk over entries in archive order: each asking for
// the entry at or after an index answers the first such entry, whether it
// follows the last one answered, jumps, or comes after entries were added
// or changed in between.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backup/archive/scratch_index.hpp"
#include "temp_dir.hpp"

namespace quenvale::backup::archive {
namespace {

// What entry_from answered: "index name digest", or "none".
std::string listed_text(ScratchIndex& index, std::size_t from) {
  auto found = index.entry_from(from);
  if (!found.ok()) return "error: " + found.error().full();
  if (!*found) return "none";
  return std::to_string((*found)->index) + " " + (*found)->name + " " + (*found)->sha256.value_or("-");
}

TEST(ScratchIndexEntries, EachAskingAnswersTheFirstEntryAtOrAfterIt) {
  test_support::TempDir dir;
  auto made = ScratchIndex::create_in(dir.path());
  ASSERT_TRUE(made.ok()) << made.error().full();
  ScratchIndex& index = *made;
  // Indexes with gaps, as a walk leaves them when it skips folders.
  ASSERT_TRUE(index.add_entry(0, "manifest.json", false, "aa", 1).ok());
  ASSERT_TRUE(index.add_entry(2, "data/quenvale.json", false).ok());
  ASSERT_TRUE(index.add_entry(5, "notes/a.md", false, "cc", 3).ok());

  struct Step {
    std::string label;
    std::function<void()> before;  // a change made before the asking, if any
    std::size_t from;
    std::string answer;
  };
  const std::vector<Step> steps = {
      {"the first", {}, 0, "0 manifest.json aa"},
      {"past a gap, after the last answered", {}, 1, "2 data/quenvale.json -"},
      {"the one after, past another gap", {}, 3, "5 notes/a.md cc"},
      {"past the end", {}, 6, "none"},
      {"back to the start", {}, 0, "0 manifest.json aa"},
      {"an entry added where the walk goes next",
       [&] { ASSERT_TRUE(index.add_entry(1, "checksums.sha256", false).ok()); }, 1, "1 checksums.sha256 -"},
      {"a digest set on the next entry", [&] { ASSERT_TRUE(index.set_entry_digest(2, "bb", 2).ok()); }, 2,
       "2 data/quenvale.json bb"},
      {"a jump ahead", {}, 4, "5 notes/a.md cc"},
      {"the same index again", {}, 5, "5 notes/a.md cc"},
      {"an entry added past the last", [&] { ASSERT_TRUE(index.add_entry(9, "notes/b.md", false).ok()); }, 6,
       "9 notes/b.md -"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    if (step.before) step.before();
    EXPECT_EQ(listed_text(index, step.from), step.answer);
  }
}

}  // namespace
}  // namespace quenvale::backup::archive
