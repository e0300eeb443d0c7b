#pragma once
// An operating-system error with the familiar text:
//   "[Errno 2] No such file or directory: '/in/a.bin'"
//   "[Errno 18] Invalid cross-device link: '/a' -> '/b'"
#include <filesystem>
#include <stdexcept>
#include <string>

namespace nimbex {

// ENOSPC and EDQUOT: no room left on a disk (or in a quota), no fault of what was being written.
bool is_disk_full_errno(int err) noexcept;

class OsError : public std::runtime_error {
public:
    OsError(int err, std::string filename = {}, std::string filename2 = {});
    int err() const noexcept { return _errno; }
    bool disk_full() const noexcept { return is_disk_full_errno(_errno); }
    const std::string& filename() const noexcept { return _filename; }
    // "No such file or directory" alone.
    std::string strerror_text() const;

    // Builds the error from errno (call right after the failing system call).
    static OsError from_errno(const std::filesystem::path& path = {});
    // Converts a std::filesystem error.
    static OsError from(const std::filesystem::filesystem_error& e);

private:
    int _errno;
    std::string _filename;
    std::string _filename2;
};

}  // namespace nimbex
