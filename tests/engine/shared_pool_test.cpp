/*
 * Checks a pool of server connections by its two counts: total() covers what the pool owns, lent
 * connections included, while available() covers only the idle ones. configure() has to come
 * before grow(), which opens connections up to a target and returns how many it added. get() lends
 * one out, and put() brings it back and ends the wait of a blocked get().
 */
#include "src/engine/shared_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/core/logging_manager.h"
#include "tests/support/fake_nntp_server.h"

using namespace nimbex;
using nimbex::test::FakeNntpServer;
using nimbex::test::NntpStep;
using ::testing::HasSubstr;

namespace {

// Generous waits: the fake server answers, but a busy machine may hold its thread for seconds.
SharedPool::Connector connector() {
    nntp::Timeouts t;
    t.connect = nntp::Millis(30000);
    t.reply = nntp::Millis(30000);
    // The lambda copies t, because the pool calls it after this function has returned.
    return [t](const nntp::ServerParams& p) { return nntp::NntpConnection::open(p, t); };
}

}  // namespace

TEST(SharedPool, GrowsToItsTargetAndCountsWhatItOwns) {
    FakeNntpServer server;
    SharedPool pool(connector());
    EXPECT_EQ(pool.grow(4), 0);  // not configured
    pool.configure(server.host(), server.port(), "", "", false);
    EXPECT_EQ(pool.grow(4), 4);
    EXPECT_EQ(pool.total(), 4);
    EXPECT_EQ(pool.available(), 4);
    EXPECT_EQ(pool.grow(4), 0);
    EXPECT_EQ(pool.grow(6), 2);

    NntpConn c = pool.get(0.1);
    ASSERT_TRUE(c);
    EXPECT_EQ(pool.available(), 5);
    EXPECT_EQ(pool.total(), 6);
    pool.put(nullptr);
    EXPECT_EQ(pool.available(), 5);

    EXPECT_EQ(pool.shrink(2), 2);
    EXPECT_EQ(pool.total(), 4);
    pool.close_all();  // one is still lent out
    EXPECT_EQ(pool.total(), 0);
    EXPECT_EQ(pool.available(), 0);
    EXPECT_TRUE(c->is_open());
    // close_all() already took c out of the total, so its return adds an idle connection but no
    // owned one.
    pool.put(std::move(c));
    EXPECT_EQ(pool.available(), 1);
    EXPECT_EQ(pool.total(), 0);
    pool.forget_one();  // never below 0
    EXPECT_EQ(pool.total(), 0);
    // shrink() goes by the idle connections, not by the total, which stays at 0 instead of going
    // to -1.
    EXPECT_EQ(pool.shrink(5), 1);
    EXPECT_EQ(pool.total(), 0);
}

TEST(SharedPool, FailedAttemptsAreLoggedAndNotCounted) {
    FakeNntpServer server;
    server.push("connect", NntpStep::drop());
    SharedPool pool(connector());
    pool.configure(server.host(), server.port(), "", "", false);
    log_capture_start();
    // The dropped attempt is not repeated within the call, so 3 attempts add 2.
    EXPECT_EQ(pool.grow(3), 2);
    EXPECT_EQ(pool.total(), 2);
    EXPECT_THAT(log_capture_take(), HasSubstr("failed: "));
}

TEST(SharedPool, GetWaitsForAPutOrItsTimeOut) {
    FakeNntpServer server;
    SharedPool pool(connector());
    pool.configure(server.host(), server.port(), "", "", false);
    EXPECT_EQ(pool.get(0.05), nullptr);
    ASSERT_EQ(pool.grow(1), 1);
    NntpConn c = pool.get();
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pool.put(std::move(c));
    });
    NntpConn back = pool.get();  // no time-out: waits for the put
    giver.join();
    EXPECT_TRUE(back);
}
