// Our parpar tool against Debian's par2. Sets made by parpar verify with par2, and after as many
// damaged or deleted data slices as there are recovery slices, "par2 repair" restores every file
// byte for byte; bad input ends with a clear error and no set left behind. On a table of damage to
// sets made by either tool, "parpar verify" comes to par2's verdict and "parpar repair" restores
// what par2 then finds correct, or fails clearly and changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>

#include "src/par2/par2_repairer.h"
#include "src/utils/process_runner.h"
#include "tests/par2/par2_test_util.h"

namespace nimbex::par2 {
namespace {

using namespace nimbex::par2::testing;
using ::testing::HasSubstr;
using nimbex::testing::slurp;
using nimbex::testing::ToolsTempDir;

// Drives both tools as child processes through run() and judges them by exit status, by their
// printed text and by the bytes they leave on disk. Tests that make a set work in a temporary
// folder of their own: they write inputs from fixed seeds, create the set, do the damage and only
// then verify or repair. Where nothing may change, a snapshot is taken after the damage and
// compared after the command. claims_of() is the exception to the child processes: it calls the
// library's check_claims() directly on the same set files.
const std::string kParpar = std::string(NIMBEX_TEST_APP_ROOT) + "/resources/bin/linux/parpar";
const std::string kPar2 = "/usr/bin/par2";

ProcessRunner::Result run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {}) {
    ProcessOptions o;
    o.cwd = cwd;
    return ProcessRunner::run(argv, o, std::chrono::seconds(300));
}

// Reads the number after "label: " in a tool's output, so "Passes: 3" gives 3 for "Passes". A
// label that is not found gives 0, which the callers' greater-than checks then reject. The label
// becomes part of a regular expression, so it must not hold characters that are special there.
uint64_t figure(const std::string& output, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex(label + ": ([0-9]+)"))) return 0;
    return std::stoull(m[1]);
}

// Lists one folder without descending into it. Directory iteration has no set order, so the sort
// is what makes the order of volumes the same on every run.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Case {
    std::string what;
    std::vector<std::pair<std::string, size_t>> files;  // relative name, size
    size_t slice;
    int percent;
    std::vector<std::string> extra;  // further options
    bool many_passes = false;
};

TEST(Par2Oracle, SetsVerifyAndRepairByteForByte) {
    std::vector<std::pair<std::string, size_t>> many;
    // 9000 + i stays below a slice, so file i has i % 4 + 1 slices: 30 for the twelve files and 31
    // with "tiny". One percent of that is less than one slice, yet the test below requires at
    // least one recovery slice.
    for (int i = 0; i < 12; ++i) many.push_back({"vol.7z." + std::to_string(100 + i), 9000 + 16384 * (i % 4) + i});
    many.push_back({"tiny", 1});
    const std::vector<Case> cases = {
        {"one file, size not a multiple of 4, 10%", {{"movie.7z", 3000001}}, 65536, 10, {}},
        {"many files, one thread, 1%", many, 16384, 1, {"--threads", "1"}},
        {"many files, many threads, 10%", many, 16384, 10, {"--threads", "8"}},
        {"smaller than one slice, 50%", {{"small.bin", 1000}}, 4096, 50, {}},
        {"exact n slices, pow2, 50%", {{"a.bin", 8192 * 5}, {"b.bin", 8192 * 3}}, 8192, 50, {"--slice-dist", "pow2"}},
        {"empty files beside others", {{"e1", 0}, {"data.bin", 70001}, {"e2", 0}}, 4096, 10, {}},
        {"non-ASCII names", {{"Fïlm – ça.7z.001", 50000}, {"日本語/データ.bin", 33333}}, 8192, 10, {}},
        {"memory limit forcing passes, 50%", {{"big.bin", 60 * 262144 - 3}}, 262144, 50, {"--memory", "3M"}, true},
    };
    unsigned seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolsTempDir work;
        // Ordered by name, not by creation, and this is the order in which files are deleted and
        // damaged below.
        std::map<std::string, std::string> data;
        std::vector<std::string> argv = {kParpar, "--recovery-slices", std::to_string(c.percent) + "%",
                                         "--input-slices", std::to_string(c.slice) + "B", "--out",
                                         (work / "set").string()};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        // The default limit is added only where the case brings none of its own, so the option is
        // given once.
        if (std::find(c.extra.begin(), c.extra.end(), "--memory") == c.extra.end()) {
            argv.insert(argv.end(), {"--memory", "64M"});
        }
        argv.push_back("--");
        for (const auto& [name, size] : c.files) {
            data[name] = random_bytes(size, seed++);
            argv.push_back(work.write(name, data[name]).string());
        }
        const auto made = run(argv);
        ASSERT_EQ(made.exit_code, 0) << made.output;
        const uint64_t recovery = figure(made.output, "Recovery block count");
        // Without recovery slices the budget would be 0, nothing would be damaged and the repair
        // would prove nothing.
        ASSERT_GT(recovery, 0u) << made.output;
        // This case has 60 data slices, so 30 recovery slices of 256 KiB: 7.5 MiB, which does not
        // fit in the 3M it allows.
        if (c.many_passes) {
            EXPECT_GT(figure(made.output, "Passes"), 1u) << made.output;
        }

        const auto verified = run({kPar2, "verify", "--", (work / "set.par2").string()}, work.path());
        ASSERT_EQ(verified.exit_code, 0) << verified.output;
        EXPECT_THAT(verified.output, HasSubstr("All files are correct"));

        // Damage exactly `recovery` slices: delete whole files while they fit, then flip a byte
        // in one slice after another.
        uint64_t budget = recovery;
        for (const auto& [name, content] : data) {
            // Rounds up, since a short tail takes a slice of its own: 1000 bytes in slices of 4096
            // give 1, an empty file gives 0.
            const uint64_t slices = (content.size() + c.slice - 1) / c.slice;
            // Empty files are left alone, as deleting one uses up no recovery slice. The last
            // condition keeps a single file from taking much more than half of the budget: with
            // four recovery slices a file of three stays (6 > 5), while with one a file of one
            // slice may go (2 <= 2).
            if (slices > 0 && slices <= budget && slices * 2 <= recovery + 1) {
                std::filesystem::remove(work / name);
                budget -= slices;
            }
        }
        for (const auto& [name, content] : data) {
            if (!std::filesystem::exists(work / name)) continue;
            for (uint64_t off = 0; off < content.size() && budget > 0; off += c.slice) {
                // Opened for reading and writing, so the file is not truncated and the other bytes
                // stay. The stream closes at the end of each round, which puts the byte in the
                // file before par2 reads it.
                std::fstream f(work / name, std::ios::in | std::ios::out | std::ios::binary);
                // Moves the damaged byte by 3 for each slice, starting over after seven: slice 2
                // is hit at its byte 6, slice 8 at its byte 3. The cap keeps the position inside a
                // short last slice; it cannot fall before the slice, because `off` is below the
                // file's size.
                const uint64_t at = std::min<uint64_t>(off + (off / c.slice) % 7 * 3, content.size() - 1);
                f.seekp(static_cast<std::streamoff>(at));
                // XOR with a nonzero value changes the byte whatever it was, so each slice hit is
                // really damaged.
                f.put(static_cast<char>(content[at] ^ 0x5a));
                --budget;
            }
        }
        // Damage equal to the recovery count leaves par2 no slice to spare, so one wrong recovery
        // slice is enough to fail the repair.
        EXPECT_EQ(budget, 0u) << "the inputs hold fewer slices than the recovery count";
        const auto repaired = run({kPar2, "repair", "--", (work / "set.par2").string()}, work.path());
        ASSERT_EQ(repaired.exit_code, 0) << repaired.output;
        for (const auto& [name, content] : data) EXPECT_EQ(slurp(work / name), content) << name;
    }
}

// Ends with exit 1, a last line that names the problem, and nothing of the set in the folder.
void expect_clean_failure(const ProcessRunner::Result& r, const std::filesystem::path& out_dir,
                          const ::testing::Matcher<std::string>& last_line) {
    EXPECT_EQ(r.exit_code, 1) << r.output;
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Without a newline find_last_of() gives npos, and npos + 1 wraps to 0, so a single line is
    // taken whole.
    EXPECT_THAT(out.substr(out.find_last_of('\n') + 1), last_line) << r.output;
    // Looks for set files only, since the folder may hold other things.
    for (const std::string& n : names_in(out_dir)) {
        EXPECT_THAT(n, ::testing::Not(HasSubstr(".par2"))) << "left behind";
    }
}

TEST(Par2Oracle, BadInputGivesAClearErrorAndRemovesThePartialSet) {
    ToolsTempDir work;
    const std::string good = work.write("in/good.bin", random_bytes(300000, 1)).string();
    std::filesystem::create_directories(work / "out");
    // Runs parpar on the inputs with fixed options. `prefix` goes in front of the command line,
    // which lets a case start parpar under another program, such as prlimit with its file size
    // limit.
    const auto parpar = [&](const std::vector<std::string>& inputs, const std::string& out,
                            std::vector<std::string> prefix = {}) {
        std::vector<std::string> argv = std::move(prefix);
        argv.insert(argv.end(), {kParpar, "--recovery-slices", "50%", "--memory", "64M", "--input-slices", "4096B",
                                 "--out", out, "--"});
        argv.insert(argv.end(), inputs.begin(), inputs.end());
        return run(argv);
    };
    const std::string out = (work / "out/set").string();

    const std::string gone = (work / "in/gone.bin").string();
    expect_clean_failure(parpar({good, gone}, out), work / "out",
                         "parpar: cannot read input " + gone + ": No such file or directory");
    if (::geteuid() != 0) {  // root reads any file
        const std::string locked = work.write("in/locked.bin", "secret").string();
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        expect_clean_failure(parpar({good, locked}, out), work / "out",
                             "parpar: cannot read input " + locked + ": Permission denied");
    }
    // Reports no size, yet has content: it grew while it was read.
    expect_clean_failure(parpar({good, "/proc/self/status"}, out), work / "out",
                         "parpar: input changed while being read: /proc/self/status");

    // A write refused (a file size limit) removes what was already written.
    expect_clean_failure(parpar({good}, out, {"/usr/bin/prlimit", "--fsize=20000", "--"}), work / "out",
                         ::testing::AllOf(::testing::StartsWith("parpar: cannot write " + out + ".vol"),
                                          ::testing::EndsWith(".par2: File too large")));

    // A full disk: a small RAM disk, where root may mount one.
    const std::filesystem::path disk = work / "disk";
    std::filesystem::create_directories(disk);
    // The mount is tried only as root, and where it is refused the case is passed over without a
    // failure.
    if (::geteuid() == 0 &&
        run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk.string()}).exit_code == 0) {
        // The input has 74 slices of 4096 bytes, so half as many recovery slices take 148 KiB,
        // more than the 64k disk holds.
        const auto r = parpar({good}, (disk / "set").string());
        expect_clean_failure(r, disk,
                             ::testing::AllOf(::testing::StartsWith("parpar: cannot write " + (disk / "set").string()),
                                              ::testing::EndsWith(": No space left on device")));
        // Has to come before the temporary folder is removed, as the disk is mounted inside it. A
        // failed expectation above does not end the test, so this is reached in that case too.
        const auto unmounted = run({"/usr/bin/umount", disk.string()});
        EXPECT_EQ(unmounted.exit_code, 0) << unmounted.output;
    }
}

// Every end of verify and repair has its own exit status, each listed by --help.
TEST(Par2Oracle, HelpListsEveryExitStatus) {
    const auto help = run({kParpar, "--help"});
    EXPECT_EQ(help.exit_code, 0) << help.output;
    // Counts up to LeftToPar2 as the highest status; one added after it would go unchecked until
    // this bound is moved.
    for (int status = 0; status <= static_cast<int>(nimbex::par2::RepairStatus::LeftToPar2); ++status) {
        EXPECT_THAT(help.output, HasSubstr("\n  " + std::to_string(status) + "  ")) << status;
    }
}

// A byte in the data of a file's first recovery slice.
void damage_first_recovery_slice(const std::filesystem::path& file) {
    const std::string data = slurp(file);
    // The length is given because the packet type holds a zero byte, at which a plain C string
    // would end.
    const size_t type = data.find(std::string("PAR 2.0\0RecvSlic", 16));
    // Ends this helper only, not the test that called it, which goes on with the file undamaged.
    ASSERT_NE(type, std::string::npos) << file;
    // Past the 16 bytes of the type come 4 bytes of exponent and then the recovery data, so this
    // hits the data's byte 10. The packet stays in place, but its contents no longer match its
    // checksum.
    flip(file, type + 16 + 4 + 10);
}

// Trailing newlines go first, as the last line would otherwise be an empty one.
std::string last_line(std::string out) {
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.find_last_of('\n') + 1);
}

// The reason check_claims() refuses the set for, "" where its claims hold.
std::string claims_of(const std::string& par2_file) {
    RepairOptions o;
    o.par2_file = par2_file;
    o.memory = 64ULL << 20;
    // Only a RepairError becomes text; any other exception passes through and fails the test.
    try {
        check_claims(o);
        return "";
    } catch (const RepairError& e) {
        return e.what();
    }
}

// Sets that either tool made, of several files of many slices and of files of one slice each, a
// file of them damaged: par2 can repair them, and their claims hold, from the index file or, with
// that gone, from a volume.
TEST(Par2Oracle, TheClaimsOfSetsEitherToolMakesHold) {
    struct Layout {
        std::string what;
        std::vector<std::pair<std::string, size_t>> files;
        size_t slice;
    };
    const std::vector<Layout> layouts = {
        {"several files", {{"a.bin", 70001}, {"b.bin", 16384 * 3}, {"c.txt", 999}, {"sub/d.bin", 20000}}, 16384},
        {"files of one slice each", {{"a.bin", 1000}, {"b.bin", 30001}, {"c.txt", 17}, {"d.bin", 65000}}, 65536},
    };
    unsigned seed = 300;
    for (const std::string creator : {"parpar", "par2"}) {
        for (const Layout& l : layouts) {
            SCOPED_TRACE(creator + " set: " + l.what);
            ToolsTempDir work;
            std::vector<std::string> inputs;
            for (const auto& [name, size] : l.files) inputs.push_back(work.write(name, random_bytes(size, seed++)).string());
            std::vector<std::string> argv;
            if (creator == "parpar") {
                argv = {kParpar, "--recovery-slices", "50%", "--memory", "64M", "--input-slices",
                        std::to_string(l.slice) + "B", "--out", (work / "set").string(), "--"};
            } else {
                // Three recovery slices in two volumes, so that there is a volume to read once the
                // index file is gone.
                argv = {kPar2, "create", "-q", "-q", "-s" + std::to_string(l.slice), "-c3", "-n2", (work / "set.par2").string()};
            }
            argv.insert(argv.end(), inputs.begin(), inputs.end());
            const auto made = run(argv, work.path());
            ASSERT_EQ(made.exit_code, 0) << made.output;
            // Damages a single slice, which either tool's set can replace, so par2 has to answer
            // 1, repairable.
            flip(work / "b.bin", 5);
            const std::string index = (work / "set.par2").string();
            ASSERT_EQ(run({kPar2, "verify", "-q", "--", index}, work.path()).exit_code, 1);
            EXPECT_EQ(claims_of(index), "");
            std::filesystem::remove(index);
            std::string volume;
            // There is no break, so the last volume by name is the one used.
            for (const std::string& n : names_in(work.path()))
                if (n.find(".vol") != std::string::npos) volume = (work / n).string();
            ASSERT_FALSE(volume.empty());
            EXPECT_EQ(claims_of(volume), "");
        }
    }
}

TEST(Par2Oracle, RepairAgreesWithDebianPar2OnATableOfDamage) {
    constexpr uint64_t kSlice = 16384;
    // 7 + 4 + 1 slices make the twelve. Losing movie.7z.001 therefore costs seven, one more than
    // can be replaced, while losing movie.7z.002 costs four and can be repaired.
    const std::map<std::string, std::string> originals = {{"movie.7z.001", random_bytes(kSlice * 6 + 777, 41)},
                                                          {"movie.7z.002", random_bytes(kSlice * 4, 42)},
                                                          {"notes.txt", random_bytes(3001, 43)}};
    using Damage = std::function<void(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& set)>;
    struct Case {
        std::string what;
        // Gets the folder and the files of the set, the index file first and the volumes after it
        // in name order.
        Damage damage;
        int par2_verify;         // par2's verdict: 0 correct, 1 repairable, 2 not repairable
        int ours_verify;         // ours, the same but where noted
        // Where this is false the case ends after the refused repair and `par2_after` is not
        // looked at; where it is true `refused` is not.
        bool repairable = true;  // by ours
        int par2_after = 0;      // par2's verdict on what ours repaired
        int refused = 2;         // ours where it does not repair: not possible, or left to par2
    };
    // Six recovery slices for twelve data slices.
    const std::vector<Case> cases = {
        {"one damaged slice", [](auto& d, auto&) { flip(d / "movie.7z.001", kSlice * 2 + 5); }, 1, 1},
        {"scattered slices",
         [](auto& d, auto&) {
             // Slices 0 and 5 of the first file, slice 3 of the second and the last byte of
             // notes.txt: four damaged slices, within the six.
             flip(d / "movie.7z.001", 0);
             flip(d / "movie.7z.001", kSlice * 5 + 9);
             flip(d / "movie.7z.002", kSlice * 3 + 100);
             flip(d / "notes.txt", 3000);
         },
         1, 1},
        {"a missing file", [](auto& d, auto&) { std::filesystem::remove(d / "movie.7z.002"); }, 1, 1},
        {"a truncated file", [](auto& d, auto&) { std::filesystem::resize_file(d / "movie.7z.001", kSlice * 3 + 10); },
         1, 1},
        {"a file longer than described", [](auto& d, auto&) { std::ofstream(d / "notes.txt", std::ios::app) << "more"; },
         1, 1},
        {"the last short slice", [](auto& d, auto&) { flip(d / "movie.7z.001", kSlice * 6 + 700); }, 1, 1},
        // par2 takes a listed empty file for a damaged one whatever is there, and cannot repair
        // it ("Repair Failed"); ours writes it empty.
        {"empty files listed, one of them missing",
         [](auto& d, const std::vector<std::filesystem::path>& set) {
             add_empty_file(set, "empty.dat");
             flip(d / "movie.7z.002", 1);
         },
         1, 1, true, 1},
        {"too few recovery slices", [](auto& d, auto&) { std::filesystem::remove(d / "movie.7z.001"); }, 2, 2, false},
        {"damaged recovery files and index file, enough left",
         [](auto& d, const std::vector<std::filesystem::path>& set) {
             // Starts at 1 to pass over the index file, and costs each volume one recovery slice.
             // The par2 set has six in three volumes, so three are left for the two slices damaged
             // below.
             for (size_t v = 1; v < set.size(); ++v) damage_first_recovery_slice(set[v]);
             const std::string index = slurp(set[0]);
             // In a file description 56 bytes of ids, hashes and length come before the name, so
             // byte 60 lies in the name. That packet's checksum then fails, and the description
             // has to come from a copy in the volumes.
             flip(set[0], index.find(std::string("PAR 2.0\0FileDesc", 16)) + 16 + 60);
             flip(d / "movie.7z.001", 1);
             flip(d / "notes.txt", 1);
         },
         1, 1},
        // One byte inserted: par2 finds the slices behind it by its sliding search, ours counts
        // them damaged and, the file's size having changed, leaves the set to par2.
        {"displaced slices", [](auto& d, auto&) {
             std::string data = slurp(d / "movie.7z.001");
             // The first slice gains a byte and all later data moves by one, so none of the seven
             // slices matches at its own offset.
             data.insert(100, 1, 'x');
             std::ofstream(d / "movie.7z.001", std::ios::binary | std::ios::trunc) << data;
         },
         1, 9, false, 0, 9},
    };
    for (const std::string creator : {"parpar", "par2"}) {
        int run_no = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(creator + " set: " + c.what);
            ToolsTempDir work;
            std::vector<std::string> inputs;
            for (const auto& [name, data] : originals) inputs.push_back(work.write(name, data).string());
            std::vector<std::string> argv;
            if (creator == "parpar") {
                argv = {kParpar, "--recovery-slices", "50%", "--memory", "64M", "--input-slices",
                        std::to_string(kSlice) + "B", "--out", (work / "set").string(), "--"};
            } else {
                argv = {kPar2, "create", "-q", "-q", "-s" + std::to_string(kSlice), "-c6", "-n3",
                        (work / "set.par2").string()};
            }
            argv.insert(argv.end(), inputs.begin(), inputs.end());
            const auto made = run(argv, work.path());
            ASSERT_EQ(made.exit_code, 0) << made.output;
            std::vector<std::filesystem::path> set = {work / "set.par2"};
            // The set is listed before the damage is done, because the damage functions need its
            // files.
            for (const std::string& n : names_in(work.path()))
                if (n != "set.par2" && n.find(".par2") != std::string::npos) set.push_back(work / n);
            c.damage(work.path(), set);
            // Taken after the damage, as this is the state that verify and a refused repair have
            // to leave untouched.
            const auto damaged = snapshot(work.path());
            const std::string index = (work / "set.par2").string();

            EXPECT_EQ(run({kPar2, "verify", "-q", "--", index}, work.path()).exit_code, c.par2_verify);
            // Includes the displaced slices, where parpar refuses the repair: the claims hold
            // there all the same.
            if (c.par2_verify == 1) {
                EXPECT_EQ(claims_of(index), "") << "the claims of a set par2 can repair";
            }
            const auto verified = run({kParpar, "verify", "--", index}, work.path());
            EXPECT_EQ(verified.exit_code, c.ours_verify) << verified.output;
            EXPECT_EQ(snapshot(work.path()), damaged) << "verify changed something";

            // Goes through 1, 2, 3 and 4 threads in turn, so the cases share out the thread counts
            // instead of each running with all of them.
            const auto repaired = run({kParpar, "repair", "--threads", std::to_string(1 + run_no++ % 4), "--", index},
                                      work.path());
            if (!c.repairable) {
                EXPECT_EQ(repaired.exit_code, c.refused) << repaired.output;
                EXPECT_THAT(last_line(repaired.output), ::testing::StartsWith("parpar: ")) << repaired.output;
                EXPECT_EQ(snapshot(work.path()), damaged) << "a failed repair changed something";
                // The checks below are for a repaired set and would fail on files left damaged on
                // purpose.
                continue;
            }
            ASSERT_EQ(repaired.exit_code, 0) << repaired.output;
            // A plain comparison keeps up to 99081 bytes of binary data out of the failure
            // message.
            for (const auto& [name, data] : originals) EXPECT_TRUE(slurp(work / name) == data) << name;
            // Runs without -q, because the lines on each target are read from the output below.
            const auto judged = run({kPar2, "verify", "--", index}, work.path());
            EXPECT_EQ(judged.exit_code, c.par2_after) << judged.output;
            for (const auto& [name, data] : originals) {
                // Checked for each file because the exit status is not enough: with a listed empty
                // file par2 still answers 1, although the other files are restored.
                EXPECT_THAT(judged.output, HasSubstr("Target: \"" + name + "\" - found.")) << judged.output;
            }
        }
    }
}

TEST(Par2Oracle, ARepairThatCannotWriteChangesNothing) {
    ToolsTempDir work;
    const std::string data = random_bytes(300000, 7);
    const std::string input = work.write("big.bin", data).string();
    // As many recovery slices as data slices, so the deleted file can be rebuilt in full and only
    // the size limit stands in the way.
    const auto made = run({kParpar, "--recovery-slices", "100%", "--memory", "64M", "--input-slices", "4096B", "--out",
                           (work / "set").string(), "--", input});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    std::filesystem::remove(input);
    const auto before = snapshot(work.path());
    // A file size limit below the file to write.
    const auto r = run({"/usr/bin/prlimit", "--fsize=20000", "--", kParpar, "repair", "--",
                        (work / "set.par2").string()});
    EXPECT_EQ(r.exit_code, 6) << r.output;
    EXPECT_THAT(last_line(r.output), ::testing::AllOf(::testing::StartsWith("parpar: cannot write " + input),
                                                      ::testing::EndsWith(": File too large")))
        << r.output;
    // Neither a partly written file nor any other new one may be left in the folder.
    EXPECT_EQ(snapshot(work.path()), before);
}

}  // namespace
}  // namespace nimbex::par2
