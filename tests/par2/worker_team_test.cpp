// The worker team: every task of every job runs once, on a member of the team; a failure ends the
// job only after the tasks begun have ended, and the team takes the next job after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/par2/worker_team.h"

namespace nimbex::par2 {
namespace {

TEST(Par2WorkerTeam, EveryTaskOfEveryJobRunsOnceOnAMember) {
    for (const unsigned size : {1u, 2u, 5u}) {
        SCOPED_TRACE("team of " + std::to_string(size));
        WorkerTeam team(size);
        ASSERT_GE(team.size(), 1u);
        ASSERT_LE(team.size(), size);
        // Many short jobs one after the other (a member late for one must not miss the next),
        // with as many tasks as members, fewer, one and none.
        for (int job = 0; job < 300; ++job) {
            const size_t tasks = static_cast<size_t>(job % 7 == 0 ? 0 : job % 5 == 0 ? 1 : job % 40);
            std::vector<std::atomic<int>> runs(tasks);
            std::atomic<bool> bad_member{false};
            team.for_each(tasks, [&](size_t t, unsigned member) {
                if (member >= team.size()) bad_member = true;
                runs[t].fetch_add(1);
            });
            for (size_t t = 0; t < tasks; ++t) ASSERT_EQ(runs[t].load(), 1) << "job " << job << ", task " << t;
            ASSERT_FALSE(bad_member);
        }
    }
}

TEST(Par2WorkerTeam, AFailureEndsTheJobOnceTheTasksBegunHaveEnded) {
    struct Case {
        std::string what;
        bool from_tick;  // else from a task, on whichever member takes it
    };
    const std::vector<Case> cases = {{"a task fails", false}, {"the progress report fails", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerTeam team(4);
        std::atomic<int> running{0}, started{0};
        std::string error;
        try {
            team.for_each(
                200,
                [&](size_t t, unsigned) {
                    running.fetch_add(1);
                    started.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    running.fetch_sub(1);
                    if (!c.from_tick && t == 3) throw std::runtime_error("task failed");
                },
                [&] {
                    if (c.from_tick) throw std::runtime_error("report failed");
                });
        } catch (const std::runtime_error& e) {
            error = e.what();
            // Nothing of the job may still run once the caller has its error.
            EXPECT_EQ(running.load(), 0);
        }
        EXPECT_EQ(error, c.from_tick ? "report failed" : "task failed");
        EXPECT_LT(started.load(), 200) << "tasks were still handed out after the failure";

        // The team goes on with the next job.
        std::atomic<int> done{0};
        team.for_each(50, [&](size_t, unsigned) { done.fetch_add(1); });
        EXPECT_EQ(done.load(), 50);
    }
}

TEST(Par2WorkerTeam, ATeamLeftByAnExceptionJoinsItsThreads) {
    // Destroying a joinable thread ends the process: reaching the end of this test is the check.
    for (int round = 0; round < 20; ++round) {
        try {
            WorkerTeam team(3);
            team.for_each(10, [](size_t t, unsigned) {
                if (t == 9) throw std::runtime_error("out");
            });
        } catch (const std::runtime_error&) {
        }
        try {
            WorkerTeam team(3);
            throw std::runtime_error("before any job");
        } catch (const std::runtime_error&) {
        }
    }
    SUCCEED();
}

}  // namespace
}  // namespace nimbex::par2
