#pragma once
// Private files and folders (D1, D9).
#include <filesystem>
#include <string>
#include <string_view>

#include "src/utils/os_error.h"

namespace nimbex {

// A folder that is not a private folder of ours and is refused: err() is EEXIST, and the text
// says why ("/home/a/.nimbex-durudovo cannot be used: it is a link to a missing place").
class RefusedFolderError : public OsError {
public:
    RefusedFolderError(const std::filesystem::path& dir, const std::string& reason);
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};

// Writes `data` to a temporary file in the same folder (mode `mode`), flushes it to disk, then
// renames it over `path`. A crash never leaves a torn file. Throws OsError.
void atomic_write_file(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Creates the folder (and parents) with mode 0700 when missing; when it exists, checks with lstat
// that it is a real folder owned by us (not a link) and sets 0700. Throws OsError on failure
// (RefusedFolderError for a link, something that is not a folder, or a foreign owner).
void ensure_private_dir(const std::filesystem::path& dir);

// ensure_private_dir for the data folder and its logs folder, either of which may also be a
// symbolic link: a link that we own to a folder that we own is followed, and the folder it names
// is then made private (0700). Any other link (someone else's, dangling, to someone else's
// folder) is refused with RefusedFolderError, before anything is written into it.
void ensure_private_data_dir(const std::filesystem::path& dir);

// Creates an empty private working folder: removes whatever is there first (never following
// links), then creates it 0700 with a checked parent.
void make_fresh_private_dir(const std::filesystem::path& dir);

// Creates the file when missing (never through a link) and sets 0600 either way; the content
// stays. Throws OsError.
void ensure_private_file(const std::filesystem::path& path);

// Reads a whole file; throws OsError.
std::string read_file(const std::filesystem::path& path);
// Reads at most `max_bytes` from the start of a file (less when it is shorter); throws OsError.
std::string read_file_head(const std::filesystem::path& path, size_t max_bytes);

}  // namespace nimbex
