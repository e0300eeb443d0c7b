/*
 * Starts real child processes through ProcessRunner and checks what it reports about their output,
 * their end and their cleanup. Apart from a few system programs, the child is a scripted helper
 * tool whose arguments are its steps, so one call states what it prints, how long it sleeps and
 * how it ends. The one-shot run() is checked against a table, while start() followed by reads,
 * writes, waits and signals is checked step by step. Later tests fork programs of their own
 * between test and child, because a parent's death or being pid 1 cannot be staged in the test
 * process itself; these answer by pipe or exit status.
 */
#include "src/utils/process_runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/utils/os_error.h"
#include "tests/support/process_state.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace nimbex {
namespace {

const std::string kTool = std::string(NIMBEX_FAKE_TOOL_DIR) + "/proc_script";

// Puts the tool's path in front as argv[0] and passes each step word as its own argument:
// script({"exit", "3"}) gives {kTool, "exit", "3"}. The tool runs the steps from left to right.
std::vector<std::string> script(std::initializer_list<std::string> steps) {
    std::vector<std::string> argv{kTool};
    argv.insert(argv.end(), steps);
    return argv;
}

using test::process_running;

// True once `pid` has stopped running, within 30 s.
bool process_gone(pid_t pid) {
    // Polling is needed because the pids passed here belong to children of other processes, which
    // waitpid cannot wait for. 3000 rounds of 10 ms make up the 30 s.
    for (int i = 0; i < 3000; ++i) {
        if (!process_running(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ProcessRunner, RunTable) {
    const int own_nice = getpriority(PRIO_PROCESS, 0);
    // Niceness is relative to that of the test, and Linux caps it at 19: started at 17, the child
    // reports 19 and not 22.
    const int raised = std::min(own_nice + 5, 19);
    const int lowered = geteuid() == 0 ? own_nice - 5 : own_nice;  // without privilege: refused, ignored
    // The child reports its folder with symbolic links resolved, so the expected path must be
    // resolved too, or a linked temporary folder would not match.
    const std::string tmp = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();

    // One run and its expected result. An exit code below zero is the signal that ended the child,
    // so -9 means SIGKILL. The last two members have defaults, which lets rows without a time-out
    // or separate error output leave them off.
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        ProcessOptions options;
        std::optional<std::chrono::milliseconds> timeout;
        int exit_code;
        std::string output;
        bool timed_out = false;
        std::string error_output = {};
    };
    auto opts = [](auto fn) { ProcessOptions o; fn(o); return o; };
    // A "\\n" reaches the tool as a backslash and an n, and the tool prints it as a newline. In
    // the row that outlives its silence bound, ten sleeps of 300 ms add up to 3 s, more than the
    // 2.5 s allowed, so it passes only if each piece of output restarts the clock. The large rows
    // exceed what a pipe holds by default (64 KiB), so the runner has to serve all pipes in turn;
    // finishing one before the next would leave both sides blocked.
    const std::vector<Case> cases = {
        {"stdout and stderr share one pipe in order", script({"out", "a\\n", "err", "b\\n", "out", "c\\n"}), {}, {}, 0,
         "a\nb\nc\n"},
        {"exit code", script({"out", "x", "exit", "3"}), {}, {}, 3, "x"},
        {"death by SIGKILL", script({"signal", "9"}), {}, {}, -9, ""},
        {"death by SIGTERM", script({"signal", "15"}), {}, {}, -15, ""},
        {"arguments reach the tool verbatim, no shell", script({"args", "$HOME", "a b", "; echo x", "`id`", "*", ""}),
         {}, {}, 0, "[$HOME][a b][; echo x][`id`][*][]\n"},
        {"stdin closed reads end of file", script({"stdin"}), {}, {}, 0, "stdin:eof\n"},
        {"stdin pipe carries the data then closes", script({"cat"}),
         opts([](auto& o) { o.stdin_mode = StdinMode::Pipe; o.stdin_data = "pass word\n"; }), {}, 0, "pass word\n"},
        {"stdin pipe without data is closed at once", script({"stdin"}),
         opts([](auto& o) { o.stdin_mode = StdinMode::Pipe; }), {}, 0, "stdin:eof\n"},
        {"large stdin while the child also writes", script({"cat"}),
         opts([](auto& o) { o.stdin_mode = StdinMode::Pipe; o.stdin_data = std::string(300000, 'p'); }), {}, 0,
         std::string(300000, 'p')},
        {"niceness is added in the child", script({"nice"}), opts([](auto& o) { o.niceness = 5; }), {}, 0,
         "nice:" + std::to_string(raised) + "\n"},
        {"a refused niceness is ignored", script({"nice"}), opts([](auto& o) { o.niceness = -5; }), {}, 0,
         "nice:" + std::to_string(lowered) + "\n"},
        {"own process group", script({"pgrp"}), {}, {}, 0, "pgrp:own\n"},
        {"environment set and unset", script({"env", "NIMBEX_X", "env", "HOME"}),
         opts([](auto& o) { o.env_set = {{"NIMBEX_X", "1 2"}}; o.env_unset = {"HOME"}; }), {}, 0,
         "env:NIMBEX_X=1 2\nenv:HOME unset\n"},
        {"working folder", script({"cwd"}), opts([&](auto& o) { o.cwd = tmp; }), {}, 0, "cwd:" + tmp + "\n"},
        {"time-out kills", script({"out", "started\\n", "sleep", "20000", "out", "never"}), {}, 200ms, -9,
         "started\n", true},
        {"silence kills", script({"out", "started\\n", "sleep", "20000", "out", "never"}),
         opts([](auto& o) { o.idle_timeout = 2s; }), {}, -9, "started\n", true},
        {"output keeps a child alive past the silence bound",
         script({"out", "1", "sleep", "300", "out", "2", "sleep", "300", "out", "3", "sleep", "300", "out", "4",
                 "sleep", "300", "out", "5", "sleep", "300", "out", "6", "sleep", "300", "out", "7", "sleep", "300",
                 "out", "8", "sleep", "300", "out", "9", "sleep", "300", "out", "10", "sleep", "300", "out", "."}),
         opts([](auto& o) { o.idle_timeout = 2500ms; }), {}, 0, "12345678910."},
        {"a grandchild holding the pipe does not hold us", script({"fork-sleeper", "3000", "out", "done\\n"}), {},
         30s, 0, ""},
        {"a large output is collected whole", script({"flood", "3000000"}), {}, {}, 0, std::string(3000000, 'x')},
        {"only standard descriptors reach the tool", script({"fds"}), {}, {}, 0, "fds:0\n"},
        {"standard error kept apart", script({"out", "a\\n", "err", "b\\n", "out", "c\\n", "exit", "2"}),
         opts([](auto& o) { o.separate_stderr = true; }), {}, 2, "a\nc\n", false, "b\n"},
        {"a large standard error kept apart blocks nobody", script({"err", std::string(100000, 'e'), "err",
                                                                    std::string(100000, 'e'), "flood", "200000"}),
         opts([](auto& o) { o.separate_stderr = true; }), 30s, 0, std::string(200000, 'x'), false,
         std::string(200000, 'e')},
    };
    // A descriptor without close-on-exec, as another thread or library might leave one.
    const int leaky = open("/dev/null", O_RDONLY);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = ProcessRunner::run(c.argv, c.options, c.timeout);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.timed_out, c.timed_out);
        // Compared as a plain truth value so that a mismatch prints only the size and not up to
        // 200000 bytes.
        EXPECT_TRUE(r.error_output == c.error_output) << r.error_output.size();
        // The forking step also prints a line with the grandchild's pid, which differs on each
        // run, so only the known part of the output can be checked here.
        if (c.name.find("grandchild") != std::string::npos) {
            EXPECT_THAT(r.output, HasSubstr("done\n"));
        } else {
            EXPECT_EQ(r.output.size(), c.output.size());
            if (c.output.size() < 1000) EXPECT_EQ(r.output, c.output);
            else EXPECT_TRUE(r.output == c.output);
        }
    }
    // Stays open until the last row has run: the row expecting "fds:0" shows something only while
    // there is a descriptor to leak.
    close(leaky);
}

// A child that cannot be started shows up as an exception from start() carrying the errno, not as
// an exit code that could be mistaken for the tool's own.
TEST(ProcessRunner, StartFailuresAreOsErrors) {
    struct Case { std::vector<std::string> argv; ProcessOptions options; int err; };
    ProcessOptions bad_cwd;
    bad_cwd.cwd = "/no/such/folder";
    const auto plain_file = std::filesystem::temp_directory_path() / ("nimbex-not-a-program-" + std::to_string(getpid()));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the permissions change and before anything tries to run the file.
    std::ofstream(plain_file) << "not a program\n";
    // With no execute bit set for anyone, exec fails with EACCES even for root, so the row holds
    // whoever runs the test.
    std::filesystem::permissions(plain_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const Case cases[] = {
        {{"/no/such/tool"}, {}, ENOENT},
        {{"no-such-tool-for-nimbex"}, {}, ENOENT},
        {{plain_file.string()}, {}, EACCES},  // not executable
        {{kTool, "out", "x"}, bad_cwd, ENOENT},
        {{}, {}, EINVAL},
    };
    for (const auto& c : cases) {
        ProcessRunner r;
        try {
            // Reaching the next line means that the start succeeded, which fails the row. An
            // exception of another type is not caught here and fails the whole test.
            r.start(c.argv, c.options);
            ADD_FAILURE() << "started " << (c.argv.empty() ? "" : c.argv[0]);
        } catch (const OsError& e) {
            EXPECT_EQ(e.err(), c.err) << e.what();
        }
    }
    std::filesystem::remove(plain_file);
}

TEST(ProcessRunner, FindsProgramsOnlyInSystemFolders) {
    const auto sh = ProcessRunner::find_system_program("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_TRUE(sh->is_absolute());
    // Simply joined to a folder such as /usr/bin this would lead to the real shell, and the empty
    // name below would lead to the folder itself, so both have to be refused as names.
    EXPECT_FALSE(ProcessRunner::find_system_program("../bin/sh").has_value());
    EXPECT_FALSE(ProcessRunner::find_system_program("").has_value());
    EXPECT_FALSE(ProcessRunner::find_system_program("no-such-tool-for-nimbex").has_value());
    // A bare name is started from the system folders, not from the current folder or PATH.
    const auto r = ProcessRunner::run({"echo", "hi"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "hi\n");
}

TEST(ProcessRunner, LineReadingTable) {
    const std::string input = "a\\r\\nb\\rc\\n\\nd\\b\\b\\be\\n";
    struct Case { bool cr, bs; std::vector<std::string> lines; };
    // Traced through the input: "\r\n" ends "a" in every mode, and the empty line after "c" is
    // dropped. With cr a lone "\r" also ends a line, so "b\rc" becomes "b" and "c". With bs the
    // run of three backspaces splits "d" from "e". "tail" has no newline and is delivered when the
    // output ends.
    const Case cases[] = {
        {false, false, {"a", "b\rc", "d\b\b\be", "tail"}},
        {true, false, {"a", "b", "c", "d\b\b\be", "tail"}},
        {false, true, {"a", "b\rc", "d", "e", "tail"}},
        {true, true, {"a", "b", "c", "d", "e", "tail"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cr=" << c.cr << " bs=" << c.bs);
        ProcessRunner r;
        // The pieces arrive in separate writes, one line split across two of them.
        r.start(script({"out", input, "sleep", "20", "out", "ta", "sleep", "20", "out", "il"}));
        std::vector<std::string> lines;
        while (auto line = r.read_line(10s, c.cr, c.bs)) {
            // A time-out also yields a value, an empty string, so without this check a stalled
            // child would keep the loop going. Only the end of the output yields nullopt and
            // leaves the loop.
            ASSERT_FALSE(r.timed_out());
            lines.push_back(*line);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(r.wait_for(10s), 0);
    }
}

// Walks through the three answers of a read: text, an empty string with timed_out() set while the
// child lives, and nullopt once the output has ended. A wait that runs out of time gives nullopt
// and leaves the child running.
TEST(ProcessRunner, ReadTimeOutsThenStop) {
    ProcessRunner r;
    r.start(script({"out", "first\\n", "sleep", "20000"}));
    EXPECT_EQ(r.read_line(10s), "first");
    EXPECT_EQ(r.read_line(20ms), "");
    EXPECT_TRUE(r.timed_out());
    EXPECT_EQ(r.read_some(20ms), "");
    EXPECT_TRUE(r.running());
    EXPECT_EQ(r.wait_for(20ms), std::nullopt);
    r.terminate();
    EXPECT_EQ(r.wait_for(10s), -SIGTERM);
    EXPECT_FALSE(r.running());
    EXPECT_EQ(r.read_some(10s), std::nullopt);
    r.kill();  // after the end: no signal goes anywhere
    EXPECT_EQ(r.exit_code(), -SIGTERM);
}

TEST(ProcessRunner, StopReachesTheWholeGroupOfOurChild) {
    ProcessRunner r;
    r.start(script({"fork-sleeper", "20000", "sleep", "20000"}));
    const auto line = r.read_line(10s);
    // Has to hold before the line is taken apart: "child:" is six characters long, so substr(6) of
    // "child:1234" leaves the pid "1234".
    ASSERT_TRUE(line && line->rfind("child:", 0) == 0) << line.value_or("<end>");
    const pid_t grandchild = std::stoi(line->substr(6));
    r.kill();
    EXPECT_EQ(r.wait(), -SIGKILL);
    // The signal went to the child, yet the grandchild must end too, which works because the child
    // leads a process group of its own. The grandchild is not ours to wait for, hence the polling.
    EXPECT_TRUE(process_gone(grandchild));
}

TEST(ProcessRunner, InteractiveStdinAndAGoneReader) {
    ProcessOptions o;
    o.stdin_mode = StdinMode::Pipe;
    ProcessRunner r;
    r.start(script({"cat"}), o);
    // Unlike run(), which closes an empty stdin pipe at once, start() leaves it open, so the
    // exchange can go back and forth until close_stdin().
    EXPECT_TRUE(r.write_stdin("hello\n"));
    EXPECT_EQ(r.read_line(10s), "hello");
    EXPECT_TRUE(r.write_stdin("again\n"));
    r.close_stdin();
    EXPECT_FALSE(r.write_stdin("late"));
    // Closing stdin does not discard what was already written: the child still reads "again",
    // echoes it, and only then sees end of file and exits.
    EXPECT_EQ(r.read_line(10s), "again");
    EXPECT_EQ(r.read_line(10s), std::nullopt);
    EXPECT_EQ(r.wait(), 0);

    // The child is gone: writing must fail, not end this program by SIGPIPE.
    ProcessRunner gone;
    gone.start(script({"exit", "0"}), o);
    // Waiting first makes sure that the only reader of the pipe is gone, so the write below meets
    // a broken pipe and not one that merely fills up.
    EXPECT_EQ(gone.wait_for(10s), 0);
    EXPECT_FALSE(gone.write_stdin(std::string(100000, 'z')));
}

TEST(ProcessRunner, WaitKeepsTheOutputOfAChattyChild) {
    ProcessRunner r;
    r.start(script({"flood", "2000000", "exit", "4"}));
    ASSERT_EQ(r.wait_for(30s), 4);  // would never end if the full pipe were not emptied
    std::string all;
    while (auto chunk = r.read_some(10s)) all += *chunk;
    // What wait_for() drained to let the child finish must be kept for later reads, to the last
    // byte, even though the child has already been reaped.
    EXPECT_EQ(all.size(), 2000000u);
}

TEST(ProcessRunner, DestructorStopsARunningChild) {
    pid_t pid = -1;
    {
        ProcessRunner r;
        r.start(script({"sleep", "20000"}));
        pid = r.pid();
        ASSERT_GT(pid, 0);
    }
    errno = 0;
    // Signal 0 delivers nothing and only asks whether the pid exists. A dead child that was not
    // yet reaped would still be found, so ESRCH shows that the destructor both ended the child and
    // waited for it.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A tool ends with the program that started it however that ends, here a small program of its own
// killed by SIGKILL; a child started to outlive it stays.
TEST(ProcessRunner, AChildEndsWithTheProgramThatStartedIt) {
    for (const bool end_with_parent : {true, false}) {
        SCOPED_TRACE(end_with_parent ? "a tool" : "a child meant to outlive us");
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t program = fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            close(report[0]);
            ProcessOptions o;
            o.end_with_parent = end_with_parent;
            try {
                ProcessRunner r;
                r.start(script({"sleep", "60000"}), o);
                const int pid = r.pid();
                if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(1);
                // The program never leaves this loop, so the runner's destructor cannot run. When
                // SIGKILL comes, only the kernel's tie can end the child.
                for (;;) pause();
            } catch (...) {
                _exit(1);
            }
        }
        // Our copy of the write end must go before the read: if the program fails without
        // reporting, the read then returns end of file instead of blocking for good.
        close(report[1]);
        int child = -1;
        const bool reported = read(report[0], &child, sizeof child) == sizeof child;
        close(report[0]);
        ::kill(program, SIGKILL);
        waitpid(program, nullptr, 0);
        // Checked only after the program has been killed and reaped, because a failed assertion
        // leaves the test at once.
        ASSERT_TRUE(reported);
        if (end_with_parent) {
            EXPECT_TRUE(process_gone(child));
        } else {
            // That nothing happens cannot be polled for, so a wrongly sent signal gets 300 ms to
            // arrive before the child is looked at.
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(process_running(child));
        }
        if (process_running(child)) ::kill(child, SIGKILL);  // ours, started by our own child
    }
}

// The kernel ties a child to the thread that started it: one meant to outlive that thread (a
// tunnel watched from another) says so; a tool run is over before its thread ends.
TEST(ProcessRunner, AChildMeantToOutliveItsThreadStays) {
    for (const bool end_with_parent : {true, false}) {
        SCOPED_TRACE(end_with_parent ? "a tool" : "a child meant to outlive its thread");
        ProcessRunner r;
        // The runner lives outside the thread and the join ends the thread right after the start,
        // so the child loses its starting thread while its process and its runner live on.
        std::thread([&] {
            ProcessOptions o;
            o.end_with_parent = end_with_parent;
            r.start(script({"sleep", "60000"}), o);
        }).join();
        if (end_with_parent) {
            EXPECT_EQ(r.wait_for(30s), -SIGKILL);
        } else {
            EXPECT_EQ(r.wait_for(300ms), std::nullopt);
            EXPECT_TRUE(r.running());
        }
    }
}

// In the child, before its tie to the parent: the parent is killed, and the child waits until it
// has another.
void kill_parent_then_wait() {
    // Runs between fork and exec, where only async-signal-safe calls are allowed; getppid, kill
    // and nanosleep are. The parent's pid is kept so that the loop can see it change, checking
    // every 1 ms for at most 120 s.
    const pid_t parent = ::getppid();
    ::kill(parent, SIGKILL);
    const struct timespec ms {0, 1000000};
    for (int i = 0; i < 120000 && ::getppid() == parent; ++i) ::nanosleep(&ms, nullptr);
}

// A child whose parent died before the tie took hold would never get its signal: it ends before
// it becomes its program. The parent is a program of its own, under a reaper that then takes the
// child up and reads how it ended ("exit 7" had it run).
TEST(ProcessRunner, AChildWhoseParentDiedBeforeTheTieEndsAtOnce) {
    const pid_t reaper = fork();
    ASSERT_GE(reaper, 0);
    if (reaper == 0) {
        ::alarm(120);  // whatever happens, this process ends
        // Orphans below this process are now handed to it and not to init, which is what allows
        // the waitpid further down to collect the child. The exit codes from 10 to 15 tell which
        // stage went wrong.
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(10);
        const pid_t program = fork();
        if (program < 0) _exit(11);
        if (program == 0) {
            // Set after the fork, so the hook exists only in this program's copy of the memory and
            // later tests in the parent are not affected.
            ProcessRunner::set_after_fork_hook_for_tests(kill_parent_then_wait);
            try {
                ProcessRunner r;
                r.start(script({"exit", "7"}));
                r.wait();
            } catch (...) {
            }
            _exit(12);  // the child's hook kills us first
        }
        int status = 0;
        if (waitpid(program, &status, 0) != program || !WIFSIGNALED(status)) _exit(13);
        // The program has been reaped, so the only child left to wait for is the orphan that was
        // handed over.
        const pid_t orphan = waitpid(-1, &status, 0);
        if (orphan <= 0) _exit(14);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 15);
    }
    int status = 0;
    ASSERT_EQ(waitpid(reaper, &status, 0), reaper);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127) << "7: the child ran its program without a parent to end with";
}

// The tie compares the parent's process id, which a program that is pid 1 (a container's only
// program) has too: its tools run.
TEST(ProcessRunner, AProgramThatIsPidOneRunsItsTools) {
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        ::alarm(120);
        // The new namespace applies to children made from now on and not to the caller, so it
        // takes another fork to get a process that is pid 1.
        if (::unshare(CLONE_NEWPID) != 0) _exit(77);
        const pid_t init = fork();
        if (init < 0) _exit(10);
        if (init == 0) {
            if (::getpid() != 1) _exit(11);
            try {
                _exit(ProcessRunner::run(script({"exit", "7"}), {}, 60s).exit_code);
            } catch (...) {
                _exit(12);
            }
        }
        int status = 0;
        if (waitpid(init, &status, 0) != init) _exit(13);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    // 77 is the code given above when unshare was refused, often for lack of privilege, so the
    // test is skipped and not failed.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no new process namespace may be made here";
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// A thread that holds the stops back (the PAR2 team's members do) starts a tool that takes them:
// the child begins with no signal blocked, whatever its starter's mask.
TEST(ProcessRunner, AChildStartsWithNoSignalBlocked) {
    std::string status;
    // The signal mask belongs to a thread, so blocking the signals in a thread of its own leaves
    // the test's main thread as it was.
    std::thread([&] {
        sigset_t stops;
        sigemptyset(&stops);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        status = ProcessRunner::run({"/bin/cat", "/proc/self/status"}, {}, 60s).output;
    }).join();
    // A blocked signal n sets bit n - 1. Had the mask been passed on through fork and exec, SIGHUP
    // (1), SIGINT (2) and SIGTERM (15) would give 1 + 2 + 0x4000, and the line would end in 4003.
    EXPECT_THAT(status, HasSubstr("\nSigBlk:\t0000000000000000\n"));
}

TEST(ProcessRunner, RunEndsWhenItsStopHookSaysSo) {
    std::atomic<int> polls{0};
    ProcessOptions o;
    // Answers no to the first three polls and yes from the fourth on, so the run must keep asking
    // while the child sleeps. The count is reset for each round.
    o.stop_requested = [&] { return ++polls > 3; };
    // With and without a deadline; output open or closed.
    for (const std::optional<std::chrono::milliseconds> deadline : {std::optional<std::chrono::milliseconds>{},
                                                                    std::optional<std::chrono::milliseconds>{60s}}) {
        polls = 0;
        const auto res = ProcessRunner::run(script({"out", "x\\n", "sleep", "20000"}), o, deadline);
        EXPECT_TRUE(res.stopped);
        EXPECT_FALSE(res.timed_out);
        EXPECT_EQ(res.exit_code, -SIGKILL);
        // A stopped run still hands over what the child had printed before it was killed.
        EXPECT_EQ(res.output, "x\n");
    }
    // A hook that never fires changes nothing.
    o.stop_requested = [] { return false; };
    const auto done = ProcessRunner::run(script({"out", "y\\n"}), o);
    EXPECT_FALSE(done.stopped);
    EXPECT_EQ(done.exit_code, 0);
}

}  // namespace
}  // namespace nimbex
