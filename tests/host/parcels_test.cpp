/*
 * Checks the store that holds texts until a page fetches them. Each put returns a handle tied to
 * one owner, and take gives the text to that owner once, answering null in every other case tried
 * here. Waiting parcels are bounded per owner and can be dropped together.
 */
#include "host/parcels.hpp"

#include <gtest/gtest.h>

namespace quenvale::host {
namespace {

std::shared_ptr<const std::string> text(std::string t) { return std::make_shared<const std::string>(std::move(t)); }

TEST(ParcelStore, GivesATextOnceAndOnlyToItsOwner) {
  ParcelStore store;
  const std::string handle = store.put("main", text("[1,2]"));
  EXPECT_EQ(handle.size(), 32u);
  // A wrong owner gets null and does not use the parcel up: main can still take it next.
  EXPECT_EQ(store.take(handle, "quick-capture"), nullptr);
  auto taken = store.take(handle, "main");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, "[1,2]");
  EXPECT_EQ(store.take(handle, "main"), nullptr);
  EXPECT_EQ(store.take("", "main"), nullptr);
}

TEST(ParcelStore, OnePayloadForEveryPageIsSharedNotCopied) {
  ParcelStore store;
  auto payload = text(std::string(kParcelBytes, 'x'));
  const std::string a = store.put("main", payload);
  const std::string b = store.put("quick-capture", payload);
  EXPECT_NE(a, b);
  // Comparing addresses shows that both owners receive the very same string object, so a large
  // payload exists once.
  EXPECT_EQ(store.take(b, "quick-capture").get(), payload.get());
  EXPECT_EQ(store.take(a, "main").get(), payload.get());
}

TEST(ParcelStore, APageThatNeverFetchesLeavesABoundedNumber) {
  ParcelStore store;
  const std::string first = store.put("main", text("first"));
  const std::string other = store.put("quick-capture", text("other"));
  std::string last;
  // Starts at 1 because first already counts; after the loop main holds exactly kMaxPerOwner
  // parcels.
  for (std::size_t i = 1; i < ParcelStore::kMaxPerOwner; ++i) last = store.put("main", text("n"));
  // Taking one frees its place, so the next put fits without pushing anything out, and only the
  // one after it evicts first.
  ASSERT_NE(store.take(last, "main"), nullptr);
  last = store.put("main", text("n"));
  const std::string newest = store.put("main", text("newest"));
  // The oldest of the owner's goes; another owner's stays.
  EXPECT_EQ(store.take(first, "main"), nullptr);
  EXPECT_NE(store.take(newest, "main"), nullptr);
  EXPECT_NE(store.take(last, "main"), nullptr);
  EXPECT_NE(store.take(other, "quick-capture"), nullptr);
}

TEST(ParcelStore, APageLoadedAnewLosesItsParcels) {
  ParcelStore store;
  const std::string mine = store.put("main", text("a"));
  const std::string theirs = store.put("quick-capture", text("b"));
  store.drop_owner("main");
  EXPECT_EQ(store.take(mine, "main"), nullptr);
  EXPECT_NE(store.take(theirs, "quick-capture"), nullptr);
}

}  // namespace
}  // namespace quenvale::host
