/*
 * Checks when GPU buffers are turned off for the web view: only if the device folder has no render
 * node and the user has not set the variable. choose_web_renderer returns whether it turned them
 * off, and the environment variable carries the choice.
 */
#include "host/web_renderer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "scoped_env.hpp"
#include "support/env.hpp"
#include "temp_dir.hpp"

namespace quenvale::host {
namespace {

using testing_support::ScopedEnv;

TEST(WebRenderer, GpuBuffersAreTurnedOffOnlyWithoutARenderNodeAndWithoutTheUsersOwnChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> users_choice;
    const char* node;  // a file in the folder, or none
    bool turned_off;
    std::optional<std::string> variable_after;
  };
  // A card alone does not count as a render node. With "1" set by the user the result is still
  // false, because the function itself changed nothing.
  const Case cases[] = {
      {"no GPU", std::nullopt, nullptr, true, "1"},
      {"a card without a render node", std::nullopt, "card0", true, "1"},
      {"a render node", std::nullopt, "renderD128", false, std::nullopt},
      {"the user asked for GPU buffers", "0", nullptr, false, "0"},
      {"the user turned them off", "1", "renderD128", false, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dri;
    if (c.node != nullptr) std::ofstream(dri.path() / c.node).put('\n');
    // Sets or clears the variable for this case, so the machine's own environment does not affect
    // the outcome.
    ScopedEnv env(kDisableGpuBuffersVariable, c.users_choice);
    EXPECT_EQ(choose_web_renderer(dri.path()), c.turned_off);
    EXPECT_EQ(support::env_raw(kDisableGpuBuffersVariable), c.variable_after);
  }
}

TEST(WebRenderer, AMissingDeviceFolderMeansNoGpu) {
  test_support::TempDir root;
  ScopedEnv env(kDisableGpuBuffersVariable, std::nullopt);
  // The "dri" folder is never created; its absence must count as no render node and not fail.
  EXPECT_TRUE(choose_web_renderer(root.path() / "dri"));
}

}  // namespace
}  // namespace quenvale::host
