/*
 * Feeds DiskGuard made-up disk readings and checks the decision, message and log line it derives
 * from them. A fixture swaps a fake SystemInfo into a process-wide slot, so each test must install
 * its reading before check() runs, and TearDown clears the slot for the next test. A table drives
 * the decisions; further tests cover the JSON map, the limits on settings, and the path taken when
 * no reading comes back.
 */
#include "src/engine/disk_guard.h"

#include <gtest/gtest.h>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/system_info.h"

using namespace nimbex;

namespace {

constexpr double GIB = 1073741824.0;

// Gives the same reading whatever path is asked for, so "/data" need not exist. An empty optional
// plays a disk that cannot be read.
class FixedDisk : public SystemInfo {
public:
    explicit FixedDisk(std::optional<DiskUsage> u) : _u(u) {}
    std::optional<DiskUsage> disk_usage(const std::filesystem::path&) const override { return _u; }

private:
    std::optional<DiskUsage> _u;
};

// Installs a disk with the given free GiB and used share of used + free.
struct DiskFixture : ::testing::Test {
    void use(double free_gib, double used_gib, double total_gib = 0) {
        // The total defaults to free plus used; a larger total_gib would model space that counts
        // as neither. The casts drop fractions of a byte, far below the one decimal that the
        // messages show.
        DiskUsage u;
        u.free = static_cast<uint64_t>(free_gib * GIB);
        u.used = static_cast<uint64_t>(used_gib * GIB);
        u.total = static_cast<uint64_t>((total_gib > 0 ? total_gib : free_gib + used_gib) * GIB);
        set_system_info(std::make_shared<FixedDisk>(u));
    }
    void TearDown() override { set_system_info(nullptr); }
};

}  // namespace

// Free space is compared unrounded, so 19.996 GB is below a minimum of 20 although it prints as
// 20.0. The used share is compared after rounding to one decimal: 89.96% becomes 90.0 and reaches
// a threshold of 90. Exactly 20 GB free still passes, while exactly 90% used is already an
// emergency. With 0 used and 0 free the share has no divisor, and the result is low space, not an
// emergency.
TEST_F(DiskFixture, DecisionsMessagesAndLogLines) {
    struct Row {
        const char* name;
        double free_gib, used_gib;
        GuardNumber min_free, threshold;
        bool can_pack, emergency;
        const char* status;
        const char* message;
        const char* logged;  // expected fragment, or "" for nothing logged
    };
    const Row rows[] = {
        {"plenty", 120.3, 86.0, 20, 90, true, false, "ok", "✓ Disk OK: 120.3 GB free (41.7% used)", ""},
        {"free exactly at the minimum", 20, 20, 20, 90, true, false, "ok", "✓ Disk OK: 20.0 GB free (50.0% used)", ""},
        {"short of space", 12.5, 12.5, 20, 90, false, false, "low", "⚠ Low space: 12.5 GB free.",
         "Disk Guard: low space. Free: 12.5 GB < 20 GB minimum."},
        {"unrounded value decides", 19.996, 10, 20, 90, false, false, "low",
         "⚠ Low space: 20.0 GB free.", "Free: 20.0 GB < 20 GB minimum."},
        {"used share at the threshold", 100, 900, 20, 90, false, true, "emergency",
         "⛔ EMERGENCY: Disk 90.0% full! Free: 100.0 GB", "DISK EMERGENCY: 90.0% used (threshold: 90%). Free: 100.0 GB"},
        {"float threshold prints as float", 6.1, 86.5, 20, 90.0, false, true, "emergency",
         "⛔ EMERGENCY: Disk 93.4% full! Free: 6.1 GB", "(threshold: 90.0%)"},
        {"rounded share reaches the threshold", 10.04, 89.96, 5, 90, false, true, "emergency",
         "⛔ EMERGENCY: Disk 90.0% full! Free: 10.0 GB", "DISK EMERGENCY"},
        {"nothing usable", 0, 0, 1, 90, false, false, "low", "⚠ Low space: 0.0 GB free.",
         "Disk Guard: low space"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        use(r.free_gib, r.used_gib);
        DiskGuard g("/data", r.min_free, r.threshold);
        log_capture_start();
        DiskStatus s = g.check();
        std::string logged = log_capture_take();
        EXPECT_EQ(s.can_pack, r.can_pack);
        EXPECT_EQ(s.emergency, r.emergency);
        EXPECT_EQ(s.status, r.status);
        EXPECT_EQ(s.message, r.message);
        if (*r.logged) {
            EXPECT_NE(logged.find(r.logged), std::string::npos) << logged;
        } else {
            // Other code may write to the captured log, so silence is judged by the guard's logger
            // name and not by an empty capture.
            EXPECT_EQ(logged.find("src.engine.disk_guard"), std::string::npos) << logged;
        }
        if (r.emergency) {
            // With 6.1 GB free and 93.4% used both limits are broken; the emergency wins and the
            // low-space line must not appear beside it.
            EXPECT_EQ(logged.find("low space"), std::string::npos);  // only the critical line
        }
        // The guard decides nothing for its callers: one that fails the task must not read "paused".
        EXPECT_EQ(s.message.find("paused"), std::string::npos);
        EXPECT_EQ(logged.find("paused"), std::string::npos);
    }
}

// 10 used of 29.996 GB is 33.34%, stored as 33.3, and 19.996 free is stored as 20.0. The keys must
// come out in insertion order; sorted ones would start with can_pack.
TEST_F(DiskFixture, MapRoundsAndKeepsKeyOrder) {
    use(19.996, 10);
    Json j = DiskGuard("/data").check().to_json();
    EXPECT_DOUBLE_EQ(j["free_gb"].get<double>(), 20.0);
    EXPECT_DOUBLE_EQ(j["used_percent"].get<double>(), 33.3);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"free_gb", "total_gb", "used_percent", "can_pack", "emergency", "status",
                                              "message"}));
}

// The constructor takes 0.5 and 100 as given, while the setters pull the same kind of values into
// range: at least 1 GB, and 50 to 99 percent.
TEST_F(DiskFixture, SetterClampsAndConstructorKeeps) {
    DiskGuard g("/data", 0.5, 100);
    EXPECT_DOUBLE_EQ(g.min_free_gb().value, 0.5);
    EXPECT_DOUBLE_EQ(g.emergency_percent().value, 100);
    g.set_min_free_gb(0.5);
    EXPECT_DOUBLE_EQ(g.min_free_gb().value, 1.0);
    // A clamped value turns into a float and prints as "99.0", whereas one in range keeps the form
    // it came in: 75 stays "75". from_json keeps the same distinction and uses its second argument
    // when the JSON is not a number.
    const std::pair<GuardNumber, const char*> clamps[] = {{100, "99.0"}, {10, "50.0"}, {75, "75"}, {75.5, "75.5"}};
    for (const auto& [in, out] : clamps) {
        g.set_emergency_percent(in);
        EXPECT_EQ(g.emergency_percent().plain(), out);
    }
    EXPECT_EQ(GuardNumber::from_json(Json(90), 1).plain(), "90");
    EXPECT_EQ(GuardNumber::from_json(Json(90.0), 1).plain(), "90.0");
    EXPECT_EQ(GuardNumber::from_json(Json("x"), 20).plain(), "20");
}

TEST_F(DiskFixture, UnreadableDiskFallsBackOrFails) {
    set_system_info(std::make_shared<FixedDisk>(std::nullopt));
    // The second reading of a real folder works and is not rounded.
    auto tmp = std::filesystem::temp_directory_path();
    // The fake has no reading, so the guard has to measure the folder itself; this needs a path
    // that exists.
    DiskStatus s = DiskGuard(tmp, 1, 99).check();
    EXPECT_GT(s.total_gb, 0.0);
    // A missing path fails with the system's error, nothing logged.
    log_capture_start();
    try {
        DiskGuard("/no/such/folder/here").check();
        FAIL() << "no error";
    } catch (const OsError& e) {
        EXPECT_EQ(e.err(), ENOENT);
    }
    EXPECT_EQ(log_capture_take().find("disk_guard"), std::string::npos);
}
