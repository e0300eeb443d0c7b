// The pipelined mode with scripted pack and upload steps: upload order, deferrals, removal,
// single-task mode, failures and stop.
#include <map>

#include "tests/engine/processor_test_util.h"
#include "src/utils/secure_fs.h"
#include "src/utils/sync.h"

using namespace nimbex;
using namespace nimbex::testing;
using namespace std::chrono_literals;

namespace {

// Runs a Processor in pipelined mode with scripted pack and upload hooks, then checks the queue,
// the recorded signals and the temp folders. Pipe is the state shared by the hooks and the test:
// the hooks note packs and uploads in it, and the test polls it through the locked getters. With
// block_first set, the first upload stops at first_upload_go, so packages gather behind it and the
// test can pause, remove or reorder tasks before opening the gate. Each test declares its Pipe
// before the ProcessorEnv, so the Pipe outlives the environment whose hooks refer to it.
struct Pipe {
    std::mutex m;
    std::map<int, int> packs;
    std::vector<int> uploads;
    Event first_upload_go;
    bool block_first = false;
    // Atomic because the upload hook sets it without holding m. By then the first id is already in
    // uploads.
    std::atomic<bool> first_blocked{false};
    // Both callbacks are read without the lock, so a test sets them before start().
    std::function<void(int)> before_pack;  // run on the pack worker around each pack
    std::function<void(int)> after_pack;

    // The lock is needed even for this read: operator[] inserts a 0 for an id that was never
    // packed.
    int pack_count(int id) {
        std::lock_guard lk(m);
        return packs[id];
    }
    // Returns a copy, so the test can compare it while the upload worker goes on appending.
    std::vector<int> uploaded() {
        std::lock_guard lk(m);
        return uploads;
    }
};

// Pack: a working folder with one volume, status waiting; upload: records, completes.
void script(Pipe& pipe, ProcessorEnv& env, Processor& p, bool fail_uploads = false) {
    QueueManager& q = *env.queue;
    p.set_stage_hooks({
        .process_task = {},
        .pack_task =
            [&pipe, &env, &p, &q](int id) -> std::optional<UploadPackage> {
                // Called before the lock is taken: a callback may wait for first_blocked, and the
                // upload hook needs the same mutex before it can set that flag. Holding it here
                // would stall both workers.
                if (pipe.before_pack) pipe.before_pack(id);
                {
                    std::lock_guard lk(pipe.m);
                    ++pipe.packs[id];
                }
                UploadPackage pkg;
                pkg.task_id = id;
                pkg.task = q.get_task(id);
                // The tests look for this folder by name, for example task_2, so the pattern has
                // to stay the same.
                pkg.temp_dir = p._base_temp_dir() / ("task_" + std::to_string(id));
                p._prepare_work_dir(pkg.temp_dir);
                ProcessorEnv::write(pkg.temp_dir / "vol.7z.001", "v");
                pkg.archive_parts = {pkg.temp_dir / "vol.7z.001"};
                pkg.data_dir = env.data_dir;
                q.update_task(id, {.status = TaskStatus::WAITING});
                // Runs after the count went up and the status became WAITING, and outside the
                // lock, since a callback may call pack_count(), which takes the same non-recursive
                // mutex.
                if (pipe.after_pack) pipe.after_pack(id);
                return pkg;
            },
        .upload_and_finish =
            [&pipe, &p, &q, fail_uploads](const UploadPackage& pkg) {
                bool block = false;
                {
                    std::lock_guard lk(pipe.m);
                    pipe.uploads.push_back(pkg.task_id);
                    // Decided under the lock that covers the push, so exactly one upload sees size
                    // 1. The list is not cleared by a restart, so a second run of the processor
                    // does not block again.
                    block = pipe.block_first && pipe.uploads.size() == 1;
                }
                if (block) {
                    pipe.first_blocked = true;
                    // Waits without the mutex, otherwise the pack hook and the test's getters
                    // would hang too. The limit lets a run end when a failed assertion skips the
                    // set().
                    pipe.first_upload_go.wait_for(60s);
                }
                // Thrown after the upload is recorded but before the clean-up, so in the failure
                // test it is the processor that has to remove the folder.
                if (fail_uploads) throw std::runtime_error("upload broke");
                // Cleaned up before the task is marked, so whoever sees COMPLETED finds the folder
                // gone.
                p._cleanup_temp(pkg.temp_dir);
                q.mark_completed(pkg.task_id);
                Q_EMIT p.task_completed(pkg.task_id);
            },
    });
}

void use_pipelined(ProcessorEnv& env, const char* order = nullptr) {
    env.config->set("processing_mode", "pipelined");
    // Without an order the setting keeps the value the environment gave it.
    if (order) env.config->set("upload_order_mode", order);
}

}  // namespace

// fifo uploads by ascending id whatever the packing order, first_ready uploads in packing order,
// and an unknown value behaves like fifo.
TEST(ProcessorPipelined, UploadOrderFollowsTheSetting) {
    struct Case {
        const char* order;
        std::vector<int> expected;  // after the first upload
    };
    // Queue order 4, 1, 3, 2 is the packing order; 4 uploads first while the rest are packed.
    for (const Case& c : {Case{"fifo", {1, 2, 3}}, Case{"first_ready", {1, 3, 2}}, Case{"FIFO-typo", {1, 2, 3}}}) {
        SCOPED_TRACE(c.order);
        Pipe pipe;
        pipe.block_first = true;
        // Packing goes on only once 4's upload has begun, so 4 is surely picked first.
        pipe.before_pack = [&pipe](int id) {
            // Task 4 must not wait here: its own upload is what sets first_blocked.
            if (id != 4) wait_until([&] { return pipe.first_blocked.load(); });
        };
        ProcessorEnv env;
        use_pipelined(env, c.order);
        Processor& p = env.make();
        script(pipe, env, p);
        QueueManager& q = *env.queue;
        for (const char* n : {"t1", "t2", "t3", "t4"}) q.add_task(env.source(n));
        // Each call moves its task to the front, so the last call wins: 1 2 3 4 becomes 3 1 2 4,
        // then 1 3 2 4, then 4 1 3 2.
        q.prioritize_task(3);
        q.prioritize_task(1);
        q.prioritize_task(4);
        p.start();
        q.global_resume();
        ASSERT_TRUE(wait_until([&] { return pipe.first_blocked.load(); }));
        // Task 2 is last in the queue, so once it is packed 1 and 3 have been packed as well.
        ASSERT_TRUE(wait_until([&] { return pipe.pack_count(2) == 1; }));
        pipe.first_upload_go.set();
        ASSERT_TRUE(wait_until([&] { return q.get_stats()["completed"].toInt() == 4; }));
        const auto up = pipe.uploaded();
        // Must be an ASSERT: up[0] and up.begin() + 1 below are invalid on an empty list.
        ASSERT_EQ(up.size(), 4u);
        EXPECT_EQ(up[0], 4);
        EXPECT_EQ(std::vector<int>(up.begin() + 1, up.end()), c.expected);
        for (int id = 1; id <= 4; ++id) EXPECT_EQ(pipe.pack_count(id), 1);
        p.stop();
    }
}

TEST(ProcessorPipelined, PausedPackageWaitsRemovedPackageIsDropped) {
    Pipe pipe;
    pipe.block_first = true;
    ProcessorEnv env;
    use_pipelined(env, "first_ready");
    Processor& p = env.make();
    script(pipe, env, p);
    Recorder rec(p);
    QueueManager& q = *env.queue;
    int a = q.add_task(env.source("a")), b = q.add_task(env.source("b")), c = q.add_task(env.source("c"));
    p.start();
    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return pipe.first_blocked.load() && pipe.pack_count(c) == 1; }));
    q.pause_task(b);  // held while its package waits: a pause request
    q.remove_task(c);
    pipe.first_upload_go.set();
    ASSERT_TRUE(wait_until([&] { return q.get_task(a)->status.load() == TaskStatus::COMPLETED; }));
    // That nothing happens cannot be polled for, so the upload worker gets time to pick a wrong
    // package.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(pipe.uploaded(), std::vector<int>{a}) << "b is paused and keeps its place ahead of c";
    // Ids count from 1 in the order of add_task: a is 1, b is 2 and c is 3.
    EXPECT_TRUE(std::filesystem::exists(p._base_temp_dir() / "task_2"));
    q.resume_task(b);
    ASSERT_TRUE(wait_until([&] { return q.get_task(b)->status.load() == TaskStatus::COMPLETED; }));
    // c was removed: its package is dropped with its working folder, never uploaded.
    ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(p._base_temp_dir() / "task_3"); }));
    EXPECT_EQ(pipe.uploaded(), (std::vector<int>{a, b}));
    EXPECT_EQ(pipe.pack_count(b), 1);
    EXPECT_EQ(rec.count_prefix("failed"), 0);
    p.stop();
}

TEST(ProcessorPipelined, SingleTaskPackageIsFoundWhereverItStands) {
    Pipe pipe;
    pipe.block_first = true;
    ProcessorEnv env;
    use_pipelined(env, "fifo");
    Processor& p = env.make();
    script(pipe, env, p);
    QueueManager& q = *env.queue;
    for (const char* n : {"t1", "t2", "t3", "t4"}) q.add_task(env.source(n));
    p.start();
    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return pipe.first_blocked.load() && pipe.pack_count(4) == 1; }));
    q.global_pause();  // the waiting packages' tasks get pause requests
    pipe.first_upload_go.set();
    ASSERT_TRUE(wait_until([&] { return q.get_task(1)->status.load() == TaskStatus::COMPLETED; }));
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(pipe.uploaded().size(), 1u);

    // Task 4 stands behind the paused 2 and 3 in fifo order, so a worker that looked only at the
    // first package would never reach it.
    q.start_single_task(4);
    p.wake_upload_worker();
    ASSERT_TRUE(wait_until([&] { return q.get_task(4)->status.load() == TaskStatus::COMPLETED; }));
    EXPECT_EQ(pipe.uploaded(), (std::vector<int>{1, 4}));
    EXPECT_TRUE(q.is_globally_paused());
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(pipe.uploaded().size(), 2u) << "the others wait for the resume";
    EXPECT_EQ(pipe.pack_count(4), 1) << "a waiting package's task is never packed again";

    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return q.get_stats()["completed"].toInt() == 4; }));
    // 2 and 3 keep their fifo order although 4 went ahead of them.
    EXPECT_EQ(pipe.uploaded(), (std::vector<int>{1, 4, 2, 3}));
    p.stop();
}

TEST(ProcessorPipelined, UploadFailureFailsTheTaskWithoutStrike) {
    Pipe pipe;
    ProcessorEnv env;
    use_pipelined(env);
    Processor& p = env.make();
    script(pipe, env, p, /*fail_uploads=*/true);
    Recorder rec(p);
    QueueManager& q = *env.queue;
    const auto src = env.source("x.bin");
    std::vector<int> ids;
    // Three tasks share one source because a third counted failure would quarantine it, as it does
    // in sequential mode.
    for (int i = 0; i < 3; ++i) ids.push_back(q.add_task(src));
    p.start();
    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return rec.count_prefix("failed") == 3; }));
    for (int id : ids) {
        EXPECT_EQ(q.get_task(id)->status.load(), TaskStatus::FAILED);
        EXPECT_EQ(q.get_task(id)->error_message(), "upload broke");
        EXPECT_EQ(env.pipeline->get_stage(id), PipelineStage::FAILED);
        // The folder is gone before the failure is reported.
        EXPECT_FALSE(std::filesystem::exists(p._base_temp_dir() / ("task_" + std::to_string(id))));
    }
    EXPECT_EQ(rec.await_count("failed 1 upload broke", 1), 1);
    EXPECT_TRUE(std::filesystem::exists(src)) << "no quarantine in pipelined mode";
    p.stop();
}

TEST(ProcessorPipelined, PackWorkerMemoryEmergencyFailsOnlyThatTask) {
    Pipe pipe;
    ProcessorEnv env;
    use_pipelined(env);
    // At this level the task fails before the pack hook runs, hence the pack count of 0 below. The
    // 600 MiB of the stop test only makes the worker wait.
    env.sys->mem_available = 400 * MiB;
    Processor& p = env.make();
    script(pipe, env, p);
    Recorder rec(p);
    QueueManager& q = *env.queue;
    int a = q.add_task(env.source("a"));
    p.start();
    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return q.get_task(a)->status.load() == TaskStatus::FAILED; }));
    EXPECT_EQ(q.get_task(a)->error_message(), "Insufficient system memory");
    EXPECT_EQ(rec.await_count("failed 1 Insufficient system memory", 1), 1);
    // Raised only after a has failed; b then shows that the pack worker survived the failure.
    env.sys->mem_available = 8 * GiB;
    int b = q.add_task(env.source("b"));
    ASSERT_TRUE(wait_until([&] { return q.get_task(b)->status.load() == TaskStatus::COMPLETED; }));
    EXPECT_EQ(pipe.pack_count(a), 0);
    p.stop();
}

TEST(ProcessorPipelined, StopWithTasksInEveryState) {
    Pipe pipe;
    pipe.block_first = true;
    ProcessorEnv env;
    // Once 2 is packed memory runs short: the pack worker then waits before taking 3.
    pipe.after_pack = [&env, &pipe](int id) {
        // The count check limits the shortage to the first run. Task 2 is packed again after the
        // restart, and a second drop would keep 3 and 4 from being packed.
        if (id == 2 && pipe.pack_count(2) == 1) env.sys->mem_available = 600 * MiB;
    };
    use_pipelined(env, "fifo");
    Processor& p = env.make();
    script(pipe, env, p);
    Recorder rec(p);
    QueueManager& q = *env.queue;
    // 1 uploads (blocked), 2 waits packed, 3 waits for memory in the pack worker, 4 is pending.
    for (const char* n : {"t1", "t2", "t3", "t4"}) q.add_task(env.source(n));
    p.start();
    q.global_resume();
    ASSERT_TRUE(wait_until([&] { return pipe.first_blocked.load() && pipe.pack_count(2) == 1; }));
    // The pack count of 2 rises before after_pack lowers the memory, so only this report proves
    // that the worker has reached the wait for 3.
    ASSERT_TRUE(wait_until([&] { return rec.count("stage 3 @@engine.waiting_memory") > 0; }));
    // stop() returns only after the running upload has ended, so another thread must open the
    // gate. The delay lets stop() begin first; opened earlier, the gate could let 2 be uploaded as
    // well.
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        pipe.first_upload_go.set();
    });
    p.stop();
    releaser.join();

    EXPECT_EQ(rec.count_prefix("failed"), 0) << "a stop in the memory wait fails nothing";
    EXPECT_EQ(q.get_task(1)->status.load(), TaskStatus::COMPLETED) << "the running upload ends first";
    EXPECT_EQ(q.get_task(2)->status.load(), TaskStatus::PENDING) << "its package is dropped, the task goes back";
    // A hold left behind would keep the task from being offered in the next run.
    EXPECT_FALSE(q.is_held(2));
    EXPECT_EQ(q.get_task(3)->status.load(), TaskStatus::PENDING);
    EXPECT_FALSE(q.is_held(3));
    EXPECT_EQ(q.get_task(4)->status.load(), TaskStatus::PENDING);
    EXPECT_FALSE(std::filesystem::exists(p._base_temp_dir() / "task_2"));
    EXPECT_EQ(pipe.pack_count(3), 0);

    // The next run packs and uploads what was left.
    env.sys->mem_available = 8 * GiB;
    // No new global_resume() is needed, as the stop did not pause the queue.
    p.start();
    ASSERT_TRUE(wait_until([&] { return q.get_stats()["completed"].toInt() == 4; }));
    // The first package of 2 was dropped by the stop, so it had to be packed a second time.
    EXPECT_EQ(pipe.pack_count(2), 2);
    p.stop();
}
