/*
 * Unpacks an update archive in two passes over the same file. extract_update_archive opens a
 * reader and lets for_each_entry judge each header, with names split by judged_components; then it
 * opens a second reader and repeats the walk, this time passing entries to an Extractor. The
 * Extractor makes folders, writes files and carries the list of made folders and the byte total
 * from one entry to the next. Failures travel as exceptions, and the owning handles close readers
 * and descriptors on the way out.
 */
#include "src/core/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

// archive_read_free also closes the opened file, so a throw in the middle of a walk leaks neither.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string reader_error(archive* a) {
    // libarchive may have no text for an error, and building a std::string from a null pointer is
    // undefined.
    const char* e = archive_error_string(a);
    return e ? e : "damaged archive";
}

// Enables just the chosen format, so content of another kind fails to read instead of being
// detected and unpacked. A reader moves forward only, which is why each pass opens its own.
ArchivePtr open_archive(const fs::path& file, UpdateArchiveFormat format) {
    ArchivePtr a(archive_read_new());
    if (!a) throw UpdateArchiveError("cannot start the archive reader");
    if (format == UpdateArchiveFormat::Zip) {
        archive_read_support_format_zip(a.get());
    } else {
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
    }
    if (archive_read_open_filename(a.get(), file.c_str(), 65536) != ARCHIVE_OK)
        throw UpdateArchiveError("cannot read the archive: " + reader_error(a.get()));
    return a;
}

// The entry's name as path components below the archive's top: "./" and empty steps dropped.
// Refuses absolute names, ".." steps and components that are not safe single names.
std::vector<std::string> judged_components(const std::string& name) {
    if (name.empty()) throw UpdateArchiveError("an archive entry has no name");
    // Has to come before the split: the loop drops empty steps, so "/etc/x" would otherwise turn
    // into the relative "etc/x".
    if (name.front() == '/') throw UpdateArchiveError("absolute entry name: " + name);
    std::vector<std::string> out;
    size_t start = 0;
    // With `<=` the piece after a last slash is visited too. "a/b/" has size 4 and yields "a", "b"
    // and an empty piece at 4, which is dropped; start then becomes 5 and the loop ends.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") throw UpdateArchiveError("entry name leaves the archive: " + name);
        if (!paths::is_safe_component(part)) throw UpdateArchiveError("unsafe entry name: " + name);
        out.push_back(part);
    }
    return out;
}

// Prefers the UTF-8 form and falls back to the name as libarchive holds it when that conversion
// fails.
std::string entry_name(archive_entry* e) {
    if (const char* n = archive_entry_pathname_utf8(e)) return n;
    if (const char* n = archive_entry_pathname(e)) return n;
    throw UpdateArchiveError("an archive entry has an unreadable name");
}

// Walks every header; `visit` gets the judged components of each entry (empty: the top itself).
void for_each_entry(archive* a, const UpdateArchiveLimits& limits,
                    const std::function<void(archive_entry*, const std::vector<std::string>&)>& visit) {
    std::uint64_t count = 0, declared = 0;
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        // ARCHIVE_WARN still delivers a usable header, so the walk goes on; any other result
        // refuses the archive.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) throw UpdateArchiveError(reader_error(a));
        // Counted before the entry is looked at, folders included: with a limit of 100000, entry
        // 100001 throws.
        if (++count > limits.max_entries)
            throw UpdateArchiveError("archive holds more than " + std::to_string(limits.max_entries) + " entries");
        const std::string name = entry_name(entry);
        const auto parts = judged_components(name);
        const auto type = archive_entry_filetype(entry);
        // A hard link can carry the type of a regular file, so the type check alone would let it
        // through.
        if (archive_entry_hardlink(entry) || type == AE_IFLNK) throw UpdateArchiveError("link entry refused: " + name);
        if (type != AE_IFREG && type != AE_IFDIR)
            throw UpdateArchiveError("entry is neither a file nor a folder: " + name);
        // A name such as "./" leaves no components. Refusing it here is what lets Extractor::file
        // rely on at least one part.
        if (type == AE_IFREG && parts.empty()) throw UpdateArchiveError("file entry without a name: " + name);
        // Some entries do not declare a size. They add nothing here, and the count of bytes really
        // written in Extractor::file bounds them.
        if (type == AE_IFREG && archive_entry_size_is_set(entry)) {
            // A negative size would become a huge number in the unsigned sum, so it counts as 0.
            declared += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
            if (declared > limits.max_bytes)
                throw UpdateArchiveError("archive unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
        }
        visit(entry, parts);
    }
}

// One instance serves one whole extraction, because the folder list and byte total must span all
// entries. Nothing is removed on a throw, so after a failure `dest` may hold part of the archive.
class Extractor {
public:
    Extractor(fs::path dest, const UpdateArchiveLimits& limits) : _dest(std::move(dest)), _limits(limits) {}

    // Makes the first `depth` components one level at a time: {"app", "lib", "x.so"} with depth 2
    // makes "app" and then "app/lib". Depth 0, the archive's top, makes nothing.
    void folder(const std::vector<std::string>& parts, size_t depth) {
        fs::path rel;
        for (size_t i = 0; i < depth; ++i) {
            rel /= parts[i];
            // Repeated folder entries, and parents already made for an earlier file, are passed
            // over here; without this the mkdir below would fail on them.
            if (_made.count(rel.string())) continue;
            const fs::path p = _dest / rel;
            // Only folders made here hold files: an existing name (a file, or anything else) refuses.
            if (::mkdir(p.c_str(), 0755) != 0) throw OsError(errno, p.string());
            ::chmod(p.c_str(), 0755);
            _made.insert(rel.string());
        }
    }

    void file(archive* a, archive_entry* entry, const std::vector<std::string>& parts) {
        // Parents are made on demand, since an archive may list a file before its folder or leave
        // the folder out. The last part is the file's own name.
        folder(parts, parts.size() - 1);
        fs::path p = _dest;
        for (const auto& part : parts) p /= part;
        // O_EXCL refuses any name that already exists, so a duplicate entry ends the extraction
        // instead of overwriting. The file stays private at 0600 until its content is complete.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw OsError(errno, p.string());
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        std::vector<char> buf(1 << 16);
        while (true) {
            const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
            if (n < 0) throw UpdateArchiveError(reader_error(a));
            if (n == 0) break;
            // The total grows before the write, so the chunk that crosses the limit is not
            // written.
            _written += static_cast<std::uint64_t>(n);
            if (_written > _limits.max_bytes)
                throw UpdateArchiveError("archive unpacks to more than " + std::to_string(_limits.max_bytes) + " bytes");
            // write may take less than asked: after 4096 of 65536 bytes the next call starts at
            // offset 4096 with 61440 left. An interrupted call is repeated.
            for (la_ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throw OsError(errno, p.string());
                done += w;
            }
        }
        // No set-id or sticky bits, no write for others: 0755 for programs, 0644 for the rest.
        const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        // Set through the descriptor, so the umask does not reduce it and no path is looked up
        // again.
        if (::fchmod(fd, mode) != 0) throw OsError(errno, p.string());
        if (archive_entry_mtime_is_set(entry)) {
            // Comes after the last write, which would otherwise move the modification time again.
            // The access time is left alone, and a failure here does not stop the extraction.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
            ::futimens(fd, times);
        }
    }

private:
    fs::path _dest;
    UpdateArchiveLimits _limits;
    // Relative paths of the folders made by this instance, as written by `folder`.
    std::set<std::string> _made;
    // Unpacked bytes over all files so far, not per file.
    std::uint64_t _written = 0;
};

}  // namespace

// Judges the name alone, not the content: "App.TAR.GZ" gives TarGz, while "app.tar" and "app.gz"
// give nothing.
std::optional<UpdateArchiveFormat> update_archive_format(const std::string& file_name) {
    const std::string n = text::lower(file_name);
    // The length test comes first because the subtraction would wrap for a name shorter than the
    // ending.
    auto ends = [&](std::string_view s) { return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0; };
    if (ends(".zip")) return UpdateArchiveFormat::Zip;
    if (ends(".tar.gz") || ends(".tgz")) return UpdateArchiveFormat::TarGz;
    return std::nullopt;
}

// `dest` must already exist, since folders are made only below it.
void extract_update_archive(const fs::path& archive_file, UpdateArchiveFormat format, const fs::path& dest,
                            const UpdateArchiveLimits& limits) {
    // First pass: every entry is judged before anything is written.
    {
        ArchivePtr a = open_archive(archive_file, format);
        for_each_entry(a.get(), limits, [&](archive_entry*, const std::vector<std::string>&) {
            // Moves past the content without keeping it; a stream that breaks off during the skip
            // is refused while `dest` is still untouched.
            if (archive_read_data_skip(a.get()) != ARCHIVE_OK) throw UpdateArchiveError(reader_error(a.get()));
        });
    }
    // The second walk applies the same checks again, so what gets written is judged from the very
    // headers it is written from.
    ArchivePtr a = open_archive(archive_file, format);
    Extractor out(dest, limits);
    for_each_entry(a.get(), limits, [&](archive_entry* entry, const std::vector<std::string>& parts) {
        if (archive_entry_filetype(entry) == AE_IFDIR)
            out.folder(parts, parts.size());
        else
            out.file(a.get(), entry, parts);
    });
}

}  // namespace nimbex
