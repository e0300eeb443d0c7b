/*
 * Holds the program's fixed tables and rules to known values: part sizes by file size, the digests
 * of the bundled tools, languages, resource paths and the version. The tests read the constants
 * directly and touch no files, so a deliberate change to a constant has to be repeated here.
 */
#include "src/constants.h"

#include <gtest/gtest.h>

#include <cctype>

#include "src/core/config_manager.h"

using namespace nimbex;

TEST(Constants, PartSizeRulesBoundaries) {
    struct Case { std::int64_t bytes; int mb; };
    // The steps lie at 2, 10 and 50 GiB, and the limit itself belongs to the larger size:
    // 2147483647 bytes give 50, one byte more gives 100.
    for (const auto& c : std::vector<Case>{{0, 50},
                                           {2147483647LL, 50},
                                           {2147483648LL, 100},
                                           {10737418239LL, 100},
                                           {10737418240LL, 250},
                                           {53687091199LL, 250},
                                           {53687091200LL, 500},
                                           {INT64_MAX, 500}})
        EXPECT_EQ(auto_part_size_mb(c.bytes), c.mb) << c.bytes;
}

TEST(Constants, ToolDigestTableMatchesExpectedCount) {
    ASSERT_EQ(BINARY_HASHES.size(), EXPECTED_BINARY_COUNT.size());
    for (const auto& [platform, table] : BINARY_HASHES) {
        // The number of tools is kept apart from the table, so adding or dropping a tool means
        // changing both.
        EXPECT_EQ(static_cast<int>(table.get().size()), expected_binary_count(platform)) << platform;
        for (const auto& [name, digest] : table.get()) {
            EXPECT_EQ(digest.size(), 64u) << name;
            // 64 lower-case hex digits spell 32 bytes. The cast matters because isxdigit is
            // undefined for a negative char.
            for (char ch : digest) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)) && !std::isupper(ch)) << name;
        }
    }
    const ToolDigests* linux_tools = binary_hashes_for("linux");
    // Stops the test here on null, as the loop below dereferences the pointer.
    ASSERT_NE(linux_tools, nullptr);
    std::vector<std::string> names;
    for (const auto& entry : *linux_tools) names.push_back(entry.first);
    // Our privileged VPN helper is a tool program like the others: checked at start and before each use.
    EXPECT_EQ(names, (std::vector<std::string>{"7zz", "nimbex-vpn-helper", "openvpn", "parpar", "wireguard"}));
    // An unknown platform gives null, not an empty table.
    EXPECT_EQ(binary_hashes_for("amiga"), nullptr);
}

TEST(Constants, LanguagesPathsAndVersion) {
    ASSERT_EQ(SUPPORTED_LANGUAGES.size(), 7u);
    // First and last entry are checked by position, so the order of the list is part of what is
    // held.
    EXPECT_EQ(SUPPORTED_LANGUAGES.front().first, "de");
    EXPECT_EQ(SUPPORTED_LANGUAGES.back().second, "Русский");
    EXPECT_EQ(language_name("fr"), "Français");
    // An unknown code has no name; there is no fallback to the code or to another language.
    EXPECT_EQ(language_name("xx"), std::nullopt);
    EXPECT_EQ(LOGO_PATH, std::filesystem::path("resources/logo/nimbex_logo.png"));
    EXPECT_EQ(STYLE_PATH, std::filesystem::path("resources/styles/dark_theme.qss"));
    EXPECT_EQ(BIN_DIR_LINUX, std::filesystem::path("resources/bin/linux"));
    // The settings document carries the program version.
    EXPECT_EQ(ConfigManager::DEFAULTS()["version"], APP_VERSION);
}
