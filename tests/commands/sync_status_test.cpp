#include "commands/application/sync_status.hpp"

#include <gtest/gtest.h>

namespace quenvale::commands::application::sync_status {
namespace {

TEST(FallbackSyncErrorStatus, KnowsNothingButTheMessage) {
  EXPECT_EQ(fallback_sync_error_status("open Quenvale database: disk full").serialize(),
            R"({"enabled":false,"signedIn":false,"region":"global","userId":null,"accountEmail":null,)"
            R"("vaultId":null,"deviceId":null,"lastSyncAt":null,"pendingCount":0,"lastPulledServerSeq":0,)"
            R"("state":"error","message":"open Quenvale database: disk full"})");
}

}  // namespace
}  // namespace quenvale::commands::application::sync_status
