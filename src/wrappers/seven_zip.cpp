/*
 * Packs a file or folder into a split .7z archive by running 7zz. compress checks the password,
 * creates the output folder, settles on a volume size in MiB, builds the argument list and passes
 * it to tool_support::run_tool, which hands output lines back for progress reports. A failed run
 * turns the collected lines into the exception text; a good one is followed by a search of the
 * output folder for the volumes. Between calls an object keeps only the binary path its
 * constructor checked.
 */
#include "src/wrappers/seven_zip.h"

#include <algorithm>
#include <system_error>

#include "src/constants.h"
#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

// Shared by log() and the constructor's check_tool call, so both report under the same name.
constexpr const char* kLoggerName = "src.wrappers.seven_zip";

const Logger& log() {
    static const Logger logger(kLoggerName);
    return logger;
}

// Drops the final "b" of an "mb" ending, so "32MB" becomes "32m", the unit form that -md takes.
// Other sizes are only trimmed and lowercased. The length test keeps size() - 2 from wrapping
// round on a shorter text.
std::string normalise_dictionary(const std::string& size) {
    std::string ds = text::lower(text::trim(size));
    if (ds.size() >= 2 && ds.compare(ds.size() - 2, 2, "mb") == 0) ds.pop_back();
    return ds;
}

}  // namespace

SevenZip::SevenZip(const std::filesystem::path& binary_path) {
    tool_support::check_tool(binary_path, "7zz binary not found: ", kLoggerName);
    _binary = binary_path.string();
}

// The first rule whose bound lies above the size wins, so PART_SIZE_RULES has to run from small
// bounds to large. A size equal to a bound moves on to the next rule, and a rule without a bound
// takes whatever reaches it.
int SevenZip::_auto_part_size(uint64_t file_size_bytes) {
    for (const PartSizeRule& rule : PART_SIZE_RULES) {
        if (!rule.bound || static_cast<uint64_t>(*rule.bound) > file_size_bytes) return rule.volume_mb;
    }
    // Reached only when the table holds no rule without a bound.
    return 500;
}

// Bytes of a single file, or the sum over the regular files below a folder. compress uses the
// figure only to choose a volume size.
uint64_t SevenZip::_get_size(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        const uint64_t size = std::filesystem::file_size(path, ec);
        // On failure file_size returns the largest possible value, which must not get into the
        // volume arithmetic.
        if (ec) throw OsError(ec.value(), path.string());
        return size;
    }
    uint64_t total = 0;
    std::filesystem::recursive_directory_iterator it(path, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    // An error while walking ends the loop and the total so far is returned; a path that cannot be
    // opened gives 0.
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Kept apart from ec, so one file that cannot be read is left out without ending the walk.
        std::error_code fec;
        if (std::filesystem::is_regular_file(it->path(), fec)) {
            const uint64_t size = std::filesystem::file_size(it->path(), fec);
            if (!fec) total += size;
        }
    }
    return total;
}

std::vector<std::filesystem::path> SevenZip::compress(const std::filesystem::path& source,
                                                      const std::filesystem::path& output_dir,
                                                      const std::string& password, const Options& o) const {
    // The password travels on a line of standard input: a line break would cut it short.
    if (password.find_first_of("\r\n") != std::string::npos || password.find('\0') != std::string::npos) {
        throw std::invalid_argument("7-Zip: the password must not contain a line break or NUL");
    }
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) throw OsError(ec.value(), output_dir.string());

    const std::string archive_name = o.archive_name ? *o.archive_name : paths::stem(source);
    const std::filesystem::path abs_output = std::filesystem::absolute(output_dir);
    const std::filesystem::path archive_path = abs_output / (archive_name + ".7z");
    const std::filesystem::path abs_source = std::filesystem::absolute(source);

    long long volume_mb;
    // A count of 1 or less does not count as a request and falls through to the size options.
    if (o.part_count && *o.part_count > 1) {
        const uint64_t size = _get_size(source);
        const uint64_t divisor = static_cast<uint64_t>(*o.part_count) * 1024ULL * 1024ULL;
        // Rounded up to whole MiB. For 1,000,000,000 bytes in 10 parts the divisor is 10,485,760
        // and the result 96, so ten volumes have room for 960 MiB against a source of about 954.
        // An empty source would give 0, hence the minimum of 1.
        volume_mb = std::max<long long>(1, static_cast<long long>((size + divisor - 1) / divisor));
    } else if (!o.part_size_mb) {
        volume_mb = _auto_part_size(_get_size(source));
    } else {
        volume_mb = *o.part_size_mb;
    }

    std::vector<std::string> argv = {_binary, "a", "-t7z", "-mx=" + std::to_string(o.compression_level)};
    // Level 0 stores the data without compressing it, so method, dictionary and word size have
    // nothing to act on.
    if (o.compression_level > 0) {
        argv.push_back("-m0=" + o.method);
        argv.push_back("-md=" + normalise_dictionary(o.dictionary_size));
        argv.push_back("-mfb=" + std::to_string(o.word_size));
    }
    argv.push_back(o.solid_blocks ? "-ms=on" : "-ms=off");
    if (o.encrypt_headers) argv.push_back("-mhe=on");
    if (o.store_links) argv.push_back("-snl");
    // "-p" alone makes 7zz read the password from standard input. Without a password the archive
    // is simply not encrypted (7zz would otherwise prompt and fail).
    if (!password.empty()) argv.push_back("-p");
    argv.push_back("-v" + std::to_string(volume_mb) + "m");
    // Sends the progress display to standard output, where the line callback below looks for
    // percentages.
    argv.push_back("-bsp1");
    // Paths follow -spd (no wildcard expansion) and "--" (no switch or @list file reading).
    argv.push_back("-spd");
    argv.push_back("--");
    argv.push_back(archive_path.string());
    argv.push_back(abs_source.string());

    log().info("7-Zip: Compressing {} \u2192 {}.7z (level={}, method={}, parts={}MB, dict={})", paths::name(source),
               archive_name, o.compression_level, o.method, volume_mb, o.dictionary_size);

    ProcessOptions popts;
    popts.niceness = o.niceness;
    popts.stop_requested = o.stop_requested;
    if (!password.empty()) {
        popts.stdin_mode = StdinMode::Pipe;
        // The line break ends the line that 7zz reads as the password.
        popts.stdin_data = password + "\n";
    } else {
        popts.stdin_mode = StdinMode::Closed;
    }

    std::vector<std::string> lines;
    tool_support::LineRules rules;
    rules.cr_ends_line = true;
    rules.bs_ends_line = true;  // 7zz rewrites its percentage with backspaces
    const int code = tool_support::run_tool(argv, popts, rules, lines, [&](const std::string& line) {
        if (!o.progress_callback) return;
        if (auto pct = tool_support::parse_percent(line, true)) o.progress_callback(*pct);
    });
    // A negative code (ended by a signal) is a failure here too, and so is 1, which 7-Zip uses for
    // warnings.
    if (code != 0) {
        throw SevenZipError(
            tool_support::failure_text("7-Zip failed (exit code " + std::to_string(code) + "):", lines, "7-Zip"),
            tool_support::reports_disk_full(lines), code);
    }

    // Volumes are named "<name>.7z.001", "<name>.7z.002" and so on. The dot at the end of the
    // prefix keeps a plain "<name>.7z" out, which the next line looks for when there are no
    // volumes.
    std::vector<std::filesystem::path> parts = tool_support::collect(abs_output, archive_name + ".7z.", "");
    if (parts.empty() && paths::is_file(archive_path)) parts.push_back(archive_path);
    log().info("7-Zip: Created {} archive part(s).", parts.size());
    return parts;
}

}  // namespace nimbex
