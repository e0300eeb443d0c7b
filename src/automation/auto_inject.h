#pragma once
// Copies the user's static files (NFO, readme, ...) into an upload's folder before packing.
#include <filesystem>
#include <string>
#include <vector>

namespace nimbex {

class AutoInject {
public:
    // Keeps, in order, the entries that name an existing regular file (links followed) now.
    explicit AutoInject(const std::vector<std::string>& inject_files = {});
    void set_files(const std::vector<std::string>& file_paths);

    // Copies every kept file into `target_dir` under its own name, with its permission bits,
    // times and extended attributes. A file already present there is never replaced: that copy
    // counts as failed. Each failure is a warning; returns the destinations of the copies made.
    std::vector<std::filesystem::path> inject(const std::filesystem::path& target_dir) const;

    const std::vector<std::filesystem::path>& files() const { return _files; }

private:
    std::vector<std::filesystem::path> _files;
};

}  // namespace nimbex
