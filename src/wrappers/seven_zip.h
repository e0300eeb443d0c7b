#pragma once
// Packs one file or folder into a password-protected 7-Zip archive split into volumes, by running
// the 7zz tool. The password goes to 7zz through its standard input, never its command line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/wrappers/tool_support.h"

namespace nimbex {

class SevenZipError : public ToolError {
public:
    using ToolError::ToolError;
};

class SevenZip {
public:
    struct Options {
        std::optional<std::string> archive_name;  // none: source name without its last extension
        std::optional<long long> part_size_mb;    // none: automatic
        std::optional<long long> part_count;      // used when > 1, before part_size_mb
        std::string method = "LZMA2";
        int compression_level = 0;
        std::string dictionary_size = "32m";
        int word_size = 32;
        bool solid_blocks = true;
        bool encrypt_headers = true;
        // Symbolic links are stored as links and never followed (their targets are not packed).
        bool store_links = false;
        std::function<void(double)> progress_callback;
        int niceness = 0;
        // Polled while the tool runs: true ends it (the call then throws as for any failure).
        std::function<bool()> stop_requested;
    };

    // Throws ToolNotFoundError "7zz binary not found: <path>" when there is no such file.
    explicit SevenZip(const std::filesystem::path& binary_path);

    // Returns the volumes written (sorted by name), or the single archive, or nothing.
    // Throws SevenZipError when 7zz exits with a code other than 0 (the last ten output lines in
    // the message); other failures (OsError, std::invalid_argument) pass unchanged.
    std::vector<std::filesystem::path> compress(const std::filesystem::path& source,
                                                const std::filesystem::path& output_dir,
                                                const std::string& password, const Options& options) const;
    std::vector<std::filesystem::path> compress(const std::filesystem::path& source,
                                                const std::filesystem::path& output_dir,
                                                const std::string& password) const {
        return compress(source, output_dir, password, Options{});
    }

    static int _auto_part_size(uint64_t file_size_bytes);
    static uint64_t _get_size(const std::filesystem::path& path);

    const std::string& binary() const { return _binary; }

private:
    std::string _binary;
};

}  // namespace nimbex
