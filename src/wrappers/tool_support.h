#pragma once
// Pieces shared by the tool wrappers (7-Zip, parpar): tool file checks, reading a tool's output
// line by line, percentage parsing, the failure text and collecting output files by name.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/utils/process_runner.h"

namespace nimbex {

// A tool program is missing ("7zz binary not found: <path>").
class ToolNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A tool program that ended with an error. `disk_full`: its output says a disk (or a quota) is
// full, which is no fault of the data it was given.
class ToolError : public std::runtime_error {
public:
    // `exit_code`: the tool's exit code as run_tool gives it (-N: ended by signal N).
    explicit ToolError(const std::string& text, bool disk_full = false, int exit_code = 0)
        : std::runtime_error(text), _disk_full(disk_full), _exit_code(exit_code) {}
    bool disk_full() const noexcept { return _disk_full; }
    // Ended by a signal (the out-of-memory killer, a kill), not by a verdict of the tool's own.
    bool killed() const noexcept { return _exit_code < 0; }

private:
    bool _disk_full;
    int _exit_code;
};

namespace tool_support {

// Throws ToolNotFoundError(`what` + path) unless `binary` is a regular file (links followed).
// Sets 0755 only when the file is not executable for us; a refused change is logged, not thrown.
void check_tool(const std::filesystem::path& binary, const std::string& what, const char* logger_name);

// Bytes of a line as text: invalid UTF-8 replaced with U+FFFD, surrounding white space trimmed.
std::string clean_line(std::string_view raw);

// Reads the percentage of a progress line: the text before the first "%", its last blank-separated
// piece. `integer_only`: the piece must be a whole number (7-Zip); otherwise any decimal number.
std::optional<double> parse_percent(std::string_view line, bool integer_only);

struct LineRules {
    bool cr_ends_line = false;
    bool bs_ends_line = false;
    bool keep_blank = false;  // blank lines go into the collected output too
};

// Runs the tool to its end, handing each output line (cleaned) to `on_line`; returns the exit
// code (-N for signal N) and fills `lines` with every collected line. `options.stop_requested`
// (polled a few times a second) ends the tool early (SIGKILL, exit code -9).
int run_tool(const std::vector<std::string>& argv, const ProcessOptions& options, const LineRules& rules,
             std::vector<std::string>& lines, const std::function<void(const std::string&)>& on_line);

// "<head>\n" + the last ten lines joined by "\n". When the output has a line that carries the error
// (no space left, an errno text, "ERROR"), "<tool>: <that line>\n" comes first, so that a short
// view of the text (a queue row) shows the cause.
std::string failure_text(const std::string& head, const std::vector<std::string>& lines,
                         const std::string& tool = {});

// The output line that says best what went wrong, if any: a full disk first, then an errno text,
// then an "ERROR" line.
std::optional<std::string> error_line(const std::vector<std::string>& lines);

// The output says that a disk or a quota is full.
bool reports_disk_full(const std::vector<std::string>& lines);

// Entries directly inside `dir` whose names start with `prefix` and end with `suffix` (exact
// comparison, never a glob), sorted by name.
std::vector<std::filesystem::path> collect(const std::filesystem::path& dir, const std::string& prefix,
                                           const std::string& suffix);

}  // namespace tool_support
}  // namespace nimbex
