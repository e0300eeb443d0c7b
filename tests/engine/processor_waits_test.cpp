// Memory and disk waits and the RAM working folder, with scripted memory and disk figures.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/engine/processor_test_util.h"
#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"

using namespace nimbex;
using namespace nimbex::testing;
using namespace std::chrono_literals;

TEST(ProcessorWaits, MemoryThresholdsTable) {
    struct Case {
        uint64_t available;
        bool ram_intensive;
        bool result;
        int stage_signals;  // with a time-out of three polls
    };
    // A ram-intensive task needs 1536 MB and any other 768 MB, so 1 GiB (1024 MB) lets the second
    // through and holds the first. 600 MiB is short for both but above the 512 MiB emergency mark,
    // so the wait runs to its time-out; 400 MiB is below the mark and ends the wait before any
    // waiting stage is signalled.
    const Case cases[] = {
        {2 * GiB, true, true, 0},    {2 * GiB, false, true, 0},  {1 * GiB, false, true, 0},
        {1 * GiB, true, false, 3},   {600 * MiB, false, false, 3}, {400 * MiB, false, false, 0},
        {400 * MiB, true, false, 0},
    };
    ProcessorEnv env;
    Processor& p = env.make();
    Recorder rec(p);
    // The memory wait returns false on a processor that is not running, so without the start the
    // passing rows would fail.
    p.start();
    int id = 0;
    for (const Case& c : cases) {
        // The recorder keeps its lines for the whole test, so each row takes its own task id and
        // its stage count excludes earlier rows.
        ++id;
        SCOPED_TRACE(id);
        env.sys->mem_available = c.available;
        log_capture_start();
        // With resource_poll at 0.01 s a time-out of 0.03 s spans three polls, each giving one
        // stage signal.
        EXPECT_EQ(p._wait_for_memory(id, 0.03, c.ram_intensive), c.result);
        const std::string logged = log_capture_take();
        log_capture_stop();
        EXPECT_EQ(rec.count("stage " + std::to_string(id) + " @@engine.waiting_memory"), c.stage_signals);
        if (c.available < 512 * MiB) {
            EXPECT_NE(logged.find("MEMORY EMERGENCY — only 400 MB free. Aborting."), std::string::npos);
        }
        if (c.stage_signals > 0) {
            EXPECT_NE(logged.find("Memory wait timeout (0.03s)"), std::string::npos) << logged;
            EXPECT_NE(logged.find(c.ram_intensive ? "need 1536 MB" : "need 768 MB"), std::string::npos);
        }
    }
    p.stop();
}

TEST(ProcessorWaits, StopEndsBothWaitsWithFalse) {
    ProcessorEnv env;
    // Has to be set before make(), which hands the timing to the processor.
    env.timing.resource_poll = 0.02;
    Processor& p = env.make();
    Recorder rec(p);
    p.start();
    env.sys->mem_available = 600 * MiB;
    env.sys->disk_free = 5 * GiB;  // below 20 GB free, used 99.5 %: emergency at 90 % unless raised
    env.config->set("disk_emergency_percent", 100);
    std::atomic<int> done{0};
    // Both start as true, so the false checked at the end can only come from the waits themselves.
    bool mem = true, disk = true;
    std::thread t1([&] {
        // 600 MiB is below the 1536 MB needed but above the emergency mark, and the time-out is
        // far beyond the test's length, which leaves stop() as the way out.
        mem = p._wait_for_memory(1, 1e6, true);
        ++done;
    });
    std::thread t2([&] {
        disk = p._wait_for_disk_space(env.root, 2);
        ++done;
    });
    // Both threads must be seen waiting before the stop; a wait entered afterwards would return
    // false merely because the processor is not running.
    ASSERT_TRUE(wait_until([&] {
        return rec.count("stage 1 @@engine.waiting_memory") > 0 && rec.count("stage 2 @@engine.waiting_disk") > 0;
    }));
    p.stop();
    // The joins come before mem and disk are read, because these are plain bools written by the
    // threads.
    t1.join();
    t2.join();
    EXPECT_FALSE(mem);
    EXPECT_FALSE(disk);
    // Not running at all: both say false at once.
    EXPECT_FALSE(p._wait_for_memory(3));
    EXPECT_FALSE(p._wait_for_disk_space(env.root, 3));
}

TEST(ProcessorWaits, DiskWaitFollowsTheGuard) {
    ProcessorEnv env;
    Processor& p = env.make();
    Recorder rec(p);
    p.start();
    // Emergency at once: false, no stage signal.
    env.sys->disk_total = 100 * GiB;
    // 5 of 100 GiB free means 95 % used, above the 90 % emergency limit.
    env.sys->disk_free = 5 * GiB;
    EXPECT_FALSE(p._wait_for_disk_space(env.root, 1));
    EXPECT_EQ(rec.count_prefix("stage 1"), 0);
    // Enough space: true at once.
    env.sys->disk_free = 50 * GiB;
    EXPECT_TRUE(p._wait_for_disk_space(env.root, 2));
    // Low but no emergency: waits until space frees.
    env.config->set("disk_guard_min_free_gb", 30);
    // 25 GiB free is under the minimum of 30 just set, while 75 % used stays below the emergency
    // limit, so the guard waits instead of giving up.
    env.sys->disk_free = 25 * GiB;
    std::thread freer([&] {
        // Two signals show that the wait polled again while space was still short; only then does
        // the free figure rise above 30 GB.
        wait_until([&] { return rec.count("stage 3 @@engine.waiting_disk") >= 2; });
        env.sys->disk_free = 40 * GiB;
    });
    log_capture_start();
    EXPECT_TRUE(p._wait_for_disk_space(env.root, 3));
    const std::string logged = log_capture_take();
    log_capture_stop();
    freer.join();
    EXPECT_NE(logged.find("Task #3: Waiting for disk space (25.0 GB free, need 30 GB)..."), std::string::npos);
    p.stop();
}

namespace {
// Growing an empty file by resizing writes no data, so a source of 10 GiB reports its full size at
// almost no cost on file systems with sparse files.
std::filesystem::path sparse(const std::filesystem::path& p, uint64_t size) {
    ProcessorEnv::write(p, "");
    std::filesystem::resize_file(p, size);
    return p;
}
}  // namespace

TEST(ProcessorRam, AdmissionDecisions) {
    struct Case {
        const char* name;
        uint64_t source;
        uint64_t tmpfs_free;
        uint64_t mem_total;
        uint64_t mem_available;
        bool granted;
        const char* log_part;
    };
    // The figures fit a need of 1.2 times the source plus 256 MiB. For 1 GiB that is 1.45 GiB:
    // with the 0.8 reserve it makes 2.25 and 2 GiB of memory is too little, with the 0.5 reserve
    // it makes 1.95 and 2 GiB is enough, but 1900 MiB (about 1.86) is not.
    const Case cases[] = {
        // 10 GiB need 12.25 GiB.
        {"tmpfs too full", 10 * GiB, 8 * GiB, 64 * GiB, 60 * GiB, false, "tmpfs too full for task #1 (need 12.2 GB, free 8.0 GB"},
        {"fits", 10 * GiB, 13 * GiB, 64 * GiB, 60 * GiB, true, "RAM mode: OK for task #1"},
        // 16 GiB of memory: reserve 858993459 bytes (0.8 GB).
        {"memory reserve 5 %", 1 * GiB, 13 * GiB, 16 * GiB, 2 * GiB, false, "+ 0.8 GB reserved"},
        // 8 GiB of memory: reserve 512 MiB, so the same figures pass; a little less memory does not.
        {"memory reserve 512 MiB passes", 1 * GiB, 13 * GiB, 8 * GiB, 2 * GiB, true, "RAM mode: OK for task #1"},
        {"memory reserve 512 MiB", 1 * GiB, 13 * GiB, 8 * GiB, 1900 * MiB, false, "+ 0.5 GB reserved"},
        {"missing source counts 0", 0, 300 * MiB, 8 * GiB, 4 * GiB, true, "need 0.2 GB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh environment for each row keeps a granted reservation from counting against the
        // next one and makes the task id 1 again, as the log texts expect.
        ProcessorEnv env;
        Processor& p = env.make();
        // The scripted disk figures hold for every path, so this also sets the free space of the
        // shm folder.
        env.sys->disk_free = c.tmpfs_free;
        env.sys->mem_total = c.mem_total;
        env.sys->mem_available = c.mem_available;
        // A size of 0 marks the row whose source path is never created.
        const auto src = c.source ? sparse(env.root / "src" / "big.bin", c.source) : env.root / "src" / "gone";
        int id = env.queue->add_task(src);
        log_capture_start();
        const auto dir = p._get_ram_temp_dir(id, *env.queue->get_task(id));
        const std::string logged = log_capture_take();
        log_capture_stop();
        EXPECT_EQ(dir.has_value(), c.granted);
        EXPECT_NE(logged.find(c.log_part), std::string::npos) << logged;
        if (dir) {
            EXPECT_EQ(*dir, p._work_root(env.shm / ("nimbex-" + std::to_string(::getuid()))) / "task_1");
            EXPECT_FALSE(std::filesystem::exists(*dir)) << "named, not made";
        }
    }
}

TEST(ProcessorRam, NoShmOrFailingQueryFallsBackToDisk) {
    ProcessorEnv env;
    Processor& p = env.make();
    int id = env.queue->add_task(env.source("a"));
    // make() has already set the shm path, so the override must follow it.
    p.set_shm_path(env.root / "no-shm");
    log_capture_start();
    EXPECT_FALSE(p._get_ram_temp_dir(id, *env.queue->get_task(id)));
    EXPECT_NE(log_capture_take().find("/dev/shm not available on this system."), std::string::npos);
    p.set_shm_path(env.shm);
    // disk_usage() now returns nullopt; the admission check must turn that into a refusal, not an
    // exception.
    env.sys->disk_fails = true;
    EXPECT_FALSE(p._get_ram_temp_dir(id, *env.queue->get_task(id)));
    EXPECT_NE(log_capture_take().find("RAM mode: check failed: "), std::string::npos);
    log_capture_stop();
}

TEST(ProcessorRam, GrantReservesTheSpaceUntilTheFolderIsGone) {
    ProcessorEnv env;
    Processor& p = env.make();
    // Each task needs 256 MiB plus 1200 bytes, so one fits into 400 MiB and two do not. Memory is
    // ample, which leaves the shm space as the limit.
    env.sys->disk_free = 400 * MiB;  // room for one task of 256 MiB + a little
    env.sys->mem_available = 8 * GiB;
    int a = env.queue->add_task(env.source("a", std::string(1000, 'a')));
    int b = env.queue->add_task(env.source("b", std::string(1000, 'b')));
    const auto dir_a = p._get_ram_temp_dir(a, *env.queue->get_task(a));
    ASSERT_TRUE(dir_a);
    // The scripted free figure has not changed, so the refusal can only come from the reservation
    // held for the first task.
    EXPECT_FALSE(p._get_ram_temp_dir(b, *env.queue->get_task(b))) << "the same free space is not granted twice";
    p._prepare_work_dir(*dir_a);
    struct stat st {};
    // lstat does not follow links, so the mode checked is that of the folder itself; the parent
    // must be closed to other users as well.
    ASSERT_EQ(::lstat(dir_a->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(dir_a->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Cleanup both removes the folder and gives the reservation back, so the second task is
    // admitted below with the same free figure.
    p._cleanup_temp(*dir_a);
    EXPECT_FALSE(std::filesystem::exists(*dir_a));
    EXPECT_EQ(p._ram_reserved_outstanding(), 0u);
    EXPECT_TRUE(p._get_ram_temp_dir(b, *env.queue->get_task(b)));
}

TEST(ProcessorRam, WorkingFolderIsMadeEmptyAndALinkedRootIsRefused) {
    ProcessorEnv env;
    Processor& p = env.make();
    const auto dir = p._ram_root() / "task_7";
    p._prepare_work_dir(dir);
    // A file left by an earlier run must not mix with new output, so preparing an existing folder
    // has to empty it.
    ProcessorEnv::write(dir / "old.7z.001", "left over");
    p._prepare_work_dir(dir);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    // Someone else's link in place of our root is never used.
    paths::remove_tree(p._ram_root());
    // The real root is removed first because a symlink cannot be created over an existing folder.
    std::filesystem::create_directories(env.root / "elsewhere");
    std::filesystem::create_directory_symlink(env.root / "elsewhere", p._ram_root());
    EXPECT_THROW(p._prepare_work_dir(dir), OsError);
    // The refusal has to come before anything is created, or task_7 would appear in the link's
    // target.
    EXPECT_TRUE(std::filesystem::is_empty(env.root / "elsewhere"));
}
