// Task helpers, stage control pieces, inject and cleanup, as tables where they fit.
#include <sys/stat.h>

#include <set>

#include "tests/engine/processor_test_util.h"
#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/store_file.h"
#include "tests/support/tools_temp_dir.h"

using namespace nimbex;
using namespace nimbex::testing;

namespace {
bool only_from(const std::string& s, const std::string& alphabet) {
    return s.find_first_not_of(alphabet) == std::string::npos;
}
const std::string LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string DIGITS = "0123456789";
}  // namespace

TEST(ProcessorHelpers, PrimaryProviderTable) {
    struct Case {
        const char* name;
        Json providers;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"none", Json::array(), std::nullopt},
        {"disabled first, Upload second",
         Json::parse(R"([{"host":"a","enabled":false},{"host":"b","usage":"Upload"}])"), "b"},
        {"download and UPLOAD never", Json::parse(R"([{"host":"a","usage":"download"},{"host":"b","usage":"UPLOAD"}])"),
         std::nullopt},
        {"bare record counts as enabled, both", Json::parse(R"([{"host":"c"}])"), "c"},
        {"Beides", Json::parse(R"([{"host":"d","usage":"Beides","enabled":true}])"), "d"},
        {"first qualifying wins", Json::parse(R"([{"host":"e","usage":"both"},{"host":"f","usage":"upload"}])"), "e"},
    };
    ProcessorEnv env;
    Processor& p = env.make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.config->set("providers", c.providers);
        const auto rec = p._get_primary_provider();
        ASSERT_EQ(rec.has_value(), c.host.has_value());
        if (rec) {
            EXPECT_EQ((*rec)["host"], *c.host);
        }
    }
    env.config->set("providers", Json::parse(R"(["not a record"])"));
    EXPECT_THROW(p._get_primary_provider(), std::runtime_error);
    Processor& bare = env.make(/*with_config=*/false);
    EXPECT_FALSE(bare._get_primary_provider());
}

TEST(ProcessorHelpers, PasswordTable) {
    struct Case {
        const char* name;
        Json settings;
        size_t length;
        std::string alphabet;
        std::optional<std::string> exact;
        bool warns;
    };
    const Case cases[] = {
        {"default", Json::object(), 16, LETTERS + DIGITS, std::nullopt, false},
        {"manual kept as typed", Json::parse(R"({"password_mode":"manual","manual_password":" my pw "})"), 7, "",
         " my pw ", false},
        {"manual empty falls back", Json::parse(R"({"password_mode":"manual","manual_password":""})"), 16,
         LETTERS + DIGITS, std::nullopt, true},
        {"Manual is auto", Json::parse(R"({"password_mode":"Manual","manual_password":"x"})"), 16, LETTERS + DIGITS,
         std::nullopt, false},
        {"length 2 gives 4", Json::parse(R"({"pw_auto_length":2})"), 4, LETTERS + DIGITS, std::nullopt, false},
        {"length 40 gives 16", Json::parse(R"({"pw_auto_length":40})"), 16, LETTERS + DIGITS, std::nullopt, false},
        {"no class: letters and digits",
         Json::parse(R"({"pw_auto_letters":false,"pw_auto_digits":false,"pw_auto_special":false})"), 16,
         LETTERS + DIGITS, std::nullopt, false},
        {"digits only", Json::parse(R"({"pw_auto_letters":false})"), 16, DIGITS, std::nullopt, false},
        {"special allowed", Json::parse(R"({"pw_auto_special":true})"), 16, LETTERS + DIGITS + "#+-=@", std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessorEnv env;
        Processor& p = env.make();
        env.config->update(c.settings);
        log_capture_start();
        const std::string pw = p._generate_password();
        const std::string logged = log_capture_take();
        log_capture_stop();
        EXPECT_EQ(pw.size(), c.length);
        if (c.exact) {
            EXPECT_EQ(pw, *c.exact);
        } else {
            EXPECT_TRUE(only_from(pw, c.alphabet)) << pw;
        }
        EXPECT_EQ(logged.find("Manual password is empty — falling back to auto-generated password") != std::string::npos,
                  c.warns);
    }
    ProcessorEnv env;
    EXPECT_EQ(env.make(false)._generate_password().size(), 16u);
}

TEST(ProcessorHelpers, HeaderNames) {
    ProcessorEnv env;
    Processor& p = env.make();
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string h = p._generate_header();
        EXPECT_EQ(h.size(), 24u);
        EXPECT_TRUE(only_from(h, LETTERS + DIGITS));
        seen.insert(h);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(ProcessorHelpers, SourceSize) {
    ProcessorEnv env;
    Processor& p = env.make();
    const auto dir = env.root / "src" / "folder";
    env.source("folder/ten.bin", std::string(10, 'x'));
    env.source("folder/sub/.five", std::string(5, 'y'));
    std::filesystem::create_directories(env.root / "outside");
    ProcessorEnv::write(env.root / "outside" / "big", std::string(100, 'z'));
    std::filesystem::create_directory_symlink(env.root / "outside", dir / "linked-folder");  // not followed
    std::filesystem::create_symlink(env.root / "outside" / "big", dir / "linked-file");      // counted
    EXPECT_EQ(p._get_source_size(dir), 115);
    EXPECT_EQ(p._get_source_size(dir / "ten.bin"), 10);
    std::filesystem::create_directories(env.root / "empty");
    EXPECT_EQ(p._get_source_size(env.root / "empty"), 0);
    EXPECT_EQ(p._get_source_size(env.root / "missing"), 0);
}

TEST(ProcessorHelpers, FingerprintOfFilesAndFolders) {
    ProcessorEnv env;
    Processor& p = env.make();
    const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // A file keeps the plain content hash.
    EXPECT_EQ(p._compute_hash(env.source("abc.txt", "abc")), abc_sha);
    EXPECT_EQ(p._compute_hash(env.source("empty.txt", "")), empty_sha);
    EXPECT_EQ(p._compute_hash(env.root / "missing"), "");
    std::filesystem::create_directories(env.root / "emptydir");
    EXPECT_EQ(p._compute_hash(env.root / "emptydir"), "");
    const auto locked = env.source("locked.bin", "secret");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    if (::geteuid() != 0) {
        EXPECT_EQ(p._compute_hash(locked), "");
    }

    // Same name and same first file, different rest: different fingerprints.
    env.source("one/show/B.txt", "first");
    env.source("one/show/a.txt", "A");
    env.source("two/show/B.txt", "first");
    env.source("two/show/a.txt", "other content");
    const auto h1 = p._compute_hash(env.root / "src/one/show");
    const auto h2 = p._compute_hash(env.root / "src/two/show");
    EXPECT_EQ(h1.size(), 64u);
    EXPECT_NE(h1, h2);
    // The same tree elsewhere gives the same fingerprint.
    env.source("three/show/B.txt", "first");
    env.source("three/show/a.txt", "A");
    EXPECT_EQ(p._compute_hash(env.root / "src/three/show"), h1);
    // The first file in code-point order is B.txt (upper case first), then a/b.txt before a.txt.
    env.source("three/show/a/b.txt", "sub");
    const auto with_sub = p._compute_hash(env.root / "src/three/show");
    EXPECT_NE(with_sub, h1);
    std::filesystem::remove(env.root / "src/three/show/B.txt");
    std::filesystem::permissions(env.root / "src/three/show/a/b.txt", std::filesystem::perms::none);
    if (::geteuid() != 0) {
        EXPECT_EQ(p._compute_hash(env.root / "src/three/show"), "") << "first file a/b.txt unreadable";
    }
}

TEST(ProcessorStageControl, RelaysSetStageAndCancel) {
    ProcessorEnv env;
    Processor& p = env.make();
    Recorder rec(p);
    p._pack_relay(4)(50);
    p._par2_relay(4)(100);
    p._upload_relay(4)(0, 10.0);
    p._upload_relay(4)(100, 20.0);
    p._pack_relay(4)(150);  // passed on unchanged
    p._set_stage(4, PipelineStage::PACKING, "Packing");
    EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                               "progress 4 20.000000", "progress 4 50.000000", "progress 4 50.000000",
                               "speed 4 10.000000", "progress 4 100.000000", "speed 4 20.000000",
                               "progress 4 60.000000", "stage 4 Packing"}));
    EXPECT_EQ(env.pipeline->get_stage(4), PipelineStage::PACKING);

    int id = env.queue->add_task(env.source("a"));
    EXPECT_NO_THROW(p._check_cancel(id));
    EXPECT_NO_THROW(p._check_pause_between_stages(id));  // nothing requested
    auto held = env.queue->get_task(id);
    env.queue->remove_task(id);
    try {
        p._check_cancel(id);
        FAIL();
    } catch (const Processor::_PauseInterrupt& e) {
        EXPECT_STREQ(e.what(), "Task #1 cancelled.");
    }
    EXPECT_NO_THROW(p._check_pause_between_stages(id)) << "a removed task: returns at once";

    const auto f1 = env.source("v1", "12345");
    const auto f2 = env.source("v2", "67");
    EXPECT_EQ(p._upload_byte_sum({f1, f2}), 7);
    EXPECT_THROW(p._upload_byte_sum({f1, env.root / "gone"}), OsError);
}

TEST(ProcessorInject, FolderSourceAndListsTable) {
    ProcessorEnv env;
    Processor& p = env.make();
    const auto nfo = env.source("extras/info.nfo", "nfo");
    const auto readme = env.source("extras/readme.txt", "readme");
    const auto folder = env.root / "src" / "show";
    env.source("show/readme.txt", "the user's own");
    env.source("show/ep1.mkv", "video");
    int id = env.queue->add_task(folder);
    env.config->set("auto_inject_files", Json::array({nfo.string()}));
    env.config->set("include_files",
                    Json::array({readme.string(), nfo.string(), (env.root / "missing").string(), readme.string()}));
    log_capture_start();
    const auto made = p._auto_inject(*env.queue->get_task(id), env.root / "work");
    const std::string logged = log_capture_take();
    log_capture_stop();
    // info.nfo copied once; readme.txt already there: never replaced, not counted.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], folder / "info.nfo");
    EXPECT_EQ(slurp(folder / "readme.txt"), "the user's own");
    EXPECT_NE(logged.find("Task #1: 1 Beilage-Datei(en) hinzugefügt."), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(env.root / "work"));

    env.config->set("include_files", "not a list");
    EXPECT_THROW(p._auto_inject(*env.queue->get_task(id), env.root / "work"), std::runtime_error);
    EXPECT_TRUE(env.make(false)._auto_inject(*env.queue->get_task(id), env.root / "work").empty());
}

TEST(ProcessorInject, SingleFileSourceGetsCopiesInTheWorkingFolder) {
    ProcessorEnv env;
    Processor& p = env.make();
    const auto nfo = env.source("extras/info.nfo", "nfo");
    const auto file = env.source("movies/film.mkv", "video");
    int id = env.queue->add_task(file);
    env.config->set("include_files", Json::array({nfo.string()}));
    const auto work = p._base_temp_dir() / "task_1";
    p._prepare_work_dir(work);
    const auto made = p._auto_inject(*env.queue->get_task(id), work);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], work / "inject" / "info.nfo");
    EXPECT_FALSE(std::filesystem::exists(file.parent_path() / "info.nfo")) << "the user's folder is untouched";
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(file.parent_path()), {}).size(), 1u);
}

TEST(ProcessorCleanup, SettingsTable) {
    struct Case {
        const char* name;
        bool archives;
        bool originals;
        bool volumes_kept;
        bool source_left;
    };
    const Case cases[] = {
        {"archives on", true, false, false, true},
        {"archives off: kept", false, false, true, true},
        {"originals on", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessorEnv env;
        Processor& p = env.make();
        env.config->set("cleanup_archives", c.archives);
        env.config->set("cleanup_originals", c.originals);
        const auto folder = env.root / "src" / "Show Name";
        env.source("Show Name/ep1.mkv", "video");
        int id = env.queue->add_task(folder);
        const auto work = p._base_temp_dir() / "task_1";
        p._prepare_work_dir(work);
        ProcessorEnv::write(work / "x.7z.001", "v1");
        ProcessorEnv::write(work / "x.7z.002", "v2");
        ProcessorEnv::write(work / "x.par2", "p");
        std::filesystem::remove(work / "x.7z.002");  // deleted by hand: skipped quietly
        p._cleanup(work, *env.queue->get_task(id), {work / "x.7z.001", work / "x.7z.002"}, {work / "x.par2"});
        EXPECT_FALSE(std::filesystem::exists(work));
        EXPECT_EQ(std::filesystem::exists(folder), c.source_left);
        const auto kept = p._base_temp_dir() / "kept" / "Show Name";
        EXPECT_EQ(std::filesystem::exists(kept / "x.7z.001"), c.volumes_kept);
        EXPECT_EQ(std::filesystem::exists(kept / "x.par2"), c.volumes_kept);
        if (c.volumes_kept) {
            // A second upload of the same name keeps its own folder.
            p._prepare_work_dir(work);
            ProcessorEnv::write(work / "y.7z.001", "w");
            p._cleanup(work, *env.queue->get_task(id), {work / "y.7z.001"}, {});
            EXPECT_TRUE(std::filesystem::exists(p._base_temp_dir() / "kept" / "Show Name (2)" / "y.7z.001"));
        }
    }
}

// Volumes that cannot reach the kept folder are never removed with their working folder: the
// folder is set aside on its own file system or, where even that fails, left in place (and spared
// by the sweeps of the run).
TEST(ProcessorCleanup, VolumesThatCannotBeKeptStayWithTheirFolder) {
    for (const bool in_ram : {true, false}) {
        SCOPED_TRACE(in_ram ? "RAM working folder" : "disk working folder");
        ProcessorEnv env;
        Processor& p = env.make();
        env.config->set("cleanup_archives", false);
        env.source("Show Name/ep1.mkv", "video");
        const int id = env.queue->add_task(env.root / "src" / "Show Name");
        ProcessorEnv::write(p._base_temp_dir() / "kept", "a file in the way of the kept folder");
        ASSERT_TRUE(p._ram_root_ok());
        const auto work = in_ram ? p._work_root(p._ram_root()) / "task_1" : p._disk_work_dir(id);
        p._prepare_work_dir(work);
        ProcessorEnv::write(work / "x.7z.001", "v1");
        ProcessorEnv::write(work / "x.par2", "p");
        p._cleanup(work, *env.queue->get_task(id), {work / "x.7z.001"}, {work / "x.par2"});
        p._sweep_work_dirs();
        const auto aside = p._ram_root() / "kept" / "Show Name";
        if (in_ram) {
            EXPECT_FALSE(std::filesystem::exists(work));
            EXPECT_EQ(slurp(aside / "x.7z.001"), "v1");
            EXPECT_EQ(slurp(aside / "x.par2"), "p");
        } else {
            EXPECT_EQ(slurp(work / "x.7z.001"), "v1");
            EXPECT_EQ(slurp(work / "x.par2"), "p");
        }
    }
}

// Volumes whose password nothing else records keep it beside them (0600) wherever they end up:
// in the kept folder, with a working folder set aside, or with one left in place; the log names
// the file, never the password. Volumes kept without such a password get no file.
TEST(ProcessorCleanup, KeptVolumesKeepTheirPasswordBesideThem) {
    struct Case {
        const char* name;
        bool kept_blocked;
        bool in_ram;
        std::string password;
        bool after_reset = false;  // a factory reset deleted every such file: none comes back
    };
    const Case cases[] = {
        {"kept folder", false, false, "Kept-pw-1"},
        {"kept folder after a factory reset", false, false, "Kept-pw-4", true},
        {"kept folder, no password", false, false, ""},
        {"working folder set aside", true, true, "Kept-pw-2"},
        {"working folder left in place", true, false, "Kept-pw-3"},
        {"working folder left in place, no password", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessorEnv env;
        Processor& p = env.make();
        env.source("Show Name/ep1.mkv", "video");
        const int id = env.queue->add_task(env.root / "src" / "Show Name");
        if (c.kept_blocked) ProcessorEnv::write(p._base_temp_dir() / "kept", "a file in the way of the kept folder");
        ASSERT_TRUE(p._ram_root_ok());
        const auto work = c.in_ram ? p._work_root(p._ram_root()) / "task_1" : p._disk_work_dir(id);
        p._prepare_work_dir(work);
        ProcessorEnv::write(work / "x.7z.001", "v1");
        log_capture_start();
        if (c.after_reset) close_store_files();
        p._move_to_kept(*env.queue->get_task(id), {work / "x.7z.001"}, work, c.password);
        _FACTORY_RESET_DONE = false;
        const std::string logged = log_capture_take();
        log_capture_stop();
        const auto folder = !c.kept_blocked ? p._base_temp_dir() / "kept" / "Show Name"
                            : c.in_ram      ? p._ram_root() / "kept" / "Show Name"
                                            : work;
        EXPECT_EQ(slurp(folder / "x.7z.001"), "v1");
        const auto file = folder / Processor::KEPT_PASSWORD_FILE;
        if (c.password.empty() || c.after_reset) {
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_EQ(logged.find("their password is in"), std::string::npos) << logged;
            continue;
        }
        EXPECT_EQ(slurp(file), c.password + "\n");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(logged.find("; their password is in " + file.string()), std::string::npos) << logged;
        EXPECT_EQ(logged.find(c.password), std::string::npos) << logged;
    }
}

TEST(ProcessorCleanup, CleanupTempIgnoresMissingAndEmpty) {
    ProcessorEnv env;
    Processor& p = env.make();
    log_capture_start();
    p._cleanup_temp({});
    p._cleanup_temp(env.root / "never-there");
    EXPECT_EQ(log_capture_take().find("Temp directory cleaned"), std::string::npos);
    const auto work = p._base_temp_dir() / "task_3";
    p._prepare_work_dir(work);
    ProcessorEnv::write(work / "half.7z.001", "partial");
    // A link inside is removed, never what it points to.
    std::filesystem::create_directories(env.root / "precious");
    ProcessorEnv::write(env.root / "precious" / "keep.txt", "k");
    std::filesystem::create_directory_symlink(env.root / "precious", work / "link");
    p._cleanup_temp(work);
    EXPECT_FALSE(std::filesystem::exists(work));
    EXPECT_TRUE(std::filesystem::exists(env.root / "precious" / "keep.txt"));
    EXPECT_NE(log_capture_take().find("Temp directory cleaned: " + work.string()), std::string::npos);
    log_capture_stop();
}
