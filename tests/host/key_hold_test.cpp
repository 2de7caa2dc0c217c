/*
 * Checks the buffer that keeps keys typed before a page can receive them. Keys go in through hold,
 * which answers whether it kept the key; page_ready(true) hands over all that wait, in typing
 * order, and from then on keys are no longer kept until page_loading starts the waiting again.
 */
#include "host/key_hold.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quenvale::host {
namespace {

using Key = std::unique_ptr<int>;

std::vector<int> values(const std::vector<Key>& keys) {
  std::vector<int> out;
  for (const auto& key : keys) out.push_back(*key);
  return out;
}

// Holds keys 1..n; answers how many it held.
int type_keys(KeyHold<Key>& hold, int from, int to) {
  int held = 0;
  for (int k = from; k <= to; ++k) held += hold.hold(std::make_unique<int>(k)) ? 1 : 0;
  return held;
}

TEST(KeyHold, KeysTypedBeforeThePageTakesThemComeOnceInOrder) {
  KeyHold<Key> hold(true);
  EXPECT_EQ(type_keys(hold, 1, 3), 3);
  EXPECT_TRUE(hold.page_ready(false).empty()) << "a hidden window's page takes no keys yet";
  EXPECT_EQ(type_keys(hold, 4, 5), 2) << "and its keys still wait";
  EXPECT_EQ(values(hold.page_ready(true)), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(type_keys(hold, 6, 7), 0) << "later keys go straight to the view";
  EXPECT_TRUE(hold.page_ready(true).empty()) << "no key is handed over twice";

  // A page loaded again waits for its own word; what it did not take stays first.
  hold.page_loading();
  EXPECT_EQ(type_keys(hold, 8, 9), 2);
  // A second load before the page was ready must not empty the buffer: 8 and 9 stay, and 10 joins
  // behind them.
  hold.page_loading();
  EXPECT_EQ(type_keys(hold, 10, 10), 1);
  EXPECT_EQ(values(hold.page_ready(true)), (std::vector<int>{8, 9, 10}));
  EXPECT_EQ(hold.held(), 0u);
}

TEST(KeyHold, AWindowNotArmedHoldsNothing) {
  KeyHold<Key> hold(false);
  EXPECT_EQ(type_keys(hold, 1, 3), 0);
  // Loading a page does not arm the hold; that is settled by the constructor's argument.
  hold.page_loading();
  EXPECT_EQ(type_keys(hold, 4, 4), 0);
  EXPECT_TRUE(hold.page_ready(true).empty());
}

}  // namespace
}  // namespace quenvale::host
