#include "src/utils/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "src/utils/os_error.h"
#include "src/utils/text_format.h"

namespace nimbex::paths {

namespace {

// The path's components without "." and empty ones (a trailing separator).
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string s = c.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

bool lexists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:012x}", rng() & 0xFFFFFFFFFFFFull);
}

bool remove_dir_contents(int dirfd);

// Removes one entry of an open folder without following links.
bool remove_entry(int dirfd, const char* name) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return true;
        // A folder without write access of our own: open it up and try again.
        if (errno == EACCES && ::fchmod(dirfd, 0700) == 0) return ::unlinkat(dirfd, name, 0) == 0;
        return false;
    }
    int sub = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 && errno == EACCES) {
        // Our own folder that we may not read: make it readable first (fchmodat does not follow links).
        if (::fchmodat(dirfd, name, 0700, 0) == 0)
            sub = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (sub < 0) {
        // Replaced by a link or a file since the stat: remove it as what it is now.
        if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(dirfd, name, 0) == 0;
        return errno == ENOENT;
    }
    bool ok = remove_dir_contents(sub);
    ::close(sub);
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
        if (errno == EACCES && ::fchmod(dirfd, 0700) == 0 && ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0) return ok;
        return errno == ENOENT && ok;
    }
    return ok;
}

bool remove_dir_contents(int dirfd) {
    const int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return false;
    DIR* d = ::fdopendir(dup_fd);
    if (!d) {
        ::close(dup_fd);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    bool ok = true;
    for (const auto& n : names) ok = remove_entry(dirfd, n.c_str()) && ok;
    return ok;
}

// Copies a regular file to a new `dst`, keeping its mode and times. Only the data regions are
// copied: a hole (a part never written, as a missing download segment leaves) stays a hole rather
// than turning into written zeros.
void copy_file_sparse(const fs::path& src, const fs::path& dst, const std::function<bool()>& stop) {
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    };
    Fd in{::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (in.fd < 0) throw OsError(errno, src.string());
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) throw OsError(errno, src.string());
    Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777)};
    if (out.fd < 0) throw OsError(errno, src.string(), dst.string());
    auto fail = [&](int err) { throw OsError(err, src.string(), dst.string()); };
    if (::ftruncate(out.fd, st.st_size) != 0) fail(errno);
    std::vector<char> buf(1 << 20);
    for (off_t pos = 0; pos < st.st_size;) {
        off_t data = ::lseek(in.fd, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            if (errno != EINVAL) fail(errno);
            data = pos;  // no hole support: everything is data
        }
        off_t hole = ::lseek(in.fd, data, SEEK_HOLE);
        if (hole < 0 || hole > st.st_size) hole = st.st_size;
        for (off_t at = data; at < hole;) {
            if (stop && stop()) fail(ECANCELED);
            const auto want = static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buf.size())));
            const ssize_t n = ::pread(in.fd, buf.data(), want, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(errno);
            if (n == 0) {
                hole = at;  // the file shrank meanwhile
                break;
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::pwrite(out.fd, buf.data() + done, static_cast<size_t>(n - done), at + done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) fail(errno);
                done += w;
            }
            at += n;
        }
        pos = std::max(hole, pos + 1);
    }
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) fail(errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) fail(errno);
}

}  // namespace

void copy_tree(const fs::path& src, const fs::path& dst, const std::function<bool()>& stop) {
    if (stop && stop()) throw OsError(ECANCELED, src.string());
    std::error_code ec;
    const auto st = fs::symlink_status(src, ec);
    if (ec) throw OsError(ec.value(), src.string());
    if (fs::is_symlink(st)) {
        fs::copy_symlink(src, dst, ec);
    } else if (fs::is_directory(st)) {
        fs::create_directory(dst, src, ec);
        if (!ec) {
            for (const auto& entry : list_dir(src)) copy_tree(entry, dst / entry.filename(), stop);
        }
    } else if (fs::is_regular_file(st)) {
        copy_file_sparse(src, dst, stop);
    } else {
        fs::copy_file(src, dst, fs::copy_options::none, ec);
        if (!ec) fs::last_write_time(dst, fs::last_write_time(src, ec), ec);
    }
    if (ec) throw OsError(ec.value(), src.string(), dst.string());
}

std::string name(const fs::path& p) {
    const auto c = components(p);
    if (c.empty() || c.back() == "/") return "";
    return c.back();
}

std::string stem(const fs::path& p) {
    const std::string n = name(p);
    const size_t i = n.rfind('.');
    if (i != std::string::npos && i > 0 && i + 1 < n.size()) return n.substr(0, i);
    return n;
}

std::string suffix(const fs::path& p) {
    const std::string n = name(p);
    const size_t i = n.rfind('.');
    if (i != std::string::npos && i > 0 && i + 1 < n.size()) return n.substr(i);
    return "";
}

bool exists(const fs::path& p) noexcept {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

bool is_file(const fs::path& p) noexcept {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& p) noexcept {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_symlink(const fs::path& p) noexcept {
    struct stat st {};
    return !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void move_path(const fs::path& src, const fs::path& dst, const fs::path& tmp_dir, const std::function<bool()>& stop) {
    if (::rename(src.c_str(), dst.c_str()) == 0) return;
    if (errno != EXDEV) throw OsError(errno, src.string(), dst.string());
    if (!lexists(src)) throw OsError(ENOENT, src.string());
    // Across file systems: copy beside the destination under a temporary name, then put it in
    // place with one rename, so that the destination is never seen half-copied.
    fs::path parent = tmp_dir.empty() ? dst.parent_path() : tmp_dir;
    if (parent.empty()) parent = ".";
    const fs::path tmp = parent / fmt::format(".{}.moving-{}", name(dst), random_suffix());
    try {
        copy_tree(src, tmp, stop);
        if (::rename(tmp.c_str(), dst.c_str()) != 0) throw OsError(errno, tmp.string(), dst.string());
    } catch (...) {
        remove_tree(tmp);
        throw;
    }
    if (!remove_tree(src)) throw OsError(EACCES, src.string());
}

void rename_noreplace(const fs::path& src, const fs::path& dst) {
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) throw OsError(err, src.string(), dst.string());
    // The file system lacks the flag. For files a hard link fails on an existing name; folders
    // fall back to a check then rename.
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) throw OsError(errno, src.string(), dst.string());
    if (!S_ISDIR(st.st_mode)) {
        if (::link(src.c_str(), dst.c_str()) != 0) throw OsError(errno, src.string(), dst.string());
        if (::unlink(src.c_str()) != 0) throw OsError(errno, src.string());
        return;
    }
    if (lexists(dst)) throw OsError(EEXIST, src.string(), dst.string());
    if (::rename(src.c_str(), dst.c_str()) != 0) throw OsError(errno, src.string(), dst.string());
}

bool remove_tree(const fs::path& p) noexcept {
    if (p.empty()) return true;
    {
        // Never the whole file system, however the path is spelt.
        std::error_code ec;
        const fs::path abs = fs::absolute(p, ec).lexically_normal();
        if (ec || components(abs) == std::vector<std::string>{"/"}) return false;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(p.c_str()) == 0 || errno == ENOENT;
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return ::unlink(p.c_str()) == 0;
        return errno == ENOENT;
    }
    const bool ok = remove_dir_contents(fd);
    ::close(fd);
    if (::rmdir(p.c_str()) != 0) return errno == ENOENT && ok;
    return ok;
}

std::optional<std::string> safe_component(std::string_view outside_name) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t b = 0, e = outside_name.size();
    while (b < e && blank(outside_name[b])) ++b;
    while (e > b && blank(outside_name[e - 1])) --e;
    std::string out = replace_controls(outside_name.substr(b, e - b));
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
    if (out.empty() || out == "." || out == "..") return std::nullopt;
    return out;
}

std::string replace_controls(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        if (const char c = name[i]; c >= 0x20 && c < 0x7F) {
            out += c;
            ++i;
            continue;
        }
        const text::CharAt ch = text::char_at(name, i);
        if (ch.kind == text::CharAt::Kept) out.append(name.substr(i, ch.bytes));
        else out += ch.kind == text::CharAt::Control ? "_" : "\xEF\xBF\xBD";
        i += ch.bytes;
    }
    return out;
}

bool is_safe_component(std::string_view outside_name) {
    const auto s = safe_component(outside_name);
    return s && *s == outside_name;
}

fs::path expand_user(std::string_view typed) {
    if (typed.empty()) return {};
    const fs::path p(expand_home(std::string(typed)));
    if (p.is_absolute()) return p;
    const fs::path home = home_dir();
    return home.empty() ? p : home / p;
}

fs::path normal(const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

fs::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

std::string expand_home(const std::string& text) {
    if (text != "~" && text.rfind("~/", 0) != 0) return text;
    const fs::path home = home_dir();
    if (home.empty()) return text;
    if (text == "~" || text == "~/") return home.string();
    return (home / text.substr(2)).string();
}

bool is_inside(const fs::path& p, const fs::path& folder) {
    if (p.empty() || folder.empty()) return false;
    std::error_code ec;
    fs::path a = p, b = folder;
    if (a.is_absolute() != b.is_absolute()) {
        a = fs::absolute(a, ec);
        if (ec) return false;
        b = fs::absolute(b, ec);
        if (ec) return false;
    }
    const auto ca = components(a.lexically_normal());
    const auto cb = components(b.lexically_normal());
    if (ca.size() < cb.size()) return false;
    if (!std::equal(cb.begin(), cb.end(), ca.begin())) return false;
    // After normalisation ".." only leads a relative path: one beyond the folder's own climbs out.
    return std::find(ca.begin() + static_cast<long>(cb.size()), ca.end(), "..") == ca.end();
}

std::optional<fs::path> join_inside(const fs::path& folder, std::string_view outside_name) {
    const auto comp = safe_component(outside_name);
    if (!comp) return std::nullopt;
    fs::path result = folder / *comp;
    if (!is_inside(result, folder)) return std::nullopt;
    if (paths::is_symlink(result)) {
        // An existing link must lead to a place inside the folder.
        std::error_code ec;
        const fs::path target = fs::weakly_canonical(result, ec);
        if (ec) return std::nullopt;
        const fs::path base = fs::weakly_canonical(folder, ec);
        if (ec || !is_inside(target, base) || target == base) return std::nullopt;
    }
    return result;
}

std::string utf8_byte_prefix(std::string_view s, size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    size_t cut = max_bytes;
    // s[cut] is the first byte left out: a continuation byte means its character began before.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return std::string(s.substr(0, cut));
}

std::string fit_name(std::string_view name, size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    constexpr size_t kMaxExtension = 32;
    std::string_view ext;
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= std::min(kMaxExtension, max_bytes / 2))
        ext = name.substr(dot);
    return utf8_byte_prefix(name.substr(0, name.size() - ext.size()), max_bytes - ext.size()) + std::string(ext);
}

fs::path unique_path(const fs::path& folder, const std::string& stem, const std::string& suffix) {
    fs::path candidate = folder / (stem + suffix);
    for (int n = 2; lexists(candidate); ++n) candidate = folder / fmt::format("{} ({}){}", stem, n, suffix);
    return candidate;
}

std::vector<fs::path> list_dir(const fs::path& folder) noexcept {
    std::vector<fs::path> out;
    try {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path());
        std::sort(out.begin(), out.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    } catch (...) {
        out.clear();
    }
    return out;
}

}  // namespace nimbex::paths
