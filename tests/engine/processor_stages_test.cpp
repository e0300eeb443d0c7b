// Stage bodies without real tools or servers: newsgroup resolution, NZB names that never replace
// another, the missing provider, the 7-Zip lock time-out (no quarantine strike, working folder
// emptied at set-up) and a stop during a stage (task stays pending, no failure reported).
#include <gtest/gtest.h>

#include "src/engine/processor_stages.h"
#include "tests/engine/processor_test_util.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::ProcessorEnv;
using testing::Recorder;
using testing::wait_until;

TEST(ProcessorStagesNewsgroups, TaskGroupsThenSetting) {
    struct Case {
        std::optional<std::vector<std::string>> task;
        Json setting;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {std::vector<std::string>{"__none__"}, "a.b.c", {"a.b.c"}},
        {std::vector<std::string>{"alt.x", "__none__", "alt.y"}, "a.b.c", {"alt.x", "alt.y"}},
        {std::vector<std::string>{" alt.x "}, "a.b.c", {" alt.x "}},  // task entries are not trimmed
        {std::nullopt, " alt.one , , alt.two ,", {"alt.one", "alt.two"}},
        {std::vector<std::string>{}, "", {}},
        {std::nullopt, Json::array({"alt.binaries.boneless", " alt.binaries.test "}),
         {"alt.binaries.boneless", "alt.binaries.test"}},
        {std::nullopt, 42, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcessorStages::_resolve_newsgroups(c.task, c.setting), c.want) << c.setting.dump();
}

TEST(ProcessorStagesNzbName, NeverReplacesAnotherNzb) {
    ProcessorEnv env;
    const fs::path dir = env.root / "nzb";
    fs::create_directories(dir);
    ProcessorEnv::write(dir / "Show.nzb", "old");
    ProcessorEnv::write(dir / "Show (2) {{ pw }}.nzb", "old");
    ProcessorEnv::write(dir / "Show (3) {{ other }}.nzb", "old");  // another password: no clash
    const fs::path a = ProcessorStages::_reserve_nzb_path(dir, "Show", "pw");
    const fs::path b = ProcessorStages::_reserve_nzb_path(dir, "Show", "pw");  // a is still reserved
    EXPECT_EQ(a, dir / "Show (3).nzb");
    EXPECT_EQ(b, dir / "Show (4).nzb");
    ProcessorStages::_release_nzb_path(a);
    ProcessorStages::_release_nzb_path(b);
    EXPECT_EQ(ProcessorStages::_reserve_nzb_path(dir, "Show", "pw"), dir / "Show (3).nzb");
    ProcessorStages::_release_nzb_path(dir / "Show (3).nzb");
    // A name from outside with a separator never leaves the folder.
    const fs::path d = ProcessorStages::_reserve_nzb_path(dir, "../evil", "pw");
    EXPECT_EQ(d.parent_path(), dir);
    ProcessorStages::_release_nzb_path(d);
}

// Settings and a source for a task that reaches the pack stage without real tools.
fs::path prepare(ProcessorEnv& env) {
    env.config->set("providers", Json::array({Json{{"host", "127.0.0.1"}, {"port", 1}, {"usage", "both"}}}));
    env.config->set("disk_guard_enabled", false);
    env.config->set("ram_mode_enabled", false);
    const fs::path src = env.source("Show/a.bin", "data");
    fs::last_write_time(src, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    return src.parent_path();
}

struct TimingGuard {
    explicit TimingGuard(ProcessorStages::Timing t) { ProcessorStages::set_timing(t); }
    ~TimingGuard() { ProcessorStages::set_timing({}); }
};

TEST(ProcessorStagesFrame, NoProviderFailsBeforeStart) {
    ProcessorEnv env;
    Processor& p = env.make();
    install_stage_bodies(p);
    Recorder rec(p);
    const int id = env.queue->add_task(env.source("f.bin"), 1);
    ASSERT_TRUE(env.queue->mark_active(id));
    ProcessorStages::_process_task(p, id);
    const std::string text =
        "⚠ Kein Upload-Provider verfügbar. Bitte einen Provider auf 'Upload' oder 'Beides' einstellen.";
    EXPECT_EQ(rec.await_count("failed " + std::to_string(id) + " " + text, 1), 1);
    EXPECT_EQ(rec.count("stage " + std::to_string(id) + " Kein Provider"), 1);
    EXPECT_EQ(rec.count_prefix("started"), 0);
    EXPECT_EQ(env.queue->get_task(id)->status.load(), TaskStatus::FAILED);
    EXPECT_FALSE(fs::exists(env.data_dir / "temp" / ("task_" + std::to_string(id))));
    // A task removed before its run: nothing at all.
    EXPECT_FALSE(ProcessorStages::_pack_task(p, 999).has_value());
    EXPECT_EQ(rec.lines().size(), 2u);
}

TEST(ProcessorStagesPack, LockTimeOutFailsWithoutQuarantineStrike) {
    TimingGuard tg({.lock_timeout_sequential = 0.2, .lock_timeout_pipelined = 0.2});
    ProcessorEnv env;
    const fs::path src = prepare(env);
    Processor& p = env.make();
    install_stage_bodies(p);
    Recorder rec(p);
    ASSERT_TRUE(p.sevenz_mutex().acquire("download-extract", 1));
    // Four failures in a row: three would quarantine the source if they counted.
    for (int round = 0; round < 4; ++round) {
        // Held back until the stale file is in place, so set-up always finds it.
        env.queue->global_pause();
        const int id = env.queue->add_task(src, 4);
        const fs::path work = env.data_dir / "temp" / ("task_" + std::to_string(id));
        ProcessorEnv::write(work / "stale.7z.001", "left from an earlier run");
        env.queue->global_resume();
        if (!p.is_running()) p.start();
        ASSERT_TRUE(wait_until([&] { return rec.count("stage " + std::to_string(id) + " Packing") == 1; }));
        EXPECT_FALSE(fs::exists(work / "stale.7z.001"));  // emptied at set-up
        ASSERT_TRUE(wait_until([&] { return env.queue->get_task(id)->status.load() == TaskStatus::FAILED; }));
        EXPECT_EQ(env.queue->get_task(id)->error_message(), "7zip mutex timeout — could not acquire lock for packing");
        EXPECT_EQ(rec.await_count("failed " + std::to_string(id) + " 7zip mutex timeout — could not acquire lock for packing", 1), 1);
        EXPECT_TRUE(wait_until([&] { return !fs::exists(work); }));
    }
    EXPECT_TRUE(fs::exists(src / "a.bin"));
    EXPECT_EQ(p.sevenz_mutex().owner().value_or(""), "download-extract");
    p.sevenz_mutex().release();
    p.stop();
}

// Disk figures per file system: the memory-backed one is small, the disk is roomy.
class SplitDiskInfo : public testing::ScriptedSystemInfo {
public:
    fs::path shm;
    std::optional<DiskUsage> disk_usage(const fs::path& p) const override {
        const bool in_shm = p.string().rfind(shm.string(), 0) == 0;
        DiskUsage u;
        u.total = in_shm ? 2 * testing::GiB : 1000 * testing::GiB;
        u.free = in_shm ? 1 * testing::GiB : 500 * testing::GiB;
        u.used = u.total - u.free;
        return u;
    }
};

TEST(ProcessorStagesPack, RamFolderDiskCheckMeasuresTheDisk) {
    TimingGuard tg({.lock_timeout_sequential = 0.1});
    ProcessorEnv env;
    const fs::path src = prepare(env);
    auto info = std::make_shared<SplitDiskInfo>();
    info->shm = env.shm;
    set_system_info(info);
    env.config->set("ram_mode_enabled", true);
    env.config->set("disk_guard_enabled", true);
    env.config->set("disk_guard_min_free_gb", 20);
    Processor& p = env.make();
    install_stage_bodies(p);
    Recorder rec(p);
    ASSERT_TRUE(p.sevenz_mutex().acquire("download-extract", 1));
    const int id = env.queue->add_task(src, 4);
    env.queue->global_resume();
    p.start();
    ASSERT_TRUE(wait_until([&] { return env.queue->get_task(id)->status.load() == TaskStatus::FAILED; }));
    // Past the disk check (20 GB free on disk, 1 GB in RAM) up to the lock.
    EXPECT_EQ(env.queue->get_task(id)->error_message(), "7zip mutex timeout — could not acquire lock for packing");
    p.sevenz_mutex().release();
    p.stop();
    set_system_info(env.sys);
}

TEST(ProcessorStagesStop, StopDuringAStageLeavesTheTaskPending) {
    TimingGuard tg({.ram_poll = 0.02, .ram_timeout = 30.0});
    for (const std::string mode : {"sequential", "pipelined"}) {
        ProcessorEnv env;
        const fs::path src = prepare(env);
        env.config->set("processing_mode", mode);
        env.config->set("ram_mode_enabled", true);
        env.config->set("ram_only_mode", true);
        env.sys->mem_available = 900 * testing::MiB;  // enough to pack from disk, no room in RAM
        Processor& p = env.make();
        install_stage_bodies(p);
        Recorder rec(p);
        const int id = env.queue->add_task(src, 4);
        env.queue->global_resume();
        p.start();
        ASSERT_TRUE(wait_until([&] { return rec.count("stage " + std::to_string(id) + " Warte auf RAM...") == 1; }))
            << mode;
        p.stop();
        EXPECT_EQ(env.queue->get_task(id)->status.load(), TaskStatus::PENDING) << mode;
        EXPECT_EQ(rec.count_prefix("failed"), 0) << mode;
    }
}

}  // namespace
}  // namespace nimbex
