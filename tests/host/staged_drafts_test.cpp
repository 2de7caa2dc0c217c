/*
 * Checks how attachment drafts, sent by a page as pieces of Base64, are decoded into files in a
 * folder until a capture takes them. The first append opens a draft and returns its id, later
 * appends add to it, and take exchanges a reference, the prefix plus the id, for an object that
 * owns the file. Limits apply per draft and per page, and a refused draft goes at once with its
 * file. The tests therefore count the files in the folder as often as they read the results.
 */
#include "host/staged_drafts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/base64.hpp"
#include "temp_dir.hpp"

namespace quenvale::host {
namespace {

using test_support::TempDir;

// Limits small enough to reach by hand: 10 bytes for a draft, and 2 drafts or 16 bytes for a page.
// Each has its own text, so a test can tell which one refused.
StagingLimits small_limits() {
  StagingLimits limits;
  limits.draft_bytes = 10;
  limits.draft_too_large = "attachment exceeds the limit";
  limits.page_drafts = 2;
  limits.too_many_drafts = "too many attachments";
  limits.page_bytes = 16;
  limits.page_too_large = "attachments exceed the limit together";
  return limits;
}

// Binary mode and stream iterators keep every byte, including zeros and white space.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t files_in(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

// Stages `pieces` as one draft of `owner`; the id, or the failure's text.
Result<std::string> stage(StagedDrafts& drafts, const std::vector<std::string>& pieces,
                          std::string_view owner = "quick-capture") {
  // An empty id asks for a new draft. The id returned is passed back with the next piece, so all
  // pieces join one draft, and the first refusal ends the loop and is returned.
  std::string id;
  for (const auto& piece : pieces) {
    QV_TRY(id, drafts.append(owner, id, piece));
  }
  return id;
}

TEST(StagedDrafts, PiecesAreDecodedInOrderIntoOneFileThatTheTakerRemoves) {
  // Declared before the drafts so that it is destroyed after them: the holder can still remove its
  // files while the folder exists.
  TempDir dir;
  StagedDrafts drafts(dir.path(), small_limits());
  // "hello world" over three pieces, the last one padded.
  auto id = stage(drafts, {"aGVs", "bG8g", "d29ybGQ="});
  ASSERT_FALSE(id.ok()) << "eleven bytes are over the ten-byte limit";
  EXPECT_EQ(id.error().outermost(), "attachment exceeds the limit");
  EXPECT_EQ(files_in(dir.path()), 0u) << "a refused draft leaves no file";

  id = stage(drafts, {"aGVs", "bG8g", "d28="});  // "hello wo"
  ASSERT_TRUE(id.ok()) << id.error().full();
  auto taken = drafts.take(std::string(kStagedDraftPrefix) + *id);
  ASSERT_TRUE(taken.ok()) << taken.error().full();
  EXPECT_EQ(taken->size(), 8u);
  EXPECT_EQ(read_file(taken->path()), "hello wo");
  EXPECT_FALSE(drafts.take(std::string(kStagedDraftPrefix) + *id).ok()) << "a draft is taken once";
  // Copied because taken is moved from on the next line; the moved object dies at the end of that
  // block and takes the file with it.
  const auto path = taken->path();
  { auto gone = std::move(taken).value(); }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StagedDrafts, RefusedPiecesDropTheirDraft) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* text;  // outermost text of the refusal
  };
  // Sixteen "A" decode to 12 bytes, over the draft's 10 but under the page's 16, so the draft's
  // own limit answers. The split "aG=" and "=aGVs" shows that the state of the padding is carried
  // from one piece to the next.
  const std::vector<Case> cases{
      {"not Base64", {"aGVs", "b*8g"}, "decode the attachment draft"},
      {"symbols after the padding, in the next piece", {"aGU=", "aGVs"}, "decode the attachment draft"},
      {"symbols after the padding, in its own piece", {"aG=", "=aGVs"}, "decode the attachment draft"},
      {"over the draft's limit in one piece", {std::string(16, 'A')}, "attachment exceeds the limit"},
      {"a piece over the longest taken",
       {std::string(kDraftPieceChars + 4, 'A')},
       "an attachment draft piece is 1048580 characters: at most 1048576 are taken"},
  };
  for (const auto& c : cases) {
    // A fresh folder and holder for each case, so the count of zero below speaks of this case
    // alone.
    TempDir dir;
    StagedDrafts drafts(dir.path(), small_limits());
    auto id = stage(drafts, c.pieces);
    ASSERT_FALSE(id.ok()) << c.name;
    EXPECT_EQ(id.error().outermost(), c.text) << c.name;
    EXPECT_EQ(files_in(dir.path()), 0u) << c.name;
  }
}

// Bytes of every padding (none, one "=", two), their Base64 cut into three
// pieces at every pair of places, inside a quad and inside the padding too.
TEST(StagedDrafts, ADraftCutAnywhereDecodesExactlyWhenTaken) {
  TempDir dir;
  StagedDrafts drafts(dir.path(), small_limits());
  // The lengths are given because a zero byte would otherwise end the text early. Nine bytes need
  // no padding, eight need one "=" and ten need two; ten is also exactly the draft's limit and
  // must still pass.
  const std::vector<std::string> contents{std::string("hello\xff\x00w\x80", 9), std::string("hello w\xfe", 8),
                                          std::string("hi \x00\x01xyz!?", 10)};
  for (const auto& bytes : contents) {
    const std::string text = support::base64_encode(bytes);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      // Starting j at i includes empty pieces: with both at 0 the first two are empty and the
      // third carries everything.
      for (std::size_t j = i; j <= text.size(); ++j) {
        const std::string where = text + " cut at " + std::to_string(i) + " and " + std::to_string(j);
        auto id = stage(drafts, {text.substr(0, i), text.substr(i, j - i), text.substr(j)});
        ASSERT_TRUE(id.ok()) << where << ": " << id.error().full();
        // Taking the draft in each round also frees its place; with a limit of two drafts per page
        // the loop would soon be refused otherwise. The file goes when taken leaves the scope,
        // hence the zero at the end.
        auto taken = drafts.take(std::string(kStagedDraftPrefix) + *id);
        ASSERT_TRUE(taken.ok()) << where << ": " << taken.error().full();
        EXPECT_EQ(taken->size(), bytes.size()) << where;
        EXPECT_EQ(read_file(taken->path()), bytes) << where;
      }
    }
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// A text whose ending is wrong is known only when the capture takes it: the
// draft is refused then, and its file goes.
TEST(StagedDrafts, ADraftWhoseEndingDoesNotDecodeIsRefusedWhenTaken) {
  const std::vector<std::vector<std::string>> cases{
      {"aGV"},            // a quad short of its padding
      {"aG", "V"},        // the same, cut inside the quad
      {"aGVsb"},          // one symbol past a whole quad
      {"aGU", "=", "="},  // padding past the quad's end
      {"aGU=", "="},      // the same, the extra "=" in a piece of its own
      {"aGV="},           // spare bits set in the last symbol
  };
  for (const auto& pieces : cases) {
    TempDir dir;
    StagedDrafts drafts(dir.path(), small_limits());
    auto id = stage(drafts, pieces);
    // Staging must succeed here, which shows that the refusal comes from take and not from an
    // earlier append.
    ASSERT_TRUE(id.ok()) << pieces.front() << ": " << id.error().full();
    auto taken = drafts.take(std::string(kStagedDraftPrefix) + *id);
    ASSERT_FALSE(taken.ok()) << pieces.front();
    EXPECT_EQ(taken.error().outermost(), "decode the attachment draft") << pieces.front();
    EXPECT_EQ(files_in(dir.path()), 0u) << pieces.front();
    EXPECT_FALSE(drafts.take(std::string(kStagedDraftPrefix) + *id).ok()) << "a refused draft is gone";
  }
}

TEST(StagedDrafts, APageHoldsBoundedDraftsAndOnlyItsOwn) {
  TempDir dir;
  StagedDrafts drafts(dir.path(), small_limits());
  auto first = stage(drafts, {"AAAAAAAA"});  // 6 bytes
  auto second = stage(drafts, {"AAAAAAAA"});
  ASSERT_TRUE(first.ok() && second.ok());
  // Its 3 bytes would fit beside the 12 already held, so it is the number of drafts that refuses
  // it.
  auto third = stage(drafts, {"AAAA"});
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().outermost(), "too many attachments");
  // The other window's page has bounds of its own, and cannot add to this page's draft.
  auto other = stage(drafts, {"AAAAAAAA"}, "main");
  ASSERT_TRUE(other.ok());
  // Knowing the id is not enough: the owner given to append must be the one that opened the draft.
  EXPECT_FALSE(drafts.append("main", *first, "AAAA").ok());

  // Makes room for one more draft. The refused one that follows must give its place back too, or
  // the draft after it would fail on the count.
  drafts.discard("quick-capture", *second);
  auto over = stage(drafts, {"AAAAAAAA", "AAAAAAAA"});  // its second piece takes it past ten bytes
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().outermost(), "attachment exceeds the limit");
  auto together = stage(drafts, {"AAAAAAAAAAAA"});  // 6 + 9 = 15
  ASSERT_TRUE(together.ok()) << together.error().full();
  drafts.discard("quick-capture", *together);
  // The draft limit is raised to 12 so that 9 bytes pass it; only the page's total of 16 can then
  // refuse the second draft, at 18.
  StagingLimits tight = small_limits();
  tight.draft_bytes = 12;
  // Shares the folder with drafts but keeps its own account, so what the other holder stages does
  // not count against it.
  StagedDrafts bounded(dir.path(), tight);
  ASSERT_TRUE(stage(bounded, {"AAAAAAAAAAAA"}).ok());  // 9
  auto past_page = stage(bounded, {"AAAAAAAAAAAA"});   // 18 together
  ASSERT_FALSE(past_page.ok());
  EXPECT_EQ(past_page.error().outermost(), "attachments exceed the limit together");

  // Removes the first draft, the only one this page still has, while the draft of main can be
  // taken afterwards.
  drafts.drop_owner("quick-capture");
  EXPECT_FALSE(drafts.take(std::string(kStagedDraftPrefix) + *first).ok());
  EXPECT_TRUE(drafts.take(std::string(kStagedDraftPrefix) + *other).ok());
  // One draft of 9 bytes is still staged in this holder, so the folder is empty only if clear
  // removes its file.
  bounded.clear();
  EXPECT_EQ(files_in(dir.path()), 0u);
}

TEST(StagedDrafts, DraftsNobodyTookGoWithTheirHolder) {
  TempDir dir;
  {
    StagedDrafts drafts(dir.path(), small_limits());
    ASSERT_TRUE(stage(drafts, {"AAAA"}).ok());
    ASSERT_TRUE(stage(drafts, {"AAAA"}, "main").ok());
    // Both files are there while the holder lives, which shows that the count of zero after the
    // block comes from its destructor.
    EXPECT_EQ(files_in(dir.path()), 2u);
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
}

TEST(StagedDrafts, OnlyAReferenceNamesADraft) {
  TempDir dir;
  StagedDrafts drafts(dir.path(), small_limits());
  auto id = stage(drafts, {"AAAA"});
  ASSERT_TRUE(id.ok());
  // Refused in turn: an id without the prefix, a prefix without an id, an id behind a path that
  // climbs out of the folder, and plain Base64.
  for (const std::string& text : {*id, std::string("staged:"), std::string("staged:../") + *id, std::string("AAAA")}) {
    EXPECT_FALSE(drafts.take(text).ok()) << text;
  }
  EXPECT_TRUE(StagedDrafts::is_reference(std::string(kStagedDraftPrefix) + *id));
  // Base64 has no colon, so an attachment sent inline as Base64 cannot be mistaken for a
  // reference.
  EXPECT_FALSE(StagedDrafts::is_reference(support::base64_encode(std::string_view("staged:"))));
}

}  // namespace
}  // namespace quenvale::host
