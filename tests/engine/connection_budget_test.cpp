/*
 * Tests how uploads and downloads share the connections to one host, and how 7zip jobs take turns.
 * Each side registers its wish under a host name, and when the other side is active there, a
 * provider used for both gives only half. An earlier grant is not changed by itself: its holder
 * has to ask again, or is told by callback or wake-up when the other side releases. The mutex part
 * checks ownership by name, timeouts and handover between threads. Log text is captured and
 * compared too, so its wording is part of what is tested.
 */
#include "src/engine/connection_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/core/logging_manager.h"

using namespace nimbex;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ConnectionBudget, GrantRuleByUsageAndOtherMode) {
    struct Case {
        const char* usage;
        bool other_registered;
        int asked;
        int granted;
    };
    // Halving applies only to the exact names "both" and "Beides", and only while the other side
    // is registered. It rounds down but never below 1, so 7 gives 3, and 1 and 0 both give 1.
    // Otherwise the number asked for comes back unchanged, even 0.
    const Case cases[] = {
        {"both", true, 10, 5},  {"both", true, 7, 3},     {"both", true, 2, 1},      {"both", true, 1, 1},
        {"both", true, 0, 1},   {"Beides", true, 10, 5},  {"both", false, 10, 10},   {"both", false, 0, 0},
        {"upload", true, 10, 10}, {"download", true, 10, 10}, {"Upload", true, 10, 10}, {"Download", true, 10, 10},
        {"Both", true, 10, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usage) + " " + std::to_string(c.asked));
        ConnectionBudget b;
        // The download side registers first, so the upload request that follows finds the host
        // shared.
        if (c.other_registered) b.request_budget("news.example", 4, "download", "both");
        EXPECT_EQ(b.request_budget("news.example", c.asked, "upload", c.usage), c.granted);
        EXPECT_EQ(b.get_current_budget("news.example", c.asked, "upload", c.usage), c.granted);
    }
}

TEST(ConnectionBudget, LaterArrivalGetsHalfAndReleaseFreesTheHost) {
    log_capture_start();
    ConnectionBudget b;
    // The first side gets all 8 because nobody else is there yet. It keeps using that figure until
    // it asks again, when the answer drops to 4.
    EXPECT_EQ(b.request_budget("h", 8, "upload", "both"), 8);
    EXPECT_EQ(b.request_budget("h", 8, "download", "both"), 4);
    EXPECT_EQ(b.get_current_budget("h", 8, "upload", "both"), 4);  // a recheck sees the download
    EXPECT_EQ(b.request_budget("other", 8, "upload", "both"), 8);    // hosts are separate
    EXPECT_EQ(b.request_budget("H", 8, "download", "both"), 8);      // exact names
    b.release_budget("h", "upload");
    EXPECT_EQ(b.get_current_budget("h", 8, "download", "both"), 8);
    // The mode passed in is the caller's own, and the question is about the opposite one. Only the
    // download is left, so it sees nobody, while an upload would see it.
    EXPECT_FALSE(b.is_other_mode_active("h", "download"));
    EXPECT_TRUE(b.is_other_mode_active("h", "upload"));
    // Any mode other than "upload" counts as the download side.
    EXPECT_EQ(b.request_budget("h", 6, "backup", "both"), 6);
    EXPECT_TRUE(b.is_other_mode_active("h", "backup") == false);
    std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr("ConnectionBudget: download requested 8 conns on h (usage=both) \u2192 granted 4"));
    EXPECT_THAT(log, HasSubstr("ConnectionBudget: upload released budget on h"));
}

TEST(ConnectionBudget, ReleaseCallsTheOtherModesCallbackAndSurvivesAFailingOne) {
    ConnectionBudget b;
    int download_calls = 0, upload_calls = 0;
    b.request_budget("h", 4, "upload");
    b.request_budget("h", 4, "download");
    b.register_callback("h", "download", [&] { ++download_calls; });
    b.register_callback("h", "upload", [&] { ++upload_calls; });
    // A release notifies the side that stays, not the one that leaves, and it also removes the
    // leaving side's own callback.
    b.release_budget("h", "upload");
    EXPECT_EQ(download_calls, 1);
    EXPECT_EQ(upload_calls, 0);
    b.release_budget("h", "download");  // the upload callback went with the upload's release
    EXPECT_EQ(upload_calls, 0);

    log_capture_start();
    // The exception must be caught and logged inside the release. If it escaped, it would end this
    // loop and the waiter might not be woken.
    b.register_callback("h2", "download", [] { throw std::runtime_error("boom"); });
    std::atomic<bool> woke{false}, returned{false};
    std::thread waiter([&] {
        woke = b.wait_for_budget_release(30.0);
        returned = true;
    });
    // The wait forgets a release made before it began: release until the waiter has seen one.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline matches the waiter's own limit of 30 seconds, so the loop ends even if no
    // wake-up arrives.
    while (!returned && std::chrono::steady_clock::now() < give_up) {
        b.release_budget("h2", "upload");  // never registered: no error
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    waiter.join();
    EXPECT_TRUE(woke);
    std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr("Budget change callback error: boom"));
    EXPECT_THAT(log, HasSubstr("ConnectionBudget: upload released budget on h2"));
}

TEST(ConnectionBudget, WaitMissesAReleaseThatCameBefore) {
    ConnectionBudget b;
    b.release_budget("h", "upload");
    // The earlier release is not remembered, so the wait runs its full 0.1 seconds and reports
    // false.
    EXPECT_FALSE(b.wait_for_budget_release(0.1));
}

TEST(SevenZipMutex, OwnerTimeoutAndReleaseFromAnyThread) {
    log_capture_start();
    SevenZipMutex m;
    // Releasing a free mutex must also leave no log line, which the last check of this test
    // confirms.
    m.release();  // free: nothing happens
    EXPECT_FALSE(m.is_locked());
    EXPECT_FALSE(m.owner().has_value());

    EXPECT_TRUE(m.acquire("upload-pack-5"));
    EXPECT_TRUE(m.is_locked());
    EXPECT_EQ(m.owner().value_or(""), "upload-pack-5");
    // A failed attempt leaves the holder in place, and the timeout message names both sides.
    EXPECT_FALSE(m.acquire("download-extract", 0.2));
    EXPECT_FALSE(m.acquire("upload-pack-5", 0.05));  // not recursive

    std::atomic<bool> got{false};
    std::thread waiter([&] { got = m.acquire("pipe-pack-7", 5.0); });
    // The pause gives the waiter time to block first. If it starts later it finds the mutex free,
    // and the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Ownership is tied to the given name and not to a thread, so a thread that never acquired the
    // mutex can hand it on.
    std::thread([&] { m.release(); }).join();  // another thread frees it
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(m.owner().value_or(""), "pipe-pack-7");
    m.release();
    EXPECT_FALSE(m.is_locked());

    std::string log = log_capture_take();
    EXPECT_THAT(log, HasSubstr("7zip mutex timeout for download-extract (held by upload-pack-5)"));
    EXPECT_THAT(log, HasSubstr("7zip mutex released by upload-pack-5"));
    EXPECT_THAT(log, HasSubstr("7zip mutex acquired by pipe-pack-7"));
    EXPECT_THAT(log, Not(HasSubstr("released by None")));
}
