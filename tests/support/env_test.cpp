#include "support/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quenvale::support {
namespace {

// A folder or a list set empty is as good as unset; any other value is kept
// byte for byte, not trimmed and not checked as text.
TEST(Env, NonEmptyTreatsAnEmptyValueAsUnset) {
  constexpr const char* kName = "QV_ENV_TEST_VALUE";
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {" ", " "},
      {"/var/tmp/q\xff", "/var/tmp/q\xff"},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv(kName);
    } else {
      ::setenv(kName, c.value, 1);
    }
    EXPECT_EQ(env_nonempty(kName), c.expected) << (c.value ? c.value : "<unset>");
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace quenvale::support
