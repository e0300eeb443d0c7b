// The repair tools' runs with fake tools: the set's claims are judged before any tool runs, each
// tool's run is bounded in time by the set's data whatever its progress, par2's ends are told as
// they are, and the files a repair rebuilt under the set's names take the places of the fetched
// ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>

#include "src/engine/par2_repair.h"
#include "src/engine/usenet_downloader.h"
#include "src/par2/par2_creator.h"
#include "src/par2/par2_repairer.h"
#include "src/utils/paths.h"
#include "src/utils/process_runner.h"
#include "src/utils/system_info.h"
#include "src/wrappers/parpar_wrapper.h"
#include "tests/engine/download_test_util.h"
#include "tests/par2/par2_test_util.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFakePar2 = fs::path(NIMBEX_FAKE_TOOL_DIR) / "fake_par2";
const fs::path kFakeParpar = fs::path(NIMBEX_FAKE_TOOL_DIR) / "fake_parpar";

// Memory figures that hold still: par2's memory is compared with the figure after its run, and the
// free memory of a busy machine moves meanwhile.
struct SteadyMemory : SystemInfo {
    MemoryInfo memory() const override { return {8ULL << 30, 4ULL << 30}; }
};

// A byte of a data file changed: there is something to repair.
void flip_byte(const fs::path& file) { par2::testing::flip(file, 1000); }

struct Logged {
    std::vector<std::string> lines;
    LogFn fn() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

class Par2Fallback : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("NIMBEX_FAKE_PAR2_DIR", script.path().c_str(), 1);
        ::setenv("NIMBEX_FAKE_PARPAR_DIR", parpar_script.path().c_str(), 1);
        test::write_file(parpar_script / "exit", std::to_string(static_cast<int>(par2::RepairStatus::LeftToPar2)));
        UsenetDownloader::set_par2_program(kFakePar2);
        set_system_info(std::make_shared<SteadyMemory>());
    }
    void TearDown() override {
        set_system_info(nullptr);
        ::unsetenv("NIMBEX_FAKE_PAR2_DIR");
        ::unsetenv("NIMBEX_FAKE_PARPAR_DIR");
        UsenetDownloader::set_par2_program(ProcessRunner::find_system_program("par2"));
        UsenetDownloader::set_repair_stall_limit(600s);
        par2_fallback::set_time_bound(5min, 1 << 20);
    }

    // data.bin in 8192-byte slices with our set of 3 recovery slices in two volumes, the index
    // file last, as a download lists them.
    std::vector<fs::path> make_set(const fs::path& dir) {
        test::write_file(dir / "data.bin", data);
        par2::CreateOptions o;
        o.files = {(dir / "data.bin").string()};
        o.base_dir = dir.string();
        o.out = (dir / "x").string();
        o.slice_size = 8192;
        o.recovery_slices = 3;
        std::vector<fs::path> pars, index;
        for (const auto& f : par2::create_set(o)) (fs::path(f).filename() == "x.par2" ? index : pars).push_back(f);
        pars.insert(pars.end(), index.begin(), index.end());
        return pars;
    }

    // The set in a folder of its own for each case, data.bin damaged, and the fake par2 given only
    // `fake_script` to play.
    std::vector<fs::path> fresh_case(const std::map<std::string, std::string>& fake_script) {
        const fs::path dir = work / std::to_string(_cases++);
        fs::create_directories(dir);
        const auto pars = make_set(dir);
        flip_byte(dir / "data.bin");
        for (const auto& e : fs::directory_iterator(script.path())) fs::remove(e.path());
        for (const auto& [name, text] : fake_script) test::write_file(script / name, text);
        return pars;
    }

    static uint64_t bytes_of(const fs::path& dir) {
        uint64_t n = 0;
        for (const auto& e : fs::directory_iterator(dir)) n += fs::file_size(e.path());
        return n;
    }

    // The line of a tool stopped at its bound ("bound") or for its silence ("stall"); any other
    // `last` as it is.
    static std::string stopped_line(const std::string& last, const fs::path& tool, const fs::path& dir,
                                    std::chrono::milliseconds floor, std::chrono::milliseconds stall, uint64_t bytes) {
        const std::string command = "❌ PAR2 Fehler: Command '" + tool.string() + " repair " + (dir / "x.par2").string() + "'";
        if (last == "bound") {
            return command + " was stopped after " + std::to_string(std::chrono::ceil<std::chrono::seconds>(floor).count()) +
                   " seconds, the most it may take for " + std::to_string(bytes) + " bytes of data";
        }
        if (last == "stall") {
            return command + " made no progress for " + std::to_string(std::chrono::ceil<std::chrono::seconds>(stall).count()) +
                   " seconds";
        }
        return last;
    }

    bool par2_ran() const { return fs::exists(script / "argv"); }
    bool parpar_ran() const { return fs::exists(parpar_script / "argv"); }

    testing::ToolsTempDir work, script, parpar_script;  // parpar leaves every set to par2
    const std::string data = test::random_data(200000, 5);

private:
    int _cases = 0;
};

// par2 alone gets the time its set's data allows, at least the floor; one that spins or sleeps
// past it is stopped and the repair fails, with a line that says so. The stall limit stays.
TEST_F(Par2Fallback, Par2AloneEndsAtTheBoundTheSetsDataGivesIt) {
    struct Case {
        std::string what;
        std::map<std::string, std::string> script;
        std::chrono::milliseconds stall;
        std::chrono::milliseconds floor;
        double rate_of_set;  // the bound's rate: the set's bytes in this many seconds (0: 1 MiB/s)
        bool repaired;
        std::string last;  // "bound" or "stall": the line of that stop
        bool left_by_parpar = false;  // parpar ran first and left the set to par2
    };
    const std::vector<Case> cases = {
        {"spins past the floor", {{"spin", "30"}}, 600s, 1s, 0, false, "bound"},
        {"spins past the floor, left to it by parpar", {{"spin", "30"}}, 600s, 1s, 0, false, "bound", true},
        {"sleeps past the floor", {{"output", "Repairing: 1%\n"}, {"sleep", "30"}}, 600s, 1s, 0, false, "bound"},
        // Longer than the floor, within what the data gives: it ends well.
        {"the bound grows with the set's data", {{"sleep", "2"}}, 600s, 500ms, 30, true, "✅ PAR2 Reparatur erfolgreich!"},
        {"silent past the stall limit, within the bound", {{"sleep", "30"}}, 1s, 600s, 0, false, "stall"},
        {"ends at once", {}, 600s, 600s, 0, true, "✅ PAR2 Reparatur erfolgreich!"},
        {"all files correct", {{"output", "All files are correct, repair is not required.\n"}, {"exit", "1"}}, 600s,
         600s, 0, true, "✅ Alle Dateien korrekt — keine Reparatur nötig."},
        {"fails", {{"exit", "2"}}, 600s, 600s, 0, false, "⚠ PAR2 Reparatur fehlgeschlagen (code 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pars = fresh_case(c.script);
        const fs::path dir = pars.front().parent_path();
        const uint64_t bytes = bytes_of(dir);
        const auto rate = c.rate_of_set > 0 ? static_cast<uint64_t>(static_cast<double>(bytes) / c.rate_of_set) : 1 << 20;
        par2_fallback::set_time_bound(c.floor, rate);
        UsenetDownloader::set_repair_stall_limit(c.stall);
        Logged log;
        const auto t0 = std::chrono::steady_clock::now();
        const auto parpar = c.left_by_parpar ? std::optional<fs::path>(kFakeParpar) : std::nullopt;
        EXPECT_EQ(UsenetDownloader::_par2_repair(dir, pars, log.fn(), nullptr, parpar), c.repaired);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
        const std::string main = (dir / "x.par2").string();
        const std::string last = stopped_line(c.last, kFakePar2, dir, c.floor, c.stall, bytes);
        EXPECT_EQ(log.lines, (std::vector<std::string>{"🔧 PAR2 Reparatur: x.par2", last}));
        // Held to the memory and threads parpar has.
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
        EXPECT_EQ(test::read_all(script / "argv"), std::string(kFakePar2.string() + '\0' + "repair" + '\0' + "-m" +
                                                               std::to_string(ParPar::memory_limit_mb()) + '\0' + "-t" +
                                                               std::to_string(CPU_COUNT(&cpus)) + '\0' + "--" + '\0' +
                                                               main + '\0'));
    }
}

// A set whose claims cannot be right is refused before par2 would spend its time on it, also
// where parpar is there but cannot run; claims that may be right reach par2, read from the
// volumes where the index file lacks them.
TEST_F(Par2Fallback, ClaimsThatCannotBeRightNeverReachPar2) {
    struct Case {
        std::string what;
        std::function<void(const std::vector<fs::path>& pars)> edit;
        std::string refusal;  // empty: par2 runs
        bool parpar = false;  // a parpar that cannot be started
    };
    using par2::testing::le_bytes;
    using par2::testing::rewrite_set;
    const auto slices_of = [](uint64_t size) {
        return [size](const std::vector<fs::path>& pars) {
            rewrite_set(pars, [&](std::string& main, auto&) { main.replace(0, 8, le_bytes(size, 8)); });
        };
    };
    const std::string terabyte =
        "repair is not possible: the set's slices of 1099511627776 bytes are larger than every file of the set";
    const std::vector<Case> cases = {
        {"slices of a terabyte", slices_of(1ULL << 40), terabyte},
        {"slices of a terabyte, parpar not startable", slices_of(1ULL << 40), terabyte, true},
        {"slices larger than every file, though not than all of them together", slices_of(200 * 1024),
         "repair is not possible: the set's slices of 204800 bytes are larger than every file of the set"},
        // 50000 slices of one file: more than a set may have, so its description cannot be right.
        {"more slices than PAR2 allows", slices_of(4), "the description of a file of the set is missing or damaged"},
        {"a Main packet counting more files than it lists",
         [](const std::vector<fs::path>& pars) {
             rewrite_set(pars, [](std::string& main, auto&) { main.replace(8, 4, le_bytes(2, 4)); });
         },
         "the set's Main packet is missing or damaged"},
        {"the index file's Main packet damaged, the volumes' intact",
         [](const std::vector<fs::path>& pars) {
             const std::string index = nimbex::testing::slurp(pars.back());
             par2::testing::flip(pars.back(), index.find(std::string("PAR 2.0\0Main", 12)) + 20);
         },
         ""},
        {"an intact set", [](const std::vector<fs::path>&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pars = fresh_case({});
        const fs::path dir = pars.front().parent_path();
        c.edit(pars);
        std::optional<fs::path> parpar;
        if (c.parpar) {
            parpar = script / "parpar";  // a file, not a program
            test::write_file(*parpar, "not a program");
        }
        Logged log;
        const bool ok = UsenetDownloader::_par2_repair(dir, pars, log.fn(), nullptr, parpar);
        EXPECT_EQ(par2_ran(), c.refusal.empty());
        EXPECT_EQ(ok, c.refusal.empty());
        EXPECT_EQ(log.lines, (std::vector<std::string>{"🔧 PAR2 Reparatur: x.par2",
                                                        c.refusal.empty()
                                                            ? "✅ PAR2 Reparatur erfolgreich!"
                                                            : "⚠ PAR2-Satz mit unmöglichen Angaben — Reparatur "
                                                              "übersprungen (" + c.refusal + ")"}));
    }
}

// par2 moves a file it rebuilds aside ("data.bin.1") and writes the new one under its name. A run
// that does not succeed, however it ends, leaves the folder as it found it: the fetched file back
// under its name, a file of the set it began where there was none removed; a run that succeeds
// keeps its rebuilt file and drops what it moved aside.
TEST_F(Par2Fallback, ARunThatDoesNotSucceedLeavesTheFolderAsItFoundIt) {
    struct Case {
        std::string what;
        bool fetched;  // data.bin was there before the run (damaged), else it was missing
        std::map<std::string, std::string> script;
        bool stop = false;  // the download is cancelled once the fake has begun its rebuild
        bool repaired = false;
    };
    const std::vector<Case> cases = {
        {"stopped at its bound", true, {{"sleep", "30"}}},
        {"stopped for its silence", true, {{"sleep", "30"}, {"stall", ""}}},
        {"cancelled", true, {{"sleep", "30"}}, true},
        {"failed", true, {{"exit", "2"}}},
        {"failed, the file missing before", false, {{"exit", "2"}}},
        {"killed, the file missing before", false, {{"exit", "-9"}}},
        {"repaired", true, {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> fake = c.script;
        fake.erase("stall");
        const auto pars = fresh_case(fake);
        const fs::path dir = pars.front().parent_path();
        if (!c.fetched) fs::remove(dir / "data.bin");
        const std::map<std::string, std::string> before = par2::testing::snapshot(dir);
        const fs::path begun = script / "begun";
        if (c.fetched) {
            test::write_file(script / "moves", (dir / "data.bin").string() + "\t" + (dir / "data.bin.1").string() + "\n");
        }
        test::write_file(script / "create", (dir / "data.bin").string() + "\n" + begun.string() + "\n");
        // Bounds the fake begins well within, however busy the machine.
        par2_fallback::set_time_bound(c.script.count("stall") ? 600s : 3s, 1 << 20);
        UsenetDownloader::set_repair_stall_limit(c.script.count("stall") ? 3s : 600s);
        Logged log;
        const auto stop = [&] { return c.stop && fs::exists(begun); };
        EXPECT_EQ(UsenetDownloader::_par2_repair(dir, pars, log.fn(), stop), c.repaired);
        ASSERT_TRUE(fs::exists(begun)) << "the fake never began";
        const std::map<std::string, std::string> after = par2::testing::snapshot(dir);
        if (!c.repaired) {
            EXPECT_EQ(after, before);
        } else {
            std::map<std::string, std::string> want = before;
            want["data.bin"] = "";  // the fake's rebuild
            EXPECT_EQ(after, want);
        }
    }
}

// parpar has the same bound as par2, from the set's bytes, and its progress lines do not lift it:
// one that reports on past the bound is stopped there and the repair fails, par2 not tried after
// it; one that ends within the bound the data gives repairs; the stall limit stays.
TEST_F(Par2Fallback, ParparEndsAtTheBoundTheSetsDataGivesItWhateverItReports) {
    struct Case {
        std::string what;
        std::map<std::string, std::string> parpar;
        std::chrono::milliseconds stall, floor;
        double rate_of_set;  // as above
        bool repaired;
        std::string last;
    };
    const std::vector<Case> cases = {
        {"progress every 0.1 s past the floor", {{"ticks", "300 0.1"}, {"exit", "0"}}, 600s, 1s, 0, false, "bound"},
        {"progress within the bound the data gives", {{"ticks", "10 0.2"}, {"exit", "0"}}, 600s, 500ms, 30, true,
         "✅ PAR2 Reparatur erfolgreich!"},
        {"silent past the stall limit, within the bound", {{"sleep", "30"}}, 1s, 600s, 0, false, "stall"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto pars = fresh_case({});
        for (const auto& e : fs::directory_iterator(parpar_script.path())) fs::remove(e.path());
        for (const auto& [name, text] : c.parpar) test::write_file(parpar_script / name, text);
        const fs::path dir = pars.front().parent_path();
        const uint64_t bytes = bytes_of(dir);
        par2_fallback::set_time_bound(c.floor, c.rate_of_set > 0 ? static_cast<uint64_t>(static_cast<double>(bytes) / c.rate_of_set)
                                                                 : 1 << 20);
        UsenetDownloader::set_repair_stall_limit(c.stall);
        Logged log;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(UsenetDownloader::_par2_repair(dir, pars, log.fn(), nullptr, kFakeParpar), c.repaired);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
        EXPECT_EQ(log.lines, (std::vector<std::string>{"🔧 PAR2 Reparatur: x.par2",
                                                        stopped_line(c.last, kFakeParpar, dir, c.floor, c.stall, bytes)}));
        EXPECT_FALSE(par2_ran());
    }
}

// A set of slices tiny beside their number whose files' sizes leave 14,192 of its 16,384 slices
// of 8 bytes to solve for is refused by its claims before any tool runs: neither parpar nor par2
// would end within the bound its few megabytes give. The same set with the slices in place (the
// claims cannot tell) goes to parpar, which judges it after its verify.
TEST_F(Par2Fallback, ASolveOutOfProportionToTheDataIsRefusedBeforeAnyToolRuns) {
    for (const bool gone : {true, false}) {
        SCOPED_TRACE(gone ? "gone.bin missing" : "gone.bin in place");
        for (const fs::path& f : {script / "argv", parpar_script / "argv"}) fs::remove(f);
        const fs::path dir = work / (gone ? "tiny-gone" : "tiny-kept");
        const std::vector<fs::path> pars = par2::testing::make_tiny_slice_set(dir);
        if (gone) fs::remove(dir / "gone.bin");
        test::write_file(parpar_script / "exit", "2");
        Logged log;
        EXPECT_FALSE(UsenetDownloader::_par2_repair(dir, pars, log.fn(), nullptr, kFakeParpar));
        EXPECT_EQ(parpar_ran(), !gone);
        EXPECT_FALSE(par2_ran());
        ASSERT_EQ(log.lines.size(), 2u);
        if (gone) {
            EXPECT_THAT(log.lines.back(),
                        ::testing::MatchesRegex("⚠ PAR2-Satz mit unmöglichen Angaben — Reparatur übersprungen \\(repair "
                                                "is not possible: solving for 14192 missing slices of 8 bytes takes [0-9]+ "
                                                "GB of arithmetic, out of proportion to the 111 KiB they hold\\)"));
        } else {
            EXPECT_EQ(log.lines.back(), "⚠ PAR2 Reparatur fehlgeschlagen (code 2)");
        }
    }
}

// The claim check reads the set in this process: the download's stop reaches it after each read,
// and the repair ends there, no tool started and nothing judged.
TEST_F(Par2Fallback, AStopReachesTheClaimCheck) {
    const auto pars = fresh_case({});
    // Claims that cannot be right: the check would refuse them if it read them to the end.
    par2::testing::rewrite_set(pars, [](std::string& main, auto&) { main.replace(0, 8, par2::testing::le_bytes(1ULL << 40, 8)); });
    int asked = 0;
    const auto stop = [&] {
        ++asked;
        return true;
    };
    Logged log;
    EXPECT_FALSE(UsenetDownloader::_par2_repair(pars.front().parent_path(), pars, log.fn(), stop, kFakeParpar));
    EXPECT_GT(asked, 0);
    EXPECT_EQ(log.lines, std::vector<std::string>{"🔧 PAR2 Reparatur: x.par2"});
    EXPECT_FALSE(parpar_ran());
    EXPECT_FALSE(par2_ran());
}

// A file the download fetched under the safe form of a name the set gives: what the repair rebuilt
// under that name takes the fetched copy's place and counts as whole. A file the download did not
// fetch, a safe form two of the set's names share or that the set gives too, a name that would
// leave the folder, and a link where the rebuilt file should be change nothing.
TEST(Par2RebuiltFiles, AFileRebuiltUnderItsSetNameTakesThePlaceOfItsFetchedCopy) {
    const std::string zwsp = "\xE2\x80\x8B", zwnj = "\xE2\x80\x8C";
    struct Case {
        std::string what;
        std::set<std::string> set_names;  // the first one is rebuilt
        bool fetched = true;              // the safe form is a file the download wrote
        bool link = false;                // the rebuilt name is a link
        bool adopted = false;
    };
    const std::vector<Case> cases = {
        {"a name with an invisible character", {"a" + zwsp + "b.bin"}, true, false, true},
        {"a file the download did not fetch", {"a" + zwsp + "b.bin"}, false},
        {"two names of one safe form", {"a" + zwsp + "b.bin", "a" + zwnj + "b.bin"}},
        {"the safe form named by the set too", {"a" + zwsp + "b.bin", "a_b.bin"}},
        {"a name that leaves the folder", {"../a" + zwsp + "b.bin"}},
        {"a link under the set's name", {"a" + zwsp + "b.bin"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ToolsTempDir top, other;
        const fs::path dir = top / "download";
        fs::create_directories(dir);
        const std::string name = *c.set_names.begin() == "a_b.bin" ? *c.set_names.rbegin() : *c.set_names.begin();
        const std::string safe = paths::safe_component(name).value();
        const fs::path fetched = dir / safe, rebuilt = (dir / name).lexically_normal();
        test::write_file(fetched, "damaged");
        if (c.link) {
            test::write_file(other / "target", "elsewhere");
            fs::create_symlink(other / "target", rebuilt);
        } else {
            test::write_file(rebuilt, "whole");
        }
        Logged log;
        const auto whole = adopt_rebuilt_files(dir, c.fetched ? std::vector<fs::path>{fetched} : std::vector<fs::path>{},
                                               c.set_names, log.fn());
        EXPECT_EQ(whole, c.adopted ? std::set<std::string>{safe} : std::set<std::string>{});
        EXPECT_EQ(test::read_all(fetched), c.adopted ? "whole" : "damaged");
        EXPECT_EQ(fs::exists(fs::symlink_status(rebuilt)), !c.adopted);
        EXPECT_EQ(log.lines, c.adopted ? std::vector<std::string>{"🔄 Umbenannt: a\\u200bb.bin → a_b.bin"}
                                       : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace nimbex
