/*
 * Formats numbers, sizes, speeds and times as text, escapes text for logs and markup, and reads
 * ISO dates. The functions keep no state of their own. Two kinds of time pass through here as
 * plain doubles and must not be mixed: epoch seconds, which strftime_local() reads in the local
 * zone by default, and naive seconds, which already contain the zone offset and go through
 * strftime_naive(). naive_from_epoch() leads from the first kind to the second. Character checks
 * rest on the UTF-8 helpers of text_codec, which in turn uses lower() from here.
 */
#include "src/utils/text_format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "src/utils/text_codec.h"

namespace nimbex::text {

std::string fixed(double value, int decimals) {
    if (decimals < 0) decimals = 0;
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return fmt::format("{:.{}f}", value, decimals);
}

std::string py_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form: "[-]d[.ddd]e[+-]XX".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    const size_t epos = sci.find('e');
    std::string digits = sci.substr(0, epos);
    const int exp10 = std::atoi(sci.c_str() + epos + 1);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int ndigits = static_cast<int>(digits.size());
    const int decpt = exp10 + 1;  // value = 0.<digits> * 10^decpt

    std::string out = neg ? "-" : "";
    // Plain notation runs from 0.0001 (decpt -3) to just below 1e16 (decpt 16); 1e-05 has decpt -4
    // and 1e16 has 17, so both get an exponent. 90 has the digits "9" and decpt 2, so one zero and
    // ".0" are added; 22.5 has "225" and decpt 2, so the point goes after the second digit.
    if (decpt > -4 && decpt <= 16) {
        // Appended piece by piece (a literal before a temporary string is what GCC 12 at -O3
        // mistakes for an overlapping copy).
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= ndigits) {
            out += digits;
            out.append(static_cast<size_t>(decpt - ndigits), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<size_t>(decpt));
            out += '.';
            out.append(digits, static_cast<size_t>(decpt));
        }
    } else {
        out += digits.substr(0, 1);
        if (ndigits > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += fmt::format("e{}{:02d}", exp10 < 0 ? '-' : '+', std::abs(exp10));
    }
    return out;
}

double round_half_even(double value, int decimals) {
    if (!std::isfinite(value)) return value;
    if (decimals < 0) {
        // 25 with -1 decimals: 25 / 10 = 2.5, the tie goes to 2 and the result is 20; 35 gives 40.
        const double p = std::pow(10.0, -decimals);
        return std::nearbyint(value / p) * p;  // default rounding mode: ties to even
    }
    // The correctly rounded decimal text of the binary value (exact ties go to the even digit),
    // read back.
    const std::string t = fmt::format("{:.{}f}", value, decimals);
    double out = value;
    std::from_chars(t.data(), t.data() + t.size(), out);
    return out;
}

std::string size(double bytes, int decimals) {
    static constexpr const char* UNITS[] = {"KB", "MB", "GB"};
    if (std::fabs(bytes) < 1024.0) return fixed(bytes, 0) + " B";
    double v = bytes / 1024.0;
    for (const char* unit : UNITS) {
        // The unit is chosen before rounding, so 1048575 bytes, about 1023.999 KB, show as
        // "1024.00 KB" with two decimals. fabs lets negative sizes scale the same way.
        if (std::fabs(v) < 1024.0) return fixed(v, decimals) + " " + unit;
        v /= 1024.0;
    }
    return fixed(v, decimals) + " TB";
}

std::string speed(double bytes_per_second, int decimals) { return size(bytes_per_second, decimals) + "/s"; }

namespace {
std::string short_units(double b, const char* suffix) {
    if (b < 1024.0) return fixed(b, 0) + " B" + suffix;
    if (b < 1048576.0) return fixed(b / 1024.0, 1) + " KB" + suffix;
    if (b < 1073741824.0) return fixed(b / 1048576.0, 1) + " MB" + suffix;
    return fixed(b / 1073741824.0, 2) + " GB" + suffix;
}
}  // namespace

std::string short_size(double bytes) { return short_units(bytes, ""); }

std::string short_speed(double bytes_per_second) { return short_units(bytes_per_second, "/s"); }

std::string short_duration(double seconds) {
    // Written as a negation so that NaN takes this branch too, where it shows as "0s".
    if (!(seconds >= 60.0)) return fixed(std::isnan(seconds) ? 0.0 : seconds, 0) + "s";
    const auto whole = static_cast<long long>(seconds);
    const long long minutes = whole / 60, secs = whole % 60;
    if (minutes < 60) return fmt::format("{}m {}s", minutes, secs);
    return fmt::format("{}h {}m", minutes / 60, minutes % 60);
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '\'';
        for (char c : items[i]) {
            if (c == '\\' || c == '\'') out += '\\';
            out += c;
        }
        out += '\'';
    }
    return out + "]";
}

std::string status_upload_speed(double bps) {
    if (bps > 1048576.0) return fixed(bps / 1048576.0, 1) + " MB/s";
    if (bps > 1024.0) return fixed(bps / 1024.0, 1) + " KB/s";
    return fixed(bps, 0) + " B/s";
}

std::string status_download_speed(double bps) {
    if (bps > 1048576.0) return fixed(bps / 1048576.0, 1) + " MB/s";
    if (bps > 1024.0) return fixed(bps / 1024.0, 0) + " KB/s";
    if (bps > 0.0) return fixed(bps, 0) + " B/s";
    return {};
}

std::string clock_hms(double seconds) {
    // Whole seconds first: the three fields are then exact integer arithmetic.
    const double whole = std::isfinite(seconds) && seconds > 0 ? std::floor(seconds) : 0.0;
    // The cap keeps the cast within long long, and below 2^53 a double still holds each whole
    // number exactly.
    const auto total = static_cast<long long>(std::min(whole, 9.0e15));
    return fmt::format("{:02d}:{:02d}:{:02d}", total / 3600, total % 3600 / 60, total % 60);
}

std::string strftime_local(const char* format, double epoch_seconds, bool utc) {
    // floor, not a plain cast, so a time before the epoch falls in the second it belongs to: -0.5
    // becomes -1, not 0.
    const std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
    std::tm tm{};
    if (utc) {
        gmtime_r(&t, &tm);
    } else {
        localtime_r(&t, &tm);
    }
    char buf[256];
    // strftime() returns 0 when the text does not fit in the 256 bytes, terminator included; the
    // result is then empty.
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string timestamp(double epoch_seconds) { return strftime_local("%Y-%m-%d %H:%M:%S", epoch_seconds); }

std::string timestamp_now() { return timestamp(now_epoch()); }

double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool is_control(char32_t c) {
    // The tests climb from low to high codes and each leans on those before it: `c >= 0x2060`
    // needs no upper bound inside its `if`, and `c <= 0xFE0F` needs no lower one. Changing the
    // order or a limit changes what the later lines match.
    if (c < 0xA0) return c < 0x20 || c >= 0x7F;
    if (c < 0x2000)
        return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
               (c >= 0x180B && c <= 0x180F);
    if (c <= 0x206F) return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || c >= 0x2060;
    if (c < 0xFE00) return c == 0x3164;
    if (c <= 0xFFFF) return c <= 0xFE0F || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFFB);
    return (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

CharAt char_at(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return {c < 0x20 || c == 0x7F ? CharAt::Control : CharAt::Kept, 1, c};
    bool valid = false;
    // Validated before decoding, since utf8_next() does not check. For malformed bytes n is the
    // length of the run that counts as one U+FFFD, so a caller can step over it.
    const size_t n = utf8_sequence_at(text, i, valid);
    if (!valid) return {CharAt::NotUtf8, n, 0xFFFD};
    size_t next = i;
    const char32_t code = utf8_next(text, next);
    return {is_control(code) ? CharAt::Control : CharAt::Kept, n, code};
}

size_t control_at(std::string_view text, size_t i) {
    const CharAt ch = char_at(text, i);
    return ch.kind == CharAt::Control ? ch.bytes : 0;
}

std::string escape_controls(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    auto plain = [](char c) { return c >= 0x20 && c < 0x7F; };
    // Most lines are printable ASCII: nothing to look at up to the first other byte.
    size_t first = 0;
    while (first < text.size() && plain(text[first])) ++first;
    if (first == text.size()) return std::string(text);
    std::string out(text.substr(0, first));
    out.reserve(text.size() + 16);
    for (size_t i = first; i < text.size();) {
        if (plain(text[i])) {
            out += text[i++];
            continue;
        }
        const CharAt ch = char_at(text, i);
        const char32_t cp = ch.code;
        if (ch.kind == CharAt::Kept) {
            out.append(text.substr(i, ch.bytes));
        } else if (ch.kind == CharAt::NotUtf8) {
            out += "\xEF\xBF\xBD";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out += HEX[cp >> 4];
            out += HEX[cp & 15];
        } else {
            const int digits = cp > 0xFFFF ? 8 : 4;
            out += cp > 0xFFFF ? "\\U" : "\\u";
            for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 15];
        }
        i += ch.bytes;
    }
    return out;
}

std::string markup_escape(std::string_view text, bool apostrophe) {
    std::string out;
    out.reserve(text.size() + 16);
    // One pass over the input, so the ampersands written here are not escaped again. Input that is
    // already escaped gets escaped a second time.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'':
                if (apostrophe) {
                    out += "&#x27;";
                    break;
                }
                [[fallthrough]];
            default: out += c;
        }
    }
    return out;
}

std::string trim(std::string_view text) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const size_t b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(text.substr(b, text.find_last_not_of(ws) - b + 1));
}

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower() is undefined for negative values other than EOF, hence the unsigned char. It
    // follows the process locale; under "C" the bytes of multi-byte UTF-8 stay as they are.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years start in March here, so the leap day comes last and one formula gives the month
    // offsets. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080: 584388 + 135080
    // - 719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Reads exactly n digits. On failure pos and out keep their values, since both are set only after
// the last digit.
bool read_digits(std::string_view t, size_t& pos, size_t n, int& out) {
    if (pos + n > t.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = t[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

// Whole seconds and microseconds of a naive value, carry handled.
std::pair<long long, long long> split_micros(double v) {
    long long secs = static_cast<long long>(std::floor(v));
    // -0.25 splits into -1 s and 750000 us, so the microseconds are not negative. 1.9999999 rounds
    // up to 1000000 us, which the test below carries into 2 s and 0 us.
    long long us = std::llround((v - static_cast<double>(secs)) * 1e6);
    if (us >= 1000000) {
        secs += 1;
        us -= 1000000;
    }
    return {secs, us};
}

}  // namespace

double naive_from_epoch(double epoch_seconds) {
    const double whole = std::floor(epoch_seconds);
    const std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The local fields are counted as if they were UTC, which leaves the zone offset in the
    // result: on a clock one hour ahead of UTC, epoch 0 gives 3600.
    const long long days = days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                           static_cast<unsigned>(tm.tm_mday));
    const double micros = std::floor((epoch_seconds - whole) * 1e6);
    return static_cast<double>(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) + micros / 1e6;
}

double naive_now() { return naive_from_epoch(now_epoch()); }

std::string iso_naive(double naive_seconds) {
    // Split first, so a fraction that rounds up to a full second is already in secs when the text
    // is made. 1.5 gives "1970-01-01T00:00:01.500000".
    const auto [secs, us] = split_micros(naive_seconds);
    std::string out = strftime_naive("%Y-%m-%dT%H:%M:%S", static_cast<double>(secs));
    if (us != 0) out += fmt::format(".{:06d}", us);
    return out;
}

std::optional<double> parse_iso_naive(std::string_view t) {
    size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!read_digits(t, pos, 4, y) || pos >= t.size() || t[pos++] != '-' || !read_digits(t, pos, 2, mo) ||
        pos >= t.size() || t[pos++] != '-' || !read_digits(t, pos, 2, d))
        return std::nullopt;
    static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is checked before it indexes mdays. The table gives February 29 days, and the last
    // term takes that day back outside leap years: 2000 has it, 1900 does not.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap))
        return std::nullopt;
    double frac = 0.0;
    if (pos < t.size()) {
        if (t[pos] != 'T' && t[pos] != ' ') return std::nullopt;
        ++pos;
        if (!read_digits(t, pos, 2, h) || h > 23) return std::nullopt;
        if (pos < t.size() && t[pos] == ':') {
            ++pos;
            if (!read_digits(t, pos, 2, mi) || mi > 59) return std::nullopt;
            if (pos < t.size() && t[pos] == ':') {
                ++pos;
                if (!read_digits(t, pos, 2, s) || s > 59) return std::nullopt;
                if (pos < t.size() && t[pos] == '.') {
                    ++pos;
                    size_t n = 0;
                    double scale = 0.1;
                    // A seventh digit stays unread, and the end check below then rejects the text.
                    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9' && n < 6) {
                        frac += (t[pos] - '0') * scale;
                        scale /= 10;
                        ++pos;
                        ++n;
                    }
                    if (n == 0) return std::nullopt;
                }
            }
        }
        // A zone mark may follow the hour, minute, second or fraction, but not a bare date. The
        // offset is checked for its form only and then dropped.
        if (pos < t.size()) {
            if (t[pos] == 'Z' && pos + 1 == t.size()) {
                pos = t.size();
            } else if (t[pos] == '+' || t[pos] == '-') {
                ++pos;
                int oh = 0, om = 0;
                if (!read_digits(t, pos, 2, oh) || pos >= t.size() || t[pos++] != ':' || !read_digits(t, pos, 2, om))
                    return std::nullopt;
            }
            if (pos != t.size()) return std::nullopt;
        }
    }
    const long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s) + std::round(frac * 1e6) / 1e6;
}

std::string strftime_naive(const char* format, double naive_seconds) {
    const auto [secs, us] = split_micros(naive_seconds);
    (void)us;
    // UTC because the zone offset is already in the value; local time would apply it a second
    // time.
    return strftime_local(format, static_cast<double>(secs), true);
}

// The floor comes before the cast, which alone would cut toward zero and turn -0.1 days into 0.
long long floor_days(double seconds) { return static_cast<long long>(std::floor(seconds / 86400.0)); }

}  // namespace nimbex::text
