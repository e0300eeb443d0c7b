// The wrappers end to end with the real tool programs of the application root: 7zz packs split,
// password-protected volumes; our parpar makes PAR2 sets that par2 verifies and repairs with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "src/utils/process_runner.h"
#include "src/wrappers/parpar_wrapper.h"
#include "src/wrappers/seven_zip.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nimbex::testing::slurp;
using nimbex::testing::ToolsTempDir;

const std::filesystem::path kToolDir = std::filesystem::path(NIMBEX_TEST_APP_ROOT) / "resources/bin/linux";
// The system's par2 is used here, not one from the tool directory, so the tests that verify or
// repair need it installed at this path.
const std::filesystem::path kPar2 = "/usr/bin/par2";

// A fixed seed gives the same bytes in every run, because the standard prescribes the sequence of
// mt19937. Random bytes hardly compress, which keeps the number of volumes predictable.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Standard input becomes a pipe just when data is passed; an empty string counts as data, nullopt
// does not. The run gets at most 120 seconds.
ProcessRunner::Result run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                          std::optional<std::string> stdin_data = std::nullopt) {
    ProcessOptions o;
    o.cwd = cwd;
    if (stdin_data) {
        o.stdin_mode = StdinMode::Pipe;
        o.stdin_data = stdin_data;
    }
    return ProcessRunner::run(argv, o, std::chrono::seconds(120));
}

// The two files make 2400000 bytes. Two volumes of 1 MiB hold 2097152 of them, and the remaining
// 302848 with the archive's own data go into a third, hence three parts.
TEST(SevenZipTool, SplitVolumesOpenOnlyWithPasswordAndHideNames) {
    ToolsTempDir work;
    const std::string a = random_bytes(1500000, 1), b = random_bytes(900000, 2);
    work.write("Show/secret-name-episode1.bin", a);
    work.write("Show/sub/secret-name-episode2.bin", b);
    const std::string password = "pw with blanks #+-=@";

    SevenZip::Options o;
    o.archive_name = "x7Kq2";
    o.part_size_mb = 1;
    std::vector<double> progress;
    o.progress_callback = [&](double p) { progress.push_back(p); };
    const auto parts = SevenZip(kToolDir / "7zz").compress(work / "Show", work / "out", password, o);
    // ASSERT, because parts[2] is read right after it and would be out of range with fewer parts.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].filename(), "x7Kq2.7z.001");
    EXPECT_EQ(parts[2].filename(), "x7Kq2.7z.003");
    EXPECT_FALSE(progress.empty());

    const std::string first = parts[0].string();
    // Without the password nothing is listed: the names are encrypted (-mhe). (7zz asks for the
    // password on standard input when an archive needs one.)
    auto listed = run({(kToolDir / "7zz").string(), "l", "--", first}, {}, std::string("wrong\n"));
    EXPECT_NE(listed.exit_code, 0);
    // The exit code alone would not show that the names are hidden: a tool could print the listing
    // and fail afterwards.
    EXPECT_THAT(listed.output, Not(HasSubstr("secret-name")));
    // With it the content comes back unchanged.
    auto extracted = run({(kToolDir / "7zz").string(), "x", "-o" + (work / "x").string(), "--", first}, {},
                         password + "\n");
    // Naming the first volume is enough, as 7zz finds the following ones by their numbers. The
    // check stops the test on failure, since there would be no files to compare.
    ASSERT_EQ(extracted.exit_code, 0) << extracted.output;
    EXPECT_EQ(slurp(work / "x/Show/secret-name-episode1.bin"), a);
    EXPECT_EQ(slurp(work / "x/Show/sub/secret-name-episode2.bin"), b);
}

TEST(SevenZipTool, EmptyPasswordPacksWithoutEncryption) {
    ToolsTempDir work;
    const std::string data = random_bytes(10000, 3);
    const auto src = work.write("plain.bin", data);
    const auto parts = SevenZip(kToolDir / "7zz").compress(src, work / "out", "");
    // 10000 bytes stay far below the default volume size, so a single part comes out. The
    // extraction below passes no password at all, which works because nothing is encrypted.
    ASSERT_EQ(parts.size(), 1u);
    auto extracted = run({(kToolDir / "7zz").string(), "x", "-o" + (work / "x").string(), "--", parts[0].string()});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.output;
    EXPECT_EQ(slurp(work / "x/plain.bin"), data);
}

// With store_links a link inside the packed folder goes into the archive as a link: what lies
// behind it (here a file outside the folder) is never read into the archive.
TEST(SevenZipTool, StoredLinksAreNotFollowed) {
    ToolsTempDir work;
    work.write("private/key", "secret behind the link");
    work.write("Item/a.txt", "item data");
    std::filesystem::create_symlink(work / "private" / "key", work / "Item" / "key");
    for (const bool store : {false, true}) {
        SCOPED_TRACE(store ? "links stored" : "links followed");
        // Keeps the two runs apart: the archive, output folder and extraction folder end in "f"
        // for followed links and in "s" for stored ones.
        const std::string tag = store ? "s" : "f";
        SevenZip::Options o;
        o.store_links = store;
        o.archive_name = "a" + tag;
        const auto parts = SevenZip(kToolDir / "7zz").compress(work / "Item", work / ("out" + tag), "", o);
        ASSERT_EQ(parts.size(), 1u);
        const auto x = work / ("x" + tag);
        auto extracted = run({(kToolDir / "7zz").string(), "x", "-snl", "-o" + x.string(), "--", parts[0].string()});
        ASSERT_EQ(extracted.exit_code, 0) << extracted.output;
        EXPECT_EQ(slurp(x / "Item" / "a.txt"), "item data");
        // -snl is given on extraction in both runs, so a difference here comes from packing. This
        // check decides the stored case: reading through a restored link could show the outside
        // file and would prove nothing about the archive.
        EXPECT_EQ(std::filesystem::is_symlink(x / "Item" / "key"), store);
        if (!store) {
            EXPECT_EQ(slurp(x / "Item" / "key"), "secret behind the link");
        }
    }
}

TEST(SevenZipTool, ToolFailureIsSevenZipError) {
    ToolsTempDir work;
    // The part size is not given, so the wrapper measures the missing source first. That must not
    // end in another kind of exception; the error comes from the failing tool.
    EXPECT_THROW(SevenZip(kToolDir / "7zz").compress(work / "missing-source", work / "out", "pw"), SevenZipError);
}

// Provides three volumes of 701000, 702000 and 703000 bytes, each from its own seed. data[i] keeps
// the original content of files[i], so a repaired file can be compared byte for byte.
class ParParTool : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 1; i <= 3; ++i) {
            data.push_back(random_bytes(700000 + 1000 * i, 10 + i));
            files.push_back(work.write("vols/movie.7z.00" + std::to_string(i), data.back()));
        }
    }
    ProcessRunner::Result par2(const std::string& cmd, const std::string& par_file) {
        // Runs inside the volume folder, so the set is named without a path and par2 finds the
        // volumes next to it.
        return run({kPar2.string(), cmd, "-q", "--", par_file}, work / "vols");
    }

    ToolsTempDir work;
    std::vector<std::string> data;
    std::vector<std::filesystem::path> files;
};

TEST_F(ParParTool, SetVerifiesAndRepairsDeletedAndDamagedVolumes) {
    ParPar::Options o;
    // Each volume takes 11 blocks of 64 KB, 33 in all, so 60 percent gives about 20 recovery
    // blocks. The test then loses 11 blocks with the deleted volume and one with the damaged
    // bytes, 12 together, which the set can replace.
    o.redundancy_percent = 60;
    o.block_size = std::string("64 KB");
    o.distribution = "pow2";
    std::vector<double> progress;
    o.progress_callback = [&](double p) { progress.push_back(p); };
    const auto par_files = ParPar(kToolDir / "parpar").generate(files, work / "vols", o);
    // The index file and at least one file with recovery data. The index comes first and is named
    // after the volumes without their number: movie.7z.001 leads to movie.7z.par2.
    ASSERT_GE(par_files.size(), 2u);
    EXPECT_EQ(par_files[0].filename(), "movie.7z.par2");
    for (const auto& f : par_files) EXPECT_THAT(f.filename().string(), ::testing::StartsWith("movie.7z"));
    EXPECT_FALSE(progress.empty());
    for (double p : progress) {
        EXPECT_GE(p, 0.0);
        EXPECT_LE(p, 100.0);
    }

    auto verified = par2("verify", "movie.7z.par2");
    EXPECT_EQ(verified.exit_code, 0) << verified.output;

    // A deleted volume and a damaged one come back.
    std::filesystem::remove(files[1]);
    {
        // Opening with both in and out keeps the existing content, where out alone would empty the
        // file. The surrounding block closes the stream, so the damage is on disk before par2
        // reads it.
        std::fstream f(files[2], std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5000);
        f.write("DAMAGED!", 8);
    }
    auto repaired = par2("repair", "movie.7z.par2");
    ASSERT_EQ(repaired.exit_code, 0) << repaired.output;
    EXPECT_EQ(slurp(files[1]), data[1]);
    EXPECT_EQ(slurp(files[2]), data[2]);
}

TEST_F(ParParTool, OverwriteReplacesAnEarlierSet) {
    ParPar pp(kToolDir / "parpar");
    ParPar::Options o;
    o.distribution = "equal";
    pp.generate(files, work / "vols", o);
    // Fits the naming of a recovery file of this set but holds no PAR2 data. The second run must
    // not return it as one of its results, and the set must still verify.
    work.write("vols/movie.7z.vol99+99.par2", "stale");
    const auto again = pp.generate(files, work / "vols", o);
    for (const auto& f : again) EXPECT_NE(f.filename(), "movie.7z.vol99+99.par2");
    EXPECT_EQ(par2("verify", "movie.7z.par2").exit_code, 0);
}

// Calls the tool directly, without the wrapper. The line feed before "Processing: " shows that
// progress starts on a line of its own. The requested 65537 bytes are rounded up to 65540, because
// PAR2 needs block sizes divisible by 4.
TEST_F(ParParTool, ProgressIsOneLinePerPercentage) {
    auto res = run({(kToolDir / "parpar").string(), "--recovery-slices", "10%", "--memory", "256M", "--input-slices",
                    "65537B", "--slice-dist", "uniform", "--out", (work / "vols/movie.7z").string(), "--",
                    files[0].string()});
    ASSERT_EQ(res.exit_code, 0) << res.output;
    EXPECT_THAT(res.output, Not(HasSubstr("\r")));
    EXPECT_THAT(res.output, HasSubstr("\nProcessing: "));
    EXPECT_THAT(res.output, HasSubstr("Block size: 65540"));  // a multiple of 4
}

TEST_F(ParParTool, AutoSliceSizeKeepsTheSliceCountWithinTheLimit) {
    // 1048576 bytes in blocks of 4 would make 262144 blocks, eight times the 32768 that PAR2
    // allows. Without --auto-slice-size the tool refuses and names the limit; with it the block
    // grows to 1048576 / 32768 = 32 bytes.
    const auto big = work.write("big/one.bin", random_bytes(1 << 20, 7));
    const std::vector<std::string> base = {(kToolDir / "parpar").string(), "--recovery-slices", "1%", "--memory",
                                           "256M", "--input-slices", "4B"};
    auto refused = run([&] {
        auto v = base;
        v.insert(v.end(), {"--out", (work / "big/one").string(), "--", big.string()});
        return v;
    }());
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_THAT(refused.output, HasSubstr("32768"));

    // par2 reports the slicing first; a set already in place (no --overwrite) then stops it before
    // the long computation of 32768 slices.
    work.write("big/one.par2", "in the way");
    auto grown = run([&] {
        auto v = base;
        v.insert(v.end(), {"--auto-slice-size", "--out", (work / "big/one").string(), "--", big.string()});
        return v;
    }());
    EXPECT_THAT(grown.output, HasSubstr("File already exists"));
    // The line feed belongs to the match: without it a block size such as 320 would pass as well.
    EXPECT_THAT(grown.output, HasSubstr("Block size: 32\n"));
    EXPECT_THAT(grown.output, HasSubstr("Source block count: 32768\n"));
}

TEST_F(ParParTool, BadArgumentsExitTwo) {
    const std::string tool = (kToolDir / "parpar").string();
    // One mistake per row: an unknown option, a percentage without its sign, an unknown
    // distribution, an unknown size unit and an empty list of input files. All are found in the
    // arguments, so the inputs "a" need not exist.
    const std::vector<std::vector<std::string>> cases = {
        {tool, "--recovery-slices", "10%", "--bogus", "--out", "x", "--", "a"},
        {tool, "--recovery-slices", "10", "--out", "x", "--", "a"},
        {tool, "--recovery-slices", "10%", "--slice-dist", "fancy", "--out", "x", "--", "a"},
        {tool, "--recovery-slices", "10%", "--input-slices", "12Q", "--out", "x", "--", "a"},
        {tool, "--recovery-slices", "10%", "--out", "x", "--"},
    };
    for (const auto& argv : cases) {
        auto res = run(argv);
        EXPECT_EQ(res.exit_code, 2) << res.output;
        EXPECT_THAT(res.output, HasSubstr("parpar: "));
    }
    // A par2 failure gives its exit code and a useful last line.
    auto res = run({tool, "--recovery-slices", "10%", "--out", (work / "no-such-dir/x").string(), "--",
                    files[0].string()});
    // The arguments are valid here, so the code is par2's own and is checked just for being
    // non-zero, not for 2.
    EXPECT_NE(res.exit_code, 0);
    EXPECT_THAT(res.output, HasSubstr("no-such-dir"));
}

}  // namespace
}  // namespace nimbex
