#pragma once
// Finds the tool folder of this operating system and checks every tool file against its SHA-256
// digest before anything starts a tool.
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/constants.h"

namespace nimbex {

// Digest table: platform -> ordered (tool file name, expected SHA-256 hex) list.
using BinaryHashTable = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;


// "Raised when a binary fails SHA-256 verification."
class BinaryIntegrityError : public std::runtime_error {
public:
    BinaryIntegrityError(std::string binary_name, std::string expected, std::string actual);
    std::string binary_name;
    std::string expected;
    std::string actual;
};

// "Raised when an expected binary is not found."
class BinaryMissingError : public std::runtime_error {
public:
    BinaryMissingError(std::string binary_name, std::filesystem::path expected_path);
    std::string binary_name;
    std::filesystem::path expected_path;
};

// The tool folder is missing ("Binary directory not found: <path>").
class BinaryDirNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecurityManager {
public:
    // Uses the program's digest table (BINARY_HASHES, EXPECTED_BINARY_COUNT).
    explicit SecurityManager(const std::filesystem::path& app_root);
    // Uses the given table and expected counts (tests, other builds).
    SecurityManager(const std::filesystem::path& app_root, BinaryHashTable hashes,
                    std::map<std::string, int> expected_counts);

    std::vector<std::pair<std::string, bool>> verify_all();
    bool verify_single(const std::string& binary_name, const std::optional<std::string>& expected_hash = std::nullopt);
    std::filesystem::path get_binary_path(const std::string& binary_name) const;
    std::vector<std::pair<std::string, std::filesystem::path>> get_all_binary_paths() const;
    std::string summary() const;

    const std::string& platform() const { return _platform; }
    const std::filesystem::path& bin_dir() const { return _bin_dir; }
    std::vector<std::pair<std::string, bool>> verified_binaries() const { return _verified; }

    static std::string _detect_platform();
    static std::string _compute_sha256(const std::filesystem::path& file_path);
    static bool _secure_compare(const std::string& expected, const std::string& actual);

private:
    std::filesystem::path _resolve_bin_dir() const;
    const std::string* table_digest(const std::string& name) const;

    std::filesystem::path _app_root;
    std::string _platform;
    std::filesystem::path _bin_dir;
    std::vector<std::pair<std::string, std::string>> _hashes;
    std::vector<std::pair<std::string, bool>> _verified;  // insertion order
    std::map<std::string, int> _expected_counts;
};

}  // namespace nimbex
