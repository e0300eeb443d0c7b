/*
 * Tables of values and exact texts for the formatters of numbers, sizes, speeds, times and control
 * characters. Many rows sit right at a limit, where the unit, the rounding or the notation
 * changes. Functions that look alike differ on purpose in these places, so a change to one of them
 * has to be checked against its own table and not against that of its neighbour.
 */
#include "src/utils/text_format.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/name_controls.h"

namespace nimbex::text {
namespace {

TEST(TextFormat, FixedRoundsTheBinaryValue) {
    struct Case { double v; int d; const char* want; };
    // Ties exist only where the double is exact: 0.125 goes to the even 0.12 and 0.375 to the even
    // 0.38, while 1.005 is stored a little low and is no tie. A negative digit count gives whole
    // numbers here and does not round to tens.
    const Case cases[] = {
        {2.675, 2, "2.67"},   // binary value lies below the tie
        {2.5, 0, "2"},        // exact tie: even digit
        {3.5, 0, "4"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {1.005, 2, "1.00"},
        {-1.25, 1, "-1.2"},
        {1234567.891, 1, "1234567.9"},
        {0.0, 3, "0.000"},
        {1e16, 1, "10000000000000000.0"},
        {5.0, -1, "5"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.d), c.want) << c.v << " @" << c.d;
}

TEST(TextFormat, PyFloatMatchesPythonRepr) {
    struct Case { double v; const char* want; };
    // The shortest digits that read back as the same double, with ".0" on whole numbers. The
    // exponent form starts at 1e16 and below 0.0001, and zero keeps its sign.
    const Case cases[] = {
        {90.0, "90.0"},
        {22.5, "22.5"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5e-10, "1.5e-10"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(py_float(c.v), c.want);
}

TEST(TextFormat, RoundHalfEven) {
    struct Case { double v; int d; double want; };
    // Unlike in `fixed`, a negative digit count rounds to tens: 1235 is a tie between 1230 and
    // 1240 and goes to 1240, as 124 is even. 99.95 is stored slightly high and so becomes 100.0.
    const Case cases[] = {
        {2.5, 0, 2.0}, {3.5, 0, 4.0}, {-2.5, 0, -2.0}, {0.5, 0, 0.0},
        {2.675, 2, 2.67}, {0.125, 2, 0.12}, {12.34, 1, 12.3}, {99.95, 1, 100.0},
        {1234.5, -1, 1230.0}, {1235.0, -1, 1240.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_half_even(c.v, c.d), c.want) << c.v << " @" << c.d;
}

TEST(TextFormat, SizeAndSpeed) {
    struct Case { double v; int d; const char* want; };
    // Bytes never show decimals, whatever digit count is asked for. TB is the last unit, so larger
    // values just grow, as in 2048.00 TB.
    const Case cases[] = {
        {0, 2, "0 B"},
        {512, 2, "512 B"},
        {1023, 2, "1023 B"},
        {0.4, 2, "0 B"},
        {1024, 2, "1.00 KB"},
        {1536, 2, "1.50 KB"},
        {1536, 1, "1.5 KB"},
        {3.25 * 1048576, 2, "3.25 MB"},
        {1073741824.0, 2, "1.00 GB"},
        {1073741824.0 * 1024, 2, "1.00 TB"},
        {1073741824.0 * 1024 * 2048, 2, "2048.00 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(size(c.v, c.d), c.want) << c.v;
    EXPECT_EQ(speed(1024, 1), "1.0 KB/s");
    EXPECT_EQ(speed(100, 2), "100 B/s");
}

TEST(TextFormat, TimestampsInLocalAndUtc) {
    // 2021-03-04 05:06:07 UTC
    const double t = 1614834367.75;
    // The fraction of .75 is cut off, not rounded up to second 8.
    EXPECT_EQ(strftime_local("%Y-%m-%d %H:%M:%S", t, true), "2021-03-04 05:06:07");
    const std::string local = timestamp(t);
    ASSERT_EQ(local.size(), 19u);
    EXPECT_EQ(local.substr(14), "06:07");  // every zone offset is whole minutes here
    EXPECT_EQ(timestamp_now().size(), 19u);
    EXPECT_GT(now_epoch(), 1.6e9);
}

TEST(TextFormat, WindowSpeedAndClockTexts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double v; const char* indicator; const char* upload; const char* download; };
    // One speed, three texts. The indicator changes unit at 1024 and goes up to GB. The upload
    // text changes only above 1024, so 1048576 is still "1024.0 KB/s", and it stops at MB. The
    // download text has the same limits but is empty unless the speed is above zero, and shows KB
    // without decimals: 1536 is 1.5 KB, a tie that goes to 2.
    const Case cases[] = {
        {0, "0 B/s", "0 B/s", ""},
        {1, "1 B/s", "1 B/s", "1 B/s"},
        {-512, "-512 B/s", "-512 B/s", ""},
        {1023, "1023 B/s", "1023 B/s", "1023 B/s"},
        {1023.6, "1024 B/s", "1024 B/s", "1024 B/s"},  // the unit is chosen before rounding
        {1024, "1.0 KB/s", "1024 B/s", "1024 B/s"},
        {1025, "1.0 KB/s", "1.0 KB/s", "1 KB/s"},
        {1536, "1.5 KB/s", "1.5 KB/s", "2 KB/s"},
        {1048575, "1024.0 KB/s", "1024.0 KB/s", "1024 KB/s"},
        {1048576, "1.0 MB/s", "1024.0 KB/s", "1024 KB/s"},
        {1048577, "1.0 MB/s", "1.0 MB/s", "1.0 MB/s"},
        {5242880, "5.0 MB/s", "5.0 MB/s", "5.0 MB/s"},
        {5.5 * 1048576, "5.5 MB/s", "5.5 MB/s", "5.5 MB/s"},
        {1073741824, "1.00 GB/s", "1024.0 MB/s", "1024.0 MB/s"},
        {2048.0 * 1073741824, "2048.00 GB/s", "2097152.0 MB/s", "2097152.0 MB/s"},
        {nan, "nan GB/s", "nan B/s", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(short_speed(c.v), c.indicator) << c.v;
        EXPECT_EQ(status_upload_speed(c.v), c.upload) << c.v;
        EXPECT_EQ(status_download_speed(c.v), c.download) << c.v;
    }

    struct Clock { double v; const char* want; };
    // Fractions of a second are cut off, hours may grow past two digits, and a negative or
    // non-finite value gives zero. For example 3725 = 1 * 3600 + 2 * 60 + 5.
    const Clock clocks[] = {
        {0, "00:00:00"}, {59.9, "00:00:59"}, {3725, "01:02:05"}, {86399, "23:59:59"},
        {360000, "100:00:00"}, {-5, "00:00:00"}, {nan, "00:00:00"}, {inf, "00:00:00"},
    };
    for (const auto& c : clocks) EXPECT_EQ(clock_hms(c.v), c.want) << c.v;
}

}  // namespace
TEST(TextFormat, EscapeControlsShowsWhatWouldBreakALine) {
    // The fields are strings and not char pointers, so that the input with a NUL keeps its full
    // length.
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f esc\x1b", "del\\x7f esc\\x1b"},
        {"nel\xc2\x85 sep\xe2\x80\xa8 par\xe2\x80\xa9", "nel\\u0085 sep\\u2028 par\\u2029"},
        // Bidirectional and invisible controls: a line can neither reorder nor hide a part of it.
        {"csi\u009B rlo\u202E lre\u202A alm\u061C lrm\u200E rlm\u200F",
         "csi\\u009b rlo\\u202e lre\\u202a alm\\u061c lrm\\u200e rlm\\u200f"},
        {"lri\u2066 pdi\u2069 zwsp\u200B zwnj\u200C zwj\u200D bom\uFEFF",
         "lri\\u2066 pdi\\u2069 zwsp\\u200b zwnj\\u200c zwj\\u200d bom\\ufeff"},
        {"\u202E", "\\u202e"},
        // Invisible and format characters, beyond U+FFFF too, and the Hangul fillers.
        {"shy\u00AD wj\u2060 vs\uFE0F hf\u3164 tag\U000E0041", "shy\\u00ad wj\\u2060 vs\\ufe0f hf\\u3164 tag\\U000e0041"},
        // Bytes that are not UTF-8 are U+FFFD: no raw C1 byte reaches a terminal.
        {"csi\x9b cut\xe2\x80 end\xc2", "csi\uFFFD cut\uFFFD end\uFFFD"},
        // Their neighbours stay.
        {"\u2027\u202F\u2070\u061B\u200A\uFEFE\u3165\U000E1000", "\u2027\u202F\u2070\u061B\u200A\uFEFE\u3165\U000E1000"},
        {"Grüße → 東京 \\n \xc2\xa0", "Grüße → 東京 \\n \xc2\xa0"},  // text and a typed backslash stay
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.want) << c.in;
    // Beyond ASCII, each control a name must not carry is escaped, and no other character.
    for (char32_t code = 0x80; code <= 0x10FFFF; ++code) {
        // Surrogates are no characters and have no valid UTF-8 form, so they cannot be part of
        // this comparison.
        if (code >= 0xD800 && code <= 0xDFFF) continue;
        const std::string ch = testing::utf8_of(code);
        const std::string want = !testing::is_name_control(code) ? ch
                                 : code > 0xFFFF                 ? fmt::format("\\U{:08x}", uint32_t(code))
                                                                 : fmt::format("\\u{:04x}", uint32_t(code));
        // ASSERT stops at the first difference; the loop covers over a million characters and
        // could otherwise print as many failures.
        ASSERT_EQ(escape_controls("a" + ch), "a" + want) << std::hex << uint32_t(code);
    }
    // The "b" right after the bad bytes shows that a cut-off sequence does not swallow the
    // character that follows it.
    for (const auto& bad : testing::not_utf8())
        EXPECT_EQ(escape_controls("a" + bad.bytes + "b"), "a" + bad.shown + "b") << bad.label;
}

}  // namespace nimbex::text

TEST(TextFormat, TrimAndLowerAreAsciiOnly) {
    EXPECT_EQ(nimbex::text::trim(" \t\r\n\f\va b\v\n"), "a b");
    EXPECT_EQ(nimbex::text::trim("  \n"), "");
    EXPECT_EQ(nimbex::text::trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII space
    // The two bytes of "Ä" pass through unchanged; changing single bytes above 0x7F could break a
    // UTF-8 sequence.
    EXPECT_EQ(nimbex::text::lower("AbC-\xc3\x84"), "abc-\xc3\x84");
}

TEST(TextFormat, ShortSizeSpeedAndDuration) {
    using namespace nimbex::text;
    // GB is the last unit here, so 3 TB reads 3072.00 GB, where `size` would go on to TB. The unit
    // is picked before rounding, which is why 1048575 gives 1024.0 KB and not 1.0 MB.
    const std::pair<double, const char*> sizes[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
        {1073741824.0, "1.00 GB"}, {3.0 * 1099511627776.0, "3072.00 GB"},
    };
    for (const auto& [v, want] : sizes) EXPECT_EQ(short_size(v), want) << v;
    // Whole bytes round half to even: 2.5 gives 2, and 1023.5 gives 1024 while still counted in
    // bytes.
    const std::pair<double, const char*> speeds[] = {
        {0.4, "0 B/s"}, {2.5, "2 B/s"}, {1023.5, "1024 B/s"}, {1024, "1.0 KB/s"}, {5 * 1048576.0, "5.0 MB/s"},
    };
    for (const auto& [v, want] : speeds) EXPECT_EQ(short_speed(v), want) << v;
    // Below a minute the seconds are rounded, so 59.5 shows as "60s"; from a minute on they are
    // cut, so 61.9 is "1m 1s". From an hour on they are left out, and hours never turn into days:
    // 90060 = 25 * 3600 + 60.
    const std::pair<double, const char*> durations[] = {
        {0, "0s"}, {45, "45s"}, {59.4, "59s"}, {59.5, "60s"}, {60, "1m 0s"}, {61.9, "1m 1s"},
        {3599, "59m 59s"}, {3600, "1h 0m"}, {86400, "24h 0m"}, {90060, "25h 1m"},
    };
    for (const auto& [v, want] : durations) EXPECT_EQ(short_duration(v), want) << v;
}

TEST(TextFormat, QuotedList) {
    using namespace nimbex::text;
    EXPECT_EQ(quoted_list({}), "[]");
    // Without the C++ escapes the text is ['a.nzb', 'it\'s', 'b\\c']: quotes and backslashes
    // inside a name each get a backslash.
    EXPECT_EQ(quoted_list({"a.nzb", "it's", "b\\c"}), "['a.nzb', 'it\\'s', 'b\\\\c']");
}
