// The sequential mode with scripted stage bodies: life cycle, dispatcher, pause between stages,
// removal, single-task starts, failures with quarantine and stop.
#include <map>
#include <set>

#include "tests/engine/processor_test_util.h"
#include "src/utils/instance_folder.h"
#include "src/utils/secure_fs.h"
#include "src/utils/sync.h"
#include "src/wrappers/tool_support.h"

using namespace nimbex;
using namespace nimbex::testing;
using namespace std::chrono_literals;

namespace {

// What the scripted body of each task does, and what happened.
struct Script {
    std::mutex m;
    std::map<int, int> runs;            // body entries per task id
    std::map<int, std::shared_ptr<Event>> go;
    std::set<int> inside;               // bodies running now
    int max_inside = 0;

    Event& gate(int id) {
        std::lock_guard lk(m);
        auto& e = go[id];
        if (!e) e = std::make_shared<Event>();
        return *e;
    }
    int run_count(int id) {
        std::lock_guard lk(m);
        return runs[id];
    }
    bool is_inside(int id) {
        std::lock_guard lk(m);
        return inside.count(id) > 0;
    }
    void enter(int id) {
        std::lock_guard lk(m);
        ++runs[id];
        inside.insert(id);
        max_inside = std::max<int>(max_inside, int(inside.size()));
    }
    void leave(int id) {
        std::lock_guard lk(m);
        inside.erase(id);
    }
};

Processor::StageHooks sequential_body(std::function<void(int)> body) {
    Processor::StageHooks h;
    h.process_task = std::move(body);
    return h;
}

// A body that stays pending (like one that waits before its first stage) until its gate opens.
std::function<void(int)> gated_body(Script& s, QueueManager& q) {
    return [&s, &q](int id) {
        s.enter(id);
        s.gate(id).wait_for(60s);
        s.leave(id);
        q.mark_completed(id);
    };
}

// A body with one pause point: waits for its gate, passes the pause check, waits for the gate
// again (cleared meanwhile by the test when it wants a second stop), then completes.
std::function<void(int)> two_stage_body(Script& s, Processor& p, QueueManager& q) {
    return [&s, &p, &q](int id) {
        s.enter(id);
        struct Leave {
            Script& s;
            int id;
            ~Leave() { s.leave(id); }
        } leave{s, id};
        s.gate(id).wait_for(60s);
        s.gate(id).clear();
        p._check_pause_between_stages(id);
        s.gate(id).wait_for(60s);
        q.mark_completed(id);
        Q_EMIT p.task_completed(id);
    };
}

}  // namespace

TEST(ProcessorLifecycle, StartStopAndSharedResources) {
    ProcessorEnv env;
    Processor& p = env.make();
    ConnectionBudget* budget = &p.connection_budget();
    SevenZipMutex* lock = &p.sevenz_mutex();

    p.stop();  // before any start: harmless
    EXPECT_FALSE(p.is_running());

    // A missing tool file stops start before anything runs.
    std::filesystem::remove(env.app_root / "resources/bin/linux/7zz");
    try {
        p.start();
        FAIL() << "start without 7zz";
    } catch (const ToolNotFoundError& e) {
        EXPECT_NE(std::string(e.what()).find("7zz binary not found: "), std::string::npos);
    }
    EXPECT_FALSE(p.is_running());
    ProcessorEnv::write(env.app_root / "resources/bin/linux/7zz", "#!/bin/sh\n");

    p.start();
    EXPECT_TRUE(p.is_running());
    p.start();  // a second start while running does nothing
    EXPECT_TRUE(p.is_running());
    EXPECT_EQ(&p.connection_budget(), budget);
    p.stop();
    p.stop();
    EXPECT_FALSE(p.is_running());
    EXPECT_EQ(&p.connection_budget(), budget);
    EXPECT_EQ(&p.sevenz_mutex(), lock);
}

TEST(ProcessorLifecycle, DefaultBodyFailsTheTaskClearly) {
    ProcessorEnv env;
    Processor& p = env.make();
    Recorder rec(p);
    int id = env.queue->add_task(env.source("a.bin"));
    p.start();
    env.queue->global_resume();
    ASSERT_TRUE(wait_until([&] { return env.queue->get_task(id)->status.load() == TaskStatus::FAILED; }));
    EXPECT_EQ(env.queue->get_task(id)->error_message(), "Upload stage bodies are not available in this build.");
    EXPECT_EQ(rec.await_count("failed 1 Upload stage bodies are not available in this build.", 1), 1);
    p.stop();
    EXPECT_FALSE(env.queue->is_held(id));
}

// An idle dispatcher waits for the queue's next change rather than looking twice a second: what
// the queue is given still starts at once, in both modes, however long the idle wait, and a stop
// ends the wait at once.
TEST(ProcessorSequential, AnIdleProcessorStartsWhatTheQueueIsGivenAtOnce) {
    for (const bool pipelined : {false, true}) {
        for (const bool given : {true, false}) {
            SCOPED_TRACE(std::string(pipelined ? "pipelined" : "sequential") + (given ? ", given a task" : ", stopped"));
            Script s;
            ProcessorEnv env;
            env.timing.dispatch_poll = 30.0;  // longer than every bound below
            env.timing.idle_poll = 30.0;
            env.timing.join_timeout = 10.0;
            if (pipelined) env.config->set("processing_mode", "pipelined");
            Processor& p = env.make();
            QueueManager& q = *env.queue;
            Processor::StageHooks h = sequential_body(gated_body(s, q));
            h.pack_task = [&s](int id) -> std::optional<UploadPackage> {
                s.enter(id);
                return std::nullopt;
            };
            p.set_stage_hooks(h);
            p.start();
            q.global_resume();
            std::this_thread::sleep_for(50ms);  // nothing to do: the dispatcher waits
            if (given) {
                const int a = q.add_task(env.source("a"));
                EXPECT_TRUE(wait_until([&] { return s.run_count(a) == 1; }, 10s));
                s.gate(a).set();
            } else {
                const auto t0 = std::chrono::steady_clock::now();
                p.stop();  // not at its join's bound
                EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
            }
            p.stop();
        }
    }
}

TEST(ProcessorSequential, ConcurrencyLimitAndNoTaskRunsTwice) {
    Script s;
    ProcessorEnv env(2);
    Processor& p = env.make();
    QueueManager& q = *env.queue;
    p.set_stage_hooks(sequential_body(gated_body(s, q)));
    int a = q.add_task(env.source("a")), b = q.add_task(env.source("b")), c = q.add_task(env.source("c"));
    p.start();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s.run_count(a), 0) << "the queue starts paused";
    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return s.is_inside(a) && s.is_inside(b); }));
    // Many dispatcher passes while a and b are still pending and held: nobody starts twice.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.run_count(c), 0);
    EXPECT_EQ(s.run_count(a), 1);
    EXPECT_EQ(q.get_task(a)->status.load(), TaskStatus::PENDING);

    s.gate(a).set();
    ASSERT_TRUE(wait_until([&] { return s.is_inside(c); }));
    s.gate(b).set();
    s.gate(c).set();
    ASSERT_TRUE(wait_until([&] { return q.get_stats()["completed"].toInt() == 3; }));
    EXPECT_EQ(s.max_inside, 2);
    for (int id : {a, b, c}) EXPECT_EQ(s.run_count(id), 1);
    p.stop();
}

TEST(ProcessorSequential, PauseBetweenStagesFreesTheSlotAndResumesWithoutRestart) {
    Script s;
    ProcessorEnv env(1);
    Processor& p = env.make();
    QueueManager& q = *env.queue;
    Recorder rec(p);
    p.set_stage_hooks(sequential_body(two_stage_body(s, p, q)));
    int a = q.add_task(env.source("a")), b = q.add_task(env.source("b"));
    p.start();
    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return s.is_inside(a); }));
    q.pause_task(a);  // active: takes effect at the next pause point
    EXPECT_TRUE(q.get_task(a)->_pause_requested.load());
    s.gate(a).set();
    ASSERT_TRUE(wait_until([&] { return rec.count("stage 1 Paused") == 1; }));
    EXPECT_EQ(q.get_task(a)->status.load(), TaskStatus::PAUSED);
    EXPECT_FALSE(q.is_active(a));
    // The freed slot goes to b.
    ASSERT_TRUE(wait_until([&] { return s.is_inside(b); }));
    q.resume_task(a);
    ASSERT_TRUE(wait_until([&] { return q.is_active(a) && q.is_active(b); }));
    EXPECT_EQ(q.active_count(), 2u) << "a rejoins without waiting for a slot";
    // Pending again while its worker holds it: never started a second time.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(s.run_count(a), 1);
    ASSERT_TRUE(wait_until([&] {
        s.gate(a).set();
        s.gate(b).set();
        return q.get_stats()["completed"].toInt() == 2;
    }));
    EXPECT_EQ(s.run_count(a), 1);
    EXPECT_EQ(s.run_count(b), 1);
    p.stop();
}

TEST(ProcessorSequential, GlobalPauseHoldsRunningTasksAndStartsNothingNew) {
    Script s;
    ProcessorEnv env(2);
    Processor& p = env.make();
    QueueManager& q = *env.queue;
    p.set_stage_hooks(sequential_body(two_stage_body(s, p, q)));
    int a = q.add_task(env.source("a")), b = q.add_task(env.source("b")), c = q.add_task(env.source("c"));
    p.start();
    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return s.is_inside(a) && s.is_inside(b); }));
    q.global_pause();
    s.gate(a).set();
    s.gate(b).set();
    ASSERT_TRUE(wait_until([&] {
        return q.get_task(a)->status.load() == TaskStatus::PAUSED && q.get_task(b)->status.load() == TaskStatus::PAUSED;
    }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(s.run_count(c), 0);
    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return q.is_active(a) && q.is_active(b); }));
    s.gate(a).set();
    s.gate(b).set();
    ASSERT_TRUE(wait_until([&] { return s.run_count(c) == 1; }));
    ASSERT_TRUE(wait_until([&] {
        for (int id : {a, b, c}) s.gate(id).set();
        return q.get_stats()["completed"].toInt() == 3;
    }));
    for (int id : {a, b, c}) EXPECT_EQ(s.run_count(id), 1);
    p.stop();
}

TEST(ProcessorSequential, RemovalDuringPauseEndsQuietly) {
    Script s;
    ProcessorEnv env(1);
    Processor& p = env.make();
    QueueManager& q = *env.queue;
    Recorder rec(p);
    p.set_stage_hooks(sequential_body(two_stage_body(s, p, q)));
    int a = q.add_task(env.source("a"));
    p.start();
    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return s.is_inside(a); }));
    q.pause_task(a);
    s.gate(a).set();
    ASSERT_TRUE(wait_until([&] { return q.get_task(a)->status.load() == TaskStatus::PAUSED; }));
    q.remove_task(a);
    ASSERT_TRUE(wait_until([&] { return !s.is_inside(a); }));
    EXPECT_EQ(rec.count_prefix("failed"), 0);
    EXPECT_EQ(q.active_count(), 0u);
    EXPECT_FALSE(q.is_held(a));
    p.stop();
}

TEST(ProcessorSequential, SingleTaskStartOfARunningTaskDoesNotRunItTwice) {
    Script s;
    ProcessorEnv env(2);
    Processor& p = env.make();
    QueueManager& q = *env.queue;
    p.set_stage_hooks(sequential_body(gated_body(s, q)));
    int a = q.add_task(env.source("a"));
    p.start();
    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return s.is_inside(a); }));
    q.global_pause();
    q.start_single_task(a);  // running, held: pending but not offered
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(s.run_count(a), 1);
    s.gate(a).set();
    ASSERT_TRUE(wait_until([&] { return q.get_task(a)->status.load() == TaskStatus::COMPLETED; }));
    EXPECT_TRUE(q.is_globally_paused()) << "the single task's end pauses the queue again";
    EXPECT_EQ(s.run_count(a), 1);
    p.stop();
}

TEST(ProcessorSequential, ThirdFailureOfOneSourceQuarantinesIt) {
    std::atomic<int> bodies{0};
    ProcessorEnv env(1);
    Processor& p = env.make();
    QueueManager& q = *env.queue;
    Recorder rec(p);
    p.set_stage_hooks(sequential_body([&](int) {
        ++bodies;
        throw std::runtime_error("boom");
    }));
    const auto src = env.source("same/file.bin", "data");
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(q.add_task(src));
    p.start();
    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return rec.count_prefix("failed") == 3; }));
    ASSERT_TRUE(wait_until([&] { return q.get_task(ids[2])->status.load() == TaskStatus::QUARANTINED; }));
    EXPECT_EQ(q.get_task(ids[0])->status.load(), TaskStatus::FAILED);
    EXPECT_EQ(q.get_task(ids[0])->error_message(), "boom");
    EXPECT_EQ(rec.await_count("failed 1 boom", 1), 1);
    EXPECT_FALSE(std::filesystem::exists(src));
    EXPECT_EQ(env.quarantine->list_quarantined().size(), 1u);
    EXPECT_EQ(env.pipeline->get_stage(ids[0]), PipelineStage::FAILED);
    EXPECT_EQ(bodies.load(), 3);
    p.stop();
}

TEST(ProcessorSequential, StopWithTasksInEveryState) {
    Script s;
    ProcessorEnv env(3);
    // b's body outlives the wait on purpose; the others end within it even on a busy machine.
    env.timing.join_timeout = 5.0;
    Processor& p = env.make();
    QueueManager& q = *env.queue;
    Recorder rec(p);
    auto two_stage = two_stage_body(s, p, q);
    // Task c stands for a body that runs on until it sees the stop.
    int a = q.add_task(env.source("a")), b = q.add_task(env.source("b")), c = q.add_task(env.source("c"));
    int d = q.add_task(env.source("d"));
    p.set_stage_hooks(sequential_body([&, two_stage](int id) {
        if (id == a || id == d) return two_stage(id);
        s.enter(id);
        if (id == b) {
            s.gate(id).wait_for(60s);
            q.mark_completed(id);
        } else {
            while (p.is_running()) std::this_thread::sleep_for(10ms);
        }
        s.leave(id);
    }));
    // What an ended instance left in both working-folder bases is removed at start.
    std::vector<std::filesystem::path> ended;
    for (const auto& base : {env.data_dir / "temp", p._ram_root()}) {
        ensure_private_dir(base);
        InstanceFolder gone(base);
        ProcessorEnv::write(gone.path() / "task_99" / "vol.7z.001", "x");
        gone.leave();
        ended.push_back(gone.path());
    }
    const auto kept_other = env.data_dir / "temp" / "notes";
    std::filesystem::create_directories(kept_other);
    p.start();
    for (const auto& dir : ended) EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
    EXPECT_TRUE(std::filesystem::exists(kept_other));

    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return s.is_inside(a) && s.is_inside(b) && s.is_inside(c); }));
    q.pause_task(d);  // waiting for a slot: paused at once
    q.pause_task(a);
    s.gate(a).set();
    ASSERT_TRUE(wait_until([&] { return q.get_task(a)->status.load() == TaskStatus::PAUSED; }));
    p._prepare_work_dir(p._disk_work_dir(b));

    p.stop();
    // Every thread has ended: nobody is inside a body any more except b, which waits on its gate.
    EXPECT_FALSE(s.is_inside(a));
    EXPECT_FALSE(s.is_inside(c));
    EXPECT_EQ(q.get_task(a)->status.load(), TaskStatus::PAUSED) << "paused stays paused";
    EXPECT_FALSE(q.is_held(a));
    EXPECT_FALSE(q.is_held(c)) << "a body that ended without a report while stopping is let go";
    EXPECT_EQ(q.get_task(c)->status.load(), TaskStatus::PENDING);
    EXPECT_EQ(q.get_task(d)->status.load(), TaskStatus::PAUSED);
    EXPECT_EQ(rec.count_prefix("failed"), 0);
    // b's body outlived the bounded wait: its folder is left to it.
    EXPECT_TRUE(std::filesystem::exists(p._disk_work_dir(b)));
    s.gate(b).set();
    ASSERT_TRUE(wait_until([&] { return !s.is_inside(b); }));
    EXPECT_EQ(q.get_task(b)->status.load(), TaskStatus::COMPLETED);

    // After a new start the paused task runs again from its first stage once resumed.
    p.start();
    q.resume_task(a);
    ASSERT_TRUE(wait_until([&] { return s.run_count(a) == 2; }));
    s.gate(a).set();
    ASSERT_TRUE(wait_until([&] {
        s.gate(a).set();
        return q.get_task(a)->status.load() == TaskStatus::COMPLETED;
    }));
    p.stop();
}
