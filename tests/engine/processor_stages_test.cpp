// Stage bodies without real tools or servers: newsgroup resolution, NZB names that never replace
// another, the missing provider, the 7-Zip lock time-out (no quarantine strike, working folder
// emptied at set-up), a stop during a stage (task stays pending, no failure reported), the order
// of a failure's clean-up and report, working folders of two instances, a refused RAM folder and
// links inside watch-folder items.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "src/core/logging_manager.h"
#include "src/engine/processor_stages.h"
#include "src/utils/nzb_handler.h"
#include "src/utils/password_tags.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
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

// The NZB's name gives back the upload's password: a tag the item's own name makes goes.
TEST(ProcessorStagesNzbName, TheItemsNameNeverHidesThePasswordTag) {
    ProcessorEnv env;
    const fs::path dir = env.root / "nzb";
    fs::create_directories(dir);
    const struct {
        const char* item;
        const char* stem;
    } rows[] = {
        {"Show [German] (2021)", "Show [German] (2021)"},  // other forms come after the tag
        {"Show {{ old }}", "Show"},
        {"Show %7B%7Bold%7D%7D x", "Show x"},
        {"Show %257B%257Bold%257D%257D", "Show %257B%257Bold%257D%257D"},  // decoded once: no tag
        {"{{ old }}", "upload"},
        // The tag would run on in what the name opens: no cut helps, a plain name does.
        {"Show {{ open", "upload"},
        {"Show nzblnk:?p=a", "upload"},
    };
    for (const auto& row : rows) {
        const fs::path p = ProcessorStages::_reserve_nzb_path(dir, row.item, "Pw4x9");
        EXPECT_EQ(p, dir / (std::string(row.stem) + ".nzb")) << row.item;
        const pwtags::Found f = pwtags::first_password(paths::stem(NZBHandler::tagged_name(p.filename(), "Pw4x9")));
        EXPECT_EQ(f.password, "Pw4x9") << row.item;
        ProcessorStages::_release_nzb_path(p);
    }
}

// Settings and a source for a task that reaches the pack stage without real tools.
fs::path prepare(ProcessorEnv& env) {
    env.config->set("providers", Json::array({Json{{"host", "127.0.0.1"}, {"port", 1}, {"usage", "both"}}}));
    env.config->set("disk_guard_enabled", false);
    env.config->set("ram_mode_enabled", false);
    env.config->set("io_protection_enabled", false);  // its 5-second stability window is tested on its own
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
    EXPECT_FALSE(fs::exists(p._disk_work_dir(id)));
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
        const fs::path work = p._disk_work_dir(id);
        ProcessorEnv::write(work / "stale.7z.001", "left from an earlier run");
        env.queue->global_resume();
        if (!p.is_running()) p.start();
        ASSERT_TRUE(wait_until([&] { return rec.count("stage " + std::to_string(id) + " Packing") == 1; }));
        EXPECT_FALSE(fs::exists(work / "stale.7z.001"));  // emptied at set-up
        ASSERT_TRUE(wait_until([&] { return env.queue->get_task(id)->status.load() == TaskStatus::FAILED; }));
        EXPECT_EQ(env.queue->get_task(id)->error_message(), "7zip mutex timeout — could not acquire lock for packing");
        // The final state is set once the working folder is gone.
        EXPECT_FALSE(fs::exists(work));
        EXPECT_EQ(rec.await_count("failed " + std::to_string(id) + " 7zip mutex timeout — could not acquire lock for packing", 1), 1);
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

// A 7zz stand-in: records its arguments in <root>/7zz.args, then runs `body`.
void fake_7zz(ProcessorEnv& env, const std::string& body) {
    const fs::path tool = env.app_root / "resources/bin/linux/7zz";
    ProcessorEnv::write(tool, "#!/bin/sh\necho \"$@\" >> '" + (env.root / "7zz.args").string() + "'\n" + body + "\n");
    fs::permissions(tool, fs::perms::owner_all);
}

// Whoever sees a task's final state (its queue status, task_failed) sees its working folder gone.
TEST(ProcessorStagesFailure, FinalStateComesAfterTheCleanup) {
    TimingGuard tg({.lock_timeout_sequential = 0.1, .lock_timeout_pipelined = 0.1});
    struct Case {
        const char* name;
        const char* mode;
        bool hold_lock;  // the lock time-out fails without a strike
    };
    const Case cases[] = {{"sequential, 7-Zip fails", "sequential", false},
                          {"sequential, no strike", "sequential", true},
                          {"pipelined pack", "pipelined", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessorEnv env;
        const fs::path src = prepare(env);
        env.config->set("processing_mode", c.mode);
        fake_7zz(env, "exit 2");
        Processor& p = env.make();
        install_stage_bodies(p);
        if (c.hold_lock) {
            ASSERT_TRUE(p.sevenz_mutex().acquire("download-extract", 1));
        }
        const int id = env.queue->add_task(src, 4);
        const fs::path work = p._disk_work_dir(id);
        std::atomic<int> seen_failed{0}, folder_at_failed{0};
        auto look = [&] {
            ++seen_failed;
            if (fs::exists(work)) ++folder_at_failed;
        };
        QObject::connect(env.queue.get(), &QueueManager::task_updated, env.queue.get(), [&](int tid) {
            if (tid == id && env.queue->get_task(id)->status.load() == TaskStatus::FAILED) look();
        }, Qt::DirectConnection);
        QObject::connect(&p, &Processor::task_failed, &p, [&](int, const QString&) { look(); }, Qt::DirectConnection);
        env.queue->global_resume();
        p.start();
        ASSERT_TRUE(wait_until([&] { return seen_failed.load() >= 2; }));
        EXPECT_EQ(folder_at_failed.load(), 0);
        p.stop();
        if (c.hold_lock) p.sevenz_mutex().release();
    }
}

// Two engine instances of one user share the RAM folder: neither one's start nor its task set-up
// touches the other's working folder, even for the same task id.
TEST(ProcessorStagesWorkFolders, TwoInstancesKeepTheirOwnFolders) {
    TimingGuard tg({.lock_timeout_sequential = 60, .lock_timeout_pipelined = 60});
    ProcessorEnv env_a, env_b;
    for (ProcessorEnv* env : {&env_a, &env_b}) {
        prepare(*env);
        env->config->set("ram_mode_enabled", true);
        fake_7zz(*env, "exit 2");
    }
    Processor& a = env_a.make();
    install_stage_bodies(a);
    Recorder rec_a(a);
    ASSERT_TRUE(a.sevenz_mutex().acquire("held", 1));
    const int id_a = env_a.queue->add_task(env_a.root / "src" / "Show", 4);
    env_a.queue->global_resume();
    a.start();
    ASSERT_TRUE(wait_until([&] { return rec_a.count("stage " + std::to_string(id_a) + " Packing") == 1; }));
    const fs::path work_a = a._work_root(a._ram_root()) / ("task_" + std::to_string(id_a));
    ASSERT_TRUE(fs::exists(work_a));
    ProcessorEnv::write(work_a / "a.7z.001", "volume of instance a");

    Processor& b = env_b.make();
    b.set_shm_path(env_a.shm);
    install_stage_bodies(b);
    Recorder rec_b(b);
    ASSERT_TRUE(b.sevenz_mutex().acquire("held", 1));
    const int id_b = env_b.queue->add_task(env_b.root / "src" / "Show", 4);
    ASSERT_EQ(id_b, id_a);
    env_b.queue->global_resume();
    b.start();
    ASSERT_TRUE(wait_until([&] { return rec_b.count("stage " + std::to_string(id_b) + " Packing") == 1; }));
    const fs::path work_b = b._work_root(b._ram_root()) / ("task_" + std::to_string(id_b));
    EXPECT_NE(work_a, work_b);
    EXPECT_TRUE(fs::exists(work_b));
    EXPECT_EQ(testing::slurp(work_a / "a.7z.001"), "volume of instance a");
    EXPECT_NE(env_a.queue->get_task(id_a)->status.load(), TaskStatus::FAILED);

    for (Processor* p : {&a, &b}) p->sevenz_mutex().release();
    ASSERT_TRUE(wait_until([&] { return env_a.queue->get_task(id_a)->status.load() == TaskStatus::FAILED; }));
    EXPECT_TRUE(env_a.queue->get_task(id_a)->error_message().starts_with("7-Zip failed")) << env_a.queue->get_task(id_a)->error_message();
    const fs::path inst_a = work_a.parent_path(), inst_b = work_b.parent_path();
    a.stop();
    // A stop takes the instance's own folder and lock with it (memory is freed now, not at the
    // next start), never the other instance's.
    EXPECT_FALSE(fs::exists(inst_a));
    EXPECT_FALSE(fs::exists(inst_a.string() + ".lock"));
    EXPECT_TRUE(fs::exists(inst_b));
    b.stop();
    EXPECT_FALSE(fs::exists(inst_b));
}

// A RAM folder that is not ours is refused; the task works on disk, with a WARNING, and no
// failure of its own (also in RAM-only mode, where waiting would not help).
TEST(ProcessorStagesWorkFolders, SquattedRamFolderFallsBackToDisk) {
    for (const bool ram_only : {false, true}) {
        SCOPED_TRACE(ram_only ? "RAM only" : "RAM mode");
        ProcessorEnv env;
        const fs::path src = prepare(env);
        env.config->set("ram_mode_enabled", true);
        env.config->set("ram_only_mode", ram_only);
        fake_7zz(env, "exit 2");
        Processor& p = env.make();
        install_stage_bodies(p);
        fs::create_directories(env.root / "someone-else");
        fs::create_directory_symlink(env.root / "someone-else", p._ram_root());
        const int id = env.queue->add_task(src, 4);
        log_capture_start();
        env.queue->global_resume();
        p.start();
        ASSERT_TRUE(wait_until([&] { return env.queue->get_task(id)->status.load() == TaskStatus::FAILED; }));
        const std::string logged = log_capture_take();
        log_capture_stop();
        const fs::path disk_work_dir = p._disk_work_dir(id);  // the instance folder goes with the stop
        p.stop();
        // It got as far as 7-Zip, writing on disk.
        EXPECT_TRUE(env.queue->get_task(id)->error_message().starts_with("7-Zip failed")) << env.queue->get_task(id)->error_message();
        EXPECT_NE(testing::slurp(env.root / "7zz.args").find(disk_work_dir.string()), std::string::npos);
        EXPECT_NE(logged.find("[WARNING ] src.engine.processor           │ RAM mode: " + p._ram_root().string() +
                              " is not a private folder of ours"),
                  std::string::npos)
            << logged;
        EXPECT_TRUE(fs::is_empty(env.root / "someone-else"));
    }
}

// Links inside a watch-folder item are checked before packing. One leading out of the watch
// folder stops the upload with its name and no quarantine strike. One leading to a neighbour in
// the watch folder, or written so that 7-Zip would not restore it (absolute, with ".."), would
// reach the recipient as an empty file: the item is refused with the link's name, its own failure
// (the third one quarantines it). Links to places below them inside the item go to 7-Zip, which
// stores them as links.
TEST(ProcessorStagesWatchLinks, LinksThatWouldNotComeBackStopTheItem) {
    ProcessorEnv env;
    prepare(env);
    fake_7zz(env, "exit 2");
    const fs::path watch = env.root / "watch";
    ProcessorEnv::write(env.root / "private" / "id_rsa", "secret");
    ProcessorEnv::write(watch / "Other" / "x.bin", "x");
    struct Case {
        const char* name;
        std::function<void(const fs::path& item)> make;
        std::string failure;  // empty: reaches 7-Zip
        bool strike = false;
    };
    const std::vector<Case> cases = {
        {"link deep inside to outside",
         [&](const fs::path& item) { fs::create_symlink(env.root / "private" / "id_rsa", item / "sub" / "deeper" / "key"); },
         "Not uploaded: the link Item1/sub/deeper/key points outside the watch folder"},
        {"relative link up and out",
         [&](const fs::path& item) { fs::create_symlink("../../../private", item / "sub" / "up"); },
         "Not uploaded: the link Item2/sub/up points outside the watch folder"},
        {"dangling link", [&](const fs::path& item) { fs::create_symlink(env.root / "nowhere", item / "gone"); },
         "Not uploaded: the link Item3/gone points outside the watch folder"},
        {"link to its neighbour", [&](const fs::path& item) { fs::create_symlink(watch / "Other", item / "sibling"); },
         "Not uploaded: the link Item4/sibling points outside its item, to Other in the watch folder", true},
        {"relative link to the neighbour's file",
         [&](const fs::path& item) { fs::create_symlink("../../../Other/x.bin", item / "sub" / "deeper" / "x"); },
         "Not uploaded: the link Item5/sub/deeper/x points outside its item, to Other/x.bin in the watch folder", true},
        {"link inside the item written with ..",
         [&](const fs::path& item) { fs::create_symlink("../a.bin", item / "sub" / "same"); },
         "Not uploaded: the link Item6/sub/same is written as \"../a.bin\", which 7-Zip does not restore (only a "
         "relative link to a place below its own folder)",
         true},
        {"absolute link inside the item",
         [&](const fs::path& item) { fs::create_symlink(item / "a.bin", item / "abs"); },
         "Not uploaded: the link Item7/abs is written as \"" + (watch / "Item7" / "a.bin").string() +
             "\", which 7-Zip does not restore (only a relative link to a place below its own folder)",
         true},
        {"links to places below them inside the item",
         [&](const fs::path& item) {
             ProcessorEnv::write(item / "sub" / "deeper" / "f.bin", "f");
             fs::create_symlink("sub/deeper/f.bin", item / "down");
             fs::create_symlink("deeper", item / "sub" / "folder");
         },
         ""},
    };
    Processor& p = env.make();
    install_stage_bodies(p);
    env.queue->global_resume();
    p.start();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path item = watch / ("Item" + std::to_string(++n));
        ProcessorEnv::write(item / "a.bin", "data");
        fs::create_directories(item / "sub" / "deeper");
        c.make(item);
        // Three failures of one source quarantine it when they count.
        const int rounds = c.failure.empty() ? 1 : 3;
        for (int round = 1; round <= rounds; ++round) {
            const int id = env.queue->add_task(item, 4, std::nullopt, watch);
            const TaskStatus want = c.strike && round == 3 ? TaskStatus::QUARANTINED : TaskStatus::FAILED;
            ASSERT_TRUE(wait_until([&] { return env.queue->get_task(id)->status.load() == want; })) << round;
            const std::string error = env.queue->get_task(id)->error_message();
            if (c.failure.empty())
                EXPECT_TRUE(error.starts_with("7-Zip failed")) << error;
            else
                EXPECT_EQ(error, c.failure);
        }
        EXPECT_EQ(fs::exists(item / "a.bin"), !c.strike);
    }
    p.stop();
    // Only the item with links below them reached 7-Zip, and 7-Zip was told to store links as links.
    const std::string args = testing::slurp(env.root / "7zz.args");
    for (int i = 1; i < n; ++i) EXPECT_EQ(args.find("/watch/Item" + std::to_string(i)), std::string::npos) << i;
    EXPECT_NE(args.find(" -snl "), std::string::npos) << args;
    EXPECT_NE(args.find("/watch/Item" + std::to_string(n)), std::string::npos) << args;
}

// Failures that are not the item's own count no quarantine strike: 7-Zip ended by a signal (the
// out-of-memory killer) and the provider removed (or its record spoilt) while the task was packed.
// A failure of 7-Zip over the item does count: its third one quarantines the item.
TEST(ProcessorStagesStrikes, OnlyTheItemsOwnFailuresCount) {
    struct Case {
        const char* name;
        std::string seven_zip;           // the stand-in's body
        std::optional<Json> providers_meanwhile;  // set while 7-Zip runs
        std::string error_start;
        bool strike;
    };
    const std::string go = "while [ ! -e \"$GO\" ]; do sleep 0.02; done\n";
    const std::string volume = "prev=; for a in \"$@\"; do [ \"$prev\" = -- ] && : > \"$a.001\" && break; prev=$a; done\n";
    const Case cases[] = {
        {"7-Zip killed by a signal", "kill -9 $$", std::nullopt, "7-Zip failed (exit code -9):", false},
        {"provider removed during packing", go + volume + "exit 0", Json::array(), "No Usenet provider configured.",
         false},
        {"provider record spoilt during packing", go + volume + "exit 0", Json::array({7}),
         "A provider entry in the settings is not a record.", false},
        {"7-Zip refuses the item", "exit 2", std::nullopt, "7-Zip failed (exit code 2):", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessorEnv env;
        const fs::path src = prepare(env);
        const Json provider = env.config->get("providers");
        const fs::path go_file = env.root / "go";
        fake_7zz(env, "GO='" + go_file.string() + "'\n" + c.seven_zip);
        Processor& p = env.make();
        install_stage_bodies(p);
        Recorder rec(p);
        env.queue->global_resume();
        p.start();
        for (int round = 1; round <= 3; ++round) {
            env.config->set("providers", provider);
            fs::remove(go_file);
            const int id = env.queue->add_task(src, 4);
            if (c.providers_meanwhile) {
                ASSERT_TRUE(wait_until([&] { return rec.count("stage " + std::to_string(id) + " Packing") == 1; }));
                env.config->set("providers", *c.providers_meanwhile);
                ProcessorEnv::write(go_file, "");
            }
            const TaskStatus want = c.strike && round == 3 ? TaskStatus::QUARANTINED : TaskStatus::FAILED;
            ASSERT_TRUE(wait_until([&] { return env.queue->get_task(id)->status.load() == want; })) << round;
            const std::string error = env.queue->get_task(id)->error_message();
            EXPECT_TRUE(error.starts_with(c.error_start)) << error;
        }
        p.stop();
        EXPECT_EQ(fs::exists(src / "a.bin"), !c.strike);
    }
}

// The sequential mode fails a task the disk guard holds back, and says so: its text names the
// shortfall and the abort, never a pause that does not happen.
TEST(ProcessorStagesPack, LowDiskFailsTheTaskWithOneTrueText) {
    ProcessorEnv env;
    const fs::path src = prepare(env);
    env.config->set("disk_guard_enabled", true);
    env.config->set("disk_guard_min_free_gb", 20);
    env.sys->disk_total = 10 * testing::GiB;  // half used: short of space, no emergency
    env.sys->disk_free = 5 * testing::GiB;
    Processor& p = env.make();
    install_stage_bodies(p);
    const int id = env.queue->add_task(src, 4);
    log_capture_start();
    env.queue->global_resume();
    p.start();
    ASSERT_TRUE(wait_until([&] { return env.queue->get_task(id)->status.load() == TaskStatus::FAILED; }));
    p.stop();
    const std::string logged = log_capture_take();
    EXPECT_EQ(env.queue->get_task(id)->error_message(), "Insufficient disk space — aborting: ⚠ Low space: 5.0 GB free.");
    EXPECT_EQ(logged.find("Packing paused"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Disk Guard: low space. Free: 5.0 GB < 20 GB minimum."), std::string::npos) << logged;
}

}  // namespace
}  // namespace nimbex
