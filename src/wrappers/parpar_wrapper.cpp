/*
 * Turns the options into a parpar command line, runs it and returns the PAR2 files found
 * afterwards. The static helpers each work out one argument and fall back on a default, or leave
 * the argument out, when a value is missing or unreadable. generate() puts them together, passes
 * percentages from the output to the progress callback, and throws ParParError with the collected
 * lines when the tool fails.
 */
#include "src/wrappers/parpar_wrapper.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/system_info.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

constexpr const char* kLoggerName = "src.wrappers.parpar_wrapper";

const Logger& log() {
    static const Logger logger(kLoggerName);
    return logger;
}

using text::trim;

// Searches from the start after each removal, so text that closes up into another match goes too:
// "MMBB" without "MB" is empty. `what` must not be empty, or the loop would never end.
std::string remove_all(std::string s, const std::string& what) {
    for (std::size_t pos; (pos = s.find(what)) != std::string::npos;) s.erase(pos, what.size());
    return s;
}

// A plain decimal number ("1.5", "512"); none for anything else.
std::optional<double> read_decimal(const std::string& s) {
    if (s.empty()) return std::nullopt;
    const char c = s.front();
    // Turns away what from_chars would otherwise accept, such as "-1", "inf" and "nan".
    if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up, so "1.5X" gives none, as does a figure too large for a
    // double.
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<long long> read_integer(const std::string& s) {
    if (s.empty()) return std::nullopt;
    long long v = 0;
    // from_chars reads a minus sign but not a plus, so one leading plus is skipped here. "+512"
    // gives 512, while "1.5" and figures beyond long long give none.
    const char* first = s.data() + (s.front() == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

ParPar::ParPar(const std::filesystem::path& binary_path) {
    tool_support::check_tool(binary_path, "parpar binary not found: ", kLoggerName);
    _binary = binary_path.string();
}

// Returns the slice size as bytes with a "B", or "256K" when nothing is chosen. "1.5 MB" becomes
// "1572864B", "512kb" becomes "524288B" and plain "1000" becomes "1000B". std::nullopt makes
// generate() leave the argument out.
std::optional<std::string> ParPar::input_slices(const BlockSize& block_size) {
    std::optional<long long> size;
    if (std::holds_alternative<std::monostate>(block_size)) return "256K";
    if (const long long* n = std::get_if<long long>(&block_size)) {
        if (*n == 0) return "256K";
        size = *n;
    } else {
        const std::string& raw = std::get<std::string>(block_size);
        if (raw.empty() || raw == "Auto") return "256K";
        std::string text = trim(raw);
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (text.find("MB") != std::string::npos) {
            if (auto v = read_decimal(trim(remove_all(text, "MB")))) size = static_cast<long long>(*v * 1024 * 1024);
        } else if (text.find("KB") != std::string::npos) {
            // The cast drops the fraction, so a tiny size can end as zero: "0.0001KB" is 0.1024
            // bytes, becomes 0 and is refused by the check below.
            if (auto v = read_decimal(trim(remove_all(text, "KB")))) size = static_cast<long long>(*v * 1024);
        } else {
            size = read_integer(text);
        }
    }
    // A slice size must be positive: 0, a negative figure or an unreadable text passes no pair.
    if (!size || *size <= 0) return std::nullopt;
    return std::to_string(*size) + "B";
}

long long ParPar::memory_limit_mb() {
    try {
        const MemoryInfo mem = system_info().memory();
        if (mem.total == 0) return 512;  // the figure could not be read
        const long long avail_mb = static_cast<long long>(mem.available / 1048576ULL);
        // A quarter of the available memory, kept between 256 and 2048 MB: 4096 MB available gives
        // 1024, 800 gives 256 instead of 200, and 16000 gives 2048 instead of 4000.
        return std::clamp(avail_mb / 4, 256LL, 2048LL);
    } catch (...) {
        // A failed reading must not stop the run, so it gives the same figure as an unreadable
        // total.
        return 512;
    }
}

std::string ParPar::slice_dist(const std::string& distribution) {
    if (distribution == "uniform") return "uniform";
    if (distribution == "pow2") return "pow2";
    return "equal";  // "balanced", "equal" and anything else
}

std::vector<std::filesystem::path> ParPar::generate(const std::vector<std::filesystem::path>& input_files,
                                                    const std::filesystem::path& output_dir,
                                                    const Options& o) const {
    std::error_code ec;
    // A folder that already exists is no error here; `ec` is set only when it could not be made.
    std::filesystem::create_directories(output_dir, ec);
    if (ec) throw OsError(ec.value(), output_dir.string());

    // The first input names the whole set. The same name goes into "--out" and into the search for
    // the results, so the two must stay in step.
    const std::string base_name = input_files.empty() ? "recovery" : paths::stem(input_files.front());
    const std::filesystem::path abs_output = std::filesystem::absolute(output_dir);
    const std::filesystem::path output_base = abs_output / base_name;
    // Out-of-range figures are corrected, not refused: 0 becomes 1 and 150 becomes 100.
    const int redundancy = std::clamp(o.redundancy_percent, 1, 100);

    const long long mem_mb = memory_limit_mb();
    log().debug("ParPar memory limit: {} MB", mem_mb);

    std::vector<std::string> argv = {_binary, "--recovery-slices", std::to_string(redundancy) + "%"};
    // Zero or a negative number passes no "--threads", which leaves the choice to parpar.
    if (o.threads > 0) {
        argv.push_back("--threads");
        argv.push_back(std::to_string(o.threads));
    }
    argv.push_back("--memory");
    argv.push_back(std::to_string(mem_mb) + "M");
    if (auto slices = input_slices(o.block_size)) {
        argv.push_back("--input-slices");
        argv.push_back(*slices);
    }
    argv.push_back("--auto-slice-size");
    argv.push_back("--slice-dist");
    argv.push_back(slice_dist(o.distribution));
    argv.push_back("--out");
    argv.push_back(output_base.string());
    argv.push_back("--overwrite");
    // Ends the options, so that what follows is read as input files. They are made absolute and do
    // not depend on the working directory.
    argv.push_back("--");
    for (const auto& f : input_files) argv.push_back(std::filesystem::absolute(f).string());

    log().info("ParPar: Generating PAR2 for {} files (redundancy={}%, dist={})", input_files.size(), redundancy,
               o.distribution);

    ProcessOptions popts;
    popts.niceness = o.niceness;
    popts.stop_requested = o.stop_requested;
    popts.stdin_mode = StdinMode::Inherit;

    std::vector<std::string> lines;
    tool_support::LineRules rules;
    rules.keep_blank = true;
    // Each line is handed to the callback for progress, and `lines` is kept for the failure text
    // below.
    const int code = tool_support::run_tool(argv, popts, rules, lines, [&](const std::string& line) {
        if (!o.progress_callback) return;
        if (auto pct = tool_support::parse_percent(line, false)) o.progress_callback(*pct);
    });
    // The exception carries the message, whether the output reports a full disk, and the exit
    // code, so a caller can tell these cases apart without reading the text.
    if (code != 0) {
        throw ParParError(
            tool_support::failure_text("parpar failed (exit " + std::to_string(code) + "):", lines, "parpar"),
            tool_support::reports_disk_full(lines), code);
    }

    // The result comes from looking in the output folder by base name and extension, not from
    // names printed by parpar.
    std::vector<std::filesystem::path> par_files = tool_support::collect(abs_output, base_name, ".par2");
    log().info("ParPar: Generated {} PAR2 file(s).", par_files.size());
    return par_files;
}

}  // namespace nimbex
