/*
 * Checks how key and value pairs become a SyncStatus, and how that status is written to JSON and
 * read back, all without a database. Pairs pass through SyncState::from_pairs, then into_status
 * combines them with a pending count to choose the state, message and error kind. The remaining
 * tests cover the parsing of single values, the text form of the states, and which JSON inputs
 * deserialize accepts or refuses.
 */
#include "core/sync_state.hpp"

#include <gtest/gtest.h>

namespace quenvale::core {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pending count is passed separately because it is not one of the stored pairs.
SyncStatus status_of(const Pairs& pairs, std::int64_t pending = 0) {
  return SyncState::from_pairs(pairs).into_status(pending);
}

// Compares the complete text, so field names, their order and the explicit nulls are all fixed by
// this test.
TEST(SyncState, EmptyTableIsSignedOutWithDefaults) {
  const SyncStatus s = status_of({});
  EXPECT_EQ(s.serialize(),
            R"({"enabled":false,"signedIn":false,"region":"global","userId":null,"accountEmail":null,)"
            R"("vaultId":null,"deviceId":null,"lastSyncAt":null,"pendingCount":0,"lastPulledServerSeq":0,)"
            R"("state":"signed_out","message":"Sign in to enable Cloud Sync","errorKind":"none"})");
}

// A stored offline or error state wins even when nobody is signed in. Otherwise the state is
// derived: signed_in is checked first, then enabled, then paused, then the pending count. That is
// why a signed-in, paused but not enabled set gives "disabled", while adding enabled gives
// "paused" despite 3 pending changes.
TEST(SyncState, DerivedAndStoredStates) {
  // Signed in and enabled with nothing else stored, so the pending count alone decides: 2 gives
  // "pending", while 0 and -1 both give "synced".
  const Pairs on = {{"signed_in", "true"}, {"enabled", "true"}};
  struct Case {
    const char* what;
    Pairs pairs;
    std::int64_t pending;
    const char* state;
    const char* message;
  } cases[] = {
      {"pause wins over pending",
       {{"signed_in", "true"}, {"enabled", "true"}, {"paused", "true"}},
       3,
       "paused",
       "Cloud Sync is paused"},
      {"nothing pending", on, 0, "synced", "Synced"},
      {"two pending", on, 2, "pending", "2 local change(s) pending"},
      {"negative pending", on, -1, "synced", "Synced"},
      {"not enabled", {{"signed_in", "true"}, {"paused", "true"}}, 0, "disabled", "Cloud Sync is off"},
      {"stale syncing drops its message",
       {{"signed_in", "true"}, {"enabled", "true"}, {"state", "syncing"}, {"message", "old"}},
       0,
       "synced",
       "Synced"},
      {"offline without message",
       {{"state", "offline"}},
       0,
       "offline",
       "Cloud Sync cannot be reached. Local changes will sync automatically when the connection returns."},
      {"error with empty message", {{"state", "error"}, {"message", ""}}, 0, "error", ""},
      {"unknown stored state is derived", {{"state", "weird"}}, 0, "signed_out", "Sign in to enable Cloud Sync"},
      {"capitalised true is false", {{"signed_in", "true"}, {"enabled", "TRUE"}}, 0, "disabled", "Cloud Sync is off"},
  };
  for (const auto& c : cases) {
    const SyncStatus s = status_of(c.pairs, c.pending);
    // The loop shares these two checks among all cases, so the case name is needed to tell which
    // one failed.
    EXPECT_EQ(to_string(s.state), c.state) << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
  }
}

// The stored kind of a fault counts only beside a stored "error" state.
TEST(SyncState, ErrorKindGoesWithTheErrorState) {
  // An error state with a missing or unrecognised kind falls back to other, and matching is
  // case-sensitive, so "Sign_In" is not sign_in. Beside any other state a leftover kind is ignored
  // and gives none.
  struct Case {
    Pairs pairs;
    SyncErrorKind kind;
  } cases[] = {
      {{{"state", "error"}, {"error_kind", "sign_in"}}, SyncErrorKind::sign_in},
      {{{"state", "error"}, {"error_kind", "upgrade"}}, SyncErrorKind::upgrade},
      {{{"state", "error"}}, SyncErrorKind::other},
      {{{"state", "error"}, {"error_kind", "Sign_In"}}, SyncErrorKind::other},
      {{{"state", "offline"}, {"error_kind", "sign_in"}}, SyncErrorKind::none},
      {{{"signed_in", "true"}, {"enabled", "true"}, {"error_kind", "configuration"}}, SyncErrorKind::none},
  };
  for (const auto& c : cases) {
    const SyncStatus s = status_of(c.pairs);
    EXPECT_EQ(s.error_kind, c.kind) << to_string(s.state);
    // Sends the status through its text form as well, so a kind that is written but not read back
    // correctly fails here.
    auto back = SyncStatus::deserialize(s.serialize());
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(back->error_kind, c.kind);
  }
  EXPECT_TRUE(needs_the_user(SyncErrorKind::sign_in));
  EXPECT_TRUE(needs_the_user(SyncErrorKind::configuration));
  EXPECT_TRUE(needs_the_user(SyncErrorKind::upgrade));
  // An unrecognised stored kind is read as other, so it does not call for the user either.
  EXPECT_FALSE(needs_the_user(SyncErrorKind::other));
  EXPECT_FALSE(needs_the_user(SyncErrorKind::none));
}

// The text must be a number from end to end: "12a" gives 0, not 12. 9223372036854775808 is one
// more than the largest 64-bit signed value and also gives 0 instead of being clamped. A leading
// sign is accepted, but a sign alone gives 0.
TEST(SyncState, ServerSequenceAndEmailParsing) {
  struct Case {
    const char* text;
    std::int64_t seq;
  } cases[] = {{"12a", 0}, {"9223372036854775808", 0}, {"+5", 5}, {"-3", -3}, {"", 0}, {"-", 0}, {"+", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(SyncState::from_pairs({{"last_pulled_server_seq", c.text}}).last_pulled_server_seq, c.seq) << c.text;
  }
  // Surrounding spaces are trimmed first, so an address made only of spaces counts as absent.
  EXPECT_EQ(SyncState::from_pairs({{"account_email", "   "}}).account_email, std::nullopt);
  EXPECT_EQ(SyncState::from_pairs({{"account_email", " a@b.c "}}).account_email, "a@b.c");
  // A later row replaces an earlier one; unknown keys are skipped.
  const auto s = SyncState::from_pairs({{"region", "eu"}, {"region", ""}, {"items_fts_trigram_v1", "ready"}});
  // The later empty value stands; it does not bring back "eu" or the default "global".
  EXPECT_EQ(s.region, "");
}

TEST(SyncUiState, TextIsTheEnumeratorName) {
  // The states are listed by hand, so a new enumerator is covered only once it is added here.
  for (const auto state : {SyncUiState::signed_out, SyncUiState::disabled, SyncUiState::paused, SyncUiState::syncing,
                           SyncUiState::pending, SyncUiState::synced, SyncUiState::offline, SyncUiState::error}) {
    EXPECT_EQ(parse_sync_ui_state(to_string(state)), state) << to_string(state);
  }
  EXPECT_EQ(to_string(SyncUiState::signed_out), "signed_out");
  // Parsing is case-sensitive and answers with no value instead of a default state.
  EXPECT_EQ(parse_sync_ui_state("Synced"), std::nullopt);
  EXPECT_EQ(parse_sync_ui_state(""), std::nullopt);
}

TEST(SyncStatus, ReadsItsOwnForm) {
  // Mixes set, unset and empty optional fields with a pending count, so the equality below covers
  // each of these forms.
  SyncStatus s = status_of({{"signed_in", "true"}, {"user_id", "u1"}, {"vault_id", ""}}, 4);
  auto back = SyncStatus::deserialize(s.serialize());
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, s);

  // Both message and errorKind are absent from this text, and the error names message.
  auto without_message = SyncStatus::deserialize(
      R"({"enabled":false,"signedIn":false,"region":"global","pendingCount":0,"lastPulledServerSeq":0,"state":"error"})");
  ASSERT_FALSE(without_message.ok());
  EXPECT_EQ(without_message.error().full(), "missing field `message`");

  // The nullable fields may be left out and read as absent, and the unknown "extra" key is
  // ignored.
  auto without_user = SyncStatus::deserialize(
      R"({"enabled":false,"signedIn":false,"region":"global","pendingCount":0,"lastPulledServerSeq":0,)"
      R"("state":"error","message":"m","errorKind":"other","extra":1})");
  ASSERT_TRUE(without_user.ok()) << without_user.error().full();
  EXPECT_EQ(without_user->user_id, std::nullopt);

  // The state is one of the page's states, as text.
  auto unknown_state = SyncStatus::deserialize(
      R"({"enabled":false,"signedIn":false,"region":"global","pendingCount":0,"lastPulledServerSeq":0,)"
      R"("state":"weird","message":"m","errorKind":"other"})");
  ASSERT_FALSE(unknown_state.ok());
  // Looks for only part of the text, since the full error may say more around it.
  EXPECT_NE(unknown_state.error().full().find("unknown variant `weird`"), std::string::npos)
      << unknown_state.error().full();

  // An array is valid JSON, so this refusal is about the shape of the value and not its syntax.
  auto not_object = SyncStatus::deserialize("[]");
  ASSERT_FALSE(not_object.ok());
  EXPECT_NE(not_object.error().full().find("struct SyncStatus"), std::string::npos);
}

}  // namespace
}  // namespace quenvale::core
