#pragma once
// Unpacking of update archives (ZIP, gzip-compressed tar) with libarchive: every entry is judged
// before anything is written, and our code writes each file itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace nimbex {

enum class UpdateArchiveFormat { Zip, TarGz };

// The format a file name stands for (".zip", ".tar.gz", ".tgz", any case), or nothing.
std::optional<UpdateArchiveFormat> update_archive_format(const std::string& file_name);

// An archive refused as a whole (a hostile or unreadable entry, or over a limit).
class UpdateArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UpdateArchiveLimits {
    std::uint64_t max_entries = 100000;
    std::uint64_t max_bytes = 4ull << 30;  // unpacked, all files together
};

// Unpacks `archive` into the empty folder `dest`. Only plain files and folders are accepted: an
// absolute name, a ".." step, an unsafe name, a link, a device or FIFO, or an archive over the
// limits refuses the whole archive before anything is written. Files are created only in
// folders made here, never through a link; modes become 0755 (any execute bit) or 0644, folders
// 0755. Throws UpdateArchiveError (or OsError for a file-system failure).
void extract_update_archive(const std::filesystem::path& archive, UpdateArchiveFormat format,
                            const std::filesystem::path& dest, const UpdateArchiveLimits& limits = {});

}  // namespace nimbex
