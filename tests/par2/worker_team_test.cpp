// The worker team: every task of every job runs once, on a member of the team; a failure ends the
// job only after the tasks begun have ended, and the team takes the next job after it; long tasks
// run beside the jobs.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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

// Background tasks run beside the jobs, never more than their slots at once and never two on one
// slot; a task that gives way is taken again until it is done; the caller takes those left when
// it finishes them, with a team of one too; a failure comes out of the finish.
TEST(Par2WorkerTeam, BackgroundTasksRunBesideTheJobsEachUntilItIsDone) {
    for (const unsigned size : {1u, 2u, 4u}) {
        SCOPED_TRACE("team of " + std::to_string(size));
        WorkerTeam team(size);
        constexpr size_t kTasks = 12;
        constexpr unsigned kSlots = 2;
        std::vector<std::atomic<int>> steps(kTasks), done(kTasks);
        std::array<std::atomic<int>, kSlots> on_slot{};
        std::atomic<int> running{0}, most{0};
        std::atomic<bool> bad{false};
        team.start_background(kTasks, kSlots, [&](size_t t, unsigned slot, unsigned member) {
            if (slot >= kSlots || member >= team.size() || on_slot[slot].fetch_add(1) != 0) bad = true;
            const int now = running.fetch_add(1) + 1;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            running.fetch_sub(1);
            on_slot[slot].fetch_sub(1);
            // Each task gives way twice (to a waiting job, or as if it had) before it is done.
            if (steps[t].fetch_add(1) < 2 && (team.job_waiting() || t % 2 == 0)) return false;
            done[t].fetch_add(1);
            return true;
        });
        std::atomic<int> job_tasks{0};
        for (int job = 0; job < 20; ++job) team.for_each(8, [&](size_t, unsigned) { job_tasks.fetch_add(1); });
        team.finish_background();
        EXPECT_EQ(job_tasks.load(), 20 * 8);
        for (size_t t = 0; t < kTasks; ++t) EXPECT_EQ(done[t].load(), 1) << "task " << t;
        EXPECT_LE(most.load(), static_cast<int>(kSlots));
        EXPECT_FALSE(bad);

        team.start_background(5, 2, [](size_t t, unsigned, unsigned) -> bool {
            if (t == 2) throw std::runtime_error("background task failed");
            return true;
        });
        EXPECT_THROW(team.finish_background(), std::runtime_error);
        // The team goes on.
        std::atomic<int> after{0};
        team.for_each(10, [&](size_t, unsigned) { after.fetch_add(1); });
        EXPECT_EQ(after.load(), 10);
    }
}

// A stop is the calling thread's to take, also one that comes right after the team is made, before
// its members have run at all (on one processor the caller goes on first): the caller, which made
// the team with stops open, holds it back, and no member takes it. In a child process, whose
// signals are its own.
TEST(Par2WorkerTeam, NoMemberTakesAStopFromItsStart) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static volatile sig_atomic_t taken = 0;
        struct sigaction on_stop {};
        on_stop.sa_handler = [](int) { taken = 1; };
        ::sigaction(SIGTERM, &on_stop, nullptr);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        ::sched_setaffinity(0, sizeof one, &one);
        {
            WorkerTeam team(16);
            sigset_t stops;
            sigemptyset(&stops);
            sigaddset(&stops, SIGTERM);
            ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
            ::kill(::getpid(), SIGTERM);
            std::atomic<int> ran{0};
            team.for_each(64, [&](size_t, unsigned) { ran.fetch_add(1); });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::_exit(taken ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a member took the stop";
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
