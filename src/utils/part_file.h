#pragma once
// A file written beside its destination under a hidden temporary name and handed on (renamed by
// the caller) only when complete; dropped unfinished, it is removed. Created exclusively, so it
// is never opened through a link that stands in its place.
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbex {

class PartFile {
public:
    // "<dir>/<prefix>XXXXXX" with the given mode. Throws OsError.
    PartFile(const std::filesystem::path& dir, std::string_view prefix, unsigned mode = 0600);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // False when the write failed (its errno in write_errno).
    bool write(std::string_view data);
    int write_errno() const { return _errno; }
    // Flushes to disk when asked, then closes. Throws OsError.
    void finish(bool sync = true);
    const std::filesystem::path& path() const { return _path; }
    // The caller renamed the file away: nothing is left to remove.
    void handed_on() { _path.clear(); }

private:
    int _fd = -1;
    int _errno = 0;
    std::filesystem::path _path;
};

}  // namespace nimbex
