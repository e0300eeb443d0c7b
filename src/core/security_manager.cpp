/*
 * Works out the tool folder for the running platform and admits a tool's path only after the
 * file's SHA-256 digest has matched an expected one. Construction fixes the platform, the folder
 * and that platform's digest list, and throws if the folder is absent. The checks then hash files
 * from that folder and record each name that passes in `_verified`. The path getters and the
 * summary read that shared list, so a check has to run before a path can be had. Failures are
 * reported by exceptions, not by a false result.
 */
#include "src/core/security_manager.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/sha256.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

constexpr std::size_t _HASH_BUFFER_SIZE = 65536;

const Logger& log() {
    static const Logger logger("src.core.security_manager");
    return logger;
}

using text::lower;

BinaryHashTable program_hashes() {
    BinaryHashTable table;
    for (const auto& [platform, digests] : BINARY_HASHES) table[platform] = digests.get();
    return table;
}

// The Windows count is a starting value: an entry for "windows" in EXPECTED_BINARY_COUNT
// overwrites it, and other platforms are added beside it.
std::map<std::string, int> program_counts() {
    // The Windows tool set (executables and the libraries they load) has ten files.
    std::map<std::string, int> counts = {{"windows", 10}};
    for (const auto& [platform, count] : EXPECTED_BINARY_COUNT) counts[platform] = count;
    return counts;
}

}  // namespace

// The base class is initialised before the members, so the message is built from the strings while
// they are still whole; only then are they moved into the fields.
BinaryIntegrityError::BinaryIntegrityError(std::string name, std::string exp, std::string act)
    : std::runtime_error("INTEGRITY VIOLATION: " + name + "\n  Expected: " + exp + "\n  Actual:   " + act),
      binary_name(std::move(name)),
      expected(std::move(exp)),
      actual(std::move(act)) {}

BinaryMissingError::BinaryMissingError(std::string name, std::filesystem::path path)
    : std::runtime_error("MISSING BINARY: " + name + "\n  Expected at: " + path.string()),
      binary_name(std::move(name)),
      expected_path(std::move(path)) {}

SecurityManager::SecurityManager(const std::filesystem::path& app_root)
    : SecurityManager(app_root, program_hashes(), program_counts()) {}

SecurityManager::SecurityManager(const std::filesystem::path& app_root, BinaryHashTable hashes,
                                 std::map<std::string, int> expected_counts)
    : _expected_counts(std::move(expected_counts)) {
    // Made absolute first, so a later change of working directory does not move the tool folder.
    // The order matters from here: `_resolve_bin_dir` reads both `_app_root` and `_platform`.
    _app_root = std::filesystem::weakly_canonical(std::filesystem::absolute(app_root));
    _platform = _detect_platform();
    _bin_dir = _resolve_bin_dir();
    std::error_code ec;
    if (!std::filesystem::is_directory(_bin_dir, ec)) {
        throw BinaryDirNotFoundError("Binary directory not found: " + _bin_dir.string());
    }
    // A platform the table does not list leaves `_hashes` empty, and `verify_single` then works
    // only with a digest passed in by the caller.
    if (auto it = hashes.find(_platform); it != hashes.end()) _hashes = it->second;
}

std::string SecurityManager::_detect_platform() {
    struct utsname u {};
    // The kernel reports "Linux", which matches once lowered. A failed call becomes "unknown" and
    // ends in the exception below, as any other system name does.
    std::string name = ::uname(&u) == 0 ? lower(u.sysname) : std::string("unknown");
    if (name == "linux" || name == "windows") return name;
    throw std::runtime_error("Unsupported platform: " + name);
}

std::filesystem::path SecurityManager::_resolve_bin_dir() const {
    return _app_root / (_platform == "linux" ? BIN_DIR_LINUX : BIN_DIR_WINDOWS);
}

const std::string* SecurityManager::table_digest(const std::string& name) const {
    for (const auto& [n, digest] : _hashes) {
        if (n == name) return &digest;
    }
    return nullptr;
}

std::vector<std::pair<std::string, bool>> SecurityManager::verify_all() {
    log().info("Starting binary integrity check for platform '{}' ({} files expected)", _platform, _hashes.size());
    int expected = 0;
    if (auto it = _expected_counts.find(_platform); it != _expected_counts.end()) expected = it->second;
    // The count is compared before any file is read, so a table that lost or gained an entry stops
    // the check: with 10 expected and 9 listed, nothing is hashed.
    if (static_cast<int>(_hashes.size()) != expected) {
        throw std::runtime_error("Hash table mismatch: expected " + std::to_string(expected) + " entries for " +
                                 _platform + ", got " + std::to_string(_hashes.size()));
    }
    // The first bad or missing file throws out of this loop. Files after it stay unchecked, while
    // those before it remain in `_verified`.
    for (const auto& [name, digest] : _hashes) verify_single(name, digest);
    log().info("\u2713 All {} binaries passed integrity check.", _hashes.size());
    return _verified;
}

bool SecurityManager::verify_single(const std::string& binary_name, const std::optional<std::string>& expected_hash) {
    std::string expected;
    // A digest given by the caller wins over the table, so a name the table lacks can be checked
    // too.
    if (expected_hash) {
        expected = *expected_hash;
    } else if (const std::string* d = table_digest(binary_name)) {
        expected = *d;
    } else {
        throw std::invalid_argument("No known hash for binary '" + binary_name + "' on platform '" + _platform + "'");
    }
    const std::filesystem::path path = _bin_dir / binary_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw BinaryMissingError(binary_name, path);

    const std::string actual = _compute_sha256(path);
    if (!_secure_compare(expected, actual)) {
        log().critical("INTEGRITY VIOLATION: {} (expected={}, actual={})", binary_name, expected, actual);
        throw BinaryIntegrityError(binary_name, expected, actual);
    }
    log().debug("  \u2713 {}: {}...", binary_name, actual.substr(0, 16));
    // Checking the same name again must not add a second entry, or the count in `summary` would
    // grow with each repeat.
    const bool known = std::any_of(_verified.begin(), _verified.end(),
                                   [&](const auto& e) { return e.first == binary_name; });
    if (!known) _verified.emplace_back(binary_name, true);
    return true;
}

std::filesystem::path SecurityManager::get_binary_path(const std::string& binary_name) const {
    const bool known = std::any_of(_verified.begin(), _verified.end(),
                                   [&](const auto& e) { return e.first == binary_name; });
    if (!known) {
        throw std::runtime_error("Binary '" + binary_name + "' has not been verified. Call verify_all() first.");
    }
    return _bin_dir / binary_name;
}

std::vector<std::pair<std::string, std::filesystem::path>> SecurityManager::get_all_binary_paths() const {
    std::vector<std::pair<std::string, std::filesystem::path>> out;
    for (const auto& [name, ok] : _verified) out.emplace_back(name, _bin_dir / name);
    return out;
}

std::string SecurityManager::summary() const {
    return "SecurityManager [" + _platform + "]: " + std::to_string(_verified.size()) + "/" +
           std::to_string(_hashes.size()) + " binaries verified. Bin dir: " + _bin_dir.string();
}

std::string SecurityManager::_compute_sha256(const std::filesystem::path& file_path) {
    const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OsError::from_errno(file_path);
    // Held in an optional so that the hasher is constructed inside the try block: if that throws,
    // the open descriptor is closed before the exception goes on.
    std::optional<Sha256> sha;
    try {
        sha.emplace();
    } catch (...) {
        ::close(fd);
        throw;
    }
    const int err = sha->feed_fd(fd, _HASH_BUFFER_SIZE);
    ::close(fd);
    // Tested only after the close, so a failed read does not leak the descriptor either.
    if (err) throw OsError(err, file_path);
    return sha->hex();
}

bool SecurityManager::_secure_compare(const std::string& expected, const std::string& actual) {
    // Hex digits may differ in case: "AB12" and "ab12" match. The lengths must be equal before
    // CRYPTO_memcmp, which reads the same number of bytes from both and takes the same time
    // wherever they differ.
    const std::string a = lower(expected);
    const std::string b = lower(actual);
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace nimbex
