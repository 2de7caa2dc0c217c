/*
 * Checks the channel's order and its two ways of ending. Values come out as they were sent, the
 * receiver sees the end only once the senders are gone and the queue is drained, and a send
 * reports false after the receiver is dropped.
 */
#include "support/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quenvale::support {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenClosesWhenLastSenderDrops) {
  auto [tx, rx] = make_channel<std::string>();
  {
    Sender<std::string> copy = tx;
    EXPECT_TRUE(copy.send("a"));
  }
  EXPECT_TRUE(tx.send("b"));
  EXPECT_EQ(rx.try_recv(), "a");
  {
    auto gone = std::move(tx);  // the moved-from sender counts for nothing
  }
  // Values sent before the close are still delivered.
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), std::nullopt);
  // A closed channel must answer at once; if it waited for the timeout, the test would hang for an
  // hour.
  auto [status, value] = rx.recv_timeout(1h);
  EXPECT_EQ(status, RecvStatus::closed);
  EXPECT_EQ(value, std::nullopt);
}

TEST(Channel, RecvTimeoutWhileSendersLive) {
  auto [tx, rx] = make_channel<int>();
  auto [status, value] = rx.recv_timeout(1ms);
  EXPECT_EQ(status, RecvStatus::timeout);
  EXPECT_EQ(value, std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, RecvWakesForAnotherThread) {
  auto [tx, rx] = make_channel<int>();
  // The thread owns the only live sender, so its end closes the channel and lets the loop below
  // finish before join.
  std::thread producer([sender = std::move(tx)] {
    for (int i = 0; i < 100; ++i) sender.send(i);
  });
  int expected = 0;
  while (auto v = rx.recv()) EXPECT_EQ(*v, expected++);
  EXPECT_EQ(expected, 100);
  producer.join();
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace quenvale::support
