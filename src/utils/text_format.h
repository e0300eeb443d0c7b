#pragma once
// Number and time texts that the program shows or writes. "C" locale everywhere.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbex::text {

// Fixed decimals, correctly rounded from the binary value (as printf does): fixed(2.675, 2) == "2.67".
std::string fixed(double value, int decimals);

// Shortest text that reads back to the same double, always with a fraction or exponent:
// 90 -> "90.0", 22.5 -> "22.5", 1e-05 -> "1e-05", 1e16 -> "1e+16". nan/inf -> "nan", "inf", "-inf".
std::string py_float(double value);

// Rounds to the given decimals on the exact decimal expansion of the binary value, exact ties to
// even, as Python's round does: round(2.5) == 2, round(0.125, 2) == 0.12, round(2.675, 2) == 2.67.
// Negative decimals round to tens, hundreds, ...
double round_half_even(double value, int decimals = 0);

// Base-1024 size: "512 B", "1.50 KB", "3.25 MB", "1.00 GB" (decimals apply to KB and up;
// bytes are whole). Units above GB are "TB".
std::string size(double bytes, int decimals = 2);

// Speed: size(bytes_per_second, decimals) + "/s".
std::string speed(double bytes_per_second, int decimals = 2);

// The short size text of the queue and the notifications: "512 B", "1.5 KB", "700.0 MB",
// "3072.00 GB" (one decimal for KB and MB, two for GB, no larger unit; bytes whole).
std::string short_size(double bytes);
// The same thresholds with "/s"; below 1024 the value is rounded to whole bytes ("1023 B/s").
std::string short_speed(double bytes_per_second);
// "45s" below a minute, "1m 0s" below an hour, then "25h 1m" (seconds dropped, no day unit).
std::string short_duration(double seconds);

// A list of texts as ['a', 'b'] (each in single quotes, quote and backslash escaped).
std::string quoted_list(const std::vector<std::string>& items);

// Upload rate of the status bar: above 1048576 MB/s with one decimal, above 1024 KB/s with one,
// else B/s with none. 1024 -> "1024 B/s", 1025 -> "1.0 KB/s", 1048576 -> "1024.0 KB/s".
std::string status_upload_speed(double bytes_per_second);

// Download rate of the status bar: as the upload rate but KB/s with no decimals; "" for 0, less,
// or NaN.
std::string status_download_speed(double bytes_per_second);

// Hours, minutes and seconds of whole seconds, each at least two digits: 3725 -> "01:02:05",
// 59.9 -> "00:00:59", 360000 -> "100:00:00". Negative or not finite reads as 0.
std::string clock_hms(double seconds);

// Local time "%Y-%m-%d %H:%M:%S" for a time in seconds since the epoch.
std::string timestamp(double epoch_seconds);
std::string timestamp_now();

// strftime with the given format in local time (or UTC when utc is true).
std::string strftime_local(const char* format, double epoch_seconds, bool utc = false);

// ASCII white space (" \t\r\n\f\v") removed at both ends.
std::string trim(std::string_view text);
// ASCII letters in lower case; other bytes unchanged.
std::string lower(std::string_view text);

// The one character rule for names from outside and log lines. Controls are what can break a
// line, reorder it or hide in it: C0, DEL, C1 (U+0080 to U+009F), the line and paragraph
// separators, the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), every default-ignorable code point of Unicode (U+00AD, U+034F, U+115F, U+1160, U+17B4,
// U+17B5, U+180B to U+180F, U+200B to U+200F, U+2060 to U+206F, U+3164, U+FE00 to U+FE0F, U+FEFF,
// U+FFA0, U+FFF0 to U+FFF8, U+1BCA0 to U+1BCA3, U+1D173 to U+1D17A, U+E0000 to U+E0FFF; the
// Hangul fillers among them are letters that show nothing) and the annotation controls U+FFF9 to
// U+FFFB.
bool is_control(char32_t code);

// What stands at `text[i]` (`i` < the size): a character kept as it is, a control, or bytes that
// are not UTF-8 (a malformed sequence as utf8_replace() reads it, which counts as one U+FFFD).
struct CharAt {
    enum Kind { Kept, Control, NotUtf8 } kind;
    size_t bytes;
    char32_t code;  // U+FFFD for bytes that are not UTF-8
};
CharAt char_at(std::string_view text, size_t i);

// The bytes of the control character that starts at `text[i]`, or 0 when none does; bytes that
// are not UTF-8 are no control.
size_t control_at(std::string_view text, size_t i);

// Control characters shown, not obeyed: CR, LF and TAB as "\r", "\n", "\t", other C0 bytes and
// DEL as "\xNN", the others as "\uNNNN" ("\UNNNNNNNN" beyond U+FFFF); bytes that are not UTF-8
// as U+FFFD. Everything else (a backslash too) stays.
std::string escape_controls(std::string_view text);

// Escapes &, <, > and " for XML/HTML text and attributes; with `apostrophe` also ' as "&#x27;".
std::string markup_escape(std::string_view text, bool apostrophe = false);

// Current time as seconds since the epoch with fraction.
double now_epoch();

// Naive local date-times, the way the cloud backup stores them: the local wall-clock reading with
// no zone, held as seconds since 1970-01-01T00:00 of that reading (so two of them subtract as wall
// clocks do, a daylight-saving change included).
// The local wall clock now, as such a value (microsecond resolution).
double naive_now();
// The naive value of an epoch time read on the local wall clock.
double naive_from_epoch(double epoch_seconds);
// ISO text "YYYY-MM-DDTHH:MM:SS", with ".ffffff" when the microseconds are not zero.
std::string iso_naive(double naive_seconds);
// Reads "YYYY-MM-DD", optionally followed by "T" or " " and "HH", "HH:MM", "HH:MM:SS" or
// "HH:MM:SS.f" (1 to 6 fraction digits); a trailing "Z" or "+HH:MM"/"-HH:MM" is accepted and
// ignored (the wall-clock part is taken as written). Anything else gives nullopt.
std::optional<double> parse_iso_naive(std::string_view text);
// strftime of a naive value ("%d.%m.%Y %H:%M").
std::string strftime_naive(const char* format, double naive_seconds);
// Whole days of a span, rounded down: -0.1 days gives -1.
long long floor_days(double seconds);

}  // namespace nimbex::text
