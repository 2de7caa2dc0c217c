/*
 * Pins two pure steps on the way from a failed sync to what the user sees. The first builds a
 * status from nothing but a message and is compared as serialized text. The second turns an error
 * chain into a state, a message and a kind, and is driven by a table of errors. Neither test opens
 * a store or calls a service; the errors are built by hand with the kind and context that matter.
 */
#include "commands/application/sync_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenvale::commands::application::sync_status {
namespace {

// The adjacent raw literals join into one string, so the comparison covers key order and spacing
// as well as values. A change to either breaks this test even if the JSON still means the same.
TEST(FallbackSyncErrorStatus, KnowsNothingButTheMessage) {
  EXPECT_EQ(fallback_sync_error_status("open Quenvale database: disk full").serialize(),
            R"({"enabled":false,"signedIn":false,"region":"global","userId":null,"accountEmail":null,)"
            R"("vaultId":null,"deviceId":null,"lastSyncAt":null,"pendingCount":0,"lastPulledServerSeq":0,)"
            R"("state":"error","message":"open Quenvale database: disk full","errorKind":"other"})");
}

// The kind of the cause decides; the words in the chain do not.
TEST(ClassifySyncFailure, ByTheKindOfTheCause) {
  using support::ErrorKind;
  // A row that leaves out its last value expects the kind other, through the default below.
  struct Case {
    support::Error error;
    core::SyncUiState state;
    std::string message;
    core::SyncErrorKind kind = core::SyncErrorKind::other;
  } cases[] = {
      {support::make_error("error trying to connect: connection refused", ErrorKind::unreachable)
           .context("call sync endpoint sync-push"),
       core::SyncUiState::offline, std::string(kOfflineMessage), core::SyncErrorKind::none},
      {support::make_error("operation timed out", ErrorKind::unreachable), core::SyncUiState::offline,
       std::string(kOfflineMessage), core::SyncErrorKind::none},
      {support::make_error("sync endpoint sync-pull returned 503 Service Unavailable: ", ErrorKind::unavailable),
       core::SyncUiState::error, std::string(kTemporarilyUnavailableMessage)},
      {support::make_error("sync endpoint sync-push returned 400 Bad Request: request timed out"),
       core::SyncUiState::error, "sync endpoint sync-push returned 400 Bad Request: request timed out"},
      // Words that speak of a sign-in are just words; the kind is what needs the user.
      {support::make_error("Cloud Sync token missing; sign in again"), core::SyncUiState::error,
       "Cloud Sync token missing; sign in again"},
      {support::make_error("the keyring holds no sign-in", ErrorKind::sign_in_required).context("run Cloud Sync"),
       core::SyncUiState::error, "run Cloud Sync: the keyring holds no sign-in", core::SyncErrorKind::sign_in},
      {support::make_error("no service", ErrorKind::not_configured), core::SyncUiState::error, "no service",
       core::SyncErrorKind::configuration},
      {support::make_error("payload version 7", ErrorKind::upgrade_required), core::SyncUiState::error,
       "payload version 7", core::SyncErrorKind::upgrade},
      // A reply that does not read is said in words first.
      {support::make_error("missing field `clientOpId`").context("decode sync endpoint sync-pull"),
       core::SyncUiState::error,
       "The sync service sent a reply this program cannot read: decode sync endpoint sync-pull: missing field "
       "`clientOpId`"},
  };
  for (const auto& c : cases) {
    const auto failure = classify_sync_failure(c.error);
    EXPECT_EQ(failure.state, c.state) << c.error.full();
    // Offline and unavailable causes show a fixed text in place of the chain. Otherwise the chain
    // is shown outermost first, joined by a colon: context "run Cloud Sync" around "the keyring
    // holds no sign-in" reads "run Cloud Sync: the keyring holds no sign-in".
    EXPECT_EQ(failure.message, c.message) << c.error.full();
    EXPECT_EQ(failure.kind, c.kind) << c.error.full();
  }
}

}  // namespace
}  // namespace quenvale::commands::application::sync_status
