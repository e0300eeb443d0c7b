/*
 * Tests QueueManager as the shared state between schedulers, workers and the user's commands. A
 * scheduler polls get_next_tasks or get_next_pending, which only offer, and claims an id with
 * mark_active; the worker then reports stages through update_task and ends with mark_completed,
 * mark_failed or release_task. A paused worker leaves the active set with deactivate but still
 * holds its task, so that nobody else gets it. New queues start paused, which is why tests that
 * dispatch call global_resume or start_single_task first. Other tests cover signals, statistics
 * and their throttling.
 */
#include "src/engine/queue_manager.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/qt_wait.h"

using namespace nimbex;

namespace {

using nimbex::testing::qt_app;

// Adds n tasks named t1..tn of 100 bytes each and returns their ids.
std::vector<int> add_tasks(QueueManager& q, int n) {
    std::vector<int> ids;
    for (int i = 1; i <= n; ++i) ids.push_back(q.add_task("/in/t" + std::to_string(i), 100));
    return ids;
}

}  // namespace

TEST(QueueManager, IdsOrderAndRecords) {
    QueueManager q(0);
    EXPECT_EQ(q.max_concurrent(), 1);
    QSignalSpy added(&q, &QueueManager::task_added);
    int a = q.add_task("/in/folder/", 10, std::vector<std::string>{"alt.binaries.test"});
    int b = q.add_task("/in/b.bin", 20);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    ASSERT_EQ(added.count(), 2);
    EXPECT_EQ(added.at(0).at(0).toInt(), 1);
    q.remove_task(b);
    // Id 2 was freed just before, yet the next task gets 3: ids are not handed out again, so a
    // late report for a removed task cannot hit a new one.
    EXPECT_EQ(q.add_task("/in/c.bin"), 3);

    auto t = q.get_task(a);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->original_name, "folder");
    EXPECT_EQ(t->file_size, 10);
    ASSERT_TRUE(t->newsgroups);
    EXPECT_FALSE(q.get_task(3)->newsgroups.has_value());
    EXPECT_FALSE(t->_header_name().has_value());
    // An empty header name counts as set, which is different from none.
    t->set_header_name("");
    EXPECT_TRUE(t->_header_name().has_value());

    q.prioritize_task(3);
    auto all = q.get_all_tasks();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->id, 3);
    EXPECT_EQ(all[1]->id, 1);

    // A removed task: gone from the table, the holder sees the flag.
    auto held = q.get_task(3);
    q.remove_task(3);
    EXPECT_EQ(q.get_task(3), nullptr);
    EXPECT_TRUE(held->_cancelled.load());
}

TEST(QueueManager, BoundedSnapshotsFollowTheQueueOrder) {
    QueueManager q;
    add_tasks(q, 5);
    q.prioritize_task(4);
    size_t total = 0;
    // After the move the order is 4, 1, 2, 3, 5, and the limit of 3 cuts it to 4, 1, 2. The total
    // still reports the whole queue.
    auto first = q.get_snapshots(3, total);
    EXPECT_EQ(total, 5u);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].id, 4);
    EXPECT_EQ(first[1].id, 1);
    EXPECT_EQ(first[2].original_name, "t2");
    q.remove_task(1);
    first = q.get_snapshots(10, total);
    EXPECT_EQ(total, 4u);
    EXPECT_EQ(first.size(), 4u);
    EXPECT_TRUE(q.get_snapshots(0, total).empty());
}

TEST(QueueManager, UpdateTaskSetsFieldsAndSignalsOnlyForKnownIds) {
    QueueManager q;
    int id = q.add_task("/in/a");
    QSignalSpy updated(&q, &QueueManager::task_updated);
    q.update_task(99, {.status = TaskStatus::WAITING});
    EXPECT_EQ(updated.count(), 0);
    q.update_task(id, {.status = TaskStatus::UPLOADING, .progress = 40.0, .speed_bps = 7.0});
    // An update without fields leaves the values as they are but still sends its signal, hence the
    // count of 2.
    q.update_task(id, {});
    EXPECT_EQ(updated.count(), 2);
    auto s = q.get_task(id)->snapshot();
    EXPECT_EQ(s.status, TaskStatus::UPLOADING);
    EXPECT_DOUBLE_EQ(s.progress, 40.0);
    EXPECT_DOUBLE_EQ(s.speed_bps, 7.0);
}

TEST(QueueManager, StatusTexts) {
    EXPECT_STREQ(to_string(TaskStatus::GENERATING_PAR2), "par2");
    EXPECT_STREQ(to_string(TaskStatus::QUARANTINED), "quarantined");
    EXPECT_EQ(task_status_from_string("paused"), TaskStatus::PAUSED);
    EXPECT_FALSE(task_status_from_string("PAUSED").has_value());
}

// One row: what is done to task A (B and C stay pending), then what the record and the
// schedulers show.
struct StateCase {
    const char* name;
    int max_concurrent;
    std::function<void(QueueManager&, int a)> act;
    TaskStatus status;
    bool paused;
    bool pause_requested;
    std::vector<int> next_tasks;  // by position: 1 = A, 2 = B, 3 = C
    // Position of the one task get_next_pending offers, empty for none. Unlike next_tasks it does
    // not depend on free slots.
    std::optional<int> next_pending;
};

// Each row gets a fresh queue with A, B and C. The action receives A's id and reaches the others
// as a + 1 and a + 2, which relies on ids being consecutive.
TEST(QueueManager, StateMachineTable) {
    const std::vector<StateCase> cases = {
        {"new queue is globally paused", 3, [](QueueManager&, int) {}, TaskStatus::PENDING, false, false, {}, {}},
        {"resumed queue offers in order", 2, [](QueueManager& q, int) { q.global_resume(); }, TaskStatus::PENDING,
         false, false, {1, 2}, 1},
        {"pause of a pending task keeps its place", 3,
         [](QueueManager& q, int a) {
             q.global_resume();
             q.pause_task(a);
         },
         TaskStatus::PAUSED, true, false, {2, 3}, 2},
        {"resume makes it pending at the same place", 3,
         [](QueueManager& q, int a) {
             q.global_resume();
             q.pause_task(a);
             q.resume_task(a);
         },
         TaskStatus::PENDING, false, false, {1, 2, 3}, 1},
        {"pause of an active task only asks", 3,
         [](QueueManager& q, int a) {
             q.global_resume();
             q.mark_active(a);
             // With A active and in a stage, the pause only sets the request and the status stays
             // PACKING. A keeps one of the three slots, and B and C fill the other two.
             q.update_task(a, {.status = TaskStatus::PACKING});
             q.pause_task(a);
         },
         TaskStatus::PACKING, false, true, {2, 3}, 2},
        {"resume cancels a requested pause", 3,
         [](QueueManager& q, int a) {
             q.global_resume();
             // mark_active does not change the status, so A is still PENDING at the end and is
             // left out only because it is taken.
             q.mark_active(a);
             q.pause_task(a);
             q.resume_task(a);
         },
         TaskStatus::PENDING, false, false, {2, 3}, 2},
        {"completed task cannot be paused", 3,
         [](QueueManager& q, int a) {
             q.global_resume();
             q.mark_active(a);
             q.mark_completed(a);
             q.pause_task(a);
         },
         TaskStatus::COMPLETED, false, false, {2, 3}, 2},
        {"failed task paused then resumed runs again", 3,
         [](QueueManager& q, int a) {
             q.global_resume();
             q.mark_active(a);
             q.mark_failed(a, "boom");
             q.pause_task(a);
             q.resume_task(a);
         },
         TaskStatus::PENDING, false, false, {1, 2, 3}, 1},
        {"prioritized task comes first", 2,
         [](QueueManager& q, int a) {
             q.global_resume();
             q.prioritize_task(a + 2);
         },
         TaskStatus::PENDING, false, false, {3, 1}, 3},
        {"no free slot", 1,
         [](QueueManager& q, int a) {
             q.global_resume();
             // B fills the only slot, so get_next_tasks offers nothing, while get_next_pending
             // still names A.
             q.mark_active(a + 1);
         },
         TaskStatus::PENDING, false, false, {}, 1},
        {"single task runs alone on a paused queue", 3, [](QueueManager& q, int a) { q.start_single_task(a + 1); },
         TaskStatus::PENDING, false, false, {2}, 2},
        {"single task paused offers nothing", 3,
         [](QueueManager& q, int a) {
             q.start_single_task(a + 1);
             q.pause_task(a + 1);
         },
         TaskStatus::PENDING, false, false, {}, {}},
        {"global pause in single-task mode", 3,
         [](QueueManager& q, int a) {
             q.start_single_task(a + 1);
             q.global_pause();
         },
         TaskStatus::PENDING, false, false, {}, {}},
        {"global resume ends single-task mode", 3,
         [](QueueManager& q, int a) {
             // Starting B alone also moved it to the front, and that order outlives the mode: 2,
             // 1, 3.
             q.start_single_task(a + 1);
             q.global_resume();
         },
         TaskStatus::PENDING, false, false, {2, 1, 3}, 2},
        {"completed task started alone runs again", 3,
         [](QueueManager& q, int a) {
             q.global_resume();
             q.mark_active(a);
             q.mark_completed(a);
             q.start_single_task(a);
         },
         TaskStatus::PENDING, false, false, {1}, 1},
        {"removing the single task restores the paused queue", 3,
         [](QueueManager& q, int a) {
             q.start_single_task(a + 1);
             q.remove_task(a + 1);
         },
         TaskStatus::PENDING, false, false, {}, {}},
        {"removing the single task restores the running queue", 3,
         [](QueueManager& q, int a) {
             q.global_resume();
             // The running state from before is remembered: once B is removed, A and C are offered
             // again. In the row above the queue was paused before, so nothing is.
             q.start_single_task(a + 1);
             q.remove_task(a + 1);
         },
         TaskStatus::PENDING, false, false, {1, 3}, 1},
        {"unknown single task changes nothing", 3, [](QueueManager& q, int) { q.start_single_task(77); },
         TaskStatus::PENDING, false, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueManager q(c.max_concurrent);
        auto ids = add_tasks(q, 3);
        c.act(q, ids[0]);
        auto s = q.get_task(ids[0])->snapshot();
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s._paused, c.paused);
        EXPECT_EQ(s._pause_requested, c.pause_requested);
        std::vector<int> expected;
        for (int pos : c.next_tasks) expected.push_back(ids[pos - 1]);
        EXPECT_EQ(q.get_next_tasks(), expected);
        std::optional<int> pending;
        if (c.next_pending) pending = ids[*c.next_pending - 1];
        // Asking does not claim: after get_next_tasks has offered 1 and 2, this still names 1.
        EXPECT_EQ(q.get_next_pending(), pending);
    }
}

TEST(QueueManager, EndReportsAndFailureCounts) {
    QueueManager q;
    int a = q.add_task("/in/a");
    q.mark_active(a);
    q.mark_failed(a, "first");
    q.mark_failed(a, "second");
    auto s = q.get_task(a)->snapshot();
    EXPECT_EQ(s.status, TaskStatus::FAILED);
    EXPECT_EQ(s.retry_count, 2);
    EXPECT_EQ(s.error_message, "second");
    q.mark_duplicate(a);
    EXPECT_DOUBLE_EQ(q.get_task(a)->progress.load(), 0.0);
    q.mark_completed(a);
    EXPECT_DOUBLE_EQ(q.get_task(a)->progress.load(), 100.0);

    // An end report for a removed task frees the slot and changes no record.
    int b = q.add_task("/in/b");
    q.mark_active(b);
    q.remove_task(b);
    q.mark_active(b);  // a worker that never learnt of the removal
    QSignalSpy updated(&q, &QueueManager::task_updated);
    q.mark_completed(b);
    EXPECT_EQ(updated.count(), 0);
    EXPECT_EQ(q.active_count(), 0u);
}

// The task a worker holds is never handed out a second time.
TEST(QueueManager, HeldTasksAreNeverOfferedAgain) {
    // Three slots for two tasks: one is always free, so the limit cannot be what keeps a task out
    // of an offer.
    QueueManager q(3);
    auto ids = add_tasks(q, 2);
    int a = ids[0], b = ids[1];
    q.global_resume();

    // Taken, but still pending until its first stage: the next poll must not offer it again,
    // and a second scheduler that raced for it cannot take it.
    EXPECT_TRUE(q.mark_active(a));
    EXPECT_FALSE(q.mark_active(a));
    EXPECT_EQ(q.get_next_tasks(), std::vector<int>{b});
    EXPECT_EQ(q.get_next_pending(), b);

    // Paused between stages: out of the active set, its worker waits. A resume lets that worker
    // go on; the schedulers still leave it alone.
    q.pause_task(a);
    auto t = q.get_task(a);
    // These lines do what a worker does on a pause: take the request, show itself paused, then
    // give up its slot with deactivate. The hold on the task stays.
    t->_pause_requested = false;
    t->_paused = true;
    t->status = TaskStatus::PAUSED;
    q.deactivate(a);
    // Now a is PENDING and outside the active set, just like a task nobody took. Only the hold
    // keeps the schedulers from offering it to a second worker.
    q.resume_task(a);
    EXPECT_EQ(t->status.load(), TaskStatus::PENDING);
    EXPECT_FALSE(t->_paused.load());
    EXPECT_EQ(q.get_next_tasks(), std::vector<int>{b});
    q.global_resume();
    EXPECT_EQ(q.get_next_tasks(), std::vector<int>{b});
    q.reactivate(a);

    // A single-task start of a task being packed leaves it to its worker.
    q.update_task(a, {.status = TaskStatus::PACKING});
    q.start_single_task(a);
    EXPECT_EQ(t->status.load(), TaskStatus::PACKING);
    EXPECT_TRUE(q.get_next_tasks().empty());
    EXPECT_FALSE(q.get_next_pending().has_value());
    q.mark_completed(a);
    // Completing the single task ends the mode with the queue paused, even though it was running
    // before. Removing the single task, in contrast, restores the earlier state.
    EXPECT_TRUE(q.is_globally_paused());
    EXPECT_FALSE(q.single_task_id().has_value());

    // A worker that lets go without an end report (stopped while paused) frees the task.
    q.global_resume();
    q.mark_active(b);
    q.get_task(b)->_paused = true;
    q.get_task(b)->status = TaskStatus::PAUSED;
    q.deactivate(b);
    // deactivate gave up the slot, this gives up the hold. Without it the resumed task would be
    // PENDING but not offered.
    q.release_task(b);
    EXPECT_FALSE(q.is_held(b));
    q.resume_task(b);
    EXPECT_EQ(q.get_next_tasks(), std::vector<int>{b});
}

TEST(QueueManager, DoubleDispatchUnderConcurrency) {
    QueueManager q(3);
    auto ids = add_tasks(q, 12);
    q.global_resume();
    std::map<int, std::atomic<int>> in_worker;
    // All entries exist before the threads start, because an insertion by a worker would change
    // the map while others search it.
    for (int id : ids) in_worker[id] = 0;
    std::atomic<int> violations{0}, runs{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    std::mutex workers_mutex;

    auto worker = [&](int id, unsigned seed) {
        // fetch_add returns the count before the addition, so anything but 0 means another worker
        // is already inside the same task.
        if (in_worker[id].fetch_add(1) != 0) ++violations;
        ++runs;
        std::mt19937 rng(seed);
        auto task = q.get_task(id);
        for (int stage = 0; stage < 3 && task; ++stage) {
            q.update_task(id, {.status = stage == 0 ? TaskStatus::WAITING : TaskStatus::PACKING});
            if (task->_pause_requested.exchange(false)) {
                task->_paused = true;
                task->status = TaskStatus::PAUSED;
                q.deactivate(id);
                // Waits at least 200 times 200 microseconds, 40 ms, for a resume, then gives up.
                // Without this bound the joins at the end could hang on a task nobody resumes.
                for (int i = 0; i < 200 && task->_paused && !task->_cancelled; ++i)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (task->_paused || task->_cancelled) {
                    // Has to come before release_task: from then on a scheduler may hand the id to
                    // a new worker, which would find the count above 0 and report a violation that
                    // is none. The same order applies to the end reports below.
                    in_worker[id].fetch_sub(1);
                    q.release_task(id);
                    return;
                }
                q.reactivate(id);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        }
        in_worker[id].fetch_sub(1);
        if (rng() % 3 == 0)
            q.mark_failed(id, "x");
        else
            q.mark_completed(id);
    };

    std::thread dispatcher([&] {
        unsigned seed = 1;
        while (!stop) {
            for (int id : q.get_next_tasks()) {
                // The offer may be out of date by now, since the other scheduler can have claimed
                // the id. mark_active decides who gets it.
                if (!q.mark_active(id)) continue;
                std::lock_guard lk(workers_mutex);
                workers.emplace_back(worker, id, seed++);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::thread pack_worker([&] {  // a second scheduler running at the same time
        unsigned seed = 100000;
        while (!stop) {
            if (auto id = q.get_next_pending()) {
                if (q.mark_active(*id)) worker(*id, seed++);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(150));
        }
    });

    // The fixed seed repeats the same commands on each run; how the threads interleave still
    // varies.
    std::mt19937 rng(42);
    for (int i = 0; i < 3000; ++i) {
        int id = ids[rng() % ids.size()];
        switch (rng() % 6) {
            case 0: q.pause_task(id); break;
            case 1: q.resume_task(id); break;
            case 2: q.start_single_task(id); break;
            case 3: q.global_resume(); break;
            case 4: q.global_pause(); q.global_resume(); break;
            case 5: q.get_stats(); break;
        }
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    stop = true;
    // The dispatcher has to end first: afterwards nobody adds to workers, and the loop below joins
    // every thread it started.
    dispatcher.join();
    pack_worker.join();
    std::lock_guard lk(workers_mutex);
    for (auto& w : workers) w.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(runs.load(), 0);  // how many depends on the machine's load
}

TEST(QueueManager, SignalOrderAndCallbacksIntoTheQueue) {
    QueueManager q;
    int a = q.add_task("/in/a");
    std::vector<std::string> seen;
    // Connected without a receiver object, the lambdas run inside the emitting call, so seen
    // records the true order without an event loop.
    QObject::connect(&q, &QueueManager::global_paused, [&](bool p) { seen.push_back(p ? "paused" : "running"); });
    QObject::connect(&q, &QueueManager::task_updated, [&](int id) {
        // A slot may call back into the queue: no signal is sent while its lock is held.
        seen.push_back("updated:" + std::string(to_string(q.get_task(id)->status)));
        q.get_all_tasks();
    });
    QObject::connect(&q, &QueueManager::queue_stats_changed,
                     [&](const QVariantMap& s) { seen.push_back(s["globally_paused"].toBool() ? "stats:paused" : "stats:running"); });
    q.start_single_task(a);
    q.mark_active(a);
    q.mark_completed(a);
    // start_single_task sends running, mark_active sends nothing, and the end report sends the
    // other three: the mode ends first, then the task, then the statistics.
    EXPECT_EQ(seen, (std::vector<std::string>{"running", "paused", "updated:completed", "stats:paused"}));

    // remove_task from inside a slot of the queue's own signal.
    int b = q.add_task("/in/b");
    // c has the id after b, so removing b removes c from within the signal. The nested signal for
    // c asks for an id that does not exist, which ends the chain.
    QObject::connect(&q, &QueueManager::task_removed, [&](int id) { q.remove_task(id + 1); });
    int c = q.add_task("/in/c");
    q.remove_task(b);
    EXPECT_EQ(q.get_task(c), nullptr);
}

TEST(QueueManager, PauseSignals) {
    QueueManager q;
    int a = q.add_task("/in/a");
    QSignalSpy updated(&q, &QueueManager::task_updated);
    QSignalSpy stats(&q, &QueueManager::queue_stats_changed);
    QSignalSpy paused(&q, &QueueManager::global_paused);
    q.mark_active(a);
    q.pause_task(a);  // active: only the request
    EXPECT_EQ(updated.count(), 1);
    EXPECT_EQ(stats.count(), 0);
    q.global_pause();
    q.global_pause();
    EXPECT_EQ(paused.count(), 2);
    q.mark_completed(a);
    q.pause_task(a);
    EXPECT_EQ(updated.count(), 2);  // the end report; the pause of a completed task sends nothing
}

TEST(QueueManager, Statistics) {
    QueueManager q;
    auto empty = q.get_stats();
    EXPECT_EQ(empty["total"].toInt(), 0);
    EXPECT_EQ(empty["eta_seconds"].typeId(), QMetaType::Int);
    EXPECT_TRUE(empty["globally_paused"].toBool());

    int up = q.add_task("/in/up", 1000);
    q.add_task("/in/pending", 500);
    int odd = q.add_task("/in/odd", 1001);
    int qu = q.add_task("/in/q", 7);
    q.update_task(up, {.status = TaskStatus::UPLOADING, .progress = 40.0, .speed_bps = 100.0});
    q.update_task(odd, {.status = TaskStatus::PACKING, .progress = 50.0});
    q.update_task(qu, {.status = TaskStatus::QUARANTINED});
    auto s = q.get_stats();
    EXPECT_EQ(s["pending"].toInt(), 1);
    EXPECT_EQ(s["active"].toInt(), 2);
    EXPECT_EQ(s["failed"].toInt(), 1);
    EXPECT_EQ(s["total"].toInt(), 4);
    // 1000 bytes at 40 percent leave 600, the pending 500 count in full, and 1001 at 50 percent
    // leave 500.5, cut to 500. The quarantined 7 are left out. At 100 bytes per second the 1600
    // take 16 seconds.
    EXPECT_EQ(s["remaining_bytes"].toLongLong(), 600 + 500 + 500);
    EXPECT_DOUBLE_EQ(s["total_speed_bps"].toDouble(), 100.0);
    EXPECT_DOUBLE_EQ(s["eta_seconds"].toDouble(), 16.0);

    QueueManager big;
    big.add_task("/in/x", 1610612736);
    EXPECT_DOUBLE_EQ(big.get_stats()["remaining_gb"].toDouble(), 1.5);
    QueueManager tiny;
    tiny.add_task("/in/x", 1);
    // One byte is about 0.00000000093 GB, so the exact 0 shows that the value is rounded.
    EXPECT_DOUBLE_EQ(tiny.get_stats()["remaining_gb"].toDouble(), 0.0);
}

TEST(QueueManager, ConcurrencyLimit) {
    QueueManager q;
    q.set_concurrency(0);
    EXPECT_EQ(q.max_concurrent(), 1);
    // Anything below 1 becomes 1; a limit of 0 would leave the queue without a slot.
    q.set_concurrency(-3);
    EXPECT_EQ(q.max_concurrent(), 1);
    q.set_concurrency(4);
    EXPECT_EQ(q.max_concurrent(), 4);
}

TEST(QueueManager, ProgressStatisticsAreThrottledAndTheLastOneArrives) {
    // The held-back last statistics arrive through the event loop, which needs an application
    // object.
    qt_app();
    QueueManager q;
    int a = q.add_task("/in/a", 1000);
    q.update_task(a, {.status = TaskStatus::UPLOADING});
    std::vector<double> remaining;
    QObject::connect(&q, &QueueManager::queue_stats_changed,
                     [&](const QVariantMap& s) { remaining.push_back(s["remaining_bytes"].toDouble()); });
    // Progress goes from 0.1 to 100 in 1000 steps; sent one by one, the statistics would reach
    // 1000 entries.
    for (int i = 1; i <= 1000; ++i) q.update_task(a, {.progress = i / 10.0});
    EXPECT_LT(remaining.size(), 500u);
    // qWait runs the event loop. The loop ends as soon as 0 remaining bytes are reported and
    // otherwise after about 30 seconds; the empty check comes first because back() needs an
    // element.
    for (int i = 0; i < 3000 && (remaining.empty() || remaining.back() != 0.0); ++i) QTest::qWait(10);
    ASSERT_FALSE(remaining.empty());
    EXPECT_EQ(remaining.back(), 0.0);
}
