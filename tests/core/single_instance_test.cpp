// The single-instance guard: the first instance holds its data folder and listens in a private
// folder, a second one hands over its arguments (confirmed) or is refused, what a first instance
// does not confirm is kept for it and picked up, bad or foreign messages are dropped and the
// guard stays usable.
#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QSignalSpy>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <QLocalServer>

#include "src/core/logging_manager.h"
#include "src/core/single_instance.h"
#include "src/utils/json_util.h"
#include "src/utils/secure_fs.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::qt_app;
using testing::ToolsTempDir;
using testing::wait_until;

struct GuardFixture {
    GuardFixture() {
        qt_app();
        dir = tmp.path() / "rt";
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0700);
    }
    ToolsTempDir tmp;
    fs::path dir;
};

// Sends raw bytes the way another program could, and closes.
void send_raw(const QString& path, const QByteArray& bytes) {
    QLocalSocket s;
    s.connectToServer(path);
    ASSERT_TRUE(s.waitForConnected(2000));
    s.write(bytes);
    s.waitForBytesWritten(2000);
    s.disconnectFromServer();
}

// The pid of a process that has ended.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(SingleInstance, SecondStartHandsOverItsArguments) {
    GuardFixture fx;
    SingleInstanceGuard first(nullptr, fx.dir);
    ASSERT_TRUE(first.try_lock());
    EXPECT_EQ(fs::path(first.socket_path().toStdString()), fx.dir / _SOCKET_NAME);
    QSignalSpy got(&first, &SingleInstanceGuard::message_received);

    SingleInstanceGuard second(nullptr, fx.dir);
    EXPECT_FALSE(second.try_lock());  // its probe reaches the first
    // Every form of a password: a link's runs to the next "&" or the end, blanks and quotes included.
    const QStringList args = {"a.nzb", "nzblnk:?h=Head&p=Secret12&g=alt.test", QString::fromUtf8("Fïlm \xF0\x9F\x98\x80.nzb"),
                              "/dl/Show {{ Fwd-Secret-3 }}.nzb", "/dl/Show {Fwd-Secret-4}.nzb",
                              "/dl/Show [Fwd-Secret-5].nzb", "/dl/Pct%20%7B%7BFwd-Secret-6%7D%7D.nzb",
                              "nzblnk:?h=H&p=it's Fwd-Secret-7 <x> `y`"};
    EXPECT_EQ(SingleInstanceGuard::encode_args({"\xC3\xA9"}), QByteArray("[\"\\u00e9\"]"));
    EXPECT_EQ(SingleInstanceGuard::encode_args({}), QByteArray("[]"));

    log_capture_start();
    ASSERT_TRUE(second.send_args(args));
    ASSERT_TRUE(wait_until([&] { return got.count() == 1; }));
    const std::string lines = log_capture_take();
    log_capture_stop();
    EXPECT_EQ(got.at(0).at(0).toStringList(), args);
    EXPECT_NE(lines.find("nzblnk:?h=Head&p=***&g=alt.test"), std::string::npos);
    EXPECT_EQ(lines.find("Secret12"), std::string::npos);
    EXPECT_NE(lines.find("'/dl/Show {{ *** }}.nzb'"), std::string::npos) << lines;
    for (const char* pw : {"Fwd-Secret-3", "Fwd-Secret-4", "Fwd-Secret-5", "Fwd-Secret-6", "Fwd-Secret-7", "<x>"})
        EXPECT_EQ(lines.find(pw), std::string::npos) << pw << "\n" << lines;
    EXPECT_NE(lines.find("'nzblnk:?h=H&p=***'"), std::string::npos) << lines;

    ASSERT_TRUE(second.send_args({}));  // an empty list still arrives: the window comes forward
    ASSERT_TRUE(wait_until([&] { return got.count() == 2; }));
    EXPECT_TRUE(got.at(1).at(0).toStringList().isEmpty());
    first.cleanup();
    first.cleanup();
}

// A first instance that holds its socket but does not answer (a listener that never reads): the
// later start waits for the confirmation, then keeps copies of the NZB files and the links among
// its arguments in the data folder, named for the start; other arguments are not kept. With none
// to keep it says only that nothing was confirmed.
TEST(SingleInstance, WhatTheFirstDoesNotConfirmIsKeptInTheDataFolder) {
    GuardFixture fx;
    const fs::path data = fx.tmp.path() / "data";
    fs::create_directory(data);
    QLocalServer silent;  // listens, never answers
    ASSERT_TRUE(silent.listen(QString::fromStdString((fx.dir / _SOCKET_NAME).string())));
    const fs::path nzb = fx.tmp.write("in/Show {{ pw }}.nzb", "<nzb>1</nzb>");
    const fs::path twin = fx.tmp.write("other/Show {{ pw }}.nzb", "<nzb>2</nzb>");
    const QStringList args = {QString::fromStdString(nzb.string()), "nzblnk:?t=T&p=x",
                              QString::fromStdString(twin.string()), "--verbose",
                              QString::fromStdString((fx.tmp.path() / "gone.nzb").string())};
    SingleInstanceGuard second(nullptr, fx.dir, data);
    second.set_confirm_wait(300);
    const auto asked = std::chrono::steady_clock::now();
    const HandOver sent = second.hand_over(args);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
    EXPECT_FALSE(sent.confirmed);
    EXPECT_EQ(sent.kept, 3);
    EXPECT_EQ(sent.keep_error, "");
    ASSERT_EQ(sent.kept_in.parent_path(), data / "handover");
    EXPECT_TRUE(sent.kept_in.filename().string().ends_with("-" + std::to_string(::getpid())));
    EXPECT_EQ(read_file(sent.kept_in / "Show {{ pw }}.nzb"), "<nzb>1</nzb>");
    EXPECT_EQ(read_file(sent.kept_in / "Show {{ pw }} (1).nzb"), "<nzb>2</nzb>");
    EXPECT_EQ(json_read_file(sent.kept_in / "handover.json"),
              Json::parse(R"([{"nzb": "Show {{ pw }}.nzb"}, {"link": "nzblnk:?t=T&p=x"}, {"nzb": "Show {{ pw }} (1).nzb"}])"));
    struct stat st {};
    ASSERT_EQ(::stat(sent.kept_in.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(second.send_args({}));

    const HandOver nothing = second.hand_over({"--verbose"});
    EXPECT_FALSE(nothing.confirmed);
    EXPECT_EQ(nothing.kept, 0);
    EXPECT_TRUE(nothing.kept_in.empty());
    EXPECT_EQ(paths::list_dir(data / "handover").size(), 1u);
}

// What later starts kept is opened by the first instance once its event loop runs, and then
// removed, each once: a complete hand-over in its order, one whose start ended before its record
// was written with its NZB files; one still being written by a live start waits. A later start that stopped
// waiting before the first read its message is not acted on twice: its kept copy is opened.
TEST(SingleInstance, TheFirstInstanceOpensWhatLaterStartsKept) {
    GuardFixture fx;
    const fs::path data = fx.tmp.path() / "data", handover = data / "handover";
    const fs::path done = handover / "20260101-120000-1", cut = handover / ("20260101-120001-" + std::to_string(dead_pid()));
    const fs::path busy = handover / ("20260101-120002-" + std::to_string(::getpid()));
    fx.tmp.write(fs::relative(done / "A.nzb", fx.tmp.path()).string(), "<nzb/>");
    fx.tmp.write(fs::relative(done / "handover.json", fx.tmp.path()).string(),
                 R"([{"link": "nzblnk:?t=L"}, {"nzb": "A.nzb"}, {"nzb": "../escape.nzb"}])");
    fx.tmp.write(fs::relative(cut / "B.nzb", fx.tmp.path()).string(), "<nzb/>");
    fx.tmp.write(fs::relative(busy / "C.nzb", fx.tmp.path()).string(), "<nzb/>");
    // Where the record's name outside its folder would lead: never opened.
    fx.tmp.write(fs::relative(handover / "escape.nzb", fx.tmp.path()).string(), "<nzb/>");
    SingleInstanceGuard first(nullptr, fx.dir, data);
    QSignalSpy got(&first, &SingleInstanceGuard::message_received);
    // A slot that runs an event loop (a dialog) in which the guard is asked again.
    QObject::connect(&first, &SingleInstanceGuard::message_received, &first, [&] { first.deliver_kept(); });
    ASSERT_TRUE(first.try_lock());
    EXPECT_EQ(got.count(), 0);  // not before the event loop runs
    ASSERT_TRUE(wait_until([&] { return got.count() == 2; }));
    EXPECT_EQ(got.at(0).at(0).toStringList(), (QStringList{"nzblnk:?t=L", QString::fromStdString((done / "A.nzb").string())}));
    EXPECT_EQ(got.at(1).at(0).toStringList(), QStringList{QString::fromStdString((cut / "B.nzb").string())});
    EXPECT_FALSE(fs::exists(done));
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_TRUE(fs::exists(busy / "C.nzb"));
    fs::remove_all(busy);
    fs::remove(handover / "escape.nzb");

    // A later start that gave up: its message and its close arrive together, after what it kept.
    fx.tmp.write(fs::relative(handover / "20260101-120003-1" / "handover.json", fx.tmp.path()).string(),
                 R"([{"link": "nzblnk:?t=Kept"}])");
    send_raw(first.socket_path(), "[\"nzblnk:?t=Kept\"]\n");
    ASSERT_TRUE(wait_until([&] { return got.count() >= 3; }));
    EXPECT_EQ(got.count(), 3);  // once, from what it kept
    EXPECT_EQ(got.at(2).at(0).toStringList(), QStringList{"nzblnk:?t=Kept"});
    EXPECT_TRUE(paths::list_dir(handover).empty());
}

TEST(SingleInstance, BadMessagesAreDroppedAndTheGuardGoesOn) {
    GuardFixture fx;
    SingleInstanceGuard guard(nullptr, fx.dir);
    ASSERT_TRUE(guard.try_lock());
    QSignalSpy got(&guard, &SingleInstanceGuard::message_received);
    const QByteArray bad[] = {"{\"a\": 1}", "[1, 2]", "not json", "[\"\xff\xfe\"]",
                              QByteArray(SINGLE_INSTANCE_MAX_MESSAGE + 10, '[')};
    log_capture_start();
    for (const auto& b : bad) send_raw(guard.socket_path(), b);
    send_raw(guard.socket_path(), "[\"ok.nzb\"]");
    ASSERT_TRUE(wait_until([&] { return got.count() == 1; }));
    const std::string lines = log_capture_take();
    log_capture_stop();
    EXPECT_EQ(got.at(0).at(0).toStringList(), QStringList{"ok.nzb"});
    size_t warnings = 0;
    for (size_t pos = 0; (pos = lines.find("Invalid data from secondary instance: ", pos)) != std::string::npos; ++pos)
        ++warnings;
    EXPECT_EQ(warnings, std::size(bad));

    // A sender that waits for the answer to what is no argument list gets none: it keeps its own.
    QLocalSocket waiting;
    waiting.connectToServer(guard.socket_path());
    ASSERT_TRUE(waiting.waitForConnected(2000));
    waiting.write("[\"a.nzb\", 2]\n");
    waiting.flush();
    ASSERT_TRUE(wait_until([&] { return waiting.state() == QLocalSocket::UnconnectedState; }));
    EXPECT_EQ(waiting.readAll(), QByteArray());
    EXPECT_EQ(got.count(), 1);
}

TEST(SingleInstance, SocketLeftByACrashIsTakenOver) {
    GuardFixture fx;
    // A socket file nobody listens on any more.
    const fs::path path = fx.dir / _SOCKET_NAME;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(path));
    SingleInstanceGuard guard(nullptr, fx.dir);
    EXPECT_TRUE(guard.try_lock());
}

// One instance per data folder, whatever runtime folder each start has (two sessions of one
// user): a start whose folder is held forwards when the holder answers, and is refused when it
// cannot be reached; another data folder runs beside it. A holder that ends while a start waits
// leaves the folder to it.
TEST(SingleInstance, OneInstancePerDataFolder) {
    GuardFixture fx;
    const fs::path data = fx.tmp.path() / "data", other_data = fx.tmp.path() / "other data";
    const fs::path other_rt = fx.tmp.path() / "rt2";
    for (const fs::path& d : {data, other_data, other_rt}) {
        fs::create_directory(d);
        ::chmod(d.c_str(), 0700);
    }
    SingleInstanceGuard first(nullptr, fx.dir, data);
    ASSERT_TRUE(first.try_lock());
    struct stat st {};
    ASSERT_EQ(::stat((data / "instance.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SingleInstanceGuard same_session(nullptr, fx.dir, data);
    EXPECT_FALSE(same_session.try_lock());
    EXPECT_FALSE(same_session.folder_in_use());  // its arguments reach the first

    SingleInstanceGuard other_session(nullptr, other_rt, data);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(other_session.try_lock());
    EXPECT_TRUE(other_session.folder_in_use());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(SINGLE_INSTANCE_FOLDER_WAIT_MS));

    SingleInstanceGuard other_folder(nullptr, other_rt, other_data);
    EXPECT_TRUE(other_folder.try_lock());
    other_folder.cleanup();

    // A holder in another process that ends while this start waits for it.
    first.cleanup();
    const fs::path free_data = fx.tmp.path() / "free data";
    fs::create_directory(free_data);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open((free_data / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
        (void)!::write(ready[1], "x", 1);
        ::usleep(800 * 1000);
        ::_exit(0);
    }
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    SingleInstanceGuard next(nullptr, other_rt, free_data);
    EXPECT_TRUE(next.try_lock());
    EXPECT_FALSE(next.folder_in_use());
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A start that holds its data folder but cannot listen (a runtime folder whose path is too long
// for a socket) runs, rather than ending unseen as if another instance had its arguments; a later
// start on that folder is refused as held.
TEST(SingleInstance, AStartThatCannotListenRunsOnItsFolder) {
    GuardFixture fx;
    const fs::path data = fx.tmp.path() / "data", long_rt = fx.tmp.path() / std::string(120, 'r');
    for (const fs::path& d : {data, long_rt}) {
        fs::create_directory(d);
        ::chmod(d.c_str(), 0700);
    }
    SingleInstanceGuard first(nullptr, long_rt, data);
    EXPECT_TRUE(first.try_lock());
    EXPECT_FALSE(first.folder_in_use());
    SingleInstanceGuard second(nullptr, long_rt, data);
    EXPECT_FALSE(second.try_lock());
    EXPECT_TRUE(second.folder_in_use());
    first.cleanup();
}

// A program started while the folder is held (a tool, the image of a restart) does not hold it
// too: once the instance ends, the next start takes the folder.
TEST(SingleInstance, TheFolderLockStaysWithItsInstance) {
    GuardFixture fx;
    const fs::path data = fx.tmp.path() / "data", other_rt = fx.tmp.path() / "rt2";
    for (const fs::path& d : {data, other_rt}) {
        fs::create_directory(d);
        ::chmod(d.c_str(), 0700);
    }
    auto first = std::make_unique<SingleInstanceGuard>(nullptr, fx.dir, data);
    ASSERT_TRUE(first->try_lock());
    const testing::SleepingChild tool;
    ASSERT_GT(tool.pid(), 0);
    first.reset();
    SingleInstanceGuard next(nullptr, other_rt, data);
    EXPECT_TRUE(next.try_lock());
    EXPECT_FALSE(next.folder_in_use());
}

TEST(SingleInstance, AnotherUsersClientIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    GuardFixture fx;
    SingleInstanceGuard guard(nullptr, fx.dir);
    ASSERT_TRUE(guard.try_lock());
    QSignalSpy got(&guard, &SingleInstanceGuard::message_received);
    // Open the folder and the socket so that only the peer check stands in the way.
    ::chmod(fx.tmp.path().c_str(), 0755);
    ::chmod(fx.dir.c_str(), 0711);
    ::chmod(guard.socket_path().toStdString().c_str(), 0777);
    log_capture_start();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, guard.socket_path().toStdString().c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        const char msg[] = "[\"evil.nzb\"]";
        (void)!::write(fd, msg, sizeof msg - 1);
        ::close(fd);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string lines;
    EXPECT_TRUE(wait_until(
        [&] {
            lines += log_capture_take();
            return lines.find("Refused a connection from another user (uid 65534).") != std::string::npos;
        },
        std::chrono::seconds(30)));
    log_capture_stop();
    send_raw(guard.socket_path(), "[\"mine.nzb\"]");
    ASSERT_TRUE(wait_until([&] { return got.count() == 1; }));
    EXPECT_EQ(got.at(0).at(0).toStringList(), QStringList{"mine.nzb"});
}

}  // namespace
}  // namespace nimbex
