// The built program as a subprocess, with a temporary home and no real display: start-up refuses
// a missing or altered tool, or a display it cannot reach, before it writes any settings, a second
// start forwards its arguments to the first (or, from another session, is refused; unconfirmed,
// it keeps them for the first), a crashed instance's socket is taken over, a database or a
// settings file that cannot be opened leaves its files, SIGTERM shuts down in order without a
// question, a start sweeps the temporary folders of downloads and the temporary files of saves
// that a kill left behind, and keeps a damaged queue file aside.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/core/config_manager.h"
#include "src/engine/usenet_downloader.h"
#include "src/utils/data_stores.h"
#include "src/utils/instance_folder.h"
#include "src/utils/process_runner.h"
#include "src/utils/secure_fs.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::ToolsTempDir;

const fs::path kAppRoot = NIMBEX_TEST_APP_ROOT;
const fs::path kProgram = kAppRoot / "nimbex-durudovo";

// How long a test waits for the program to reach a state (its window, a log line, a file, its
// exit). A start costs the program about 3 s of processor time, which a busy machine stretches
// many times over; each wait still ends as soon as the state is there, or the program has ended.
constexpr auto kProgramBound = std::chrono::minutes(4);
// What the first instance logs once its event loop runs: from then on it answers later starts.
const std::string kAnswering = "Single instance: answering later starts.";

std::string read_or_empty(const fs::path& p) {
    try {
        return read_file(p);
    } catch (...) {
        return {};
    }
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
}

// The program as a child process whose output is read as it comes (it never blocks on a full
// pipe), waited for at its own pace.
struct Program {
    Program(const std::vector<std::string>& argv, const ProcessOptions& options) { runner.start(argv, options); }

    // Waits until `state` holds; false when the program ended without it, or after the bound.
    bool wait_until(const std::function<bool()>& state) {
        const auto end = std::chrono::steady_clock::now() + kProgramBound;
        while (!state()) {
            if (runner.wait_for(std::chrono::milliseconds(0)).has_value()) return state();
            if (std::chrono::steady_clock::now() >= end) return false;
            read(std::chrono::milliseconds(100));
        }
        return true;
    }
    // Waits for the program's end; its exit status, or std::nullopt after the bound.
    std::optional<int> wait_exit() {
        if (!wait_until([this] { return runner.exit_code().has_value(); })) return std::nullopt;
        while (auto some = runner.read_some(std::chrono::milliseconds(100))) {
            if (some->empty()) break;  // a child of its own still holds the pipe
            output += *some;
        }
        return runner.exit_code();
    }
    void stop() {  // SIGTERM
        runner.terminate();
    }
    int pid() const { return runner.pid(); }

    ProcessRunner runner;
    std::string output;

private:
    // Takes what the program wrote within `ms`; one whose output has closed is waited for instead.
    void read(std::chrono::milliseconds ms) {
        if (auto some = runner.read_some(ms))
            output += *some;
        else
            runner.wait_for(ms);
    }
};

// A start of the program run to its end: its status (-1 when it outlived the bound) and output.
ProcessRunner::Result run_program(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Program program(argv, options);
    const auto code = program.wait_exit();
    if (!code) program.runner.kill();
    ProcessRunner::Result r;
    r.exit_code = code.value_or(-1);
    r.timed_out = !code;
    r.output = program.output;
    return r;
}

// A private home and runtime folder; the program's environment points at them.
struct Home {
    Home() {
        fs::create_directories(tmp / "home");
        fs::create_directories(tmp / "rt");
        ::chmod((tmp / "rt").c_str(), 0700);
    }
    fs::path data_dir() const { return tmp / "home" / ".nimbex-durudovo"; }
    // A fresh update check on record: a program that runs for more than 3 s (a busy machine) would
    // otherwise ask its update server, off this machine.
    void seed_update_cache() const {
        ensure_private_data_dir(data_dir());
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        atomic_write_file(data_dir() / "update_cache.json", "{\"last_check\": " + std::to_string(now.count()) + "}");
    }
    std::string log() const { return read_or_empty(data_dir() / "logs" / "nimbex.log"); }
    ProcessOptions options(bool display) const {
        ProcessOptions o;
        o.env_set = {{"HOME", (tmp / "home").string()}, {"XDG_RUNTIME_DIR", (tmp / "rt").string()}};
        o.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
        if (display) {
            o.env_set["QT_QPA_PLATFORM"] = "offscreen";
        } else {
            o.env_unset.push_back("QT_QPA_PLATFORM");
        }
        return o;
    }
    // The data folder with settings, and a fresh update check on record (start-up asks no
    // outside host).
    void seed(const Json& settings) const {
        fs::create_directories(data_dir());
        ::chmod(data_dir().c_str(), 0700);
        ConfigManager config(data_dir());
        config.update(settings);
        config.save();
        seed_update_cache();
    }
    // Waits until the log holds `what` n times.
    bool wait_log(Program& program, const std::string& what, size_t n = 1) const {
        return program.wait_until([&] { return count_of(log(), what) >= n; });
    }
    // A start of the program that runs until its window is ready (for the `n`th time in this
    // log), then a quit that ends it with status 0.
    void start_and_quit(size_t n = 1) const {
        Program program({kProgram.string()}, options(true));
        ASSERT_TRUE(wait_log(program, "GUI launched. Nimbex Durudovo is ready.", n)) << log();
        program.stop();
        EXPECT_EQ(program.wait_exit().value_or(-1), 0);
    }
    ToolsTempDir tmp;
};

TEST(Program, ToolProblemsStopStartUpBeforeAnySettingIsWritten) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    struct Case {
        const char* name;
        std::function<void(const fs::path& bin)> spoil;
        std::string title, critical;
    };
    const Case cases[] = {
        {"altered", [](const fs::path& bin) { std::ofstream(bin / "7zz", std::ios::app) << "x"; },
         "Security Violation", "SECURITY VIOLATION: INTEGRITY VIOLATION: 7zz"},
        {"missing", [](const fs::path& bin) { fs::remove(bin / "parpar"); }, "Missing Binary",
         "MISSING BINARY: MISSING BINARY: parpar"},
        {"no tool folder", [](const fs::path& bin) { fs::remove_all(bin); }, "Startup Error",
         "Security check failed unexpectedly: Binary directory not found: "},
    };
    for (const auto& cs : cases) {
        Home home;
        // A copy of the program's tree: its root is the folder the program file lies in.
        const fs::path root = home.tmp / "app";
        fs::create_directories(root / "resources/bin");
        fs::copy_file(kProgram, root / "nimbex-durudovo");
        fs::copy(kAppRoot / "resources/bin/linux", root / "resources/bin/linux", fs::copy_options::recursive);
        cs.spoil(root / "resources/bin/linux");

        const auto r = run_program({(root / "nimbex-durudovo").string()}, home.options(false));
        EXPECT_EQ(r.exit_code, 1) << cs.name << "\n" << r.output;
        EXPECT_NE(r.output.find("FATAL: " + cs.title + "\n"), std::string::npos) << cs.name << "\n" << r.output;
        const std::string log = home.log();
        EXPECT_NE(log.find("[CRITICAL] nimbex.main"), std::string::npos) << cs.name;
        EXPECT_NE(log.find(cs.critical), std::string::npos) << cs.name << "\n" << log;
        for (const char* f : {"config.json", ".config_key", "nimbex.db"})
            EXPECT_FALSE(fs::exists(home.data_dir() / f)) << cs.name << ": " << f;
        // The data folder is private.
        struct stat st {};
        ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST(Program, SecondStartForwardsAndSigtermShutsDownCleanly) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    Home home;
    home.seed_update_cache();
    const fs::path nzb = home.tmp.write("files/a.nzb", "<nzb/>");
    const std::string started = "AppController: Processor and watchdog started.";

    Program first({kProgram.string()}, home.options(true));
    ASSERT_TRUE(home.wait_log(first, kAnswering)) << home.log();
    // The HTTPS client is made to trust the CA bundle once, after the window is up (reading the
    // bundle does not hold up the first frame), also with no update check due (the cache is fresh).
    const std::string trusted = "CA bundle installed for the process-wide HTTPS client";
    const bool bundle = fs::exists("/etc/ssl/certs/ca-certificates.crt");
    if (bundle) {
        ASSERT_TRUE(home.wait_log(first, trusted)) << home.log();
    }

    // No title or header: the link is handled without a search, which would ask outside hosts.
    const std::string link = "nzblnk:?p=Secret99&g=alt.test";
    const std::string unicode = "F\xC3\xAFlm \xF0\x9F\x98\x80.nzb";
    const auto second = run_program({kProgram.string(), nzb.string(), link, unicode}, home.options(true));
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_NE(second.output.find("Exiting secondary instance."), std::string::npos);
    ASSERT_TRUE(home.wait_log(first, "nimbex.main                    \u2502 Received args from secondary instance: "));
    const std::string log = home.log();
    EXPECT_NE(log.find("['" + nzb.string() + "', 'nzblnk:?p=***&g=alt.test', '" + unicode + "']"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Secret99"), std::string::npos);

    first.stop();
    const auto code = first.wait_exit();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    const std::string end_log = home.log();
    // The signal is named once; nothing is asked (a question would keep the process alive).
    EXPECT_EQ(count_of(end_log, "Received SIGTERM: stopping without a question."), 1u);
    if (bundle) {
        EXPECT_EQ(count_of(end_log, trusted), 1u);
        EXPECT_GT(end_log.find(trusted), end_log.find("GUI launched. Nimbex Durudovo is ready.")) << end_log;
    }
    const auto stopped = end_log.find("AppController: All systems stopped.");
    const auto saved = end_log.find("Config saved (encrypted).", stopped);
    const auto clean = end_log.find("Nimbex Durudovo shut down cleanly.", saved);
    EXPECT_NE(stopped, std::string::npos);
    EXPECT_NE(saved, std::string::npos);
    EXPECT_NE(clean, std::string::npos);
    EXPECT_TRUE(fs::exists(home.data_dir() / "config.json"));

    // An instance that crashed leaves its socket behind: the next start takes it over.
    Program crashed({kProgram.string()}, home.options(true));
    ASSERT_TRUE(home.wait_log(crashed, started, 2));
    crashed.runner.kill();
    EXPECT_EQ(crashed.wait_exit(), -9);
    Program next({kProgram.string()}, home.options(true));
    ASSERT_TRUE(home.wait_log(next, started, 3));
    EXPECT_EQ(count_of(home.log(), "Single instance: primary lock acquired."), 3u);
    next.stop();
    EXPECT_EQ(next.wait_exit().value_or(-1), 0);
}

// NZB files named with every password form, on the command line and from a second start: neither
// the log file nor what either process prints shows a password.
TEST(Program, PasswordsInArgumentsReachNoLogAndNoOutput) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    Home home;
    home.seed_update_cache();
    const std::pair<const char*, const char*> files[] = {
        {"Show {{ Cli-dbl-1 }}.nzb", "Cli-dbl-1"},  {"Show {Cli-sgl-2}.nzb", "Cli-sgl-2"},
        {"Show [Cli-brk-3].nzb", "Cli-brk-3"},      {"Pct%20%7B%7BCli-pct-4%7D%7D.nzb", "Cli-pct-4"},
        {"Show (pw=Fwd-par-5).nzb", "Fwd-par-5"},   {"Show {Fwd-sgl-6}.nzb", "Fwd-sgl-6"},
        {"Show [Fwd-brk-7].nzb", "Fwd-brk-7"},      {"Show-passFwdDsh8.nzb", "FwdDsh8"},
    };
    std::vector<std::string> first_args = {kProgram.string()}, second_args = {kProgram.string()};
    for (size_t i = 0; i < std::size(files); ++i)
        (i < 4 ? first_args : second_args).push_back(home.tmp.write(std::string("files/") + files[i].first, "<nzb/>").string());

    Program first(first_args, home.options(true));
    ASSERT_TRUE(home.wait_log(first, "NZB file(s) passed via CLI: ")) << home.log();
    ASSERT_TRUE(home.wait_log(first, kAnswering));
    const auto second = run_program(second_args, home.options(true));
    EXPECT_EQ(second.exit_code, 0) << second.output;
    ASSERT_TRUE(home.wait_log(first, "Received args from secondary instance: ")) << home.log();
    first.stop();
    EXPECT_EQ(first.wait_exit().value_or(-1), 0);
    const std::string& printed = first.output;
    const std::string log = home.log();
    EXPECT_NE(log.find("Show {{ *** }}.nzb"), std::string::npos) << log;
    EXPECT_NE(log.find("Show {***}.nzb"), std::string::npos) << log;
    for (const auto& [file, pw] : files) {
        EXPECT_EQ(log.find(pw), std::string::npos) << pw << "\n" << log;
        EXPECT_EQ(printed.find(pw), std::string::npos) << pw << "\n" << printed;
        EXPECT_EQ(second.output.find(pw), std::string::npos) << pw << "\n" << second.output;
    }
}

// A display that cannot be reached (a dead "ssh -X" forwarding) ends start-up with the fatal
// message and status 1, before any setting or the database is written: never a toolkit abort.
TEST(Program, UnreachableDisplayIsAnErrorNotAnAbort) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    // A display number whose X port nothing listens on.
    int display = -1;
    for (int d = 40; d < 100 && display < 0; ++d) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(6000 + d));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED) display = d;
        ::close(fd);
    }
    ASSERT_GE(display, 0);
    Home home;
    ProcessOptions o = home.options(false);
    std::erase(o.env_unset, "DISPLAY");
    o.env_set["DISPLAY"] = "127.0.0.1:" + std::to_string(display);
    const auto r = run_program({kProgram.string()}, o);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("FATAL: Startup Error\n"), std::string::npos) << r.output;
    EXPECT_NE(home.log().find("No display: the window cannot be shown."), std::string::npos) << home.log();
    for (const char* f : {"config.json", ".config_key", "nimbex.db"})
        EXPECT_FALSE(fs::exists(home.data_dir() / f)) << f;
}

// A download's temporary folder that a kill left behind (its lock free, or an older version's
// folder without one) is removed at start; one that a running download holds stays.
TEST(Program, StartSweepsLeftBehindDownloadFoldersAndKeepsHeldOnes) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    Home home;
    home.seed(Json::object());
    const fs::path base = home.data_dir() / "dl_temp";
    fs::create_directories(base);
    fs::path killed;
    {
        InstanceFolder run(base, DL_TEMP_PREFIX);
        atomic_write_file(run.path() / "a.bin.part", std::string(4096, 'x'));
        killed = run.path();
        run.leave();  // as a killed process leaves it: the folder stays, nobody holds the lock
    }
    const fs::path legacy = base / "nimbex_dl_0a1b2c3d";
    fs::create_directories(legacy);
    atomic_write_file(legacy / "b.bin", "y");
    InstanceFolder live(base, DL_TEMP_PREFIX);
    atomic_write_file(live.path() / "c.bin", "z");

    Program program({kProgram.string()}, home.options(true));
    EXPECT_TRUE(home.wait_log(program, "Temporary folder of an ended download removed: ", 2)) << home.log();
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(killed.string() + ".lock"));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(live.path() / "c.bin"));
    program.stop();
    EXPECT_EQ(program.wait_exit().value_or(-1), 0);
}

// A kill during saves leaves their temporary files (the queue's holds archive passwords) and may
// leave the queue file cut short: the next start removes the leftovers of writers that are gone,
// keeps the one a live writer owns, and keeps the damaged queue aside, which the quit's save of
// the (empty) queue never writes over.
TEST(Program, StartKeepsADamagedQueueAsideAndSweepsTheSavesAKillLeft) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    Home home;
    // The user's own NZB folder: saves there are swept as well.
    home.seed(Json{{"nzb_output_dir", (home.tmp / "my nzbs").string()}});
    const fs::path data = home.data_dir();
    const fs::path nzb = home.tmp.write("files/Job.nzb", "<nzb/>");
    const std::string queue = "[{\"nzb\": \"" + nzb.string() + "\", \"name\": \"Job\", \"password\": \"Queue-pw-5";
    atomic_write_file(data / "dl_queue.json", queue);
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string hex = "0123456789abcdef";
    const std::vector<fs::path> gone = {
        data / (".dl_queue.json.tmp-" + std::to_string(dead) + "-" + hex),
        data / (".config.json.tmp-" + std::to_string(dead) + "-" + hex),
        data / (".dl_queue.json.tmp-" + hex),
        data / "nzb_cache" / (".nzb-download-" + std::to_string(dead) + "-Ab12Cd"),
        home.tmp / "my nzbs" / (".Job.nzb.tmp-" + std::to_string(dead) + "-" + hex),
        data / "temp" / "kept" / "Job" / (".password.txt.tmp-" + std::to_string(dead) + "-" + hex),
        data / "handover" / "20260101-120000-1" / (".Job.nzb.tmp-" + std::to_string(dead) + "-" + hex),
    };
    const fs::path live = data / (".dl_queue.json.tmp-" + std::to_string(::getpid()) + "-" + hex);
    for (const fs::path& f : gone) home.tmp.write(fs::relative(f, home.tmp.path()).string(), queue);
    home.tmp.write(fs::relative(live, home.tmp.path()).string(), queue);

    ASSERT_NO_FATAL_FAILURE(home.start_and_quit());

    const std::string log = home.log();
    for (const fs::path& f : gone) {
        EXPECT_FALSE(fs::exists(f)) << f;
        EXPECT_NE(log.find("Removed the temporary file of an interrupted save: " + f.string()), std::string::npos) << f;
    }
    EXPECT_TRUE(fs::exists(live));  // this test process is alive: its save may be under way
    // The folder the settings chose is on record: a factory reset reaches it after a change.
    EXPECT_EQ(stores::chosen_folders_record(data)["nzb_output_dir"],
              std::vector<std::string>{(home.tmp / "my nzbs").string()});
    std::vector<fs::path> copies;
    for (const auto& e : paths::list_dir(data))
        if (e.filename().string().rfind("dl_queue.json.bad-", 0) == 0) copies.push_back(e);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), queue);
    EXPECT_NE(log.find("Unreadable download queue kept as " + copies[0].string()), std::string::npos) << log;
    if (fs::exists(data / "dl_queue.json")) {
        EXPECT_EQ(read_file(data / "dl_queue.json").find("Queue-pw"), std::string::npos);
    }
    EXPECT_EQ(log.find("Queue-pw"), std::string::npos);
}

// A queue file the quit cannot write (a folder stands in its place): the failed save is logged,
// and the quit does not call itself clean.
TEST(Program, AQueueFileTheQuitCannotWriteIsNoCleanShutdown) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    Home home;
    home.seed(Json::object());
    fs::create_directories(home.data_dir() / "dl_queue.json" / "in the way");
    ASSERT_NO_FATAL_FAILURE(home.start_and_quit());
    const std::string log = home.log();
    const auto failed = log.find("Failed to save dl queue: ");
    EXPECT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find("Nimbex Durudovo shut down, but not cleanly (see the lines above).", failed), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Nimbex Durudovo shut down cleanly."), std::string::npos) << log;
}

// A database whose header a disk error or a cut copy destroyed, with its journal file; its content.
std::string damage_database(const fs::path& data) {
    const std::string damaged = "uploads of 2025\n" + std::string(4096, 'u');
    atomic_write_file(data / "nimbex.db", damaged);
    atomic_write_file(data / "nimbex.db-wal", "old log");
    return damaged;
}

// A database whose header a disk error or a cut copy destroyed: the start keeps it aside with its
// journal file, logs why, and runs on an empty one; the user's old file is never written over.
TEST(Program, ADamagedDatabaseIsKeptAsideAndTheProgramStarts) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    Home home;
    home.seed(Json::object());
    const fs::path data = home.data_dir();
    const std::string damaged = damage_database(data);

    ASSERT_NO_FATAL_FAILURE(home.start_and_quit());

    std::vector<fs::path> copies;
    for (const auto& e : paths::list_dir(data)) {
        const std::string name = e.filename().string();
        if (name.rfind("nimbex.db.bad-", 0) == 0 && name.size() == std::string("nimbex.db.bad-20260101-120000").size())
            copies.push_back(e);
    }
    ASSERT_EQ(copies.size(), 1u) << home.log();
    EXPECT_EQ(read_file(copies[0]), damaged);
    EXPECT_EQ(read_file(copies[0].string() + "-wal"), "old log");
    const std::string log = home.log();
    EXPECT_NE(log.find("[WARNING ] src.utils.store_file"), std::string::npos) << log;
    EXPECT_NE(log.find("Unreadable database kept as " + copies[0].string() + " (file is not a database)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Nimbex Durudovo shut down cleanly."), std::string::npos) << log;
    EXPECT_EQ(read_file(data / "nimbex.db").substr(0, 15), "SQLite format 3");
}

// Two starts on one data folder from two sessions (another runtime folder each, so the second
// cannot reach the first's socket): the second says that the program already runs there, naming
// the folder, and ends with status 1 before it opens the settings or the database; the first runs
// on alone. A start in the first's own session still forwards (SecondStartForwards...).
TEST(Program, ASecondSessionOnTheSameDataFolderIsRefused) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    Home home;
    home.seed_update_cache();
    Program first({kProgram.string()}, home.options(true));
    ASSERT_TRUE(home.wait_log(first, kAnswering)) << home.log();

    fs::create_directories(home.tmp / "rt2");
    ::chmod((home.tmp / "rt2").c_str(), 0700);
    ProcessOptions other_session = home.options(true);
    other_session.env_set["XDG_RUNTIME_DIR"] = (home.tmp / "rt2").string();
    const fs::path nzb = home.tmp.write("files/a.nzb", "<nzb/>");
    const auto second = run_program({kProgram.string(), nzb.string()}, other_session);
    EXPECT_EQ(second.exit_code, 1) << second.output;
    EXPECT_NE(second.output.find("Nimbex \u2014 Already running"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("with the data folder " + home.data_dir().string() + ", in another session"),
              std::string::npos)
        << second.output;
    const std::string log = home.log();
    EXPECT_NE(log.find("Not started: another instance runs on the data folder " + home.data_dir().string()),
              std::string::npos)
        << log;
    // Only the first opened the settings and the database, and took the socket.
    EXPECT_EQ(count_of(log, "Config loaded. Language: "), 1u) << log;
    EXPECT_EQ(count_of(log, "Database initialized."), 1u) << log;
    EXPECT_EQ(count_of(log, "Single instance: primary lock acquired."), 1u) << log;
    EXPECT_FALSE(first.runner.wait_for(std::chrono::milliseconds(0)).has_value());  // still running

    first.stop();
    EXPECT_EQ(first.wait_exit().value_or(-1), 0);
    EXPECT_NE(home.log().find("Nimbex Durudovo shut down cleanly."), std::string::npos);
}

// A first instance that holds the data folder but does not answer (stopped): a later start waits
// for its confirmation, says that it was not handed over and ends with status 1, keeping copies of
// its NZB file and its link in the data folder. The first opens them once it answers again; one
// that is killed meanwhile leaves them to the next start. Either way the job is queued once, and
// the kept copies go.
TEST(Program, AHandOverTheFirstDoesNotConfirmIsKeptForIt) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    struct Case {
        const char* name;
        bool answers_again;  // else killed, and started anew
    };
    for (const Case& c : {Case{"the first answers again", true}, Case{"the first is killed", false}}) {
        SCOPED_TRACE(c.name);
        Home home;
        home.seed(Json{{"providers", Json::array({Json{{"host", "127.0.0.1"}, {"port", 9}, {"usage", "download"}}})}});
        const fs::path kept_root = home.data_dir() / "handover";
        const fs::path nzb = home.tmp.write("files/Show {{ Kept-pw-1 }}.nzb", "<nzb/>");
        // No title or header: the link is read without a search, which would ask outside hosts.
        const std::string link = "nzblnk:?p=Kept-pw-2&g=alt.test";

        auto first = std::make_unique<Program>(std::vector<std::string>{kProgram.string()}, home.options(true));
        ASSERT_TRUE(home.wait_log(*first, kAnswering)) << home.log();
        ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
        const auto second = run_program({kProgram.string(), nzb.string(), link}, home.options(true));
        EXPECT_EQ(second.exit_code, 1) << second.output;
        EXPECT_NE(second.output.find("Nimbex \u2014 Not handed over"), std::string::npos) << second.output;
        EXPECT_NE(second.output.find("it did not answer within 20 s. The 2 NZB file(s) and link(s) given to this "
                                     "start are kept in " + kept_root.string() + "/"),
                  std::string::npos)
            << second.output;
        EXPECT_EQ(count_of(home.log(), "Sent 2 arg(s) to primary instance."), 0u);
        const auto kept = paths::list_dir(kept_root);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file(kept[0] / nzb.filename()), "<nzb/>");

        if (c.answers_again) {
            ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
        } else {
            first->runner.kill();
            EXPECT_EQ(first->wait_exit(), -9);
            first = std::make_unique<Program>(std::vector<std::string>{kProgram.string()}, home.options(true));
        }
        ASSERT_TRUE(home.wait_log(*first, "Opening what a later start kept for this instance: ")) << home.log();
        EXPECT_TRUE(first->wait_until([&] { return paths::list_dir(kept_root).empty(); }));
        ASSERT_TRUE(home.wait_log(*first, "NZBLNK: Missing both title and header in: nzblnk:?p=***&g=alt.test"))
            << home.log();
        first->stop();
        EXPECT_EQ(first->wait_exit().value_or(-1), 0);
        const Json queue = json_read_file(home.data_dir() / "dl_queue.json");
        ASSERT_EQ(queue.size(), 1u) << queue.dump();
        EXPECT_EQ(queue[0]["name"], "Show");
        EXPECT_EQ(queue[0]["password"], "Kept-pw-1");
        const std::string log = home.log();
        EXPECT_EQ(count_of(log, "Opening what a later start kept for this instance: "), 1u) << log;
        for (const char* pw : {"Kept-pw-1", "Kept-pw-2"}) {
            EXPECT_EQ(log.find(pw), std::string::npos) << pw << "\n" << log;
            EXPECT_EQ(second.output.find(pw), std::string::npos) << pw << "\n" << second.output;
        }
    }
}

// A folder where the settings file belongs: the program starts on the defaults, leaves the folder
// as it is and says so in its window (the Xvfb smoke test sees the box), at every start; the
// saves that fail are logged, and the quit still ends with status 0.
TEST(Program, ASettingsFileThatIsAFolderIsLeftAsItIsAndTheProgramRunsOnTheDefaults) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    Home home;
    home.seed_update_cache();
    const fs::path settings = home.data_dir() / "config.json";
    home.tmp.write(fs::relative(settings / "mine.txt", home.tmp.path()).string(), "kept");
    for (size_t run = 1; run <= 2; ++run) {
        ASSERT_NO_FATAL_FAILURE(home.start_and_quit(run));
    }
    const std::string log = home.log();
    EXPECT_EQ(count_of(log, "The settings file " + settings.string() +
                                " cannot be used (it is a folder); the defaults are used and no change is stored."),
              2u)
        << log;
    EXPECT_EQ(count_of(log, "Config loaded. Language: en"), 2u) << log;
    EXPECT_NE(log.find("Failed to save config: "), std::string::npos) << log;
    EXPECT_EQ(read_file(settings / "mine.txt"), "kept");
    EXPECT_EQ(paths::list_dir(settings).size(), 1u);
}

// A damaged database that cannot be set aside (its journal file cannot be moved): the start says
// so, naming the file and the reason, and runs without history, at every start; the files stay
// as they are and nothing is written beside them.
TEST(Program, ADatabaseThatCannotBeSetAsideLeavesItsFilesAndTheProgramRunsWithoutHistory) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    Home home;
    home.seed(Json::object());
    const fs::path data = home.data_dir();
    const std::string damaged = damage_database(data);
    const auto immutable = ProcessRunner::run({"/usr/bin/chattr", "+i", (data / "nimbex.db-wal").string()}, {},
                                              std::chrono::seconds(30));
    if (immutable.exit_code != 0) GTEST_SKIP() << "no immutable files here: " << immutable.output;
    struct Mutable {
        fs::path file;
        ~Mutable() { ProcessRunner::run({"/usr/bin/chattr", "-i", file.string()}, {}, std::chrono::seconds(30)); }
    } restore{data / "nimbex.db-wal"};

    for (int run = 1; run <= 2; ++run) {
        ASSERT_NO_FATAL_FAILURE(home.start_and_quit(run));
    }
    const std::string log = home.log();
    EXPECT_EQ(count_of(log, "The database " + (data / "nimbex.db").string() +
                                " cannot be opened (file is not a database); it is left as it is, and this run "
                                "keeps no history."),
              2u)
        << log;
    EXPECT_EQ(count_of(log, "Database connected: in memory, in place of " + (data / "nimbex.db").string()), 2u);
    EXPECT_EQ(count_of(log, "Nimbex Durudovo shut down cleanly."), 2u) << log;
    EXPECT_EQ(read_file(data / "nimbex.db"), damaged);
    EXPECT_EQ(read_file(data / "nimbex.db-wal"), "old log");
    for (const auto& entry : paths::list_dir(data)) {
        const std::string name = entry.filename().string();
        EXPECT_TRUE(name.rfind("nimbex.db", 0) != 0 || name == "nimbex.db" || name == "nimbex.db-wal") << name;
    }
}

// The data folder is judged before the first write into it: a link to another user's folder or
// to nowhere is refused with its reason, and nothing (no log either) lands behind it.
TEST(Program, ADataFolderLinkIsRefusedBeforeAnythingIsWrittenIntoIt) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    struct Case {
        const char* name;
        bool foreign;  // a folder of another user (else: a link to a missing place)
        const char* reason;
    };
    std::vector<Case> cases = {{"missing place", false, "a link to a missing place"}};
    if (::geteuid() == 0) cases.push_back({"another user's folder", true, "a link to a folder owned by another user"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        const fs::path target = home.tmp / "target";
        if (c.foreign) {
            fs::create_directory(target);
            ::chmod(target.c_str(), 0777);  // open to us, so only the judgement keeps us out
            ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        }
        fs::create_directory_symlink(target, home.data_dir());
        const auto r = run_program({kProgram.string()}, home.options(true));
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find("Error: " + home.data_dir().string() + " cannot be used: it is " + c.reason),
                  std::string::npos)
            << r.output;
        if (c.foreign) {
            EXPECT_TRUE(paths::list_dir(target).empty());
        } else {
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

// An error that ends the start after the log runs (here a damaged settings key) is in the log
// too, naming the file, which stays as it is; no box waits on a display nobody sees (offscreen).
TEST(Program, AnErrorThatEndsTheStartIsLogged) {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "program not built";
    Home home;
    home.seed_update_cache();
    atomic_write_file(home.data_dir() / ".config_key", "not a key");
    const auto r = run_program({kProgram.string()}, home.options(true));
    EXPECT_EQ(r.exit_code, 1) << r.output;
    const std::string expected = "Start-up failed: Fernet key must be 32 url-safe base64-encoded bytes. (" +
                                 (home.data_dir() / ".config_key").string() + ")";
    EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
    const std::string log = home.log();
    EXPECT_NE(log.find("[CRITICAL] nimbex.main"), std::string::npos) << log;
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_EQ(read_file(home.data_dir() / ".config_key"), "not a key");
    EXPECT_FALSE(fs::exists(home.data_dir() / "nimbex.db"));
}

}  // namespace
}  // namespace nimbex
