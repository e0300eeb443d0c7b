/*
 * Checks how memory and disk figures are parsed and turned into percentages, that the real machine
 * gives plausible values, and that a test can swap in its own source. Live figures change between
 * calls, so they are checked only against limits and each other. The replaced SystemInfo is shared
 * by all callers of system_info(), so the test that sets it also restores it.
 */
#include "src/utils/system_info.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace nimbex {
namespace {

TEST(SystemInfo, ParsesMeminfoWithAndWithoutMemAvailable) {
    struct Case { const char* text; uint64_t total, available; };
    // Without MemAvailable the second case adds 1000 + 200 + 300 = 1500 kB; SwapCached must not be
    // taken for Cached. Text that cannot be parsed gives zeros, and the last line needs no
    // newline.
    const Case cases[] = {
        {"MemTotal:       16000 kB\nMemFree:         1000 kB\nMemAvailable:    8000 kB\nBuffers: 10 kB\n",
         16000ull * 1024, 8000ull * 1024},
        // Old kernels: free + buffers + cache.
        {"MemTotal: 4000 kB\nMemFree: 1000 kB\nBuffers: 200 kB\nCached: 300 kB\nSwapCached: 99 kB\n",
         4000ull * 1024, 1500ull * 1024},
        {"", 0, 0},
        {"garbage\nMemTotal: lots\n:::\n", 0, 0},
        // Available never exceeds total.
        {"MemTotal: 10 kB\nMemAvailable: 20 kB", 10ull * 1024, 10ull * 1024},
    };
    for (const auto& c : cases) {
        const MemoryInfo m = parse_meminfo(c.text);
        EXPECT_EQ(m.total, c.total) << c.text;
        EXPECT_EQ(m.available, c.available) << c.text;
    }
    // (1000 - 250) / 1000 is 75 percent; the next check covers a total of 0, which must not be
    // divided by.
    EXPECT_DOUBLE_EQ((MemoryInfo{1000, 250}).percent_used(), 75.0);
    EXPECT_DOUBLE_EQ((MemoryInfo{}).percent_used(), 0.0);
}

TEST(SystemInfo, ReadsThisMachine) {
    SystemInfo& info = system_info();
    const MemoryInfo m = info.memory();
    EXPECT_GT(m.total, 0u);
    EXPECT_GT(m.available, 0u);
    EXPECT_LE(m.available, m.total);

    const auto disk = info.disk_usage(std::filesystem::temp_directory_path());
    ASSERT_TRUE(disk.has_value());
    EXPECT_GT(disk->total, 0u);
    EXPECT_LE(disk->used, disk->total);
    EXPECT_LE(disk->free, disk->total);
    EXPECT_GE(disk->percent_used(), 0.0);
    EXPECT_LE(disk->percent_used(), 100.0);
    // A path that does not exist gives an empty result, not an exception.
    EXPECT_FALSE(info.disk_usage("/no/such/folder/anywhere").has_value());

    EXPECT_GT(info.process_rss(), 0u);
    EXPECT_GE(info.process_cpu_seconds(), 0.0);
    EXPECT_GE(info.cpu_count(), 1u);
}

// With 1000 total, 500 used and 250 free, the share is 500 / 750, about 66.7 percent, not 50.
TEST(SystemInfo, DiskPercentCountsOnlyUsableSpace) {
    // Reserved blocks (total - used - free) are left out, as `df` does.
    EXPECT_DOUBLE_EQ((DiskUsage{1000, 500, 250}).percent_used(), 100.0 * 500 / 750);
    EXPECT_DOUBLE_EQ((DiskUsage{}).percent_used(), 0.0);
}

TEST(SystemInfo, TestsCanInjectFigures) {
    struct Fake : SystemInfo {
        MemoryInfo memory() const override { return {100, 1}; }
        std::optional<DiskUsage> disk_usage(const std::filesystem::path&) const override {
            return DiskUsage{10, 9, 1};
        }
    };
    set_system_info(std::make_shared<Fake>());
    EXPECT_EQ(system_info().memory().available, 1u);
    EXPECT_EQ(system_info().disk_usage("/")->used, 9u);
    EXPECT_GE(system_info().cpu_count(), 1u);  // not overridden: the real figure
    // Null brings the real source back, so later tests do not see the fake. A total above the
    // fake's 100 bytes proves it.
    set_system_info(nullptr);
    EXPECT_GT(system_info().memory().total, 100u);
}

}  // namespace
}  // namespace nimbex
