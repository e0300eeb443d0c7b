#include "src/core/logging_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <QtGlobal>
#include <gtest/gtest.h>

#include "src/utils/os_error.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
#include "src/utils/text_format.h"
#include "tests/support/name_controls.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

// "YYYY-mm-dd HH:MM:SS [LEVEL   ] <name padded to 30> │ <message>"
bool has_line_shape(const std::string& l) {
    if (l.size() < 19 + 12 + 30 + 5) return false;
    for (size_t i = 0; i < 19; ++i) {
        const char c = l[i];
        const bool want_digit = !(i == 4 || i == 7 || i == 10 || i == 13 || i == 16);
        if (want_digit != (c >= '0' && c <= '9')) return false;
    }
    if (l.compare(19, 2, " [") != 0 || l.compare(29, 2, "] ") != 0) return false;
    const size_t sep = l.find(" \u2502 ", 31);
    return sep != std::string::npos && sep >= 31 + 30;
}

// Collects what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        _path = std::filesystem::temp_directory_path() / ("nimbex-stderr-" + std::to_string(::getpid()));
        _fd = ::open(_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        _saved = ::dup(2);
        ::dup2(_fd, 2);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        return read_file(_path);
    }

private:
    void restore() {
        if (_saved < 0) return;
        std::fflush(stderr);
        ::dup2(_saved, 2);
        ::close(_saved);
        ::close(_fd);
        _saved = -1;
    }
    std::filesystem::path _path;
    int _fd = -1;
    int _saved = -1;
};

class Logging : public ::testing::Test {
protected:
    void TearDown() override {
        shutdown_logging();
        log_capture_stop();
        secrets::forget_all();
    }
    static std::vector<std::string> lines_of(const fs::path& p) {
        std::vector<std::string> out;
        std::ifstream in(p);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    static void set_mtime_days_ago(const fs::path& p, double days) {
        const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(static_cast<long long>(days * 86400));
        fs::last_write_time(p, t);
    }
};

TEST_F(Logging, LineFormat) {
    const double t = 1614834367.9;
    const std::string ts = text::timestamp(t);
    struct Case { LogLevel level; std::string name; std::string want; };
    const Case cases[] = {
        {LogLevel::Info, "src.core.config_manager",
         ts + " [INFO    ] src.core.config_manager        \u2502 hello"},
        {LogLevel::Critical, "x", ts + " [CRITICAL] x                              \u2502 hello"},
        {LogLevel::Warning, "", ts + " [WARNING ] root                           \u2502 hello"},
        {LogLevel::Debug, "src.engine.a_very_long_module_name_x",  // 31+ characters: whole, one blank
         ts + " [DEBUG   ] src.engine.a_very_long_module_name_x \u2502 hello"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_log_line(t, c.level, c.name, "hello"), c.want);
    // The separator is U+2502 in UTF-8, between single blanks.
    EXPECT_NE(format_log_line(t, LogLevel::Info, "n", "m").find(" \xe2\x94\x82 m"), std::string::npos);
}

TEST_F(Logging, SetupWritesFileWithThresholdsAndMasking) {
    testing::ToolsTempDir tmp;
    const fs::path app = tmp / "data";
    EXPECT_EQ(setup_logging(app), app / "logs");
    setup_logging(app);  // a second call must not double the lines
    EXPECT_EQ(get_log_file(app), app / "logs" / "nimbex.log");
    struct stat st {};
    ASSERT_EQ(::stat(get_log_file(app).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    log_capture_start();
    Logger log("src.core.thing");
    log.debug("debug line {}", 1);
    log.info("see https://u:pw123@host/?apikey=abc");
    Logger(HTTP_LIBRARY_LOGGER).info("chatter");
    Logger(std::string(HTTP_LIBRARY_LOGGER) + ".pool").debug("more chatter");
    Logger(std::string(HTTP_LIBRARY_LOGGER) + ".pool").warning("http warning");
    secrets::remember("TopSecretValue");
    log.error("password was TopSecretValue");
    // Outside text cannot forge a line: its control characters are shown, not obeyed.
    log.warning("header error: X\r\n2026-01-01 00:00:00 [INFO    ] forged\t\x1b[2J\u2028");

    const auto lines = lines_of(get_log_file(app));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_TRUE(lines[6].ends_with("header error: X\\r\\n2026-01-01 00:00:00 [INFO    ] forged\\t\\x1b[2J\\u2028"))
        << lines[6];
    EXPECT_NE(lines[0].find("[INFO    ] root                           \u2502 Logging initialized. Log dir: " +
                            (app / "logs").string()),
              std::string::npos);
    EXPECT_NE(lines[2].find("[DEBUG   ] src.core.thing"), std::string::npos);
    EXPECT_TRUE(lines[2].ends_with("\u2502 debug line 1"));
    EXPECT_TRUE(lines[3].ends_with("see https://u:***@host/?apikey=***"));
    EXPECT_TRUE(lines[4].ends_with("\u2502 http warning"));
    EXPECT_TRUE(lines[5].ends_with("\u2502 password was ***"));
    for (const auto& l : lines) EXPECT_TRUE(has_line_shape(l)) << l;
    const std::string captured = log_capture_take();
    EXPECT_EQ(captured.find("TopSecretValue"), std::string::npos);
    EXPECT_EQ(captured.find("chatter\n"), std::string::npos);
    EXPECT_EQ(log_capture_take(), "");
}

// The logs folder follows the data folder's rule: a link of ours to a folder of ours is followed
// (start-up goes on, the log is written in the folder it names, made private); any other link
// is refused.
TEST_F(Logging, LogsFolderThatIsALinkFollowsTheDataFolderRule) {
    struct Case {
        const char* name;
        bool dangling;
        bool followed;
    };
    const Case cases[] = {{"link of ours to a folder of ours", false, true}, {"dangling link", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ToolsTempDir tmp;
        const fs::path app = tmp / "data";
        const fs::path real = tmp / "elsewhere" / "logs";
        fs::create_directories(app);
        if (!c.dangling) {
            fs::create_directories(real);
            fs::permissions(real, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        }
        fs::create_directory_symlink(real, app / "logs");
        if (!c.followed) {
            try {
                setup_logging(app);
                ADD_FAILURE() << "no error";
            } catch (const OsError& e) {
                EXPECT_EQ(e.err(), EEXIST);
            }
            EXPECT_FALSE(fs::exists(real));
            continue;
        }
        EXPECT_EQ(setup_logging(app), app / "logs");
        Logger("src.core.thing").info("through the link");
        EXPECT_TRUE(fs::is_symlink(app / "logs"));
        struct stat st {};
        ASSERT_EQ(::stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_NE(read_file(real / "nimbex.log").find("through the link"), std::string::npos);
        shutdown_logging();
    }
}

// NZB names, paths and addresses in every form the program logs them: the written log holds none
// of their passwords, nor a password a tag showed earlier when it stands alone later.
TEST_F(Logging, PasswordTagsNeverReachTheLogFile) {
    testing::ToolsTempDir tmp;
    setup_logging(tmp.path(), LogLevel::Critical);
    Logger log("src.main");
    struct Form { const char* name; std::string line; std::string password; };
    const Form forms[] = {
        {"plain path", "NZB file(s) passed via CLI: ['/home/u/Film {{ Plain-pw-71 }}.nzb']", "Plain-pw-71"},
        {"percent-encoded", "\u2B07 Fetching NZB: http://idx.example/get/Film%20%7B%7BEnc-pw-72%7D%7D.nzb", "Enc-pw-72"},
        {"forwarded", "Received args from secondary instance: ['/tmp/x {{Fwd-pw-73}}.nzb', 'nzblnk:?h=H&p=Lnk-pw-73']",
         "Fwd-pw-73"},
        {"fetched", "\u2705 NZB saved: Film {{ Fetched-pw-74 }}.nzb", "Fetched-pw-74"},
        {"feed title", "NZB downloaded: Film 2024 {{ Feed-pw-75 }} (1).nzb (2 KB)", "Feed-pw-75"},
    };
    for (const auto& f : forms) log.info(f.line);
    for (const auto& f : forms) log.info("later, alone: " + f.password);
    const std::string written = read_file(get_log_file(tmp.path()));
    for (const auto& f : forms) EXPECT_EQ(written.find(f.password), std::string::npos) << f.name << "\n" << written;
    EXPECT_EQ(written.find("Lnk-pw-73"), std::string::npos);
    EXPECT_NE(written.find("Film {{ *** }}.nzb"), std::string::npos) << written;
    EXPECT_NE(written.find("Film%20%7B%7B***%7D%7D.nzb"), std::string::npos) << written;
}

// Names from outside in the lines that carry them (the command line, a second start, a watch
// folder): every control is shown escaped and bytes that are not UTF-8 as U+FFFD, so each record
// is one line that reads in its order and hides nothing, in the file as on standard error.
TEST_F(Logging, ControlsInNamesAreShownEscapedInEveryLine) {
    testing::ToolsTempDir tmp;
    setup_logging(tmp.path(), LogLevel::Critical);
    Logger log("src.main");
    const char* const forms[] = {"NZB file(s) passed via CLI: ['/in/a{}b.nzb']",
                                 "Received args from secondary instance: ['/in/a{}b.nzb', '--minimized']",
                                 "Watchdog detected: /watch/a{}b"};
    std::vector<std::string> want;
    for (const auto& c : testing::name_controls()) {
        for (const char* form : forms) {
            log.info(fmt::format(fmt::runtime(form), c.utf8));
            want.push_back(fmt::format(fmt::runtime(form), c.escaped));
        }
    }
    // Bytes that are not UTF-8 reach no line raw (an 8-bit terminal reads 0x9B as CSI).
    for (const auto& bad : testing::not_utf8()) {
        for (const char* form : forms) {
            log.info(fmt::format(fmt::runtime(form), bad.bytes));
            want.push_back(fmt::format(fmt::runtime(form), bad.shown));
        }
    }
    const auto lines = lines_of(get_log_file(tmp.path()));
    ASSERT_EQ(lines.size(), want.size() + 1) << read_file(get_log_file(tmp.path()));
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(lines[i + 1].ends_with(" \u2502 " + want[i])) << lines[i + 1];
        EXPECT_FALSE(testing::has_name_control(lines[i + 1])) << lines[i + 1];
    }
}

TEST_F(Logging, QtMessagesGoToTheSameLog) {
    testing::ToolsTempDir tmp;
    setup_logging(tmp.path());
    qWarning("qt says %s", "hi");
    const auto lines = lines_of(get_log_file(tmp.path()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("[WARNING ] qt                             \u2502 qt says hi"), std::string::npos);
}

TEST_F(Logging, LoggerThresholdsInherit) {
    log_capture_start();
    set_logger_level("src.a", LogLevel::Error);
    Logger("src.a.b").warning("hidden");
    Logger("src.a.b").error("shown");
    Logger("src.ab").debug("sibling keeps the root threshold");
    set_logger_level("src.a", LogLevel::Debug);
    const std::string out = log_capture_take();
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("shown"), std::string::npos);
    EXPECT_NE(out.find("sibling keeps"), std::string::npos);
}

TEST_F(Logging, RotationAtTheSizeBoundary) {
    testing::ToolsTempDir tmp;
    const fs::path app = tmp.path();
    setup_logging(app, LogLevel::Critical);
    const fs::path file = get_log_file(app);
    Logger log("r");
    const std::string probe_line = format_log_line(text::now_epoch(), LogLevel::Info, "r", "") + "\n";
    const size_t overhead = probe_line.size();

    // Fill the file to exactly one byte below the limit (with one more record than the prelude).
    const auto fill_to = [&](long long target) {
        const long long now = static_cast<long long>(fs::file_size(file));
        const long long need = target - now - static_cast<long long>(overhead);
        ASSERT_GE(need, 0);
        log.info(std::string(static_cast<size_t>(need), 'x'));
        ASSERT_EQ(static_cast<long long>(fs::file_size(file)), target);
    };
    fill_to(MAX_LOG_SIZE - 1 - static_cast<long long>(overhead) - 1);
    log.info("a");  // brings the file to MAX_LOG_SIZE - 1: no rotation yet
    ASSERT_EQ(static_cast<long long>(fs::file_size(file)), MAX_LOG_SIZE - 1);
    EXPECT_FALSE(fs::exists(file.string() + ".1"));
    log.info("b");  // would reach the limit: rotation first, the line starts the new file
    ASSERT_TRUE(fs::exists(file.string() + ".1"));
    EXPECT_EQ(static_cast<long long>(fs::file_size(file.string() + ".1")), MAX_LOG_SIZE - 1);
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("\u2502 b"));
}

TEST_F(Logging, RotationKeepsFiveBackups) {
    testing::ToolsTempDir tmp;
    setup_logging(tmp.path(), LogLevel::Critical);
    const fs::path file = get_log_file(tmp.path());
    Logger log("r");
    const std::string big(static_cast<size_t>(MAX_LOG_SIZE) - 200, 'y');
    for (int i = 1; i <= 7; ++i) log.info("{} {}", i, big);  // each record needs a file of its own
    for (int n = 1; n <= 5; ++n) {
        const auto l = lines_of(file.string() + "." + std::to_string(n));
        ASSERT_EQ(l.size(), 1u) << n;
        EXPECT_NE(l[0].find("\u2502 " + std::to_string(7 - n) + " y"), std::string::npos) << n;
    }
    EXPECT_FALSE(fs::exists(file.string() + ".6"));
    EXPECT_NE(lines_of(file).at(0).find("\u2502 7 y"), std::string::npos);
}

TEST_F(Logging, CleanupOldLogsByAge) {
    testing::ToolsTempDir tmp;
    cleanup_old_logs(tmp.path());  // no logs/ folder: nothing happens
    log_capture_start();
    const fs::path dir = get_log_dir(tmp.path());
    ensure_private_dir(dir);
    struct Entry { const char* name; double days; bool dir; bool gone; };
    const Entry entries[] = {
        {"nimbex.log.3", 8, false, true},
        {"nimbex.log.2", 6, false, false},
        {"other.log.old", 30, false, true},
        {"notes.txt", 30, false, false},
        {"old.log.d", 30, true, false},
    };
    for (const auto& e : entries) {
        if (e.dir) {
            fs::create_directory(dir / e.name);
        } else {
            std::ofstream(dir / e.name) << "x";
        }
        set_mtime_days_ago(dir / e.name, e.days);
    }
    cleanup_old_logs(tmp.path(), 7);
    for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.gone) << e.name;
    const std::string out = log_capture_take();
    EXPECT_NE(out.find("[INFO    ] root                           \u2502 Log cleanup: removed 2 log file(s) older than 7 days.\n"),
              std::string::npos)
        << out;
    cleanup_old_logs(tmp.path(), 7);
    EXPECT_EQ(log_capture_take(), "");  // nothing removed: nothing logged
}

TEST_F(Logging, ConcurrentLinesNeverMix) {
    testing::ToolsTempDir tmp;
    setup_logging(tmp.path(), LogLevel::Critical);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            std::string name = "w";
            name += std::to_string(t);
            Logger log(name);
            for (int i = 0; i < 200; ++i) log.info("{}", std::string(100, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
    const auto lines = lines_of(get_log_file(tmp.path()));
    ASSERT_EQ(lines.size(), 1u + 8 * 200);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string msg = lines[i].substr(lines[i].size() - 100);
        EXPECT_EQ(msg, std::string(100, msg[0])) << lines[i];
    }
}

TEST_F(Logging, StandardErrorBeforeAndAfterSetup) {
    Logger log("src.core.console");
    {
        StderrCapture err;
        log.debug("early debug");
        log.info("early info apikey=x&token=abc");
        const std::string out = err.text();
        EXPECT_EQ(out.find("early debug"), std::string::npos);
        EXPECT_NE(out.find(" [INFO    ] src.core.console               \u2502 early info apikey=x&token=***\n"),
                  std::string::npos)
            << out;
    }
    testing::ToolsTempDir tmp;
    {
        StderrCapture err;
        setup_logging(tmp.path());
        log.debug("later debug");
        log.info("later info");
        const std::string out = err.text();
        EXPECT_EQ(out.find("later debug"), std::string::npos);
        EXPECT_NE(out.find("later info"), std::string::npos);
    }
    const std::string file = read_file(get_log_file(tmp.path()));
    EXPECT_NE(file.find("later debug"), std::string::npos);
    EXPECT_NE(file.find("later info"), std::string::npos);
    EXPECT_EQ(file.find("early"), std::string::npos);
    {
        StderrCapture err;
        setup_logging(tmp.path(), LogLevel::Error, LogLevel::Warning);
        log.warning("only in the file");
        log.info("nowhere");
        EXPECT_EQ(err.text().find("only in the file"), std::string::npos);
    }
    const std::string file2 = read_file(get_log_file(tmp.path()));
    EXPECT_NE(file2.find("only in the file"), std::string::npos);
    EXPECT_EQ(file2.find("nowhere"), std::string::npos);
}

TEST_F(Logging, CleanupThatRemovesTheCurrentFileStartsANewOne) {
    testing::ToolsTempDir tmp;
    setup_logging(tmp.path(), LogLevel::Critical);
    const fs::path file = get_log_file(tmp.path());
    set_mtime_days_ago(file, 1.0 / 24);
    cleanup_old_logs(tmp.path(), 0);
    Logger("after").info("still logged");
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("Log cleanup: removed 1 log file(s) older than 0 days."));
    EXPECT_TRUE(lines[1].ends_with("still logged"));
}

}  // namespace
}  // namespace nimbex
