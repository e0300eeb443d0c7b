#include "src/utils/named_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>

#include "src/core/logging_manager.h"
#include "src/utils/sync.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace nimbex {
namespace {

std::string current_thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(NamedThread, LinuxNameIsCutToFifteenBytes) {
    struct Case { std::string name, expected; };
    const Case cases[] = {
        {"Encoder", "Encoder"},
        {"Upload-12345678901", "Upload-12345678"},
        {"123456789012345", "123456789012345"},
        // A multi-byte character straddling the limit is dropped whole.
        {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},
    };
    for (const auto& c : cases) {
        std::string seen;
        NamedThread t(c.name, [&] { seen = current_thread_name(); });
        ASSERT_TRUE(t.join_for(30s));
        EXPECT_EQ(seen, c.expected) << c.name;
        EXPECT_EQ(t.name(), c.name);
    }
}

TEST(NamedThread, ThrownErrorsAreLoggedAndEndTheThreadQuietly) {
    log_capture_start();
    {
        NamedThread a("Thrower", [] { throw std::runtime_error("disk on fire"); }, "src.engine.worker");
        NamedThread b("Thrower2", [] { throw 42; }, "src.engine.worker");
        ASSERT_TRUE(a.join_for(5s));
        ASSERT_TRUE(b.join_for(5s));
        EXPECT_FALSE(a.running());
    }
    const std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr("src.engine.worker"));
    EXPECT_THAT(log, HasSubstr("Thrower"));
    EXPECT_THAT(log, HasSubstr("disk on fire"));
    EXPECT_THAT(log, HasSubstr("Thrower2"));
}

TEST(NamedThread, BoundedJoinReportsAStillRunningBody) {
    Event release;
    NamedThread t("Sleeper", [&] { release.wait_for(60s); });
    EXPECT_TRUE(t.running());
    EXPECT_FALSE(t.join_for(20ms));
    EXPECT_TRUE(t.joinable());
    release.set();
    EXPECT_TRUE(t.join_for(30s));
    EXPECT_FALSE(t.joinable());
    EXPECT_FALSE(t.running());
    EXPECT_TRUE(t.join_for(0ms));  // nothing left to wait for
}

TEST(NamedThread, BodyResourcesAreReleasedBeforeJoinReturns) {
    auto shared = std::make_shared<int>(7);
    std::weak_ptr<int> watch = shared;
    NamedThread t("Holder", [held = std::move(shared)] { (void)*held; });
    ASSERT_TRUE(t.join_for(30s));
    EXPECT_TRUE(watch.expired());
}

TEST(NamedThread, MoveKeepsOneOwnerAndDestructorJoins) {
    std::atomic<int> ran{0};
    {
        NamedThread a("Mover", [&] { ran++; });
        NamedThread b(std::move(a));
        EXPECT_FALSE(a.joinable());
        NamedThread c;
        c = std::move(b);
        EXPECT_EQ(c.name(), "Mover");
        NamedThread d("Other", [&] { ran++; });
        d = std::move(c);  // joins "Other" first
    }
    EXPECT_EQ(ran.load(), 2);
}

TEST(NamedThread, DetachedBodyKeepsRunningOnItsOwn) {
    auto done = std::make_shared<Event>();
    auto go = std::make_shared<Event>();
    {
        NamedThread t("Detached", [done, go] {
            go->wait_for(60s);
            done->set();
        });
        t.detach();
        EXPECT_FALSE(t.joinable());
    }
    go->set();
    EXPECT_TRUE(done->wait_for(30s));
}

}  // namespace
}  // namespace nimbex
