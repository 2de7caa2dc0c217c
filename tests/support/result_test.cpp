/*
 * Passes an error up through three small functions to check that each caller's context is put in
 * front of the root cause, and that success comes through unchanged.
 */
#include "support/result.hpp"

#include <gtest/gtest.h>

namespace quenvale::support {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return make_error("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure this returns from doubled with "read count" added; otherwise x holds the value.
  QV_TRY_CTX(int x, parse_positive(v), "read count");
  return x * 2;
}

Status checked(int v) {
  QV_CHECK(doubled(v), "prepare item query");
  return {};
}

TEST(Result, ChainsContextOutermostFirst) {
  auto r = checked(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "prepare item query");
  EXPECT_EQ(r.error().root(), "not positive");
  EXPECT_EQ(r.error().full(), "prepare item query: read count: not positive");
}

TEST(Result, SuccessPassesThroughContext) {
  auto r = doubled(4).context("unused");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 8);
  EXPECT_TRUE(checked(3).ok());
}

}  // namespace
}  // namespace quenvale::support
