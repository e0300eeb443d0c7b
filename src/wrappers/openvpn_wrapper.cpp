/*
 * Runs one OpenVPN child through the helper program and reports its progress as Qt signals.
 * connect() clears leftovers, stores the credentials in a file, starts the child and gives it to a
 * monitor thread, which reads the output line by line and passes it to the line handler.
 * disconnect() clears `_running` first, so that the monitor ends without reporting, and then stops
 * and reaps the child. `_process`, the credentials path and the child's runner each have their own
 * mutex, and the slow waits hold the runner's lock but not `_process_mutex`.
 */
#include "src/wrappers/openvpn_wrapper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/process_runner.h"
#include "src/wrappers/vpn_privilege.h"
#include "src/utils/text_format.h"

namespace nimbex {

// Held by shared_ptr from both `_process` and the monitor's thread function, so the runner stays
// alive when disconnect() resets `_process` while the monitor is still in its loop.
struct OpenVPNChild {
    std::mutex mutex;
    ProcessRunner runner;
};

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const Logger& log() {
    static const Logger logger("src.wrappers.openvpn_wrapper");
    return logger;
}

using text::trim;

// Formats pids for the log: 12 and 34 give "[12, 34]", an empty list gives "[]".
std::string id_list(const std::vector<int>& pids) {
    std::string s = "[";
    for (size_t i = 0; i < pids.size(); ++i) s += (i ? ", " : "") + std::to_string(pids[i]);
    return s + "]";
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

OpenVPNWrapper::OpenVPNWrapper(const fs::path& binary_path) : QObject(nullptr) {
    if (!paths::is_file(binary_path)) throw std::runtime_error("OpenVPN binary not found: " + binary_path.string());
    _binary = binary_path.string();
    // Taken once here and handed to each check_helper call before the helper runs.
    _helper_digest = vpn::expected_helper_digest();
    // An installed, root-owned tool folder is already right; only a differing mode is changed.
    struct stat st {};
    if (::stat(_binary.c_str(), &st) != 0) throw OsError::from_errno(_binary);
    // The mask takes in the setuid, setgid and sticky bits, so 04755 also counts as different and
    // becomes 0755. Calling chmod regardless would fail for a user who does not own the file, even
    // with the right mode in place.
    if ((st.st_mode & 07777) != 0755 && ::chmod(_binary.c_str(), 0755) != 0) throw OsError::from_errno(_binary);
}

OpenVPNWrapper::~OpenVPNWrapper() {
    // The flag must fall before the join: the monitor then leaves its loop after the current read,
    // and its compare-exchange fails, so it queues no disconnected() on an object that is going
    // away. Without the join the thread would go on using destroyed members.
    _running.store(false);
    if (_monitor_thread.joinable()) _monitor_thread.join();  // ends within one read time-out
}

fs::path OpenVPNWrapper::helper() const { return vpn::helper_path(_binary); }

// True means that the child process runs, not that the tunnel is up: it holds from the start,
// before connected() is emitted. The pointer is copied and `_process_mutex` released before the
// child's lock is taken, because the monitor holds that one for reads of up to 50 ms.
bool OpenVPNWrapper::is_connected() {
    if (!_running.load()) return false;
    std::shared_ptr<OpenVPNChild> child;
    {
        std::lock_guard lk(_process_mutex);
        child = _process;
    }
    if (!child) return false;
    std::lock_guard clk(child->mutex);
    return child->runner.running();
}

std::optional<fs::path> OpenVPNWrapper::auth_file() const {
    std::lock_guard lk(_auth_mutex);
    return _auth_file;
}

// Gives {helper, "openvpn", "--config", path}, plus "--auth-file" and its path when there are
// credentials. Only the file's path appears, since command lines are visible in the process list
// and connect() also relays this one through log_line.
std::vector<std::string> OpenVPNWrapper::_start_command(const std::string& config_path,
                                                        const std::optional<fs::path>& auth) const {
    std::vector<std::string> cmd{helper().string(), "openvpn", "--config", config_path};
    if (auth) {
        cmd.push_back("--auth-file");
        cmd.push_back(auth->string());
    }
    return cmd;
}

fs::path OpenVPNWrapper::_write_auth_file(const std::string& user, const std::string& pass, const fs::path& dir) {
    // The suffix ".auth" is five characters long, the count given to mkostemps.
    // _kill_stale_openvpn finds leftovers by this prefix and suffix, so a new name has to be
    // changed there as well.
    std::string tmpl = (dir / "nimbex_ovpn_XXXXXX.auth").string();
    // mkostemps writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkostemps creates the file exclusively with mode 0600 in one step, not inherited by children.
    int fd = ::mkostemps(buf.data(), 5, O_CLOEXEC);
    if (fd < 0) throw OsError::from_errno(tmpl);
    fs::path path(buf.data());
    std::string content = user + "\n" + pass + "\n";
    size_t off = 0;
    // write may take only part of the data, so the loop goes on from `off`; an interrupted call is
    // simply repeated.
    while (off < content.size()) {
        ssize_t w = ::write(fd, content.data() + off, content.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // Saved at once, because close and unlink may overwrite errno. The partly written file
            // is removed, so a caller gets either a complete file or an exception.
            int e = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw OsError(e, path.string());
        }
        off += static_cast<size_t>(w);
    }
    // close can still report a failed write, so the path is returned only after it succeeds.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        throw OsError(e, path.string());
    }
    return path;
}

std::vector<int> OpenVPNWrapper::_parse_pids(const std::string& output) {
    std::vector<int> pids;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::string word = trim(line);
        // Fewer than ten digits keeps std::stoi within int: the largest accepted figure is
        // 999999999. " 1234 " gives 1234, while "12a", "-5" and an empty line are skipped.
        const bool digits = !word.empty() && word.size() < 10 &&
                            word.find_first_not_of("0123456789") == std::string::npos;
        if (digits) pids.push_back(std::stoi(word));
    }
    return pids;
}

// There are three outcomes: the pids, std::nullopt when the helper exits with a non-zero code, and
// an exception on a time-out or a failed helper check. Both callers catch the exception, so a
// failed listing does not stop a connect or a disconnect.
std::optional<std::vector<int>> OpenVPNWrapper::own_processes() {
    // Our helper's records, not a name pattern over every user's processes.
    vpn::check_helper(helper(), _helper_digest);
    auto r = ProcessRunner::run({helper().string(), "list", "--kind", "openvpn"}, {}, 3000ms);
    if (r.timed_out) throw std::runtime_error("listing processes timed out after 3 s");
    if (r.exit_code != 0) return std::nullopt;
    return _parse_pids(r.output);
}

// ---- connect ----------------------------------------------------------------------------------

void OpenVPNWrapper::connect(const std::string& config_path, const std::string& auth_user,
                             const std::string& auth_pass) {
    if (is_connected()) {
        log().warning("OpenVPN already connected.");
        return;
    }
    // Must come before the new credentials file is written: this sweep deletes matching files in
    // /tmp and would take the new one too. It blocks for at least a second when stale processes
    // are found.
    _kill_stale_openvpn();
    if (!paths::is_file(config_path)) {
        Q_EMIT error(q("Config file not found: " + config_path));
        return;
    }
    std::optional<fs::path> auth;
    // Both parts are needed; with only a user name or only a password, openvpn is started without
    // a credentials file.
    if (!auth_user.empty() && !auth_pass.empty()) {
        auth = _write_auth_file(auth_user, auth_pass);
        std::lock_guard lk(_auth_mutex);
        // Recorded before anything else can fail, so that _cleanup_auth finds the file on each of
        // the error paths below.
        _auth_file = auth;
    }
    std::vector<std::string> cmd = _start_command(config_path, auth);
    if (::geteuid() != 0) {
        if (!vpn::pkexec_found()) {
            Q_EMIT error(q("Root privileges required. Install policykit-1 or run as root."));
            _cleanup_auth();
            return;
        }
        // Elevation only puts one word in front: pkexec, helper, "openvpn" and so on. As root the
        // helper is started directly.
        cmd.insert(cmd.begin(), "pkexec");
    }
    try {
        vpn::check_helper(helper(), _helper_digest);  // a changed helper is never run
    } catch (const std::exception& e) {
        _cleanup_auth();
        Q_EMIT error(q(std::string("Failed to start OpenVPN: ") + e.what()));
        log().error("OpenVPN start error: {}", e.what());
        return;
    }
    log().info("OpenVPN: Connecting with {}", paths::name(config_path));
    Q_EMIT log_line(q("Running: " + vpn::join_words(cmd)));
    try {
        // The old monitor has to be gone before `_running` is set again. Otherwise it could take
        // the flag as its own, clear it at its end and report the new tunnel as disconnected.
        if (_monitor_thread.joinable()) _monitor_thread.join();  // the previous child's monitor
        auto proc = std::make_shared<OpenVPNChild>();
        ProcessOptions opts;
        opts.stdin_mode = StdinMode::Inherit;
        opts.end_with_parent = false;  // the tunnel outlives the thread that starts it; disconnect ends it
        proc->runner.start(cmd, opts);
        {
            std::lock_guard lk(_process_mutex);
            _process = proc;
        }
        // Set after `_process`, so that is_connected() finds the new child once it sees the flag,
        // and before the thread starts, because the monitor leaves its loop when the flag is
        // false.
        _running.store(true);
        _monitor_thread = NamedThread("OpenVPNMonitor", [this, proc] { _monitor(proc); },
                                      "src.wrappers.openvpn_wrapper");
    } catch (const std::exception& e) {
        _running.store(false);
        _cleanup_auth();
        Q_EMIT error(q(std::string("Failed to start OpenVPN: ") + e.what()));
        log().error("OpenVPN start error: {}", e.what());
    }
}

// Asks with SIGTERM, waits a second, then sends SIGKILL to whatever the helper still lists. Errors
// are only logged at debug level, and connect() carries on.
void OpenVPNWrapper::_kill_stale_openvpn() {
    try {
        auto pids = own_processes();
        // With no stale process the function ends here, so leftover credentials files are swept
        // only after processes were found.
        if (!pids || pids->empty()) return;
        log().warning("OpenVPN: Found {} stale process(es): {}", pids->size(), id_list(*pids));
        Q_EMIT log_line(q("Killing " + std::to_string(pids->size()) + " stale OpenVPN process(es)..."));
        for (int pid : *pids) _elevated_kill(pid, SIGTERM);
        std::this_thread::sleep_for(1s);
        if (auto again = own_processes()) {
            for (int pid : *again) {
                log().warning("OpenVPN: Force-killing stale process {}", pid);
                _elevated_kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(500ms);
        }
        // Credentials files left by an earlier run: only our own.
        for (const auto& entry : paths::list_dir("/tmp")) {
            std::string n = entry.filename().string();
            // The prefix has 12 characters and the suffix 5, so a name under 17 could match both
            // only by overlapping.
            if (n.rfind("nimbex_ovpn_", 0) != 0 || n.size() < 17 || n.substr(n.size() - 5) != ".auth") continue;
            struct stat st {};
            // lstat does not follow links, so a symbolic link with a matching name is not a
            // regular file and is left alone, as are files of other users.
            if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
            if (::unlink(entry.c_str()) == 0) log().debug("Cleaned up stale auth file: {}", entry.string());
        }
        log().info("OpenVPN: Stale processes cleaned up.");
        Q_EMIT log_line(q("Stale processes cleaned up."));
    } catch (const std::exception& e) {
        log().debug("OpenVPN: Stale process cleanup error: {}", e.what());
    }
}

void OpenVPNWrapper::_handle_output_line(const std::string& raw) {
    QString line = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())).trimmed();
    if (line.isEmpty()) return;
    Q_EMIT log_line(line);
    // The helper's own lines come before openvpn's: a refused profile or file ends the start.
    static const QString helper_mark = QStringLiteral("nimbex-vpn-helper: ");
    // Helper lines never reach the marks below. "nimbex-vpn-helper: note: x" is only relayed,
    // while "nimbex-vpn-helper: bad file" also emits "Failed to start OpenVPN: bad file".
    if (line.startsWith(helper_mark)) {
        if (!line.startsWith(helper_mark + QStringLiteral("note: ")))
            Q_EMIT error(QStringLiteral("Failed to start OpenVPN: ") + line.mid(helper_mark.size()));
        return;
    }
    // OpenVPN prints this after each completed start, a restart within the same process included,
    // so connected() can be emitted more than once per child. The error marks below leave the
    // child running; its end is reported separately, by the monitor.
    if (line.contains(QStringLiteral("Initialization Sequence Completed"))) {
        Q_EMIT connected();
        log().info("OpenVPN: Connected.");
    } else if (line.contains(QStringLiteral("AUTH_FAILED"))) {
        Q_EMIT error(QStringLiteral("Authentication failed"));
    } else if (line.contains(QStringLiteral("TLS Error"))) {
        Q_EMIT error(QStringLiteral("TLS Error: ") + line);
    }
}

// Runs on the monitor thread, so the signals for output lines are emitted from there, not from the
// thread this object lives in.
void OpenVPNWrapper::_monitor(std::shared_ptr<OpenVPNChild> child) {
    if (!child) return;
    try {
        for (;;) {
            std::optional<std::string> line;
            {
                // Short reads, so a teardown waiting for the child gets the lock in between.
                std::lock_guard lk(child->mutex);
                line = child->runner.read_line(50ms);
            }
            if (!line) break;  // end of output
            // Checked after the read, so a line that arrives once a teardown has begun is dropped
            // rather than relayed.
            if (!_running.load()) break;
            if (line->empty()) continue;  // time-out with nothing new
            _handle_output_line(*line);
        }
    } catch (const std::exception& e) {
        if (_running.load()) log().debug("OpenVPN monitor error: {}", e.what());
    }
    bool expected = true;
    // Succeeds only if nobody has cleared the flag. After disconnect() or the destructor did so,
    // the monitor stays silent and leaves the clean-up to them. `_process` stays set here, so a
    // later disconnect() still finds the ended child.
    if (_running.compare_exchange_strong(expected, false)) {
        // The child ended by itself.
        _cleanup_auth();
        _safe_emit_disconnected();
    }
}

// The path is swapped out under the lock, so when the monitor and disconnect() both call this,
// only one gets it and the other does nothing. The file is removed outside the lock.
void OpenVPNWrapper::_cleanup_auth() {
    std::optional<fs::path> path;
    {
        std::lock_guard lk(_auth_mutex);
        path.swap(_auth_file);
    }
    if (path && paths::is_file(*path)) ::unlink(path->c_str());
}

// ---- ending the tunnel --------------------------------------------------------------------------

void OpenVPNWrapper::_safe_emit_disconnected() {
    // Queued, so that receivers run from the event loop of this object's thread, whichever thread
    // calls. The slot is looked up by name: renaming it means changing this string. A direct emit
    // is the fallback when the call cannot be queued.
    if (!QMetaObject::invokeMethod(this, "_emit_disconnected_signal", Qt::QueuedConnection)) {
        try {
            Q_EMIT disconnected();
        } catch (...) {
        }
    }
}

void OpenVPNWrapper::_emit_disconnected_signal() { Q_EMIT disconnected(); }

// Tries a plain kill first and turns to the helper only on EPERM, the usual answer for a process
// running as root. It returns no result: callers learn the outcome by waiting for the child or
// listing again. The 15 s limit leaves the user time to authenticate.
void OpenVPNWrapper::_elevated_kill(int pid, int sig) {
    std::string sig_name = sig == SIGKILL ? "-9" : "-15";
    if (::kill(pid, sig) == 0) {
        log().debug("OpenVPN: Direct kill({}, {}) succeeded.", pid, sig_name);
        return;
    }
    if (errno != EPERM) return;  // gone already
    if (!vpn::pkexec_found()) return;
    try {
        vpn::check_helper(helper(), _helper_digest);
        // The helper signals the pid only when it started that process for this user.
        auto r = ProcessRunner::run({"pkexec", helper().string(), "kill", "--pid", std::to_string(pid), "--signal",
                                     sig == SIGKILL ? "9" : "15"},
                                    {}, 15000ms);
        if (r.timed_out) {
            log().warning("OpenVPN: pkexec kill timed out (user may not have authenticated).");
            return;
        }
        log().debug("OpenVPN: pkexec kill {} {} executed.", sig_name, pid);
    } catch (const std::exception& e) {
        log().debug("OpenVPN: pkexec kill failed: {}", e.what());
    }
}

void OpenVPNWrapper::disconnect() {
    // Makes overlapping calls take turns: the second waits for the first teardown, then finds no
    // child and only queues disconnected().
    std::unique_lock lk(_disconnect_lock);
    std::shared_ptr<OpenVPNChild> proc;
    {
        std::lock_guard plk(_process_mutex);
        proc = _process;
    }
    if (!_running.load() && !proc) {
        // Released before the signal, because the direct-emit fallback could run a receiver that
        // calls disconnect() again, and this mutex is not recursive.
        lk.unlock();
        _safe_emit_disconnected();
        return;
    }
    _running.store(false);  // the monitor no longer reports this end
    if (proc) {
        // Called without `_process_mutex`, since it may take many seconds and is_connected() needs
        // that lock.
        _kill_process_tree(proc);
        std::lock_guard plk(_process_mutex);
        _process.reset();
    }
    _cleanup_auth();
    lk.unlock();
    _safe_emit_disconnected();
    log().info("OpenVPN: Disconnected.");
}

// Escalates from SIGTERM with a 5 s wait to SIGKILL with a 3 s wait. The child's lock is held
// throughout, so the monitor cannot read in the meantime.
void OpenVPNWrapper::_kill_process_tree(const std::shared_ptr<OpenVPNChild>& child) {
    bool need_sweep = false;
    {
        std::lock_guard lk(child->mutex);
        ProcessRunner& proc = child->runner;
        // A child we have already reaped is never signalled: its pid may belong to someone else now.
        if (proc.wait_for(0ms)) {
            log().debug("OpenVPN: Process terminated gracefully.");
            return;
        }
        int pid = proc.pid();
        pid_t pgid = ::getpgid(pid);
        // Signalling the group also reaches processes that the child started in it. If the group
        // cannot be found or signalled, the single pid goes to _elevated_kill, which can use the
        // helper.
        if (pgid < 0 || ::killpg(pgid, SIGTERM) != 0) {
            log().debug("OpenVPN: killpg SIGTERM failed: {}", std::strerror(errno));
            _elevated_kill(pid, SIGTERM);
        } else {
            log().debug("OpenVPN: Sent SIGTERM to process group {}", pgid);
        }
        if (proc.wait_for(5000ms)) {
            log().debug("OpenVPN: Process terminated gracefully.");
            return;
        }
        log().warning("OpenVPN: Process did not terminate within 5s, sending SIGKILL.");
        pgid = ::getpgid(pid);
        if (pgid < 0 || ::killpg(pgid, SIGKILL) != 0) _elevated_kill(pid, SIGKILL);
        if (!proc.wait_for(3000ms)) log().error("OpenVPN: Failed to kill process after SIGKILL.");
        // SIGKILL gives the child no chance to stop what it started, so the helper's list is
        // checked afterwards, even if the child itself is gone.
        need_sweep = true;
    }
    // Done after the child's lock is released, because listing can take 3 s and each elevated kill
    // up to 15 s.
    if (need_sweep) _cleanup_orphaned_openvpn();
}

// Sends SIGKILL at once to every openvpn process the helper lists, not just those of this child.
// Errors are logged only, so disconnect() still gets to its clean-up and signal.
void OpenVPNWrapper::_cleanup_orphaned_openvpn() {
    try {
        auto pids = own_processes();
        if (!pids) return;
        for (int pid : *pids) {
            log().warning("OpenVPN: Killing orphaned process {}", pid);
            _elevated_kill(pid, SIGKILL);
        }
    } catch (const std::exception& e) {
        log().debug("OpenVPN: Orphan cleanup failed: {}", e.what());
    }
}

}  // namespace nimbex
