/*
 * Runs command-line tools and makes sense of what they print. check_tool comes before a run;
 * run_tool then cuts the child's output into lines by the LineRules, cleans them, collects them
 * and hands them to a callback, which may read progress with parse_percent. After a failure,
 * failure_text and reports_disk_full search the collected lines for the cause, and after a success
 * collect finds the files written. No state is kept between calls.
 */
#include "src/wrappers/tool_support.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sys/stat.h>
#include <unistd.h>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"

namespace nimbex::tool_support {

namespace {

// A fixed set of characters, so the result does not depend on the locale and negative char values
// are no problem.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Length of a valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8_len(std::string_view s, std::size_t i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
    // numbers.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
    // inside the text.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses code points written with more bytes than they need (C0 80 decodes to 0, below the
    // two-byte minimum of 0x80), values past the end of Unicode, and surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

void check_tool(const std::filesystem::path& binary, const std::string& what, const char* logger_name) {
    if (!paths::is_file(binary)) throw ToolNotFoundError(what + binary.string());
    // A file that can already be executed is left alone, so its mode bits change only when they
    // must.
    if (::access(binary.c_str(), X_OK) == 0) return;
    if (::chmod(binary.c_str(), 0755) != 0) {
        Logger(logger_name).warning("Could not make {} executable: {}", paths::name(binary),
                                    OsError::from_errno(binary).what());
    }
}

std::string clean_line(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t n = utf8_len(raw, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is passed over, so a valid character right after a bad byte is still
            // kept: "a", FF, "b" becomes "a", U+FFFD, "b".
            ++i;
        } else {
            out.append(raw.substr(i, n));
            i += n;
        }
    }
    return std::string(trim(out));
}

std::optional<double> parse_percent(std::string_view line, bool integer_only) {
    const std::size_t pct = line.find('%');
    if (pct == std::string_view::npos) return std::nullopt;
    std::string_view before = trim(line.substr(0, pct));
    if (before.empty()) return std::nullopt;
    // Walks back to the last blank before the sign: in "12 files 45 %" the piece is "45", since
    // the blank before "%" was trimmed already.
    std::size_t start = before.size();
    while (start > 0 && !is_blank(before[start - 1])) --start;
    std::string_view piece = before.substr(start);
    std::string_view digits = piece;
    // The sign is removed only for the digit checks; the number itself is read from piece, so a
    // minus still counts.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    if (integer_only) {
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
    } else {
        // Plain decimal numbers only ("37.5", "100", ".5"); no "inf"/"nan".
        const char c = digits.front();
        if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    }
    // std::from_chars accepts a leading minus but no plus, so a plus is stepped over.
    const char* first = piece.data() + (piece.front() == '+' ? 1 : 0);
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, piece.data() + piece.size(), value);
    // The number must fill the whole piece; "37.5x" is refused although it starts with a valid
    // number.
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    return value;
}

int run_tool(const std::vector<std::string>& argv, const ProcessOptions& options, const LineRules& rules,
             std::vector<std::string>& lines, const std::function<void(const std::string&)>& on_line) {
    ProcessRunner runner;
    runner.start(argv, options);
    std::string current;
    // Blank lines are tested for twice: before cleaning for nothing at all, as between the CR and
    // LF of one line end or in a run of backspaces, and after cleaning for white space alone.
    const auto end_line = [&] {
        if (current.empty() && !rules.keep_blank) return;
        std::string line = clean_line(current);
        current.clear();
        if (line.empty() && !rules.keep_blank) return;
        lines.push_back(line);
        if (on_line) on_line(line);
    };
    bool killed = false;
    for (;;) {
        // With a stop to watch for, the child is looked at often enough to end it within moments.
        std::optional<std::string> chunk =
            runner.read_some(std::chrono::milliseconds(options.stop_requested ? 200 : 1000));
        if (!chunk) break;
        // The stop is acted on once. Reading then goes on until the output ends, so what the tool
        // printed before its end is still collected.
        if (!killed && options.stop_requested && options.stop_requested()) {
            runner.kill();
            killed = true;
        }
        // current lives across chunks, so a line or a UTF-8 character split between two reads is
        // whole before clean_line sees it.
        for (char c : *chunk) {
            if (c == '\n' || (c == '\r' && rules.cr_ends_line) || (c == '\b' && rules.bs_ends_line)) {
                end_line();
            } else {
                current.push_back(c);
            }
        }
    }
    // The last line may come without a line end.
    if (!current.empty()) end_line();
    return runner.wait();
}

namespace {

bool says_disk_full(const std::string& line) {
    return line.find("No space left on device") != std::string::npos ||
           line.find("Disk quota exceeded") != std::string::npos;
}

}  // namespace

std::optional<std::string> error_line(const std::vector<std::string>& lines) {
    const std::function<bool(const std::string&)> ranks[] = {
        says_disk_full,
        [](const std::string& l) { return l.find("errno") != std::string::npos; },
        [](const std::string& l) { return l.find("ERROR") != std::string::npos; },
    };
    // Ranks form the outer loop, so a disk-full line at the very end still beats an "ERROR" line
    // at the start; within a rank the earliest line wins.
    for (const auto& matches : ranks)
        for (const auto& line : lines)
            if (matches(line)) return line;
    return std::nullopt;
}

bool reports_disk_full(const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(), says_disk_full);
}

std::string failure_text(const std::string& head, const std::vector<std::string>& lines, const std::string& tool) {
    std::string out;
    if (!tool.empty())
        if (auto cause = error_line(lines)) out = (cause->rfind(tool + ":", 0) == 0 ? "" : tool + ": ") + *cause + "\n";
    out += head + "\n";
    // With 13 lines this starts at index 3; the comparison keeps the unsigned subtraction from
    // wrapping round for short outputs.
    const std::size_t from = lines.size() > 10 ? lines.size() - 10 : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += "\n";
        out += lines[i];
    }
    return out;
}

std::vector<std::filesystem::path> collect(const std::filesystem::path& dir, const std::string& prefix,
                                           const std::string& suffix) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test stops prefix and suffix from sharing characters: with "a." and ".par2",
        // the name "a.par2" has 6 characters where 7 are needed.
        if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(name);
        }
    }
    // Directory order is unspecified; sorting puts numbered volumes such as ".002" and ".010" in
    // sequence.
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> out;
    out.reserve(names.size());
    for (const std::string& n : names) out.push_back(dir / n);
    return out;
}

}  // namespace nimbex::tool_support
