/*
 * Checks how the store keeps the capture preferences as one JSON value in app_settings. A write
 * cleans what it is given, stores the result as text and answers it; a read decodes that text and
 * cleans it again against the Spaces as they are now. The tests write through the store or
 * straight into the table through raw_, so reads also meet text the store did not write.
 */
#include <gtest/gtest.h>

#include "core/store.hpp"
#include "store_test_support.hpp"

namespace quenvale::core {
namespace {

using testing::exec;
using testing::scalar;
using Slots = std::vector<std::optional<std::string>>;

class CapturePrefs : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so without this
    // check the loop would go on with a store that may not be there.
    if (HasFatalFailure()) return;
    for (const auto* name : {"A", "B", "C", "Old"}) {
      auto space = store_->create_space_with_type(name, kOtherSpaceTypeId);
      ASSERT_TRUE(space.ok());
      ids_.push_back(space->id);
    }
    ASSERT_TRUE(store_->archive_space(ids_[3]).ok());
  }

  // A failed write is recorded with EXPECT, as ASSERT needs a function that returns void, and the
  // defaults are answered so that the caller's comparisons can still run.
  CapturePreferences stored(const CapturePreferences& prefs) {
    auto written = store_->set_capture_preferences(prefs);
    EXPECT_TRUE(written.ok()) << written.error().full();
    return written.ok() ? written.value() : CapturePreferences{};
  }

  std::string stored_text() {
    return scalar(*raw_, "select value from app_settings where key = 'capture.preferences'");
  }

  std::vector<std::string> ids_;  // A, B, C active; Old archived
};

TEST_F(CapturePrefs, AFreshStoreAnswersTheDefaultsAndWritesNothing) {
  auto prefs = store_->get_capture_preferences();
  ASSERT_TRUE(prefs.ok()) << prefs.error().full();
  EXPECT_EQ(prefs->default_mode, CaptureMode::screen);
  EXPECT_EQ(prefs->last_space_id, std::string(kGeneralSpaceId));
  EXPECT_EQ(prefs->pinned_space_ids, Slots(9));
  EXPECT_EQ(scalar(*raw_, "select count(*) from app_settings"), "0");
}

TEST_F(CapturePrefs, PinnedSlotsAreExactlyNineKnownActiveSpaces) {
  const auto& [a, b, c, old] = std::tie(ids_[0], ids_[1], ids_[2], ids_[3]);
  struct Case {
    std::string what;
    Slots given;
    Slots expected;
  };
  const std::optional<std::string> none;
  // A bad id empties its own slot and later ids do not move up: {a, b, c, old, a} keeps the last a
  // in slot 4, counted from 0. Ids are matched untrimmed, so " " + a is unknown.
  const std::vector<Case> cases{
      {"twelve cut to nine", {a, b, c, a, b, c, a, b, c, a, b, c}, {a, b, c, a, b, c, a, b, c}},
      {"three padded", {a, b, c}, {a, b, c, none, none, none, none, none, none}},
      {"archived slot cleared in place", {a, b, c, old, a}, {a, b, c, none, a, none, none, none, none}},
      {"unknown, blank and padded ids cleared",
       {"space_gone", " ", " " + a, a},
       {none, none, none, a, none, none, none, none, none}},
      {"duplicates stay", {a, a}, {a, a, none, none, none, none, none, none, none}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    CapturePreferences prefs;
    prefs.pinned_space_ids = k.given;
    const auto answer = stored(prefs);
    EXPECT_EQ(answer.pinned_space_ids, k.expected);
    auto read = store_->get_capture_preferences();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, answer) << "a read answers what the write answered";
  }
}

TEST_F(CapturePrefs, LastSpaceFallsBackToGeneral) {
  // Archived, unknown, blank and null in turn; the mode set beside them must come through
  // unchanged.
  for (const std::optional<std::string>& last :
       {std::optional<std::string>(ids_[3]), std::optional<std::string>("space_gone"), std::optional<std::string>("  "),
        std::optional<std::string>()}) {
    CapturePreferences prefs;
    prefs.default_mode = CaptureMode::window;
    prefs.last_space_id = last;
    const auto answer = stored(prefs);
    EXPECT_EQ(answer.last_space_id, std::string(kGeneralSpaceId)) << last.value_or("<null>");
    EXPECT_EQ(answer.default_mode, CaptureMode::window);
  }
  CapturePreferences prefs;
  prefs.last_space_id = ids_[1];
  EXPECT_EQ(stored(prefs).last_space_id, ids_[1]);
}

TEST_F(CapturePrefs, StoredTextIsNormalisedAndReadsRenormalise) {
  CapturePreferences prefs;
  prefs.pinned_space_ids = Slots(12, ids_[0]);
  stored(prefs);
  const std::string slot = "\"" + ids_[0] + "\"";
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + slot;
  EXPECT_EQ(stored_text(), R"({"defaultMode":"screen","lastSpaceId":"space_general","pinnedSpaceIds":[)" + nine + "]}");

  // Twelve slots written by someone else, one of them a Space archived since.
  std::string twelve = "\"" + ids_[1] + "\"";
  // One B and eleven A make twelve. B is archived after the update, so the text cannot have been
  // cleaned for it: the read cuts to nine and empties slot 0, which leaves A in slots 1 to 8. The
  // text has no lastSpaceId, which reads as General.
  for (int i = 0; i < 11; ++i) twelve += "," + slot;
  exec(*raw_, "update app_settings set value = '{\"defaultMode\":\"paste\",\"pinnedSpaceIds\":[" + twelve +
                  "]}' where key = 'capture.preferences'");
  ASSERT_TRUE(store_->archive_space(ids_[1]).ok());
  auto read = store_->get_capture_preferences();
  ASSERT_TRUE(read.ok()) << read.error().full();
  EXPECT_EQ(read->default_mode, CaptureMode::paste);
  EXPECT_EQ(read->last_space_id, std::string(kGeneralSpaceId));
  Slots expected(9, ids_[0]);
  expected[0].reset();
  EXPECT_EQ(read->pinned_space_ids, expected);
}

TEST_F(CapturePrefs, AnUnreadableStoredValueFailsEveryRead) {
  // Valid JSON, but without defaultMode and pinnedSpaceIds. The read must answer an error here,
  // not the defaults it gives when the row is absent.
  exec(*raw_,
       "insert into app_settings (key, value, updated_at) values ('capture.preferences', "
       "'{\"lastSpaceId\":null}', 't')");
  auto read = store_->get_capture_preferences();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().outermost(), "decode capture preferences");
  EXPECT_TRUE(store_->set_capture_preferences(CapturePreferences{}).ok()) << "a write replaces it";
  EXPECT_TRUE(store_->get_capture_preferences().ok());
}

}  // namespace
}  // namespace quenvale::core
