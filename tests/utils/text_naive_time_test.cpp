// Naive local date-times of the cloud backup: ISO text both ways and whole days.
#include <gtest/gtest.h>

#include "src/utils/text_format.h"

namespace nimbex::text {
namespace {

TEST(NaiveTime, IsoTextRoundTripsAndKeepsTheFractionOnlyWhenSet) {
    const auto t = parse_iso_naive("2025-03-05T14:07:09.250000");
    ASSERT_TRUE(t);
    EXPECT_EQ(iso_naive(*t), "2025-03-05T14:07:09.250000");
    EXPECT_EQ(iso_naive(*parse_iso_naive("2025-03-05T14:07:09")), "2025-03-05T14:07:09");
    EXPECT_EQ(iso_naive(*parse_iso_naive("2025-03-05")), "2025-03-05T00:00:00");
    EXPECT_EQ(iso_naive(*parse_iso_naive("2025-03-05 14:07")), "2025-03-05T14:07:00");
    // The offset is accepted but not applied: the wall clock stays at 14:07:09. A fraction comes
    // back with six digits.
    EXPECT_EQ(iso_naive(*parse_iso_naive("2025-03-05T14:07:09.5+02:00")), "2025-03-05T14:07:09.500000");
    EXPECT_EQ(strftime_naive("%d.%m.%Y %H:%M", *t), "05.03.2025 14:07");
    // A value of now reads back identical through its text.
    const double now = naive_now();
    // Texts are compared, not doubles, as the clock value may be finer than the six digits the
    // text keeps.
    EXPECT_EQ(iso_naive(*parse_iso_naive(iso_naive(now))), iso_naive(now));
}

TEST(NaiveTime, RejectsWhatIsNoDate) {
    // Month and day need two digits, a fraction one to six, and nothing may follow the time.
    // February 29 is refused in 2025 and accepted in the leap year 2024.
    for (const char* bad : {"", "yesterday", "2025-13-01", "2025-02-29", "2025-03-05T25:00", "2025-03-05X",
                            "2025-3-5", "2025-03-05T14:07:09.", "2025-03-05T14:07:09.1234567"})
        EXPECT_FALSE(parse_iso_naive(bad)) << bad;
    EXPECT_TRUE(parse_iso_naive("2024-02-29"));
}

TEST(NaiveTime, WallClockDifferencesAndFloorDays) {
    const double a = *parse_iso_naive("2024-05-01T23:59:59");
    const double b = *parse_iso_naive("2024-05-02T10:00:00");
    // One second to midnight plus ten hours, 36001 s.
    EXPECT_DOUBLE_EQ(b - a, 10 * 3600 + 1);
    EXPECT_EQ(floor_days(b - a), 0);
    // Rounds down and not towards zero: -36001 s is less than a day back, yet gives -1.
    EXPECT_EQ(floor_days(a - b), -1);
    EXPECT_EQ(floor_days(30 * 86400.0), 30);
    EXPECT_EQ(floor_days(30 * 86400.0 - 1), 29);
}

}  // namespace
}  // namespace nimbex::text
