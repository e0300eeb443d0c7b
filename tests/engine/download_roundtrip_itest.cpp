// Round trip through the real news server: pack, PAR2, upload with the upload engine, then
// download with this engine, once clean and once with an article missing so parpar must repair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "src/engine/native_durudovo.h"
#include "src/engine/usenet_downloader.h"
#include "src/utils/process_runner.h"
#include "src/wrappers/seven_zip.h"
#include "tests/engine/download_test_util.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

const fs::path k7zz = fs::path(NIMBEX_TEST_APP_ROOT) / "resources/bin/linux/7zz";
const fs::path kParpar = fs::path(NIMBEX_TEST_APP_ROOT) / "resources/bin/linux/parpar";

// An unset or empty variable gives 11119. Text that is not a number gives 0, because atoi reports
// no error.
int nntp_port() {
    const char* p = std::getenv("NIMBEX_TEST_NNTP_PORT");
    return p && *p ? std::atoi(p) : 11119;
}

// The source, the packed set and the two outputs have folders of their own, so the second run
// cannot pass on files left by the first. Both runs start from the one upload, and the second
// changes only a copy of its NZB.
TEST(DownloadRoundTrip, UploadedFolderComesBackWholeAndRepaired) {
    testing::ToolsTempDir src, pack, out1, out2, tmp;
    fs::create_directories(src / "Show" / "extras");
    // Random bytes do not compress, so about 1.57 MB of input must fill more than one 1 MB volume;
    // compressible data could shrink into a single one and fail the volume count below.
    const std::string video = test::random_data(1500000, 31), text = "episode notes\n",
                      extra = test::random_data(70000, 32);
    test::write_file(src / "Show" / "ep01.mkv", video);
    test::write_file(src / "Show" / "notes.txt", text);
    test::write_file(src / "Show" / "extras" / "making-of.bin", extra);

    // The process id makes the password distinctive enough to search the download log for it
    // later.
    const std::string password = "Rt-" + std::to_string(::getpid()) + "-pw";
    SevenZip::Options o;
    o.part_size_mb = 1;
    auto vols = SevenZip(k7zz).compress(src / "Show", pack.path(), password, o);
    ASSERT_GE(vols.size(), 2u);
    // 65536-byte slices with 25% recovery: about 24 data slices give some 6 recovery slices. One
    // lost article of 200000 bytes touches 4 or 5 slices, so the set can still repair it.
    std::vector<std::string> par_args = {"par2", "create", "-q", "-s65536", "-r25", "-n2", (pack / "Show.par2").string()};
    for (const auto& v : vols) par_args.push_back(v.string());
    auto pr = ProcessRunner::run(par_args);
    ASSERT_EQ(pr.exit_code, 0) << pr.output;

    std::vector<fs::path> inputs;
    for (auto& e : fs::directory_iterator(pack.path())) inputs.push_back(e.path());
    // Directory iteration has no defined order; sorting fixes the order in which the files are
    // posted.
    std::sort(inputs.begin(), inputs.end());

    UploadArgs up;
    up.input_files = inputs;
    up.host = "127.0.0.1";
    up.port = nntp_port();
    up.ssl = false;
    up.connections = 4;
    up.newsgroups = {"alt.binaries.test"};
    up.article_size = 200000;
    // The downloads get no password through their options; the braces in the NZB's name carry it,
    // which is why the damaged copy below is named the same way.
    up.nzb_output = tmp / ("Show {{ " + password + " }}.nzb");
    NativeDurudovo uploader;
    auto posted = uploader.upload(up);
    uploader.cleanup();
    ASSERT_TRUE(posted.complete()) << posted.posted << "/" << posted.total_segments;
    ASSERT_TRUE(posted.nzb.has_value());

    Json provider{{"host", "127.0.0.1"}, {"port", nntp_port()}, {"ssl", false}, {"connections", 4}};
    auto check = [&](const fs::path& out, const std::string& all) {
        EXPECT_TRUE(test::read_all(out / "Show" / "ep01.mkv") == video) << all;
        EXPECT_TRUE(test::read_all(out / "Show" / "notes.txt") == text) << all;
        EXPECT_TRUE(test::read_all(out / "Show" / "extras" / "making-of.bin") == extra) << all;
        // Volumes and PAR2 files were intermediate: nothing else lands beside the folder.
        size_t entries = 0;
        // Names starting with a dot are not counted, so only visible entries beside "Show" fail
        // the check.
        for (auto& e : fs::directory_iterator(out)) entries += e.path().filename().string()[0] != '.';
        EXPECT_EQ(entries, 1u) << all;
    };

    // 1. Clean download: the password comes from the NZB's name.
    {
        std::vector<std::string> log;
        DownloadOptions opt;
        opt.temp_base_dir = (tmp / "base").string();
        opt.log_cb = [&](const std::string& l) { log.push_back(l); };
        UsenetDownloader d(k7zz);
        auto r = d.download(*posted.nzb, out1.path(), provider, opt);
        std::string all;
        for (const auto& l : log) all += l + "\n";
        EXPECT_TRUE(r.ok) << all;
        EXPECT_EQ(r.content, "Show") << all;
        check(out1.path(), all);
        // The password was read from the file name, yet it must not show up in any log line.
        EXPECT_EQ(all.find(password), std::string::npos);
        EXPECT_EQ(all.find("PAR2 Reparatur"), std::string::npos) << "no repair needed";
    }

    // 2. An article of the first volume is gone: PAR2 is fetched and parpar repairs the hole (par2
    //    is out of reach, so nothing else can).
    {
        std::string nzb = test::read_all(*posted.nzb);
        std::smatch m;
        // Group 2 is the message-id of the first segment numbered 2 in the document. The match
        // points into nzb, so its position and length are read before the replacement and it must
        // not be used afterwards.
        ASSERT_TRUE(std::regex_search(nzb, m, std::regex(R"((<segment[^>]*number="2"[^>]*>)([^<]+)(</segment>))")));
        // Only the id changes: the segment stays listed, so the downloader asks the server for an
        // article that it does not have.
        nzb.replace(static_cast<size_t>(m.position(2)), static_cast<size_t>(m.length(2)), "gone." + std::to_string(::getpid()) + "@nimbex.test");
        fs::path damaged = tmp / ("Damaged {{ " + password + " }}.nzb");
        test::write_file(damaged, nzb);
        std::vector<std::string> log;
        DownloadOptions opt;
        opt.temp_base_dir = (tmp / "base").string();
        opt.log_cb = [&](const std::string& l) { log.push_back(l); };
        UsenetDownloader d(k7zz);
        d.set_parpar_program(kParpar);
        // This setting is static and outlives the downloader. It is put back right after the
        // download, ahead of the checks, so later tests in the process find par2 again.
        UsenetDownloader::set_par2_program(std::nullopt);
        auto r = d.download(damaged, out2.path(), provider, opt);
        UsenetDownloader::set_par2_program(ProcessRunner::find_system_program("par2"));
        std::string all;
        for (const auto& l : log) all += l + "\n";
        EXPECT_TRUE(r.ok) << all;
        EXPECT_NE(all.find("lade PAR2 herunter"), std::string::npos) << all;
        EXPECT_NE(all.find("✅ PAR2 Reparatur erfolgreich!"), std::string::npos) << all;
        check(out2.path(), all);
    }
    // Both runs shared this base folder, and neither the clean nor the repaired one may leave
    // temporary files in it.
    EXPECT_TRUE(fs::is_empty(tmp / "base"));
}

}  // namespace
}  // namespace nimbex
