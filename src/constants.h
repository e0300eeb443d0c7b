#pragma once
// Fixed values shared by several parts of the program. Anything a user may change is a setting.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbex {

// Identity and support
extern const char* const APP_NAME;
extern const char* const APP_VERSION;
extern const char* const SUPPORT_EMAIL;

// Tool and resource paths, relative to the application root.
extern const std::filesystem::path BIN_DIR_LINUX;
extern const std::filesystem::path BIN_DIR_WINDOWS;
extern const std::filesystem::path RESOURCES_DIR;
extern const std::filesystem::path LOGO_PATH;
extern const std::filesystem::path ICON_PATH;
extern const std::filesystem::path STYLE_PATH;
extern const std::filesystem::path QUARANTINE_DIR;

// Expected SHA-256 digests (64 lower-case hex characters) of the shipped tool programs:
// platform -> ordered (file name, digest) list. Only Linux builds ship; the table is made by the
// build from the tool files themselves (held by reference: safe to read from any static init).
using ToolDigests = std::vector<std::pair<std::string, std::string>>;
extern const std::vector<std::pair<std::string, std::reference_wrapper<const ToolDigests>>> BINARY_HASHES;
// Number of tool files per platform.
extern const std::vector<std::pair<std::string, int>> EXPECTED_BINARY_COUNT;
// Lookups in the two tables above; nullptr / 0 for an unknown platform.
const ToolDigests* binary_hashes_for(const std::string& platform);
int expected_binary_count(const std::string& platform);

// Automatic archive volume size: (exclusive upper bound of the source size in bytes, or none;
// volume size in MB). The first rule whose bound is absent or above the size applies.
struct PartSizeRule {
    std::optional<std::int64_t> bound;
    int volume_mb;
};
extern const std::vector<PartSizeRule> PART_SIZE_RULES;
// Applies PART_SIZE_RULES to a source size.
int auto_part_size_mb(std::int64_t source_bytes);

// Guards and housekeeping
inline constexpr int IO_STABILITY_CHECK_SECONDS = 5;
inline constexpr double RAM_THRESHOLD_MULTIPLIER = 1.2;
inline constexpr int QUARANTINE_MAX_RETRIES = 3;
inline constexpr int DISK_EMERGENCY_PERCENT = 90;
inline constexpr int DISK_GUARD_DEFAULT_FREE_GB = 20;
inline constexpr int AUTO_CLEANUP_DAYS = 7;

// Posting and languages
extern const std::vector<std::string> DEFAULT_NEWSGROUPS;
// "{filename} {{ {password} }}.nzb": doubled braces are single literal braces.
extern const char* const NZB_PASSWORD_SYNTAX;
// Language code -> the language's own name, in display order.
extern const std::vector<std::pair<std::string, std::string>> SUPPORTED_LANGUAGES;
// Own name of a supported code, or nullopt.
std::optional<std::string> language_name(const std::string& code);
extern const char* const DEFAULT_LANGUAGE;
extern const std::vector<std::string> FORUM_ENGINES;
inline constexpr int MAX_POSTING_TEMPLATES = 10;

}  // namespace nimbex
