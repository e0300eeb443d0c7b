/*
 * Checks the waiting primitives threads share: Event, which stays set until cleared, and
 * BoundedQueue, whose puts wait for room and whose takes wait for items. Short bounds are used
 * where a time-out is expected, long ones where a wake-up must come first.
 */
#include "src/utils/sync.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace nimbex {
namespace {

TEST(Event, SetClearAndBoundedWaits) {
    Event e;
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait_for(5ms));
    EXPECT_FALSE(e.wait_seconds(0.005));
    e.set();
    EXPECT_TRUE(e.wait_for(0ms));
    EXPECT_TRUE(e.wait_seconds(0));
    e.wait();
    e.clear();
    EXPECT_FALSE(e.is_set());
    // Absurd time-outs must not overflow into an immediate or endless wait.
    std::thread setter([&] { e.set(); });
    // 1e30 seconds is far beyond a 64-bit nanosecond count. The result is true whether the setter
    // runs before or during the wait.
    EXPECT_TRUE(e.wait_seconds(1e30));
    setter.join();
    e.clear();
    EXPECT_FALSE(e.wait_seconds(-5));
}

TEST(Event, WakesEveryWaiter) {
    Event e;
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    // A thread may reach its wait only after set(); it still passes, because the event stays set.
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { if (e.wait_for(10s)) woke++; });
    e.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke.load(), 4);
}

TEST(BoundedQueue, BoundBlocksPutsButNotPutBacks) {
    // A capacity of zero or less means no bound, so even a put that may not wait succeeds.
    for (long cap : {0L, -1L}) {
        BoundedQueue<int> q(cap);
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.put_for(i, 0ms)) << "capacity " << cap;
        EXPECT_EQ(q.size(), 1000u);
    }
    BoundedQueue<int> q(2);
    EXPECT_TRUE(q.put_for(1, 0ms));
    q.put(2);
    EXPECT_FALSE(q.put_for(3, 5ms));
    q.put_bypass(4);  // a put-back never blocks
    // One above the capacity of 2; the put-back went to the end, so items leave as 1, 2, 4.
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.try_take(), 1);
    EXPECT_EQ(q.take_for(0ms), 2);
    EXPECT_EQ(q.take_for(0ms), 4);
    EXPECT_EQ(q.try_take(), std::nullopt);
    EXPECT_EQ(q.take_for(5ms), std::nullopt);
    EXPECT_TRUE(q.empty());
    q.put(5);
    q.put(6);
    q.clear();
    EXPECT_TRUE(q.put_for(7, 0ms));  // clear frees the room
}

TEST(BoundedQueue, EndOfWaitsWakesTakersAndStillHandsOutItems) {
    BoundedQueue<int> q(2);
    // Starts with a value, so the later nullopt can only come from the taker.
    std::optional<int> got = 0;
    std::thread taker([&] { got = q.take_for(std::chrono::hours(1)); });  // would hang without the wake-up
    q.end_waits();
    taker.join();
    EXPECT_EQ(got, std::nullopt);
    q.put_bypass(8);  // a put-back after the end is still taken
    EXPECT_EQ(q.take_for(std::chrono::hours(1)), 8);
    // Once waits have ended, an empty queue answers at once despite the hour allowed.
    EXPECT_EQ(q.take_for(std::chrono::hours(1)), std::nullopt);
}

TEST(BoundedQueue, ProducersAndConsumersLoseNothingAndKeepOrderPerProducer) {
    // Room for 3 against 6000 items keeps producers running into the bound.
    BoundedQueue<std::pair<int, int>> q(3);
    constexpr int kProducers = 3, kItems = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] { for (int i = 0; i < kItems; ++i) q.put({p, i}); });
    std::map<int, int> next;
    int taken = 0;
    while (taken < kProducers * kItems) {
        auto item = q.take_for(10s);
        ASSERT_TRUE(item.has_value());
        // Each producer's count starts at 0 in the map and must rise by one; producers may
        // interleave freely.
        EXPECT_EQ(item->second, next[item->first]++);
        ++taken;
    }
    for (auto& t : producers) t.join();
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace nimbex
