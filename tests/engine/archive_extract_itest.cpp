// Extraction and PAR2 repair with the real 7zz and par2 programs.
#include <gtest/gtest.h>

#include <sched.h>

#include "src/core/logging_manager.h"
#include "src/engine/connection_budget.h"
#include "src/engine/usenet_downloader.h"
#include "src/par2/par2_repairer.h"
#include "src/utils/process_runner.h"
#include "src/utils/system_info.h"
#include "src/wrappers/seven_zip.h"
#include "src/wrappers/parpar_wrapper.h"
#include "tests/engine/download_test_util.h"
#include "tests/support/name_controls.h"
#include "tests/par2/par2_test_util.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

// The archives in these tests are packed and opened with the bundled 7zz below the application
// root, so the expected logs and exit codes come from the real program.
const fs::path k7zz = fs::path(NIMBEX_TEST_APP_ROOT) / "resources/bin/linux/7zz";
const fs::path kParpar = fs::path(NIMBEX_TEST_APP_ROOT) / "resources/bin/linux/parpar";
// Takes the place of kParpar where a test must choose how a run ends. It is steered through small
// files in the folder that NIMBEX_FAKE_PARPAR_DIR names: "exit" sets the exit code, "create" lists
// files to leave behind, "ticks", "output" and "sleep" shape its progress, and it writes the
// arguments it got to "argv".
const fs::path kFakeParpar = fs::path(NIMBEX_FAKE_TOOL_DIR) / "fake_parpar";

// Collects the run log of one call. The function from fn() keeps a pointer to this object, so a
// Logged has to stay in place and outlive every call that was given its fn().
struct Logged {
    std::vector<std::string> lines;
    LogFn fn() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
    // Compares only the start of a line, so a check can name the symbol or the fixed text and
    // leave out the part that varies.
    bool has(const std::string& prefix) const {
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// Lists one level of a folder, subfolders as single entries. The order of a directory_iterator is
// unspecified; sorting makes the result comparable with a fixed list by ==.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ArchiveExtract, ObfuscatedSplitSetWithTheRightCandidate) {
    testing::ToolsTempDir src, work;
    fs::create_directories(src / "Movie");
    // Random bytes do not compress, so 3 MiB packed in parts of 1 MB gives at least the three
    // volumes asserted below. Data that compresses well could end up in a single file and leave
    // the joining of volumes untested.
    std::string big = test::random_data(3 << 20, 11), small = "notes";
    test::write_file(src / "Movie" / "movie.mkv", big);
    test::write_file(src / "Movie" / "notes.txt", small);
    SevenZip::Options o;
    o.part_size_mb = 1;
    auto vols = SevenZip(k7zz).compress(src / "Movie", work.path(), "right pw", o);
    ASSERT_GE(vols.size(), 3u);
    // Obfuscated names, as posts often carry them.
    std::vector<fs::path> files;
    for (size_t i = 0; i < vols.size(); ++i) {
        // Each volume gets a different base name while its number stays: x7q.7z.001, x6q.7z.002,
        // x5q.7z.003. Only the number still tells the order, so the set cannot be found by a
        // common base name.
        fs::path to = work / fmt::format("x{}q.7z.{:03d}", 7 - i, i + 1);
        fs::rename(vols[i], to);
        files.push_back(to);
    }
    // The list now starts with the last volume, so extraction cannot rely on the caller's order to
    // find volume 001.
    std::reverse(files.begin(), files.end());
    auto mutex = std::make_shared<SevenZipMutex>();
    UsenetDownloader d(k7zz, nullptr, mutex);
    Logged log;
    EXPECT_TRUE(d._extract(files, work.path(), {"wrong", "right pw"}, log.fn()));
    EXPECT_TRUE(log.has("🔄 "));
    // The wrong candidate comes first, so this line shows that the passwords were tried on the
    // archive and not simply taken in order. The eight letters of "right pw" appear masked down to
    // the first and the last.
    EXPECT_TRUE(log.has("🔑 Passwort per Test gewählt: r******w"));
    EXPECT_TRUE(log.has("🗑 "));
    EXPECT_EQ(test::read_all(work / "Movie" / "movie.mkv"), big);
    EXPECT_EQ(test::read_all(work / "Movie" / "notes.txt"), small);
    EXPECT_EQ(files_in(work.path()), (std::vector<fs::path>{work / "Movie"}));  // volumes gone, no work folders
    EXPECT_FALSE(mutex->is_locked());
}

// Both rounds of the loop, one with a wrong password and one with no candidate at all, use the
// same archive. The second round therefore also depends on the first having left the volume in
// place.
TEST(ArchiveExtract, WrongPasswordKeepsEverything) {
    testing::ToolsTempDir src, work;
    test::write_file(src / "a.txt", test::random_data(5000, 12));
    auto vols = SevenZip(k7zz).compress(src / "a.txt", work.path(), "secret");
    ASSERT_EQ(vols.size(), 1u);
    test::write_file(work / "a.par2", "not really");
    UsenetDownloader d(k7zz);
    for (const std::vector<std::string>& pws : {std::vector<std::string>{"nope"}, std::vector<std::string>{}}) {
        Logged log;
        EXPECT_FALSE(d._extract({vols[0], work / "a.par2"}, work.path(), pws, log.fn()));
        EXPECT_TRUE(log.has("🔒 Passwort falsch oder fehlt: " + vols[0].filename().string()));
        EXPECT_TRUE(fs::exists(vols[0]));
        EXPECT_TRUE(fs::exists(work / "a.par2"));
        // Two entries are the volume and a.par2. A half-written a.txt or a leftover work folder
        // from the failed attempt would make it three.
        EXPECT_EQ(files_in(work.path()).size(), 2u);
    }
}

TEST(ArchiveExtract, AFailureShowsWhat7ZipSaidOnStandardError) {
    testing::ToolsTempDir work;
    test::write_file(work / "broken.7z", "not an archive at all");
    UsenetDownloader d(k7zz);
    Logged log;
    // The program log and the process's own standard error are recorded over the same call, so
    // that the two can be compared at the end. The captured log is taken before the capture is
    // stopped.
    log_capture_start();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(d._extract({work / "broken.7z"}, work.path(), {}, log.fn()));
    const std::string own_stderr = ::testing::internal::GetCapturedStderr();
    const std::string program_log = log_capture_take();
    log_capture_stop();
    // Picks the failure line out of the run log by its fixed start; code 2 is 7-Zip's exit code
    // for a fatal error. If no line matches, the assertion prints the whole log, as the checks
    // after it would say little about an empty string.
    std::string line;
    for (const auto& l : log.lines)
        if (l.rfind("⚠ Entpacken fehlgeschlagen (code 2): ", 0) == 0) line = l;
    ASSERT_FALSE(line.empty()) << ::testing::PrintToString(log.lines);
    // The end of 7-Zip's standard error, on one line; not the banner of its standard output.
    EXPECT_NE(line.find("Is not archive"), std::string::npos) << line;
    EXPECT_EQ(line.find("7-Zip"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(program_log.find("7zz stderr: "), std::string::npos);
    // 7-Zip's messages reach our standard error only as the logger's lines.
    auto count = [](const std::string& text) {
        size_t n = 0;
        for (size_t p = text.find("Is not archive"); p != std::string::npos; p = text.find("Is not archive", p + 1)) ++n;
        return n;
    };
    // If 7zz wrote straight to the standard error it inherited, the message would turn up there
    // once more than in the program log, and the counts would differ.
    EXPECT_EQ(count(own_stderr), count(program_log));
    EXPECT_TRUE(fs::exists(work / "broken.7z"));
}

TEST(ArchiveExtract, OnlyAVisibleFolderMayLandInTheOutputFolderItself) {
    // A download whose archive holds one folder: a visible one becomes the result itself, a hidden
    // one goes into the NZB's folder (never a ".ssh" or ".config" loose in the output folder).
    const std::pair<std::string, fs::path> cases[] = {
        {"Show", "Show"},
        {".config", fs::path("post") / ".config"},
    };
    for (const auto& [folder, want] : cases) {
        SCOPED_TRACE(folder);
        testing::ToolsTempDir src, pack, out;
        fs::create_directories(src / folder);
        const std::string data = test::random_data(5000, 14);
        test::write_file(src / folder / "x.txt", data);
        auto vols = SevenZip(k7zz).compress(src / folder, pack.path(), "");
        ASSERT_EQ(vols.size(), 1u);
        // The server is declared before the PostBuilder that is given its address, so it is
        // destroyed after it.
        test::FakeNntpServer server;
        test::PostBuilder post(&server);
        post.add_file("a.7z", test::read_all(vols[0]), 3000);
        auto nzb = post.write_nzb(pack / "post.nzb");
        UsenetDownloader d(k7zz);
        DownloadOptions o;
        o.password = std::string();
        o.temp_base_dir = (out / "tmp").string();
        auto r = d.download(nzb, out / "dl", test::provider_for(server, 1), o);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(test::read_all(out / "dl" / want / "x.txt"), data);
        // Finding the file in the right place does not rule out a second copy, so for the hidden
        // folder the loose place is checked as well.
        if (folder[0] == '.') {
            EXPECT_FALSE(fs::exists(out / "dl" / folder));
        }
    }
}

TEST(ArchiveExtract, OneArchiveCannotOverwriteAnother) {
    // f.zip holds a file named like the second archive; extracting f.zip first must not replace it.
    testing::ToolsTempDir src, work;
    std::string inner = test::random_data(4000, 13);
    test::write_file(src / "inner.bin", inner);
    auto g = SevenZip(k7zz).compress(src / "inner.bin", work.path(), "");
    ASSERT_EQ(g.size(), 1u);
    fs::rename(g[0], work / "g.7z");
    fs::create_directories(src / "z");
    test::write_file(src / "z" / "g.7z", "decoy");
    // 7zz is called directly because this set needs a zip. -spd switches off wildcard matching in
    // names and "--" ends the switches, so both paths are taken literally. Only the file name of
    // the decoy is stored, which is what makes it collide with g.7z in the work folder.
    auto r = ProcessRunner::run({k7zz.string(), "a", "-tzip", "-spd", (work / "f.zip").string(), "--", (src / "z" / "g.7z").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    UsenetDownloader d(k7zz);
    Logged log;
    // The order of the list matters: f.zip goes first, while the real g.7z still waits beside it.
    // The decoy has to give way and becomes "g (1).7z", and inner.bin can only appear if the g.7z
    // opened afterwards is still the real one.
    EXPECT_TRUE(d._extract({work / "f.zip", work / "g.7z"}, work.path(), {}, log.fn()));
    EXPECT_EQ(test::read_all(work / "inner.bin"), inner);
    EXPECT_EQ(test::read_all(work / "g (1).7z"), "decoy");
    EXPECT_TRUE(log.has("⚠ Duplikat: g.7z → g (1).7z"));
}

// Members whose names hold a control character of any kind are renamed by the rule of every
// outside name, and the run log says so, the old name escaped; a folder after what it holds, and
// a name the rule gives that is taken gets a free one.
TEST(ArchiveExtract, MembersNamedWithControlsAreRenamed) {
    testing::ToolsTempDir src, work;
    const fs::path pack = src / "pack";
    std::map<std::string, std::string> want;  // path inside "pack" afterwards -> content
    std::vector<std::string> lines;
    // Each control character is put into a folder name and into the name of the file in that
    // folder. For a label "m-X" the member m-X?dir/m-X?x.txt, with the control at each "?", has to
    // end as m-X_dir/m-X_x.txt. Each of the two renames is expected as a log line of its own that
    // shows just the last part of the path.
    for (const auto& c : nimbex::testing::name_controls()) {
        const std::string label = std::string("m-") + c.label;
        fs::create_directories(pack / (label + c.utf8 + "dir"));
        test::write_file(pack / (label + c.utf8 + "dir") / (label + c.utf8 + "x.txt"), c.label);
        want[label + "_dir/" + label + "_x.txt"] = c.label;
        lines.push_back("🔄 Umbenannt: " + label + c.escaped + "x.txt → " + label + "_x.txt");
        lines.push_back("🔄 Umbenannt: " + label + c.escaped + "dir → " + label + "_dir");
    }
    test::write_file(pack / "esc_x.txt", "plain");
    // The hex escape ends after 1b because "x" is not a hex digit. The rule turns this name into
    // esc_x.txt, which the plain file above already has, so the renamed one has to become "esc_x
    // (1).txt" and both contents survive.
    test::write_file(pack / "esc\x1bx.txt", "raw escape");
    want["esc_x.txt"] = "plain";
    want["esc_x (1).txt"] = "raw escape";
    lines.push_back("🔄 Umbenannt: esc\\x1bx.txt → esc_x (1).txt");
    auto vols = SevenZip(k7zz).compress(pack, work.path(), "");
    ASSERT_EQ(vols.size(), 1u);
    UsenetDownloader d(k7zz);
    Logged log;
    EXPECT_TRUE(d._extract(vols, work.path(), {}, log.fn()));
    std::map<std::string, std::string> got;
    // Folders are checked for controls too, but only regular files enter the map. Comparing whole
    // maps then finds a lost, an additional or a swapped file alike.
    for (const auto& e : fs::recursive_directory_iterator(work / "pack")) {
        EXPECT_FALSE(nimbex::testing::has_name_control(e.path().filename().string())) << e.path();
        if (e.is_regular_file()) got[e.path().lexically_relative(work / "pack").string()] = test::read_all(e.path());
    }
    EXPECT_EQ(got, want);
    // The expected lines may stand anywhere in the log, since the order in which members are
    // visited is not part of the rule. The loop after it checks that no log line carries a raw
    // control character.
    for (const auto& line : lines)
        EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), line), log.lines.end()) << line;
    for (const auto& line : log.lines) EXPECT_FALSE(nimbex::testing::has_name_control(line)) << line;
}

TEST(ArchiveExtract, NoProgramNoArchivesAndABusyLock) {
    testing::ToolsTempDir work;
    // By its ending .001 this name does not count as an archive volume, although it contains
    // ".rar". It serves both cases below.
    test::write_file(work / "d.rar.001", "x");
    test::write_file(work / "plain.txt", "x");
    Logged none;
    // Without a 7zz the call fails at once, even though the list holds nothing it would extract:
    // the program is checked before the files are.
    EXPECT_FALSE(UsenetDownloader()._extract({work / "d.rar.001"}, work.path(), {}, none.fn()));
    EXPECT_EQ(none.lines, (std::vector<std::string>{"⚠ 7zz nicht verfügbar."}));

    auto mutex = std::make_shared<SevenZipMutex>();
    // The lock is taken here in the name of an upload and kept over the call below. Extraction
    // reports that, goes on to find nothing to unpack, and returns true, since having no archives
    // is not a failure.
    ASSERT_TRUE(mutex->acquire("upload-pack", 1.0));
    UsenetDownloader d(k7zz, nullptr, mutex);
    Logged log;
    EXPECT_TRUE(d._extract({work / "d.rar.001", work / "plain.txt"}, work.path(), {}, log.fn()));
    EXPECT_TRUE(log.has("ℹ 7zip wird gerade vom Upload verwendet"));
    EXPECT_TRUE(log.has("ℹ Keine Archive zum Entpacken gefunden."));
    EXPECT_EQ(mutex->owner(), "upload-pack");  // never released by someone who did not take it
    EXPECT_TRUE(fs::exists(work / "d.rar.001"));
}

// ---- PAR2 -------------------------------------------------------------------------------------

class Par2Repair : public ::testing::Test {
protected:
    // The par2 program and the stall limit belong to UsenetDownloader as a whole, not to one
    // object. A test that changes them would affect the tests after it, so SetUp picks the
    // system's par2 and TearDown puts back the program, the limit and the environment.
    void SetUp() override { UsenetDownloader::set_par2_program(ProcessRunner::find_system_program("par2")); }
    void TearDown() override {
        UsenetDownloader::set_par2_program(ProcessRunner::find_system_program("par2"));
        UsenetDownloader::set_repair_stall_limit(std::chrono::seconds(600));
        ::unsetenv("NIMBEX_FAKE_PARPAR_DIR");
    }

    // data.bin in 8192-byte slices with a par2-made set of 20 % (x.par2 and two volumes), index
    // file last, as a download lists them.
    std::vector<fs::path> make_set(const fs::path& dir) {
        test::write_file(dir / "data.bin", data);
        auto r = ProcessRunner::run({"par2", "create", "-q", "-s8192", "-r20", "-n2", (dir / "x.par2").string(),
                                     (dir / "data.bin").string()});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        std::vector<fs::path> pars;
        for (auto& p : files_in(dir))
            if (p.extension() == ".par2" && p.filename() != "x.par2") pars.push_back(p);
        pars.push_back(dir / "x.par2");
        return pars;
    }

    const std::string data = test::random_data(200000, 21);
};

TEST_F(Par2Repair, RepairsAHoleAndPicksTheIndexFile) {
    testing::ToolsTempDir work;
    std::string data = test::random_data(200000, 21);
    test::write_file(work / "data.bin", data);
    auto r = ProcessRunner::run({"par2", "create", "-q", "-s8192", "-r20", "-n2", (work / "x.par2").string(), (work / "data.bin").string()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // A missing segment: a run of zero bytes in place.
    std::string damaged = data;
    // Same length as before, so every byte behind the hole stays where it was and only the slices
    // under it are lost.
    std::fill(damaged.begin() + 50000, damaged.begin() + 70000, '\0');
    test::write_file(work / "data.bin", damaged);
    std::vector<fs::path> pars;
    for (auto& p : files_in(work.path()))
        if (p.extension() == ".par2") pars.push_back(p);
    // Volumes sort before the file without ".vol", which puts x.par2 last. The log line below then
    // shows that the index file was chosen by its name and not by being first in the list.
    std::sort(pars.begin(), pars.end(), [](const fs::path& a, const fs::path& b) { return a.filename().string().find(".vol") != std::string::npos && b.filename().string().find(".vol") == std::string::npos; });
    Logged log;
    EXPECT_TRUE(UsenetDownloader::_par2_repair(work.path(), pars, log.fn()));
    EXPECT_TRUE(log.has("🔧 PAR2 Reparatur: x.par2"));
    EXPECT_TRUE(log.has("✅ PAR2 Reparatur erfolgreich!"));
    EXPECT_EQ(test::read_all(work / "data.bin"), data);
    EXPECT_EQ(UsenetDownloader::par2_file_names(work / "x.par2"), (std::vector<std::string>{"data.bin"}));
}

TEST_F(Par2Repair, UnsafeSetsAndAMissingProgramAreSkipped) {
    testing::ToolsTempDir work;
    // A description packet naming a file outside the folder.
    std::string body(56, '\0');
    body += "../evil";
    while (body.size() % 4) body += '\0';
    std::string pkt = std::string("PAR2\0PKT", 8);
    uint64_t len = 64 + body.size();
    // The packet length is written with its lowest byte first and counts the 64-byte header. Here
    // 64 + 64 = 128, so the first byte is 0x80 and the other seven are zero.
    for (int i = 0; i < 8; ++i) pkt += static_cast<char>((len >> (8 * i)) & 0xFF);
    // Fills the places of the packet hash and the set ID. The hash does not match the body, and
    // the name is read from the packet all the same.
    pkt += std::string(32, 'h');
    pkt += std::string("PAR 2.0\0FileDesc", 16);
    pkt += body;
    // The "junk" in front moves the packet away from the start of the file, so the reader has to
    // search for the packet's magic bytes.
    test::write_file(work / "evil.par2", "junk" + pkt);
    EXPECT_EQ(UsenetDownloader::par2_file_names(work / "evil.par2"), (std::vector<std::string>{"../evil"}));
    Logged log;
    EXPECT_FALSE(UsenetDownloader::_par2_repair(work.path(), {work / "evil.par2"}, log.fn()));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"⚠ PAR2-Satz mit unsicheren Dateinamen — Reparatur übersprungen."}));

    // The same set now yields the message about the missing program and not the one about its
    // names, so the program is looked for first. No parpar is passed here, which leaves par2 as
    // the only tool.
    UsenetDownloader::set_par2_program(std::nullopt);
    Logged missing;
    EXPECT_FALSE(UsenetDownloader::_par2_repair(work.path(), {work / "evil.par2"}, missing.fn()));
    EXPECT_EQ(missing.lines, (std::vector<std::string>{"⚠ par2 nicht installiert — Reparatur übersprungen."}));
}

TEST_F(Par2Repair, ParparRepairsAndLeavesToPar2WhatItDoesNotHandle) {
    struct Case {
        std::string what;
        std::function<std::string(const std::string&)> damage;
        bool with_par2;
        std::vector<std::string> log;
        bool repaired;
    };
    const std::vector<Case> cases = {
        // A missing segment is a run of zeros in place: parpar alone mends it.
        {"a hole, parpar only",
         [](std::string d) {
             std::fill(d.begin() + 50000, d.begin() + 70000, '\0');
             return d;
         },
         false, {"🔧 PAR2 Reparatur: x.par2", "✅ PAR2 Reparatur erfolgreich!"}, true},
        // A byte too many moves every slice behind it: parpar leaves that to par2's search.
        {"displaced slices, par2 after parpar",
         [](std::string d) { return d.insert(10, 1, 'x'); }, true,
         {"🔧 PAR2 Reparatur: x.par2", "✅ PAR2 Reparatur erfolgreich!"}, true},
        {"displaced slices without par2",
         [](std::string d) { return d.insert(10, 1, 'x'); }, false,
         {"🔧 PAR2 Reparatur: x.par2", "⚠ PAR2 Reparatur fehlgeschlagen (code 9)"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ToolsTempDir work;
        const auto pars = make_set(work.path());
        const std::string damaged = c.damage(data);
        test::write_file(work / "data.bin", damaged);
        UsenetDownloader::set_par2_program(c.with_par2 ? ProcessRunner::find_system_program("par2") : std::nullopt);
        Logged log;
        // In the last case parpar finds slices it will not search for and there is no par2 to take
        // over, so the code in the log is parpar's own, 9.
        const bool ok = UsenetDownloader::_par2_repair(work.path(), pars, log.fn(), nullptr, kParpar);
        EXPECT_EQ(ok, c.repaired);
        EXPECT_EQ(log.lines, c.log);
        // Compared inside EXPECT_TRUE so that a failure does not print two texts of 200000 bytes.
        // A failed repair has to leave the damaged file exactly as it was.
        EXPECT_TRUE(test::read_all(work / "data.bin") == (c.repaired ? data : damaged));
        // No backup, no temporary file: the folder holds what it held.
        std::vector<fs::path> names = pars;
        names.push_back(work / "data.bin");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(files_in(work.path()), names);
    }
}

// Each end of parpar: only "left to par2" runs par2; any end but success sweeps the temporary
// files a run left (a killed one included).
TEST_F(Par2Repair, Par2RunsOnlyWhereParparLeftTheWork) {
    testing::ToolsTempDir work, script, bin;
    const auto pars = make_set(work.path());
    ::setenv("NIMBEX_FAKE_PARPAR_DIR", script.path().c_str(), 1);
    // A par2 that notes that it ran.
    const fs::path par2 = bin / "par2";
    // Appends a line to "ran" and exits with 0 without touching data.bin. Where par2 is expected,
    // success therefore rests on its exit code alone, and the undamaged set does not matter.
    test::write_file(par2, "#!/bin/sh\necho ran >> '" + (bin / "ran").string() + "'\n");
    fs::permissions(par2, fs::perms::owner_all);
    UsenetDownloader::set_par2_program(par2);
    const fs::path temp = work / ".parpar-4242-0.tmp";
    for (const int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -9}) {
        SCOPED_TRACE("exit " + std::to_string(code));
        // Removes the mark of the round before, or a code after the one that runs par2 would seem
        // to have run it as well.
        fs::remove(bin / "ran");
        test::write_file(script / "exit", std::to_string(code));
        // For code 0 nothing is left behind. For the others the fake leaves one temporary file in
        // the work folder, and the check after the call expects it to be gone, also when par2 took
        // over.
        test::write_file(script / "create", code == 0 ? "" : temp.string() + "\n");
        Logged log;
        const bool ok = UsenetDownloader::_par2_repair(work.path(), pars, log.fn(), nullptr, kFakeParpar);
        const bool left = code == static_cast<int>(par2::RepairStatus::LeftToPar2);
        EXPECT_EQ(fs::exists(bin / "ran"), left);
        EXPECT_EQ(ok, code == 0 || left);
        EXPECT_FALSE(fs::exists(temp));
        std::vector<std::string> want = {"🔧 PAR2 Reparatur: x.par2"};
        want.push_back(code == 0 || left ? "✅ PAR2 Reparatur erfolgreich!"
                                         : "⚠ PAR2 Reparatur fehlgeschlagen (code " + std::to_string(code) + ")");
        EXPECT_EQ(log.lines, want);
    }
}

// Sets that kept par2 busy for minutes are settled for good: a Main packet listing a file ID it
// has no recovery data or description for by parpar, a slice size of a terabyte by its claims
// before any tool runs; par2, which parpar leaves only what it cannot do, runs within the memory
// and threads parpar has.
TEST_F(Par2Repair, TheFallbackGivenAHostileSetEndsWithinItsBound) {
    struct Case {
        std::string what;
        std::function<void(const std::vector<fs::path>& pars)> hostile;
        std::function<std::string(std::string)> damage;
        bool par2_runs;
        std::string last;
    };
    const auto hole = [](std::string d) { return d.replace(50000, 20000, 20000, '\0'); };
    const std::vector<Case> cases = {
        {"an extra file ID nothing describes",
         [](const std::vector<fs::path>& pars) {
             // A file ID has 16 bytes, so this adds one more entry to the end of the Main packet's
             // list. The rewrite covers all files of the set, so they agree about the new packet.
             par2::testing::rewrite_set(pars, [](std::string& main, auto&) { main += std::string(16, '\x42'); });
         },
         hole, false, "✅ PAR2 Reparatur erfolgreich!"},
        {"slices of a terabyte",
         [](const std::vector<fs::path>& pars) {
             // The first 8 bytes of the Main packet are the slice size. It becomes 2^40 =
             // 1099511627776, the number the expected log line shows.
             par2::testing::rewrite_set(pars, [](std::string& main, auto&) { main.replace(0, 8, par2::testing::le_bytes(1ULL << 40, 8)); });
         },
         hole, false,
         "⚠ PAR2-Satz mit unmöglichen Angaben — Reparatur übersprungen (repair is not possible: the set's slices of "
         "1099511627776 bytes are larger than every file of the set)"},
        // A byte too many moves the slices behind it: left to par2, held to parpar's bounds.
        {"displaced slices", [](const std::vector<fs::path>&) {}, [](std::string d) { return d.insert(10, 1, 'x'); }, true,
         "✅ PAR2 Reparatur erfolgreich!"},
    };
    UsenetDownloader::set_repair_stall_limit(std::chrono::seconds(60));
    // Memory figures that hold still: the free memory of a busy machine moves between the run and the check.
    struct SteadyMemory : SystemInfo {
        MemoryInfo memory() const override { return {8ULL << 30, 4ULL << 30}; }
    };
    // The run and the check at the end both work out the memory limit, and fixed figures make them
    // come to the same number. Restore takes the figures out again in its destructor, so that also
    // happens when an ASSERT leaves the test early.
    set_system_info(std::make_shared<SteadyMemory>());
    struct Restore {
        ~Restore() { set_system_info(nullptr); }
    } restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ToolsTempDir work, bin;
        const auto pars = make_set(work.path());
        c.hostile(pars);
        test::write_file(work / "data.bin", c.damage(data));
        // par2 itself, noting how it was called.
        const fs::path par2 = bin / "par2";
        // Writes the arguments down and then replaces itself with the real par2 through exec. The
        // exit code and any signal thus belong to the real program, and the file "args" exists
        // only if par2 was started.
        test::write_file(par2, "#!/bin/sh\necho \"$@\" > '" + (bin / "args").string() + "'\nexec " +
                                   ProcessRunner::find_system_program("par2")->string() + " \"$@\"\n");
        fs::permissions(par2, fs::perms::owner_all);
        UsenetDownloader::set_par2_program(par2);
        Logged log;
        UsenetDownloader::_par2_repair(work.path(), pars, log.fn(), nullptr, kParpar);
        EXPECT_EQ(log.lines, (std::vector<std::string>{"🔧 PAR2 Reparatur: x.par2", c.last}));
        EXPECT_EQ(fs::exists(bin / "args"), c.par2_runs);
        // What follows looks at the call of par2 and at its repair, so it applies only to the case
        // that is left to par2.
        if (!c.par2_runs) continue;
        EXPECT_EQ(test::read_all(work / "data.bin"), data);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        // Threads are expected to equal the processors this process may run on, which can be fewer
        // than the machine has. With four of them allowed, the call has to contain "-t4".
        ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
        EXPECT_EQ(test::read_all(bin / "args"), "repair -m" + std::to_string(ParPar::memory_limit_mb()) + " -t" +
                                                     std::to_string(CPU_COUNT(&cpus)) + " -- " + (work / "x.par2").string() + "\n");
    }
}

TEST_F(Par2Repair, AToolThatStallsIsStoppedOneThatReportsProgressIsNot) {
    testing::ToolsTempDir work, script;
    const auto pars = make_set(work.path());
    ::setenv("NIMBEX_FAKE_PARPAR_DIR", script.path().c_str(), 1);
    UsenetDownloader::set_repair_stall_limit(std::chrono::seconds(2));
    // Twice the limit, with a progress line every 0.4 s: it finishes.
    test::write_file(script / "ticks", "10 0.4");
    Logged going;
    EXPECT_TRUE(UsenetDownloader::_par2_repair(work.path(), pars, going.fn(), nullptr, kFakeParpar));
    EXPECT_EQ(going.lines, (std::vector<std::string>{"🔧 PAR2 Reparatur: x.par2", "✅ PAR2 Reparatur erfolgreich!"}));
    const std::string argv = test::read_all(script / "argv");
    // Threads and memory both given: a number of processors, then the memory in MiB.
    const std::string threads_at = std::string("\0repair\0--threads\0", 18);
    ASSERT_NE(argv.find(threads_at), std::string::npos) << argv;
    // The number of threads starts right behind the match and ends at the next zero byte. The
    // search for --memory starts from here, so it has to come later.
    const size_t n_at = argv.find(threads_at) + threads_at.size();
    EXPECT_GT(std::stoi(argv.substr(n_at, argv.find('\0', n_at) - n_at)), 0);
    EXPECT_NE(argv.find(std::string("\0--memory\0", 10), n_at), std::string::npos);
    EXPECT_NE(argv.find(std::string("\0--\0", 4) + (work / "x.par2").string() + '\0'), std::string::npos);

    // Progress, then silence: stopped after the limit, and par2 is not tried after it.
    fs::remove(script / "ticks");
    // One progress line and then 120 seconds of sleep. The run has to end after the limit of 2
    // seconds; the bound of 60 below leaves room for a slow machine and is still far from the end
    // of the sleep.
    test::write_file(script / "output", "Verifying: 3%\n");
    test::write_file(script / "sleep", "120");
    // This program succeeds at once. If par2 were tried after the stall, the call would return
    // true and the expectation below would fail.
    UsenetDownloader::set_par2_program("/bin/true");
    Logged stalled;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(UsenetDownloader::_par2_repair(work.path(), pars, stalled.fn(), nullptr, kFakeParpar));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(stalled.lines, (std::vector<std::string>{"🔧 PAR2 Reparatur: x.par2",
                                                        "❌ PAR2 Fehler: Command '" + kFakeParpar.string() + " repair " +
                                                            (work / "x.par2").string() +
                                                            "' made no progress for 2 seconds"}));
}

}  // namespace
}  // namespace nimbex
