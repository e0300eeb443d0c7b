#pragma once
// Runs a child program with an argv (never a shell). Standard output and error are merged into one
// pipe, or on request kept apart (each its own pipe; neither ever reaches our own terminal or log
// unread). The child gets the requested niceness (a refused change is ignored), its own process group,
// and standard input closed, inherited, or a pipe the parent writes (for passwords: nothing secret
// ever goes on the command line). Exit code -N means death by signal N. Unless asked otherwise the
// child is killed when the thread that started it ends, so that no tool outlives the program
// however the program ends.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbex {

enum class StdinMode { Closed, Inherit, Pipe };

struct ProcessOptions {
    std::filesystem::path cwd;                        // empty: inherit
    int niceness = 0;                                 // 0: unchanged
    StdinMode stdin_mode = StdinMode::Closed;
    std::optional<std::string> stdin_data;            // written then closed when mode is Pipe
    std::map<std::string, std::string> env_set;       // added to / replacing the inherited environment
    std::vector<std::string> env_unset;
    bool separate_stderr = false;                     // standard error into Result::error_output
    // run(): polled about every 100 ms; true kills the child we started (Result::stopped).
    std::function<bool()> stop_requested;
    // run(): a child that writes nothing for this long is killed (Result::timed_out); one that keeps
    // writing may run past run()'s own time-out only when that is not given.
    std::optional<std::chrono::milliseconds> idle_timeout;
    // The child gets SIGKILL when the thread that started it ends (the program's end, a crash or a
    // kill included). False for a child meant to outlive that thread: a tunnel watched from another
    // thread, a program that opens a file for the user. A set-user-ID program (pkexec) drops this
    // at its start: such a child must end by itself.
    bool end_with_parent = true;
};

class ProcessRunner {
public:
    ProcessRunner() = default;
    ~ProcessRunner();  // stops a still-running child (SIGKILL) and reaps it
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    // Starts argv[0] (an absolute path, or looked up in the fixed system folders when it has no "/").
    // Throws OsError when the program cannot be started.
    void start(const std::vector<std::string>& argv, const ProcessOptions& options = {});

    int pid() const { return _pid; }
    bool running();

    // Reads what is available, waiting up to the time-out; std::nullopt at end of output.
    // Returns an empty string when the time-out passed with nothing new.
    std::optional<std::string> read_some(std::chrono::milliseconds timeout);
    // Reads one line. A line ends at LF (a CR right before it is dropped); when `cr_ends_line` also
    // at CR, and when `bs_ends_line` also at a run of backspaces. The terminator is not included;
    // empty segments are skipped. A last line without terminator is returned at end of output.
    // std::nullopt at end of output; "" (with timed_out() true) when the time-out passed.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout, bool cr_ends_line = false,
                                         bool bs_ends_line = false);
    bool timed_out() const { return _timed_out; }

    // Writes to the child's standard input (mode Pipe); false when the pipe is closed. Output the
    // child writes meanwhile is kept for the read calls, so a chatty child cannot block us.
    bool write_stdin(std::string_view data);
    void close_stdin();

    // Waits for the child; std::nullopt when the time-out passed (child still running).
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    int wait();  // unbounded
    std::optional<int> exit_code() const { return _exit_code; }

    // Signals the child we started (and its process group), never anything else.
    void terminate();  // SIGTERM
    void kill();       // SIGKILL

    struct Result {
        int exit_code = 0;
        bool timed_out = false;  // killed because the time-out passed
        bool stopped = false;    // killed because stop_requested said so
        std::string output;        // merged stdout + stderr; stdout alone with separate_stderr
        std::string error_output;  // stderr, with separate_stderr
    };
    // Runs to the end, collecting the output. A time-out kills the child (exit code -9).
    static Result run(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Looks a program up in the fixed system folders (/usr/local/sbin ... /bin), not along PATH.
    static std::optional<std::filesystem::path> find_system_program(const std::string& name);

    // Tests: `hook` runs in each child right after the fork, before it ties itself to its parent
    // (async-signal-safe calls only), to end the parent in that gap. nullptr: none.
    static void set_after_fork_hook_for_tests(void (*hook)());

private:
    // Takes over a child that has become its program, with our ends of its pipes.
    void adopt(int pid, int out_fd, int err_fd, int in_fd, const ProcessOptions& options);

    int _pid = -1;
    int _out_fd = -1;
    int _err_fd = -1;                // standard error, when kept apart
    bool _err_eof = false;
    std::string _err_buffer;
    int _in_fd = -1;
    int _pidfd = -1;                 // readable when the child has ended (-1: poll by time)
    std::string _stdin_pending;      // start's stdin_data not yet taken by the child
    bool _close_stdin_when_written = false;
    std::optional<int> _exit_code;
    bool _timed_out = false;
    bool _eof = false;
    std::string _buffer;
    bool reap(bool block);
    // Waits until output is readable, the child ended or the deadline passed; moves pending stdin on.
    void poll_once(std::optional<std::chrono::steady_clock::time_point> deadline);
    long fill_buffer();  // reads what is there into _buffer: bytes read, or -1 at end of output
    void drain_stderr();  // reads what standard error holds into _err_buffer
    void flush_pending_stdin();
    void close_fds();
};

}  // namespace nimbex
