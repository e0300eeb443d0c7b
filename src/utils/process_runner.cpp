#include "src/utils/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "src/utils/os_error.h"

extern char** environ;

namespace nimbex {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<void (*)()> g_after_fork_hook{nullptr};

constexpr const char* kSystemDirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                       "/usr/bin",        "/sbin",          "/bin"};

// What the child reports through the error pipe when it cannot become the program.
struct ChildFailure {
    int stage;  // 1: chdir, 2: exec, 3: the tie to the parent
    int err;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#endif
    (void)pid;
    return -1;
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the whole program.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !already_pending) {
        const struct timespec zero {};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = saved;
    return n;
}

// Moves `fd` onto `target` in the child; dup2 onto itself would keep close-on-exec set.
void child_dup(int fd, int target) {
    if (fd == target) {
        ::fcntl(fd, F_SETFD, 0);
    } else {
        ::dup2(fd, target);
    }
}

// Reads what a non-blocking pipe holds into `buf`, at most 1 MiB a call (a flooding child must not
// keep us here forever): the bytes read, or -1 at the end of the output (a read error counts as
// the end too).
long read_available(int fd, bool& eof, std::string& buf) {
    long total = 0;
    char chunk[65536];
    while (total < (1 << 20)) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            buf.append(chunk, size_t(n));
            total += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return total;
        } else {
            eof = true;
            return total > 0 ? total : -1;
        }
    }
    return total;
}

[[noreturn]] void child_fail(int err_fd, int stage) {
    const ChildFailure failure{stage, errno};
    ssize_t ignored = ::write(err_fd, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

// Everything the child needs, made before the fork: between fork and exec only async-signal-safe
// calls are allowed (other threads may hold the allocator's locks). It points into the arguments
// it was given and into its own strings, so it stays where it was made.
struct ChildImage {
    std::string program;
    std::string cwd;
    std::vector<char*> argv;
    std::vector<std::string> env_strings;
    std::vector<char*> env;

    ChildImage(const std::vector<std::string>& args, const ProcessOptions& options)
        : program(resolve(args[0])), cwd(options.cwd.string()) {
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            const std::string key(entry.substr(0, entry.find('=')));
            bool drop = options.env_set.count(key) > 0;
            for (const auto& u : options.env_unset) drop = drop || u == key;
            if (!drop) env_strings.emplace_back(entry);
        }
        for (const auto& [k, v] : options.env_set) env_strings.push_back(k + "=" + v);
        for (auto& s : env_strings) env.push_back(s.data());
        env.push_back(nullptr);
    }
    ChildImage(const ChildImage&) = delete;
    ChildImage& operator=(const ChildImage&) = delete;

    // An absolute path as given; a bare name from the fixed system folders.
    static std::string resolve(const std::string& name) {
        if (name.find('/') != std::string::npos) return name;
        auto found = ProcessRunner::find_system_program(name);
        if (!found) throw OsError(ENOENT, name);
        return found->string();
    }
};

// The descriptors of a start: the child's output, its standard error when kept apart, its input,
// and the pipe on which it reports a failure to become its program. Those still held here are
// closed when the start ends (the child never returns to close them).
struct ChildPipes {
    int out[2] = {-1, -1}, stderr_out[2] = {-1, -1}, in[2] = {-1, -1}, report[2] = {-1, -1};
    int devnull = -1;

    ChildPipes() = default;
    ChildPipes(const ChildPipes&) = delete;
    ChildPipes& operator=(const ChildPipes&) = delete;
    ~ChildPipes() {
        for (int* fd : {&out[0], &out[1], &stderr_out[0], &stderr_out[1], &in[0], &in[1], &report[0], &report[1],
                        &devnull})
            close_fd(*fd);
    }

    void open(const ProcessOptions& options) {
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
            (options.separate_stderr && ::pipe2(stderr_out, O_CLOEXEC) != 0) ||
            (options.stdin_mode == StdinMode::Pipe && ::pipe2(in, O_CLOEXEC) != 0)) {
            throw OsError(errno, "pipe");
        }
        if (options.stdin_mode == StdinMode::Closed) {
            // A closed input reads as end of file; fd 0 itself stays taken so no other file lands on it.
            devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (devnull < 0) throw OsError(errno, "/dev/null");
        }
    }

    // Our ends only: the child has its own copies.
    void close_child_ends() {
        close_fd(out[1]);
        close_fd(stderr_out[1]);
        close_fd(in[0]);
        close_fd(devnull);
        close_fd(report[1]);
    }
};

// The child's steps from fork to exec.
void reset_signals() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

// SIGKILL when the thread that forked us ends. A parent that died before this took hold (killed
// right after the fork) has left us with another parent: end at once.
void tie_to_parent(pid_t parent, int report_fd) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, 3);
    if (::getppid() != parent) ::_exit(127);
}

void bind_stdio(const ChildPipes& p, StdinMode stdin_mode) {
    if (stdin_mode == StdinMode::Pipe) child_dup(p.in[0], 0);
    if (stdin_mode == StdinMode::Closed) child_dup(p.devnull, 0);
    child_dup(p.out[1], 1);
    child_dup(p.stderr_out[1] >= 0 ? p.stderr_out[1] : p.out[1], 2);
}

// Descriptors of other threads that lack close-on-exec must not reach the tool; the report pipe
// closes itself at exec.
void close_other_fds(int report_fd) {
    if (report_fd > 3) ::close_range(3, unsigned(report_fd) - 1, 0);
    if (report_fd >= 3) ::close_range(unsigned(report_fd) + 1, ~0U, 0);
}

[[noreturn]] void become_program(const ChildImage& image, const ChildPipes& p, const ProcessOptions& options,
                                 pid_t parent, void (*after_fork)()) {
    if (after_fork) after_fork();
    ::setpgid(0, 0);
    reset_signals();
    if (options.end_with_parent) tie_to_parent(parent, p.report[1]);
    bind_stdio(p, options.stdin_mode);
    if (!image.cwd.empty() && ::chdir(image.cwd.c_str()) != 0) child_fail(p.report[1], 1);
    if (options.niceness != 0) {
        // An increment the user may not make (raising priority) is refused: run as inherited.
        errno = 0;
        ::nice(options.niceness);
    }
    close_other_fds(p.report[1]);
    ::execve(image.program.c_str(), image.argv.data(), image.env.data());
    child_fail(p.report[1], 2);
}

// Waits until the child has become its program (the report pipe closes at exec) or said why it
// could not; then it is reaped and the reason thrown.
void await_exec(pid_t pid, ChildPipes& p, const ChildImage& image, const std::string& name) {
    p.close_child_ends();
    ChildFailure failure{};
    ssize_t n;
    do {
        n = ::read(p.report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof failure)) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw OsError(failure.err, failure.stage == 1 ? image.cwd : name);
}

}  // namespace

ProcessRunner::~ProcessRunner() {
    if (_pid > 0 && !_exit_code && !reap(false)) {
        kill();
        reap(true);
    }
    close_fds();
}

void ProcessRunner::close_fds() {
    close_fd(_out_fd);
    close_fd(_err_fd);
    close_fd(_in_fd);
    close_fd(_pidfd);
}

void ProcessRunner::set_after_fork_hook_for_tests(void (*hook)()) { g_after_fork_hook = hook; }

std::optional<std::filesystem::path> ProcessRunner::find_system_program(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    for (const char* dir : kSystemDirs) {
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

void ProcessRunner::start(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv[0].empty()) throw OsError(EINVAL, "");
    if (_pid > 0) throw std::logic_error("ProcessRunner::start called twice");
    const ChildImage image(argv, options);
    ChildPipes pipes;
    pipes.open(options);
    const pid_t parent = ::getpid();  // the process, not the thread: what getppid() gives the child
    void (*const after_fork)() = g_after_fork_hook.load();
    const pid_t pid = ::fork();
    if (pid < 0) throw OsError(errno, image.program);
    if (pid == 0) become_program(image, pipes, options, parent, after_fork);
    ::setpgid(pid, pid);  // also from this side, so a signal sent right away reaches the group
    await_exec(pid, pipes, image, argv[0]);
    adopt(pid, std::exchange(pipes.out[0], -1), std::exchange(pipes.stderr_out[0], -1),
          std::exchange(pipes.in[1], -1), options);
}

void ProcessRunner::adopt(int pid, int out_fd, int err_fd, int in_fd, const ProcessOptions& options) {
    _pid = pid;
    _out_fd = out_fd;
    _err_fd = err_fd;
    _err_eof = _err_fd < 0;
    _err_buffer.clear();
    _in_fd = in_fd;
    _pidfd = open_pidfd(pid);
    _exit_code.reset();
    _eof = false;
    _timed_out = false;
    _buffer.clear();
    set_nonblocking(_out_fd);
    if (_err_fd >= 0) set_nonblocking(_err_fd);
    if (_in_fd >= 0) {
        set_nonblocking(_in_fd);
        if (options.stdin_data) {
            _stdin_pending = *options.stdin_data;
            _close_stdin_when_written = true;
            flush_pending_stdin();
        }
    }
}

bool ProcessRunner::reap(bool block) {
    if (_exit_code) return true;
    if (_pid <= 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == _pid) {
        if (WIFEXITED(status)) _exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) _exit_code = -WTERMSIG(status);
        else _exit_code = 255;
    } else if (r < 0 && errno == ECHILD) {
        _exit_code = 255;  // reaped behind our back (SIGCHLD ignored): the code is lost
    } else {
        return false;
    }
    close_fd(_pidfd);
    return true;
}

bool ProcessRunner::running() { return _pid > 0 && !reap(false); }

void ProcessRunner::drain_stderr() {
    if (_err_fd >= 0 && !_err_eof) read_available(_err_fd, _err_eof, _err_buffer);
}

long ProcessRunner::fill_buffer() {
    // Standard error kept apart is taken along, so a child never blocks on it.
    drain_stderr();
    if (_out_fd < 0 || _eof) return -1;
    return read_available(_out_fd, _eof, _buffer);
}

void ProcessRunner::flush_pending_stdin() {
    while (!_stdin_pending.empty() && _in_fd >= 0) {
        const ssize_t n = write_without_sigpipe(_in_fd, _stdin_pending.data(), _stdin_pending.size());
        if (n > 0) {
            _stdin_pending.erase(0, size_t(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            close_stdin();  // the child closed its end
            return;
        }
    }
    if (_stdin_pending.empty() && _close_stdin_when_written) close_stdin();
}

void ProcessRunner::poll_once(std::optional<Clock::time_point> deadline) {
    struct pollfd fds[4];
    nfds_t count = 0;
    int pid_index = -1, in_index = -1, err_index = -1;
    if (_out_fd >= 0 && !_eof) fds[count++] = {_out_fd, POLLIN, 0};  // the callers read it
    if (_err_fd >= 0 && !_err_eof) {
        err_index = int(count);
        fds[count++] = {_err_fd, POLLIN, 0};
    }
    if (_pidfd >= 0 && !_exit_code) {
        pid_index = int(count);
        fds[count++] = {_pidfd, POLLIN, 0};
    }
    if (_in_fd >= 0 && !_stdin_pending.empty()) {
        in_index = int(count);
        fds[count++] = {_in_fd, POLLOUT, 0};
    }
    int timeout_ms = -1;
    if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout_ms = int(std::max<long long>(0, std::min<long long>(left, 24LL * 3600 * 1000)));
    }
    // Without a process descriptor the child's end is found by looking every few milliseconds.
    if (_pid > 0 && !_exit_code && _pidfd < 0) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
    if (count == 0 && timeout_ms < 0) timeout_ms = 10;
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready <= 0) {
        if (_pidfd < 0) reap(false);
        return;
    }
    if (pid_index >= 0 && fds[pid_index].revents) reap(false);
    if (err_index >= 0 && fds[err_index].revents) drain_stderr();
    if (in_index >= 0 && fds[in_index].revents) flush_pending_stdin();
}

std::optional<std::string> ProcessRunner::read_some(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!_buffer.empty()) return std::exchange(_buffer, {});
        if (fill_buffer() < 0) {
            if (_buffer.empty()) return std::nullopt;
            continue;
        }
        if (!_buffer.empty()) continue;
        if (Clock::now() >= deadline) return std::string();
        poll_once(deadline);
    }
}

std::optional<std::string> ProcessRunner::read_line(std::chrono::milliseconds timeout, bool cr_ends_line,
                                                    bool bs_ends_line) {
    _timed_out = false;
    const auto deadline = Clock::now() + timeout;
    size_t scanned = 0;  // bytes of _buffer already known to hold no terminator
    for (;;) {
        size_t start = 0;
        for (size_t i = scanned; i < _buffer.size(); ++i) {
            const char c = _buffer[i];
            if (!(c == '\n' || (cr_ends_line && c == '\r') || (bs_ends_line && c == '\b'))) continue;
            size_t end = i;
            if (c == '\n' && !cr_ends_line && end > start && _buffer[end - 1] == '\r') --end;
            if (end > start) {
                std::string line = _buffer.substr(start, end - start);
                _buffer.erase(0, i + 1);
                return line;
            }
            start = i + 1;  // empty segment (terminator runs such as CR LF or many backspaces)
        }
        _buffer.erase(0, start);
        scanned = _buffer.size();
        const bool at_end = _eof || _out_fd < 0;
        if (at_end) {
            if (_buffer.empty()) return std::nullopt;
            return std::exchange(_buffer, {});  // last line without terminator
        }
        const long got = fill_buffer();
        if (got != 0) continue;  // new bytes, or end of output: look again
        if (Clock::now() >= deadline) {
            _timed_out = true;
            return std::string();
        }
        poll_once(deadline);
    }
}

bool ProcessRunner::write_stdin(std::string_view data) {
    if (_in_fd < 0) return false;
    _stdin_pending.append(data);
    for (;;) {
        flush_pending_stdin();
        if (_in_fd < 0) return false;
        if (_stdin_pending.empty()) return true;
        // Keep taking the child's output while waiting, so neither side blocks the other.
        fill_buffer();
        poll_once(std::nullopt);
    }
}

void ProcessRunner::close_stdin() {
    close_fd(_in_fd);
    _stdin_pending.clear();
    _close_stdin_when_written = false;
}

std::optional<int> ProcessRunner::wait_for(std::chrono::milliseconds timeout) {
    if (_pid <= 0) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (reap(false)) return _exit_code;
        // Output is kept for later reads: a child blocked on a full pipe would never end.
        fill_buffer();
        if (Clock::now() >= deadline) return std::nullopt;
        poll_once(deadline);
    }
}

int ProcessRunner::wait() {
    if (_pid <= 0) throw std::logic_error("ProcessRunner::wait without a started child");
    for (;;) {
        if (reap(false)) return *_exit_code;
        fill_buffer();
        poll_once(std::nullopt);
    }
}

void ProcessRunner::terminate() {
    if (_pid <= 0 || reap(false)) return;  // never signal a pid that is no longer ours
    ::kill(-_pid, SIGTERM);
    ::kill(_pid, SIGTERM);
}

void ProcessRunner::kill() {
    if (_pid <= 0 || reap(false)) return;
    ::kill(-_pid, SIGKILL);
    ::kill(_pid, SIGKILL);
}

ProcessRunner::Result ProcessRunner::run(const std::vector<std::string>& argv, const ProcessOptions& options,
                                         std::optional<std::chrono::milliseconds> timeout) {
    ProcessRunner runner;
    runner.start(argv, options);
    if (options.stdin_mode == StdinMode::Pipe && !options.stdin_data) runner.close_stdin();  // nobody else can write
    Result result;
    std::optional<Clock::time_point> deadline, quiet_until;
    if (timeout) deadline = Clock::now() + *timeout;
    const auto& idle = options.idle_timeout;
    if (idle) quiet_until = Clock::now() + *idle;
    // The nearer of the whole run's deadline and the end of the allowed silence.
    auto limit = [&]() -> std::optional<Clock::time_point> {
        if (deadline && quiet_until) return std::min(*deadline, *quiet_until);
        return deadline ? deadline : quiet_until;
    };
    const auto& stop = options.stop_requested;
    // With a stop hook no single wait lasts longer than this, so a stop is seen soon.
    auto next_wait = [&]() -> std::optional<Clock::time_point> {
        if (!stop) return limit();
        const auto soon = Clock::now() + std::chrono::milliseconds(100);
        return limit() ? std::min(*limit(), soon) : soon;
    };
    for (;;) {
        if (limit() && Clock::now() >= *limit()) {
            runner.kill();
            result.timed_out = true;
            break;
        }
        if (stop && stop()) {
            runner.kill();
            result.stopped = true;
            break;
        }
        const long got = runner.fill_buffer();
        if (got < 0) break;
        if (got > 0) {
            if (idle) quiet_until = Clock::now() + *idle;
            continue;
        }
        if (runner._exit_code) {
            // The child has ended and its output is all in the pipe; a grandchild that keeps the
            // pipe open does not keep us waiting.
            runner.fill_buffer();
            break;
        }
        runner.poll_once(next_wait());
    }
    // Output closed but the child still runs: wait for it, still watching the stop hook.
    while (stop && !result.timed_out && !result.stopped && !runner.reap(false)) {
        if (stop()) {
            runner.kill();
            result.stopped = true;
            break;
        }
        if (limit() && Clock::now() >= *limit()) break;
        runner.wait_for(std::chrono::milliseconds(100));
    }
    if (!result.timed_out && !result.stopped && limit() && !runner.reap(false)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit() - Clock::now());
        if (!runner.wait_for(std::max(left, std::chrono::milliseconds(0)))) {
            runner.kill();
            result.timed_out = true;
        }
    }
    result.exit_code = runner.wait();
    runner.fill_buffer();
    result.output = std::move(runner._buffer);
    result.error_output = std::move(runner._err_buffer);
    return result;
}

}  // namespace nimbex
