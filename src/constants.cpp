/*
 * Defines the program's fixed names, paths and tables, with small lookups that walk a table from
 * the front and return the first match. The tool digests come from a table generated by the build
 * and are only referred to here.
 */
#include "src/constants.h"

namespace nimbex::generated {
// Written by the build from the tool programs in the application root.
extern const std::vector<std::pair<std::string, std::string>> kBinaryHashes;
}  // namespace nimbex::generated

namespace nimbex {

const char* const APP_NAME = "Nimbex Durudovo";
const char* const APP_VERSION = "1.1.0";
const char* const SUPPORT_EMAIL = "support@nimbex-durudovo.org";

const std::filesystem::path BIN_DIR_LINUX = std::filesystem::path("resources") / "bin" / "linux";
const std::filesystem::path BIN_DIR_WINDOWS = std::filesystem::path("resources") / "bin" / "windows";
const std::filesystem::path RESOURCES_DIR = "resources";
// Built from RESOURCES_DIR, which must stay above it: objects in one source file are initialised
// in the order they are written.
const std::filesystem::path LOGO_PATH = RESOURCES_DIR / "logo" / "nimbex_logo.png";
const std::filesystem::path ICON_PATH = RESOURCES_DIR / "logo" / "nimbex_icon.png";
const std::filesystem::path STYLE_PATH = RESOURCES_DIR / "styles" / "dark_theme.qss";
const std::filesystem::path QUARANTINE_DIR = "_Quarantine_";

const std::vector<std::pair<std::string, std::reference_wrapper<const ToolDigests>>> BINARY_HASHES = {
    {"linux", std::cref(generated::kBinaryHashes)},
};

// This count is kept by hand apart from the generated digests, so adding or dropping a tool means
// changing it too.
const std::vector<std::pair<std::string, int>> EXPECTED_BINARY_COUNT = {
    {"linux", 5},
};

// The pointer refers to the shared table and is not the caller's to free.
const ToolDigests* binary_hashes_for(const std::string& platform) {
    for (const auto& [name, table] : BINARY_HASHES)
        if (name == platform) return &table.get();
    return nullptr;
}

int expected_binary_count(const std::string& platform) {
    for (const auto& [name, count] : EXPECTED_BINARY_COUNT)
        if (name == platform) return count;
    return 0;
}

// Bounds must rise and the open rule must come last, because the first match wins; they are 2, 10
// and 50 GiB.
const std::vector<PartSizeRule> PART_SIZE_RULES = {
    {2147483648LL, 50},
    {10737418240LL, 100},
    {53687091200LL, 250},
    {std::nullopt, 500},
};

// A source of exactly 2147483648 bytes is not below the first bound, so it gets 100 MB volumes;
// one byte less gets 50.
int auto_part_size_mb(std::int64_t source_bytes) {
    for (const auto& rule : PART_SIZE_RULES)
        if (!rule.bound || *rule.bound > source_bytes) return rule.volume_mb;
    // Reached only if the table loses its open last rule.
    return PART_SIZE_RULES.back().volume_mb;
}

const std::vector<std::string> DEFAULT_NEWSGROUPS = {
    "alt.binaries.boneless", "alt.binaries.test", "alt.binaries.misc", "alt.binaries.multimedia",
    "alt.binaries.backup",
};

// With the file name "a" and the password "b" this gives "a { b }.nzb".
const char* const NZB_PASSWORD_SYNTAX = "{filename} {{ {password} }}.nzb";

const std::vector<std::pair<std::string, std::string>> SUPPORTED_LANGUAGES = {
    {"de", "Deutsch"},  {"en", "English"},    {"es", "Español"}, {"fr", "Français"},
    {"it", "Italiano"}, {"nl", "Nederlands"}, {"ru", "Русский"},
};

// The code must match exactly: "de" gives "Deutsch", while "DE" gives nullopt.
std::optional<std::string> language_name(const std::string& code) {
    for (const auto& [c, name] : SUPPORTED_LANGUAGES)
        if (c == code) return name;
    return std::nullopt;
}

// Must stay one of the codes in SUPPORTED_LANGUAGES, or language_name finds no name for it.
const char* const DEFAULT_LANGUAGE = "en";

const std::vector<std::string> FORUM_ENGINES = {"WoltLab Suite", "XenForo", "vBulletin", "MyBB", "IP.Board"};

}  // namespace nimbex
