/*
 * Connects the program to the Linux desktop and process controls: the autostart entry, xdg-open,
 * niceness, restarting in place and starting detached programs. Whatever goes to the desktop first
 * has xdg-open looked up along PATH, then runs it either with a bounded wait or through
 * spawn_detached. A restart takes two calls: restart_executable finds and checks the program file,
 * and replace_process then executes it. Failures mostly surface as OsError, but the two restart
 * functions return their reason as text.
 */
#include "src/utils/system_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "src/utils/os_error.h"
#include "src/utils/process_runner.h"

namespace nimbex::system_utils {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
    static const Logger logger("src.utils.system_utils");
    return logger;
}

fs::path home_dir() {
    // An empty HOME counts as unset; the password database comes next, and "/" is the last resort.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path own_executable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

fs::path xdg_open() {
    auto p = find_on_path("xdg-open");
    // Throwing here gives every caller the same ENOENT before any process is started.
    if (!p) throw OsError(ENOENT, "xdg-open");
    return *p;
}

}  // namespace

std::string platform_for(std::string_view system_name) { return system_name == "Windows" ? "windows" : "linux"; }

std::string get_platform() {
    utsname u{};
    if (uname(&u) != 0) return "linux";
    return platform_for(u.sysname);
}

fs::path autostart_file() { return home_dir() / ".config" / "autostart" / "nimbex-durudovo.desktop"; }

void set_autostart(bool enable, const std::string& app_path) { _autostart_linux(enable, app_path); }

void _autostart_linux(bool enable, const std::string& app_path) {
    fs::path file = autostart_file();
    if (enable) {
        fs::create_directories(file.parent_path());
        std::string exe = app_path.empty() ? own_executable().string() : app_path;
        std::string text = "[Desktop Entry]\nType=Application\nName=Nimbex Durudovo\nExec=" + exe +
                           " --minimized\nHidden=false\nX-GNOME-Autostart-enabled=true\n";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffered text, so a write that fails only then (a full disk) still
        // shows in the stream state tested next.
        out.close();
        if (!out) throw OsError(EIO, file.string());
        log().info("Linux autostart enabled.");
    } else {
        // symlink_status looks at the entry itself, so a link whose target is gone still counts as
        // existing and is removed; fs::remove deletes the link, not its target.
        if (fs::exists(fs::symlink_status(file))) fs::remove(file);
        log().info("Linux autostart disabled.");
    }
}

void open_file_manager(const fs::path& path) {
    // xdg-open hands the folder to the file manager and returns; the GUI thread waits for that,
    // so the wait is bounded all the same.
    ProcessOptions options;
    options.end_with_parent = false;  // the file manager it may become stays open after us
    auto result = ProcessRunner::run({xdg_open().string(), path.string()}, options, std::chrono::seconds(60));
    if (result.timed_out) log().warning("xdg-open did not return within 60 s.");
}

void open_with_desktop(const std::string& target) {
    if (target.empty() || target[0] == '-') throw OsError(EINVAL, target);
    spawn_detached({xdg_open().string(), target});
}

namespace {

// Marks every descriptor above standard error close-on-exec: whatever a library left open (a
// socket, a database, a pipe) is not inherited by the new image.
void cloexec_from_three() {
#ifdef CLOSE_RANGE_CLOEXEC
    // Succeeds in one call where the kernel knows the flag; any failure falls through to the walk
    // below.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    // Older kernels: walk the open descriptors.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) {
        // Without /proc the open descriptors are unknown, so a fixed range is tried; fcntl on a
        // closed number just fails with EBADF.
        for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return;
    }
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // Skips "." and "..", which do not parse as numbers, the three standard streams, and the
        // descriptor of this listing, which closedir ends.
        if (*end != '\0' || fd < 3 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

}  // namespace

std::optional<fs::path> restart_executable(std::string* reason) {
    auto fail = [&](const std::string& why) -> std::optional<fs::path> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("Cannot read /proc/self/exe: " + ec.message());
    // The kernel marks a program file that was deleted or replaced after the start. A replaced
    // one (an installed update) is what a restart starts: the new file under the same name.
    std::string text = exe.string();
    const std::string deleted = " (deleted)";
    // "/opt/app (deleted)" becomes "/opt/app", which must then exist again; a path without the
    // ending goes straight to the checks below.
    if (text.size() >= deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0) {
        text.resize(text.size() - deleted.size());
        std::error_code exists_ec;
        if (!fs::exists(text, exists_ec)) return fail("The program file " + text + " is gone.");
    }
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0) return fail(OsError(errno, text).what());
    // X_OK is also granted on a directory that may be searched, hence the separate test for a
    // regular file.
    if (!S_ISREG(st.st_mode) || ::access(text.c_str(), X_OK) != 0)
        return fail("The program file " + text + " is not an executable file.");
    return fs::path(text);
}

std::string replace_process(const fs::path& exe, const std::vector<std::string>& argv) {
    cloexec_from_three();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // An empty argv still gives the new image a name as argv[0].
    if (args.empty()) args.push_back(const_cast<char*>(exe.c_str()));
    args.push_back(nullptr);
    ::execv(exe.c_str(), args.data());
    // execv returns only on failure, so errno is its reason here.
    return OsError(errno, exe.string()).what();
}

void set_process_niceness(int /*pid*/, int niceness) {
    // -1 is also a valid new nice value (from 0, nice(-1) returns -1), so only errno, cleared
    // beforehand, tells an error apart. Missing permission is logged and tolerated; any other
    // error is thrown.
    errno = 0;
    int r = nice(niceness);
    if (r == -1 && (errno == EPERM || errno == EACCES)) {
        log().warning("Cannot set niceness {}: insufficient permissions", niceness);
        return;
    }
    if (r == -1 && errno != 0) throw OsError::from_errno();
    log().debug("Process niceness set to {}", niceness);
}

std::string percent_encode(std::string_view text) { return HttpClient::url_encode(text); }

std::string build_mailto_url(const std::string& to, const std::string& subject, const std::string& body) {
    return "mailto:" + to + "?subject=" + percent_encode(subject) + "&body=" + percent_encode(body);
}

void open_mail_client(const std::string& to, const std::string& subject, const std::string& body) {
    spawn_detached({xdg_open().string(), build_mailto_url(to, subject, body)});
}

std::optional<fs::path> find_on_path(const std::string& name) {
    // A name with a slash is a path, not something to search for.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // "<=" lets a trailing colon yield one last empty element: for "/bin:" the second round starts
    // at 5, the size, and finds "". An empty element means the current directory, as in the shell.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view dir = std::string_view(path).substr(start, end - start);
        const fs::path candidate = fs::path(dir.empty() ? std::string_view(".") : dir) / name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Forks twice: the middle child starts a new session and exits, so the grandchild is adopted and
// reaped elsewhere. argv[0] must be a path, because execv does not search PATH.
void spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw OsError(EINVAL);
    // The grandchild reports a failed exec through a close-on-exec pipe; the middle child ends at
    // once so nothing of ours is left to reap.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw OsError::from_errno();
    // Built before the fork: in a child of a threaded process only async-signal-safe calls are
    // allowed, and allocating memory is not one of them.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        throw OsError(e, argv[0]);
    }
    if (child == 0) {
        setsid();
        pid_t grandchild = fork();
        // Exit status 1 tells the parent that the second fork failed; _exit skips the parent's
        // exit handlers and buffered output.
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        int nul = open("/dev/null", O_RDWR);
        if (nul >= 0) {
            dup2(nul, 0);
            dup2(nul, 1);
            dup2(nul, 2);
        }
        execv(args[0], args.data());
        int e = errno;
        // Reached only when execv failed. A successful exec closes this end instead, which the
        // parent reads as end of file.
        ssize_t w = write(fds[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    // The parent's own copy of the write end must go first, or the read below would never see end
    // of file.
    close(fds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    ssize_t n;
    do {
        // Blocks until the grandchild has either executed the program (0 bytes) or sent its errno
        // (a whole int).
        n = read(fds[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof e)) throw OsError(e, argv[0]);
    // Nothing came through the pipe, yet the middle child did not end with 0: there is no
    // grandchild, reported as EAGAIN.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw OsError(EAGAIN, argv[0]);
}

}  // namespace nimbex::system_utils
