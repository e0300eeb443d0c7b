// Contract of the PAR2 wrapper against a fake parpar that records its argv and plays back
// scripted output and exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include "src/core/logging_manager.h"
#include "src/utils/system_info.h"
#include "src/wrappers/parpar_wrapper.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nimbex::testing::slurp;
using nimbex::testing::ToolsTempDir;

const std::filesystem::path kFake = std::filesystem::path(NIMBEX_FAKE_TOOL_DIR) / "fake_parpar";

class FixedMemory : public SystemInfo {
public:
    explicit FixedMemory(uint64_t total, uint64_t available) : _mem{total, available} {}
    MemoryInfo memory() const override { return _mem; }

private:
    MemoryInfo _mem;
};

constexpr uint64_t MiB = 1024ULL * 1024;
constexpr uint64_t GiB = 1024 * MiB;

class ParParTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("NIMBEX_FAKE_PARPAR_DIR", script.path().c_str(), 1);
        set_system_info(std::make_shared<FixedMemory>(16 * GiB, 4 * GiB));
        vol1 = work.write("vols/movie.7z.001", "a");
        vol2 = work.write("vols/movie.7z.002", "b");
    }
    void TearDown() override {
        ::unsetenv("NIMBEX_FAKE_PARPAR_DIR");
        set_system_info(nullptr);
    }
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        std::string cur;
        for (char c : slurp(script / "argv")) {
            if (c == '\0') {
                out.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(c);
            }
        }
        if (!out.empty()) out.erase(out.begin());
        return out;
    }

    ToolsTempDir script;
    ToolsTempDir work;
    std::filesystem::path out = work / "par";
    std::filesystem::path vol1, vol2;
};

TEST_F(ParParTest, CommandLineTable) {
    const std::string base = std::filesystem::absolute(out).string() + "/movie.7z";
    struct Case {
        const char* what;
        ParPar::Options opts;
        std::vector<std::string> expected;
    };
    ParPar::Options low;
    low.redundancy_percent = 0;
    low.threads = -2;
    ParPar::Options high;
    high.redundancy_percent = 250;
    high.threads = 8;
    high.block_size = std::string("512 KB");
    high.distribution = "pow2";
    ParPar::Options odd;
    odd.block_size = std::string("abc");
    odd.distribution = "Pow2";
    const std::vector<Case> cases = {
        {"defaults", {},
         {"--recovery-slices", "10%", "--memory", "1024M", "--input-slices", "256K", "--auto-slice-size",
          "--slice-dist", "equal", "--out", base, "--overwrite", "--", vol1.string(), vol2.string()}},
        {"clamped low", low,
         {"--recovery-slices", "1%", "--memory", "1024M", "--input-slices", "256K", "--auto-slice-size",
          "--slice-dist", "equal", "--out", base, "--overwrite", "--", vol1.string(), vol2.string()}},
        {"high, threads, size", high,
         {"--recovery-slices", "100%", "--threads", "8", "--memory", "1024M", "--input-slices", "524288B",
          "--auto-slice-size", "--slice-dist", "pow2", "--out", base, "--overwrite", "--", vol1.string(),
          vol2.string()}},
        {"unreadable size, wrong-case dist", odd,
         {"--recovery-slices", "10%", "--memory", "1024M", "--auto-slice-size", "--slice-dist", "equal", "--out",
          base, "--overwrite", "--", vol1.string(), vol2.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParPar(kFake).generate({vol1, vol2}, out, c.opts);
        EXPECT_EQ(args(), c.expected);
    }
}

TEST_F(ParParTest, InfoLineShowsClampedRedundancyAndGivenDistribution) {
    ParPar::Options o;
    o.redundancy_percent = 250;
    o.distribution = "balanced";
    log_capture_start();
    ParPar(kFake).generate({vol1, vol2}, out, o);
    const std::string logged = log_capture_take();
    EXPECT_THAT(logged, HasSubstr("ParPar: Generating PAR2 for 2 files (redundancy=100%, dist=balanced)"));
    EXPECT_THAT(logged, HasSubstr("ParPar memory limit: 1024 MB"));
}

TEST_F(ParParTest, InputSlicesTable) {
    using BS = ParPar::BlockSize;
    const std::vector<std::pair<BS, std::optional<std::string>>> cases = {
        {BS{}, "256K"},
        {BS{0LL}, "256K"},
        {BS{std::string("")}, "256K"},
        {BS{std::string("Auto")}, "256K"},
        {BS{std::string("512 KB")}, "524288B"},
        {BS{std::string("1 MB")}, "1048576B"},
        {BS{std::string("  1.5 mb ")}, "1572864B"},
        {BS{std::string("128 KB")}, "131072B"},
        {BS{std::string("1.3 KB")}, "1331B"},
        {BS{65536LL}, "65536B"},
        {BS{std::string("65536")}, "65536B"},
        {BS{std::string("auto")}, std::nullopt},
        {BS{std::string("1M")}, std::nullopt},
        {BS{std::string("abc")}, std::nullopt},
        {BS{std::string("0 MB")}, std::nullopt},
        {BS{std::string("inf MB")}, std::nullopt},
        {BS{-4096LL}, std::nullopt},
    };
    for (const auto& [size, expected] : cases) EXPECT_EQ(ParPar::input_slices(size), expected);
}

TEST_F(ParParTest, MemoryLimitFromAvailableMemory) {
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {8 * GiB, "2048M"}, {4 * GiB, "1024M"}, {1536 * MiB, "384M"}, {900 * MiB, "256M"}, {16 * GiB, "2048M"}};
    for (const auto& [avail, expected] : cases) {
        set_system_info(std::make_shared<FixedMemory>(32 * GiB, avail));
        ParPar(kFake).generate({vol1}, out);
        const auto a = args();
        ASSERT_GE(a.size(), 4u);
        EXPECT_EQ(a[3], expected);
    }
    set_system_info(std::make_shared<FixedMemory>(0, 0));  // unreadable figures
    ParPar(kFake).generate({vol1}, out);
    EXPECT_EQ(args()[3], "512M");
}

TEST_F(ParParTest, DistributionMap) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"balanced", "equal"}, {"equal", "equal"}, {"uniform", "uniform"}, {"pow2", "pow2"},
        {"Pow2", "equal"},     {"random", "equal"}};
    for (const auto& [given, passed] : cases) EXPECT_EQ(ParPar::slice_dist(given), passed) << given;
}

TEST_F(ParParTest, DashNamesStayInputsAndNoInputsGiveRecovery) {
    const auto dash = work.write("vols/-rf.7z.001", "x");
    ParPar(kFake).generate({dash}, out);
    auto a = args();
    ASSERT_GE(a.size(), 2u);
    EXPECT_EQ(a[a.size() - 2], "--");
    EXPECT_EQ(a.back(), dash.string());
    EXPECT_THAT(a, ::testing::Contains(std::filesystem::absolute(out).string() + "/-rf.7z"));

    ParPar(kFake).generate({}, out);
    a = args();
    EXPECT_EQ(a.back(), "--");
    EXPECT_THAT(a, ::testing::Contains(std::filesystem::absolute(out).string() + "/recovery"));
}

TEST_F(ParParTest, ProgressLines) {
    script.write("output",
                 "Opening: movie.7z.001\nProcessing: 37.5% (slice 12/40)\n100%\n%\nabc% done\n"
                 "Processing: 10%\rProcessing: 20%\n-\n");
    std::vector<double> seen;
    ParPar::Options o;
    o.progress_callback = [&](double p) { seen.push_back(p); };
    ParPar(kFake).generate({vol1}, out, o);
    EXPECT_THAT(seen, ElementsAre(37.5, 100.0, 10.0));
}

TEST_F(ParParTest, FailureCarriesLastTenLinesBlanksIncluded) {
    std::string output;
    for (int i = 1; i <= 25; ++i) output += (i % 5 == 0) ? "\n" : "line " + std::to_string(i) + "\n";
    script.write("output", output);
    script.write("exit", "2");
    try {
        ParPar(kFake).generate({vol1}, out);
        FAIL() << "no error";
    } catch (const ParParError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "parpar failed (exit 2):\nline 16\nline 17\nline 18\nline 19\n\nline 21\nline 22\nline 23\nline 24\n");
    }
    script.write("output", "");
    script.write("exit", "-9");
    try {
        ParPar(kFake).generate({vol1}, out);
        FAIL() << "no error";
    } catch (const ParParError& e) {
        EXPECT_EQ(std::string(e.what()), "parpar failed (exit -9):\n");
    }
}

TEST_F(ParParTest, AFullDiskIsNamedFirstAndMarked) {
    script.write("output", "Block size: 65536\nPasses: 1\nparpar: cannot write /w/x.vol0+1.par2: No space left on device\n");
    script.write("exit", "1");
    try {
        ParPar(kFake).generate({vol1}, out);
        FAIL() << "no error";
    } catch (const ParParError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.substr(0, text.find('\n')), "parpar: cannot write /w/x.vol0+1.par2: No space left on device");
        EXPECT_TRUE(e.disk_full());
    }
}

TEST_F(ParParTest, CollectsPar2FilesByExactPrefixAndSuffix) {
    const auto weird = work.write("vols/we[ir]d*?.7z.001", "x");
    struct Case {
        std::filesystem::path input;
        std::vector<std::string> present;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {vol1,
         {"movie.7z.vol01+02.par2", "movie.7z.par2", "movie.7z.vol00+01.par2", "movie.par2", "movie.7z.par2.bak",
          "other.7z.par2"},
         {"movie.7z.par2", "movie.7z.vol00+01.par2", "movie.7z.vol01+02.par2"}},
        {weird, {"we[ir]d*?.7z.par2", "weid*?.7z.par2"}, {"we[ir]d*?.7z.par2"}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        for (const auto& n : c.present) work.write("par/" + n);  // e.g. left from an earlier run
        log_capture_start();
        const auto files = ParPar(kFake).generate({c.input}, out);
        std::vector<std::string> names;
        for (const auto& f : files) names.push_back(f.filename().string());
        EXPECT_EQ(names, c.expected);
        EXPECT_THAT(log_capture_take(),
                    HasSubstr("ParPar: Generated " + std::to_string(c.expected.size()) + " PAR2 file(s)."));
    }
}

TEST_F(ParParTest, NicenessAndToolChecks) {
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    ParPar::Options o;
    o.niceness = 10;
    ParPar(kFake).generate({vol1}, out, o);
    EXPECT_EQ(std::stoi(slurp(script / "nice")), std::min(base + 10, 19));

    try {
        ParPar(work / "nope");
        FAIL() << "no error";
    } catch (const ToolNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "parpar binary not found: " + (work / "nope").string());
    }
    // A link to the tool counts as the tool.
    std::filesystem::create_symlink(kFake, work / "parpar-link");
    EXPECT_NO_THROW(ParPar(work / "parpar-link"));
}

}  // namespace
}  // namespace nimbex
