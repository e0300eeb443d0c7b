// parpar: makes, verifies and repairs PAR2 2.0 recovery sets with our own PAR2 code (src/par2).
//
//   parpar --recovery-slices N% [--threads N] --memory NM [--input-slices 256K|<n>B]
//          [--auto-slice-size] [--slice-dist equal|uniform|pow2] --out <dir>/<base> [--overwrite]
//          -- <input>...
//
// Writes <dir>/<base>.par2 and its volumes (<base>.volX+Y.par2). The set names the files by their
// path relative to the inputs' common folder, so "par2 repair" next to the files finds them.
// Progress is one line per whole percentage ("Processing: 37%"). Exit 0 on success, 2 for bad
// arguments, otherwise 1 with a last line that says what went wrong; a set that could not be
// finished is removed.
//
//   parpar verify|repair [--threads N] [--memory NM] [--] <set.par2>
//
// Checks the set's files in the folder of <set.par2> and, for "repair", rebuilds what is damaged
// or missing (damaged originals are kept as <name>.1). Progress lines "Loading: 37%",
// "Verifying: 37%", "Solving: 37%" and "Repairing: 37%", by the work done: one at each whole
// percent, and one at least every half second between them ("Solving: 37.4%"), on every kernel.
// A set of slices so tiny beside their number that solving for the missing ones is out of
// proportion to the data is refused (2). Each outcome has its own exit status
// (kExitStatuses, shown by --help); 0 to 8 are those Debian's par2 gives for the same ends. Every
// failure ends with a line "parpar: <reason>", running out of memory included.
//
// Plain C++ and POSIX (no Qt): the program's own digest is checked at start-up.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "src/par2/par2_creator.h"
#include "src/par2/par2_repairer.h"

namespace {

constexpr uint64_t kMaxSlices = 32768;  // the most source slices a PAR2 set may have
constexpr uint64_t kDefaultSlice = 256 * 1024;
constexpr uint64_t kDefaultMemoryMb = 512;

// The exit statuses of "verify" and "repair", as --help lists them.
constexpr const char* kExitStatuses =
    "exit statuses of verify and repair:\n"
    "  0  all files are correct, or they were repaired\n"
    "  1  (verify) files are damaged and can be repaired\n"
    "  2  repair is not possible: too few recovery slices, or a set that cannot be repaired safely\n"
    "  3  bad arguments\n"
    "  4  the set's descriptions are missing, damaged or contradict each other\n"
    "  5  the repaired data did not check out; nothing was changed\n"
    "  6  a file could not be read or written\n"
    "  7  an internal error\n"
    "  8  not enough memory within --memory\n"
    "  9  left to Debian's par2: slices may have moved within a file, files without recovery data are there, or\n"
    "     slices are too large for --memory";

constexpr const char* kUsage =
    "usage: parpar --recovery-slices N% [--threads N] [--memory NM] [--input-slices 256K|<n>B] "
    "[--auto-slice-size] [--slice-dist equal|uniform|pow2] --out <dir>/<base> [--overwrite] -- <input>...\n"
    "       parpar verify|repair [--threads N] [--memory NM] [--] <set.par2>";

struct UsageError {
    std::string text;
};

// Writes it all to stdout; gives up on an error.
void write_out(const char* p, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// A line that needs no memory: what is said when there is none.
void say_fixed(const char* line) { write_out(line, std::strlen(line)); }

void say(const std::string& line) {
    const std::string out = line + "\n";
    write_out(out.data(), out.size());
}

std::optional<uint64_t> read_uint(const std::string& s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// The --threads and --memory values, shared by creating and checking.
unsigned read_threads(const std::string& v) {
    auto n = read_uint(v);
    if (!n || *n == 0 || *n > 1024) throw UsageError{"--threads wants a positive number, not '" + v + "'"};
    return static_cast<unsigned>(*n);
}

uint64_t read_memory_mb(const std::string& v) {
    auto n = (v.size() > 1 && (v.back() == 'M' || v.back() == 'm')) ? read_uint(v.substr(0, v.size() - 1)) : std::nullopt;
    if (!n || *n == 0) throw UsageError{"--memory wants mebibytes such as 512M, not '" + v + "'"};
    return *n;
}

// "256K", "1M", "524288B", "1G" -> bytes.
std::optional<uint64_t> read_size(const std::string& s) {
    if (s.size() < 2) return std::nullopt;
    uint64_t mult = 0;
    switch (s.back()) {
        case 'B': case 'b': mult = 1; break;
        case 'K': case 'k': mult = 1024; break;
        case 'M': case 'm': mult = 1024 * 1024; break;
        case 'G': case 'g': mult = 1024ULL * 1024 * 1024; break;
        default: return std::nullopt;
    }
    auto n = read_uint(s.substr(0, s.size() - 1));
    if (!n || *n == 0) return std::nullopt;
    return *n * mult;
}

uint64_t round_up4(uint64_t v) { return (v + 3) / 4 * 4; }

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::vector<char> buf(4096);
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) return path;
        buf.resize(buf.size() * 2);
    }
    std::string cwd(buf.data());
    return cwd == "/" ? "/" + path : cwd + "/" + path;
}

// Longest common folder of absolute paths (whole components).
std::string common_folder(const std::vector<std::string>& files) {
    std::string common = dir_of(files.front());
    for (const std::string& f : files) {
        const std::string d = dir_of(f);
        while (!(d == common || (d.size() > common.size() && d.compare(0, common.size(), common) == 0 &&
                                 (common == "/" || d[common.size()] == '/')))) {
            common = dir_of(common);
        }
    }
    return common;
}

struct Args {
    uint64_t recovery_percent = 0;
    std::optional<uint64_t> threads;
    uint64_t memory_mb = 0;
    std::optional<uint64_t> slice_size;
    bool auto_slice = false;
    std::string slice_dist = "equal";
    std::string out;
    bool overwrite = false;
    std::vector<std::string> inputs;
};

Args parse_args(int argc, char** argv) {
    Args a;
    bool have_recovery = false, have_memory = false;
    int i = 1;
    const auto value = [&](const std::string& opt) -> std::string {
        if (i + 1 >= argc) throw UsageError{"option " + opt + " needs a value"};
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--recovery-slices") {
            std::string v = value(arg);
            auto n = (!v.empty() && v.back() == '%') ? read_uint(v.substr(0, v.size() - 1)) : std::nullopt;
            if (!n || *n == 0 || *n > 1000) throw UsageError{"--recovery-slices wants a percentage such as 10%, not '" + v + "'"};
            a.recovery_percent = *n;
            have_recovery = true;
        } else if (arg == "--threads") {
            a.threads = read_threads(value(arg));
        } else if (arg == "--memory") {
            a.memory_mb = read_memory_mb(value(arg));
            have_memory = true;
        } else if (arg == "--input-slices") {
            std::string v = value(arg);
            auto n = read_size(v);
            if (!n) throw UsageError{"--input-slices wants a slice size such as 256K or 524288B, not '" + v + "'"};
            a.slice_size = n;
        } else if (arg == "--auto-slice-size") {
            a.auto_slice = true;
        } else if (arg == "--slice-dist") {
            std::string v = value(arg);
            if (v != "equal" && v != "uniform" && v != "pow2") {
                throw UsageError{"--slice-dist wants equal, uniform or pow2, not '" + v + "'"};
            }
            a.slice_dist = v;
        } else if (arg == "--out") {
            a.out = value(arg);
            if (a.out.empty() || base_of(a.out).empty()) throw UsageError{"--out wants <folder>/<name>"};
        } else if (arg == "--overwrite") {
            a.overwrite = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError{"unknown option '" + arg + "'"};
        } else {
            a.inputs.push_back(arg);
        }
    }
    for (; i < argc; ++i) a.inputs.emplace_back(argv[i]);
    if (!have_recovery) throw UsageError{"--recovery-slices is required"};
    if (!have_memory) a.memory_mb = 0;  // the default
    if (a.out.empty()) throw UsageError{"--out is required"};
    if (a.inputs.empty()) throw UsageError{"no input files given"};
    return a;
}

// Source slices the inputs need with slice size `s` (every file rounds up to whole slices).
uint64_t slice_count(const std::vector<uint64_t>& sizes, uint64_t s) {
    uint64_t n = 0;
    for (uint64_t size : sizes) n += std::max<uint64_t>(1, (size + s - 1) / s);
    return n;
}

// Removes <dir>/<base>*.par2 (by exact prefix and suffix, never a glob): a set is never written over.
bool remove_old_set(const std::string& dir, const std::string& base, std::string& error) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT) return true;
        error = "cannot read folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> doomed;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() >= base.size() + 5 && name.compare(0, base.size(), base) == 0 &&
            name.compare(name.size() - 5, 5, ".par2") == 0) {
            doomed.push_back(name);
        }
    }
    ::closedir(d);
    for (const std::string& name : doomed) {
        const std::string p = dir + "/" + name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
            error = "cannot remove old " + p + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

int run(const Args& a) {
    // Inputs: absolute, existing regular files.
    std::vector<std::string> inputs;
    std::vector<uint64_t> sizes;
    for (const std::string& in : a.inputs) {
        const std::string abs = absolute(in);
        struct stat st {};
        if (::stat(abs.c_str(), &st) != 0) {
            say("parpar: cannot read input " + abs + ": " + std::strerror(errno));
            return 1;
        }
        if (!S_ISREG(st.st_mode)) {
            say("parpar: input is not a regular file: " + abs);
            return 1;
        }
        inputs.push_back(abs);
        sizes.push_back(static_cast<uint64_t>(st.st_size));
    }

    uint64_t total = 0;
    for (uint64_t s : sizes) total += s;
    uint64_t slice = round_up4(a.slice_size.value_or(kDefaultSlice));
    if (a.auto_slice) {
        slice = std::max(slice, round_up4((total + kMaxSlices - 1) / kMaxSlices));
        while (slice_count(sizes, slice) > kMaxSlices) slice = round_up4(slice + std::max<uint64_t>(4, slice / 64));
    }
    if (slice_count(sizes, slice) > kMaxSlices) {
        say("parpar: " + std::to_string(slice_count(sizes, slice)) + " input slices of " + std::to_string(slice) +
            " bytes exceed the limit of 32768; use a larger --input-slices or --auto-slice-size");
        return 1;
    }

    const std::string out = absolute(a.out);
    const std::string out_dir = dir_of(out);
    const std::string out_base = base_of(out);
    struct stat dst {};
    if (::stat(out_dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
        say("parpar: output folder does not exist: " + out_dir);
        return 1;
    }
    if (a.overwrite) {
        std::string error;
        if (!remove_old_set(out_dir, out_base, error)) {
            say("parpar: " + error);
            return 1;
        }
    }

    // Empty files take no slices; the recovery count is a share of the slices, rounded up.
    uint64_t source = 0;
    for (uint64_t s : sizes) source += (s + slice - 1) / slice;
    const uint64_t recovery = (source * a.recovery_percent + 99) / 100;
    if (recovery > 65535) {
        say("parpar: " + std::to_string(recovery) + " recovery slices exceed the limit of 65535; use a larger "
            "--input-slices or less redundancy");
        return 1;
    }
    say("Block size: " + std::to_string(slice));
    say("Source file count: " + std::to_string(inputs.size()));
    say("Source block count: " + std::to_string(source));

    nimbex::par2::CreateOptions o;
    o.files = inputs;
    o.base_dir = common_folder(inputs);
    o.out = out;
    o.slice_size = slice;
    o.recovery_slices = static_cast<uint32_t>(recovery);
    o.dist = a.slice_dist == "pow2" ? nimbex::par2::SliceDist::Pow2 : nimbex::par2::SliceDist::Equal;
    o.threads = static_cast<unsigned>(a.threads.value_or(0));
    o.memory = (a.memory_mb ? a.memory_mb : kDefaultMemoryMb) << 20;
    o.on_plan = [](const nimbex::par2::Plan& p) {
        say("Recovery block count: " + std::to_string(p.recovery_slices));
        say("Recovery file count: " + std::to_string(p.file_counts.size()));
        say("Passes: " + std::to_string(p.passes) + " (memory " + std::to_string((p.memory + (1 << 20) - 1) >> 20) +
            " MiB, " + std::to_string(p.threads) + " threads, " + p.kernel->name + ")");
    };
    int shown = -1;
    o.progress = [&shown](double pct) {
        const int whole = static_cast<int>(pct);
        if (whole == shown) return;
        shown = whole;
        say("Processing: " + std::to_string(whole) + "%");
    };
    try {
        const std::vector<std::string> written = nimbex::par2::create_set(o);
        say("Wrote " + std::to_string(written.size()) + " PAR2 files");
    } catch (const nimbex::par2::Par2Error& e) {
        say(std::string("parpar: ") + e.what());
        return 1;
    }
    return 0;
}

// "verify" and "repair".
int check_set(int argc, char** argv) {
    const bool repair = std::string(argv[1]) == "repair";
    nimbex::par2::RepairOptions o;
    o.repair = repair;
    uint64_t memory_mb = kDefaultMemoryMb;
    std::vector<std::string> files;
    try {
        int i = 2;
        const auto value = [&](const std::string& opt) -> std::string {
            if (i + 1 >= argc) throw UsageError{"option " + opt + " needs a value"};
            return argv[++i];
        };
        for (; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--") {
                ++i;
                break;
            }
            if (arg == "--threads") {
                o.threads = read_threads(value(arg));
            } else if (arg == "--memory") {
                memory_mb = read_memory_mb(value(arg));
            } else if (arg.size() > 1 && arg[0] == '-') {
                throw UsageError{"unknown option '" + arg + "'"};
            } else {
                files.push_back(arg);
            }
        }
        for (; i < argc; ++i) files.emplace_back(argv[i]);
        if (files.size() != 1) throw UsageError{"give one PAR2 file of the set"};
    } catch (const UsageError& e) {
        say("parpar: " + e.text);
        say("usage: parpar verify|repair [--threads N] [--memory NM] [--] <set.par2>");
        say(kExitStatuses);
        return static_cast<int>(nimbex::par2::RepairStatus::BadArguments);
    }
    o.par2_file = absolute(files.front());
    o.memory = memory_mb << 20;
    o.say = say;
    // A line at each whole percent; between two, the repair reports at least twice a second while
    // its work goes on, and the line gives a tenth of a percent.
    int shown = -1;
    const char* shown_stage = "";
    o.progress = [&](const char* stage, double pct) {
        const int whole = static_cast<int>(pct);
        const bool same = whole == shown && std::strcmp(stage, shown_stage) == 0;
        shown = whole;
        shown_stage = stage;
        if (!same) {
            say(std::string(stage) + ": " + std::to_string(whole) + "%");
            return;
        }
        const int tenths = static_cast<int>(pct * 10) % 10;
        say(std::string(stage) + ": " + std::to_string(whole) + "." + std::to_string(tenths) + "%");
    };
    try {
        return static_cast<int>(nimbex::par2::verify_or_repair(o));
    } catch (const nimbex::par2::RepairError& e) {
        say(std::string("parpar: ") + e.what());
        return static_cast<int>(e.status());
    }
}

int create(int argc, char** argv) {
    Args args;
    try {
        args = parse_args(argc, argv);
    } catch (const UsageError& e) {
        say("parpar: " + e.text);
        say(kUsage);
        return 2;
    }
    try {
        return run(args);
    } catch (const std::bad_alloc&) {
        say_fixed("parpar: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        say(std::string("parpar: ") + e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc >= 2 && (std::strcmp(argv[1], "verify") == 0 || std::strcmp(argv[1], "repair") == 0);
    // Whatever fails, also outside the library's calls, ends with its reason: out of memory with
    // that of verify and repair (8), anything else as an internal error (7), or as a failed
    // creation (1).
    try {
        if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
            say(kUsage);
            say(kExitStatuses);
            return 0;
        }
        nimbex::par2::install_signal_cleanup();
        // A file size limit ends writes with an error (reported, the set removed), not the process.
        ::signal(SIGXFSZ, SIG_IGN);
        return check ? check_set(argc, argv) : create(argc, argv);
    } catch (const std::bad_alloc&) {
        say_fixed("parpar: out of memory\n");
        return check ? static_cast<int>(nimbex::par2::RepairStatus::OutOfMemory) : 1;
    } catch (...) {
        say_fixed("parpar: an unexpected failure\n");
        return check ? static_cast<int>(nimbex::par2::RepairStatus::InternalError) : 1;
    }
}
