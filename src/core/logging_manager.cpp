/*
 * Turns log calls into single text lines and sends each to the log file, standard error and an
 * in-memory capture, as far as each is switched on. A call passes the threshold of its logger's
 * name, then emit() masks, escapes and formats the text and writes it under one lock. One
 * process-wide State holds thresholds, the open file and the capture. Until setup_logging() has
 * run, lines reach standard error and a running capture but no file; shutdown_logging() returns to
 * that state. Functions ending in _locked expect the io lock to be held.
 */
#include "src/core/logging_manager.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <QString>
#include <QtGlobal>

#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

struct State {
    // Logger thresholds by name ("" is the root); a name without its own takes its nearest parent's.
    std::shared_mutex levels_mutex;
    // The root entry is never erased, so a lookup that climbs the name ends here at the latest.
    // std::less<> lets find() take a string_view without building a string.
    std::map<std::string, LogLevel, std::less<>> levels{{"", LogLevel::Debug}};

    // Output side: one lock for the file, standard error and the capture, so lines never mix.
    std::mutex io;
    // -1 means no open file. While file_configured is true, that is a failed open or rotation, and
    // the next line tries again.
    int file_fd = -1;
    fs::path file_path;
    // Counted along with the writes, so the rotation check needs no system call per line.
    long long file_size = 0;
    bool file_configured = false;
    std::atomic<int> console_level{static_cast<int>(LogLevel::Info)};
    std::atomic<int> file_level{static_cast<int>(LogLevel::Debug)};
    // The atomics let emit() and enabled() decide without the io lock; file_configured is the same
    // fact for code that holds it.
    std::atomic<bool> file_active{false};
    std::atomic<bool> capture{false};
    std::string captured;
};

State& state() {
    static State* s = new State;  // never destroyed: objects may log during static destruction
    return *s;
}

// Walks from the full name towards the root: "a.b.c" tries "a.b.c", "a.b", "a", then "", and the
// first entry found wins.
LogLevel effective_level(State& st, std::string_view name) {
    std::shared_lock lk(st.levels_mutex);
    std::string_view n = name;
    for (;;) {
        auto it = st.levels.find(n);
        if (it != st.levels.end()) return it->second;
        if (n.empty()) return LogLevel::Debug;
        const size_t dot = n.rfind('.');
        n = dot == std::string_view::npos ? std::string_view{} : n.substr(0, dot);
    }
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is the two bytes C3 A9
// and counts as 1.
size_t code_points(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// write() may take only part of the data or be interrupted by a signal, so it loops until all is
// out. Other errors throw OsError.
void write_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno();
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Writes straight to standard error instead of using a Logger: callers hold the io lock, which is
// not recursive, so logging from here would deadlock.
void report_failure(const std::string& what) {
    const std::string text = "--- Logging error ---\n" + secrets::mask(what) + "\n";
    ssize_t ignored = ::write(2, text.data(), text.size());
    (void)ignored;
}

// Opens the current log file for appending (io lock held). Throws OsError.
void open_file_locked(State& st) {
    const int fd = ::open(st.file_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw OsError::from_errno(st.file_path);
    struct stat sb {};
    // Appending to an existing file starts from its real size, so the limit also holds across
    // restarts.
    st.file_size = ::fstat(fd, &sb) == 0 ? static_cast<long long>(sb.st_size) : 0;
    st.file_fd = fd;
}

void close_file_locked(State& st) {
    if (st.file_fd >= 0) ::close(st.file_fd);
    st.file_fd = -1;
}

// nimbex.log.4 -> .5, ..., nimbex.log -> nimbex.log.1, then a new empty nimbex.log.
void rotate_locked(State& st) {
    // From here the descriptor is -1, so if a later step throws, the next line reopens the file
    // and tries the rotation again.
    close_file_locked(st);
    const std::string base = st.file_path.string();
    auto numbered = [&](int n) { return base + "." + std::to_string(n); };
    // Highest number first, so each target has already moved on; counting upward would overwrite
    // .2 with .1 before .2 was moved.
    for (int n = BACKUP_COUNT - 1; n >= 1; --n) {
        if (paths::exists(numbered(n))) {
            ::unlink(numbered(n + 1).c_str());
            ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
        }
    }
    if (paths::exists(base)) {
        ::unlink(numbered(1).c_str());
        // The one rename whose failure stops the rotation: going on would reopen the full file as
        // if it were new.
        if (::rename(base.c_str(), numbered(1).c_str()) != 0) throw OsError(errno, base, numbered(1));
    }
    open_file_locked(st);
}

void write_file_locked(State& st, const std::string& line) {
    try {
        if (st.file_fd < 0) open_file_locked(st);  // an earlier failure: try again
        const auto len = static_cast<long long>(line.size());
        // An empty file is never rotated, so a single line longer than the limit is still written.
        // Otherwise the file stays below the limit: with 100 bytes left, a 99-byte line fits and a
        // 100-byte line rotates first.
        if (st.file_size > 0 && st.file_size + len >= MAX_LOG_SIZE) rotate_locked(st);
        write_fd(st.file_fd, line);
        st.file_size += len;
    } catch (const std::exception& e) {
        // A log failure is reported and goes no further; the code that logged carries on.
        report_failure(e.what());
    }
}

// Applies the output levels but not the logger's own threshold, which log() checks before calling.
// Secrets are masked before controls are escaped, so the mask sees the original text.
void emit(LogLevel level, std::string_view name, std::string_view message) {
    State& st = state();
    const int lv = static_cast<int>(level);
    const bool to_console = lv >= st.console_level.load(std::memory_order_relaxed);
    const bool to_file = st.file_active.load(std::memory_order_relaxed) && lv >= st.file_level.load(std::memory_order_relaxed);
    const bool to_capture = st.capture.load(std::memory_order_relaxed);
    if (!to_console && !to_file && !to_capture) return;

    // Outside text inside a message (a server reply, a title, a file name) can hold CR/LF, C1,
    // bidirectional or invisible controls, or bytes that are not UTF-8 (an 8-bit terminal reads
    // 0x9B as CSI): shown escaped or as U+FFFD, it can neither start a line of its own nor reorder
    // or hide a part of one, in the file, on the terminal or on the Support page.
    std::string line = format_log_line(text::now_epoch(), level, name, text::escape_controls(secrets::mask(message)));
    line += '\n';

    // The line is built before the lock is taken, so threads wait only for the writing; lines may
    // therefore land slightly out of time order.
    std::lock_guard lk(st.io);
    // file_configured is checked again under the lock, because shutdown_logging() may have closed
    // the file since file_active was read.
    if (to_file && st.file_configured) write_file_locked(st, line);
    if (to_console) {
        try {
            write_fd(2, line);
        } catch (...) {
            // Standard error is gone: nothing else to tell.
        }
    }
    if (to_capture && st.capture.load()) st.captured += line;
}

// Qt's critical maps to Error and its fatal to Critical. The message goes through log(), so a
// threshold set for "qt" applies.
void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    LogLevel level = LogLevel::Debug;
    switch (type) {
        case QtDebugMsg: level = LogLevel::Debug; break;
        case QtInfoMsg: level = LogLevel::Info; break;
        case QtWarningMsg: level = LogLevel::Warning; break;
        case QtCriticalMsg: level = LogLevel::Error; break;
        case QtFatalMsg: level = LogLevel::Critical; break;
    }
    Logger("qt").log(level, msg.toStdString());
}

}  // namespace

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    return "NOTSET";
}

std::string format_log_line(double epoch_seconds, LogLevel level, std::string_view logger_name,
                            std::string_view message) {
    const std::string_view name = logger_name.empty() ? std::string_view("root") : logger_name;
    const std::string_view lname = level_name(level);
    std::string line = text::strftime_local(LOG_DATE_FORMAT, epoch_seconds);
    // 48 covers the fixed parts at their widest: 2 + 8 + 2 bytes for the bracketed level, 30 for
    // name padding and 5 for the separator, 47 in all.
    line.reserve(line.size() + 48 + name.size() + message.size());
    line += " [";
    line += lname;
    // The size test keeps the unsigned subtraction from wrapping. INFO gets 4 spaces, CRITICAL
    // none.
    if (lname.size() < 8) line.append(8 - lname.size(), ' ');
    line += "] ";
    line += name;
    // Width is counted in characters, not bytes, so names with non-ASCII letters keep the column
    // aligned.
    const size_t width = code_points(name);
    if (width < 30) line.append(30 - width, ' ');
    line += " \u2502 ";
    line += message;
    return line;
}

// True when some output would take the level and the logger's threshold allows it. The atomics are
// tested first, so a level no output wants costs no lock.
bool Logger::enabled(LogLevel level) const {
    State& st = state();
    const int lv = static_cast<int>(level);
    const bool any = lv >= st.console_level.load(std::memory_order_relaxed) ||
                     (st.file_active.load(std::memory_order_relaxed) &&
                      lv >= st.file_level.load(std::memory_order_relaxed)) ||
                     st.capture.load(std::memory_order_relaxed);
    return any && lv >= static_cast<int>(effective_level(st, _name));
}

void Logger::log(LogLevel level, std::string_view message) const {
    State& st = state();
    if (static_cast<int>(level) < static_cast<int>(effective_level(st, _name))) return;
    emit(level, _name, message);
}

// Skips the threshold that log() checks; the caller answers for that.
void Logger::write(LogLevel level, std::string_view message) const { emit(level, _name, message); }

fs::path get_log_dir(const fs::path& app_dir) { return app_dir / LOG_DIR_NAME; }

fs::path get_log_file(const fs::path& app_dir) { return get_log_dir(app_dir) / LOG_FILENAME; }

// May be called again: the previous file is closed and replaced. Throws when the folder or the
// file cannot be prepared.
fs::path setup_logging(const fs::path& app_dir, LogLevel console_level, LogLevel file_level) {
    State& st = state();
    const fs::path log_dir = get_log_dir(app_dir);
    // The data folder's rule: a link of ours to a folder of ours is followed.
    ensure_private_data_dir(log_dir);
    set_logger_level("", LogLevel::Debug);
    {
        std::lock_guard lk(st.io);
        // Both flags go off before the file is touched and on only after it has opened, so if the
        // open throws, file output stays off.
        st.file_active = false;
        st.file_configured = false;
        close_file_locked(st);
        st.file_path = log_dir / LOG_FILENAME;
        open_file_locked(st);
        st.file_configured = true;
        st.file_level = static_cast<int>(file_level);
        st.console_level = static_cast<int>(console_level);
        st.file_active = true;
    }
    set_logger_level(HTTP_LIBRARY_LOGGER, LogLevel::Warning);
    qInstallMessageHandler(qt_message_handler);
    Logger("root").info("Logging initialized. Log dir: " + log_dir.string());
    return log_dir;
}

// Passing nullptr gives Qt its default handler back. Logger thresholds and a running capture are
// left as they are.
void shutdown_logging() {
    State& st = state();
    qInstallMessageHandler(nullptr);
    std::lock_guard lk(st.io);
    st.file_active = false;
    st.file_configured = false;
    close_file_locked(st);
    st.file_path.clear();
    st.console_level = static_cast<int>(LogLevel::Info);
    st.file_level = static_cast<int>(LogLevel::Debug);
}

void cleanup_old_logs(const fs::path& app_dir, int max_age_days) {
    const fs::path log_dir = get_log_dir(app_dir);
    if (!paths::is_dir(log_dir)) return;
    // Age in days becomes a point in time: 7 days is 604800 seconds before now.
    const double cutoff = text::now_epoch() - static_cast<double>(max_age_days) * 86400.0;
    int removed = 0;
    for (const auto& entry : paths::list_dir(log_dir)) {
        const std::string name = entry.filename().string();
        // The trailing star also matches rotated files such as nimbex.log.3.
        if (::fnmatch("*.log*", name.c_str(), 0) != 0) continue;
        struct stat sb {};
        // lstat looks at a link itself, so a link is judged by its own age and its target is left
        // alone.
        if (::lstat(entry.c_str(), &sb) != 0) continue;
        if (S_ISDIR(sb.st_mode)) continue;  // folders are never removed here
        const double mtime = static_cast<double>(sb.st_mtim.tv_sec) + static_cast<double>(sb.st_mtim.tv_nsec) / 1e9;
        if (mtime < cutoff && ::unlink(entry.c_str()) == 0) ++removed;
    }
    if (removed == 0) return;
    {
        // A cleanup that took the current file (an age of 0 days) must not leave the handler
        // writing into a removed file: start a new one.
        State& st = state();
        std::lock_guard lk(st.io);
        if (st.file_configured && !st.file_path.empty() && !paths::exists(st.file_path)) {
            close_file_locked(st);
            try {
                open_file_locked(st);
            } catch (const std::exception& e) {
                report_failure(e.what());
            }
        }
    }
    // Logged after the block above has released the io lock, which emit() takes again.
    Logger("root").info("Log cleanup: removed {} log file(s) older than {} days.", removed, max_age_days);
}

void set_logger_level(const std::string& name, LogLevel level) {
    State& st = state();
    std::unique_lock lk(st.levels_mutex);
    // "root" is stored as "". A logger named "root" still finds it, since a name without a dot
    // falls back to "".
    st.levels[name == "root" ? std::string() : name] = level;
}

void log_capture_start() {
    State& st = state();
    std::lock_guard lk(st.io);
    st.captured.clear();
    st.capture = true;
}

// Hands over the lines gathered since the last take and leaves the buffer empty; capturing goes on
// until log_capture_stop().
std::string log_capture_take() {
    State& st = state();
    std::lock_guard lk(st.io);
    std::string out;
    out.swap(st.captured);
    return out;
}

void log_capture_stop() {
    State& st = state();
    std::lock_guard lk(st.io);
    // Cleared under the io lock, and emit() tests it again under that lock, so no late line enters
    // the buffer after the stop.
    st.capture = false;
    st.captured.clear();
}

}  // namespace nimbex
