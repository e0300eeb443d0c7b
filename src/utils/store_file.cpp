/*
 * Loads and saves store files so that damaged content is not overwritten and nothing is written
 * once the stores are closed. A load that fails moves the file to a ".bad-" name; when that is
 * impossible, the path joins the held set and write_store_file() refuses it for the rest of the
 * run. Saves run under a shared lock on the gate, and close_store_files() takes it exclusively to
 * set the closed flag. The sweep removes temporary files left by interrupted saves, judging by the
 * pid in their names whether the writer still runs.
 */
#include "src/utils/store_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

// Set under the exclusive gate and tested under the shared one, so a writer that has seen false
// finishes before the flag can change. Nothing here sets it back.
std::atomic<bool> _FACTORY_RESET_DONE{false};

namespace {

const Logger& logger() {
    static const Logger l("src.utils.store_file");
    return l;
}

// Writers hold it shared across the check and the rename; the reset takes it alone to close.
std::shared_mutex& gate() {
    static std::shared_mutex m;
    return m;
}

// Damaged files that stay where they are (they could not be renamed): never replaced in this run.
std::mutex g_held_mutex;
// Callers must hold g_held_mutex. Entries are never taken out.
std::set<std::string>& held() {
    static std::set<std::string> s;
    return s;
}

// Makes different spellings of a path compare equal: "x/../a.json" and "a.json" give the same key.
// Links are not resolved, and the path is used as given when it cannot be made absolute.
std::string held_key(const fs::path& path) {
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    return (ec ? path : abs).lexically_normal().string();
}

bool is_held(const fs::path& path) {
    std::lock_guard lk(g_held_mutex);
    return !held().empty() && held().count(held_key(path)) > 0;
}

bool is_hex16(std::string_view s) {
    return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The writer's pid of a temporary save name, 0 for the older form without one, nothing for a
// name that is not a temporary save.
std::optional<pid_t> temp_writer(std::string_view name) {
    // Splits "<pid>-<random>" at the first dash. "1234-abcdef" gives 1234 where six characters are
    // expected.
    auto pid_then_random = [](std::string_view rest, bool random_is_hex) -> std::optional<pid_t> {
        const size_t dash = rest.find('-');
        if (dash == std::string_view::npos || dash == 0) return std::nullopt;
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
        // The end must be the dash, which rejects "12x-...". Values of 0 or below are refused
        // because kill() would take them as process groups.
        if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return std::nullopt;
        const std::string_view random = rest.substr(dash + 1);
        if (random_is_hex ? !is_hex16(random) : random.size() != 6) return std::nullopt;
        return pid;
    };
    constexpr std::string_view part = ".nzb-download-";
    if (name.substr(0, part.size()) == part) return pid_then_random(name.substr(part.size()), false);
    if (name.size() < 2 || name[0] != '.') return std::nullopt;
    // The last ".tmp-" counts, as the saved file's own name may hold one too. In ".a.json.tmp-77-"
    // plus 16 hex digits it stands at 7 and the pid read is 77. At least one character must stand
    // between the leading dot and the marker.
    const size_t tmp = name.rfind(".tmp-");
    if (tmp == std::string_view::npos || tmp < 2) return std::nullopt;
    const std::string_view rest = name.substr(tmp + 5);
    if (is_hex16(rest)) return pid_t(0);
    return pid_then_random(rest, true);
}

// Signal 0 only asks whether the process exists; EPERM means that it does but belongs to another
// user.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

// Drops the part from "; last read" on. Without that marker find() gives npos and the whole text
// is kept.
std::string store_error_text(std::string_view error) {
    return std::string(error.substr(0, error.find("; last read")));
}

bool while_stores_open(const std::function<void()>& write) {
    // Held until `write` returns, so closing waits for it while other writers may go on. `write`
    // must not take the gate again, through write_store_file() for instance, nor call
    // close_store_files(): a thread may not lock this mutex twice.
    std::shared_lock lk(gate());
    if (_FACTORY_RESET_DONE) return false;
    write();
    return true;
}

void write_while_stores_open(const std::function<void()>& write) {
    if (!while_stores_open(write)) throw std::runtime_error(STORES_CLOSED_TEXT);
}

// False means refused, either because the path is held or because the stores are closed. A write
// that was tried and failed throws OsError instead.
bool write_store_file(const fs::path& path, std::string_view data) {
    // The one check every stored file passes: after a reset nothing deleted comes back, and a
    // damaged file that could not be moved aside keeps its content.
    if (is_held(path)) return false;
    return while_stores_open([&] { atomic_write_file(path, data, 0600); });
}

void close_store_files() {
    logger().debug("Closing the stores: waiting for the saves under way.");
    // Waits for the writers inside and keeps new ones out; those that enter afterwards see the
    // flag and write nothing.
    std::unique_lock lk(gate());
    _FACTORY_RESET_DONE = true;
}

namespace {

bool present(const fs::path& p) {
    struct stat st {};
    // lstat() counts a dangling link as present, so its name is not taken for a free one.
    return ::lstat(p.c_str(), &st) == 0;
}

// Appends to the name itself with no separator: "a.db" with "-wal" gives "a.db-wal".
fs::path with_suffix(const fs::path& p, const char* suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

// The first "<name>.bad-<stamp>[-N]" that is free for the file and for each of its companions.
std::optional<fs::path> free_aside_name(const fs::path& path, std::span<const char* const> companions) {
    const std::string stamp = text::strftime_local("%Y%m%d-%H%M%S", text::now_epoch());
    const fs::path base = path.parent_path() / (path.filename().string() + ".bad-" + stamp);
    for (int n = 1; n < 100; ++n) {
        fs::path aside = base;
        // The first try has no number, the later ones run from "-2" to "-99".
        if (n > 1) aside += "-" + std::to_string(n);
        bool free = !present(aside);
        // The companions must be free under the same number, so that the whole set keeps one
        // common name. Null entries are skipped.
        for (const char* c : companions) free = free && (!c || !present(with_suffix(aside, c)));
        if (free) return aside;
    }
    return std::nullopt;
}

}  // namespace

StoreLoad keep_store_aside(const fs::path& path, std::string_view what, std::string_view why,
                           std::span<const char* const> companions, fs::path* aside_out) {
    const std::string reason = why.empty() ? std::string() : " (" + store_error_text(why) + ")";
    // Stays as it is when no free name was found; a failed rename replaces it below.
    std::string failure = "no free name";
    if (const auto aside = free_aside_name(path, companions)) {
        try {
            // The companions first: a file that stays keeps its own.
            for (const char* c : companions) {
                if (c && present(with_suffix(path, c)))
                    paths::rename_noreplace(with_suffix(path, c), with_suffix(*aside, c));
            }
            // The no-replace rename matters because the name was only free when looked up;
            // something may have taken it since.
            paths::rename_noreplace(path, *aside);
            logger().warning("Unreadable {} kept as {}{}", what, aside->string(), reason);
            if (aside_out) *aside_out = *aside;
            return StoreLoad::KeptAside;
        } catch (const OsError& e) {
            failure = e.what();
        }
    }
    {
        std::lock_guard lk(g_held_mutex);
        // Reached when there was no free name or a rename failed. From now on write_store_file()
        // refuses this path.
        held().insert(held_key(path));
    }
    logger().error("Unreadable {} {} could not be kept aside ({}); it is left as it is and not written in this run{}",
                   what, path.string(), failure, reason);
    return StoreLoad::Held;
}

// Unlike keep_store_aside(), this leaves the file in place and writes `content` to a new name.
// After a successful copy the original may still be overwritten; without one it is held.
std::optional<fs::path> copy_store_aside(const fs::path& path, std::string_view content, std::string_view what,
                                         std::string_view why) {
    std::string failure = "no free name";
    if (const auto aside = free_aside_name(path, {})) {
        try {
            // Goes through the common check, so no copy appears once the stores are closed; false
            // then leads to holding the file.
            if (write_store_file(*aside, content)) {
                logger().warning("The {} {} {}; the file as read is kept as {}", what, path.string(), why,
                                 aside->string());
                return aside;
            }
            failure = STORES_CLOSED_TEXT;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    {
        std::lock_guard lk(g_held_mutex);
        held().insert(held_key(path));
    }
    logger().error("The {} {} {}, and no copy of it could be kept ({}); it is left as it is and not written in "
                   "this run",
                   what, path.string(), why, failure);
    return std::nullopt;
}

StoreLoad load_store_file(const fs::path& path, std::string_view what,
                          const std::function<void(const std::string& content)>& parse) {
    // A folder in the file's place holds nothing of the store; its writes fail on their own.
    struct stat st {};
    // Only ENOENT or a folder counts as missing. Other errors, such as a refused permission, fall
    // through to read_file(), whose exception leads to the aside path. A dangling link gives
    // ENOENT here and so is missing too.
    if (::stat(path.c_str(), &st) != 0 ? errno == ENOENT : S_ISDIR(st.st_mode)) return StoreLoad::Missing;
    std::string why;
    try {
        const std::string content = read_file(path);
        // An existing file of length 0 is treated as damaged, not as missing, so it is set aside
        // and reported.
        if (content.empty()) throw std::runtime_error("the file is empty");
        // `parse` rejects content by throwing something derived from std::exception; its text
        // becomes the logged reason.
        parse(content);
        return StoreLoad::Loaded;
    } catch (const std::exception& e) {
        why = e.what();
    }
    return keep_store_aside(path, what, why);
}

// Returns how many files were removed. Run it before this process saves into `dir`: names with its
// own pid count as leftovers, so a save under way would lose its file.
int sweep_interrupted_saves(const fs::path& dir, bool any_writer) {
    int removed = 0;
    const pid_t self = ::getpid();
    for (const fs::path& entry : paths::list_dir(dir)) {
        const auto writer = temp_writer(entry.filename().string());
        if (!writer) continue;
        // Spares files whose writer is another live process. Names without a pid (0) and those of
        // this process are removed, and any_writer drops the test altogether.
        if (!any_writer && *writer != 0 && *writer != self && process_runs(*writer)) continue;
        struct stat st {};
        // Only regular files are deleted; a link or folder that happens to have such a name stays.
        if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(entry.c_str()) != 0) {
            logger().warning("Could not remove the temporary file of an interrupted save {}: {}", entry.string(),
                             OsError(errno, entry.string()).strerror_text());
            continue;
        }
        logger().info("Removed the temporary file of an interrupted save: {}", entry.string());
        ++removed;
    }
    return removed;
}

}  // namespace nimbex
