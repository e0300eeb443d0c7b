// Repairs through the whole download run with the real parpar and par2: files whose slices all
// moved (bytes inserted at the start) are left by parpar to par2, which finds them; files fetched
// under the safe form of names with controls are rebuilt under their set's names and count as
// whole once they take the fetched copies' places.
#include <gtest/gtest.h>

#include "src/engine/usenet_downloader.h"
#include "src/par2/par2_creator.h"
#include "src/utils/process_runner.h"
#include "tests/engine/download_test_util.h"
#include "tests/support/name_controls.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

const fs::path kParpar = fs::path(NIMBEX_TEST_APP_ROOT) / "resources/bin/linux/parpar";

// A PAR2 set of `files` (name, content) made in `dir`, in `slice`-byte slices.
std::vector<fs::path> make_set(const fs::path& dir, const std::map<std::string, std::string>& files, uint64_t slice,
                               uint32_t recovery) {
    fs::create_directories(dir);
    par2::CreateOptions o;
    for (const auto& [name, data] : files) {
        test::write_file(dir / name, data);
        o.files.push_back((dir / name).string());
    }
    o.base_dir = dir.string();
    o.out = (dir / "x").string();
    o.slice_size = slice;
    o.recovery_slices = recovery;
    std::vector<fs::path> pars;
    for (const auto& f : par2::create_set(o)) pars.emplace_back(f);
    return pars;
}

struct Posted {
    test::PostBuilder post{nullptr};
    std::set<std::string> gone;  // message-ids the server does not have
    std::map<std::string, std::vector<std::string>> ids;  // by file name

    void add(const std::string& name, const std::string& data, size_t part) { ids[name] = post.add_file(name, data, part); }
    void serve(test::FakeNntpServer& server) const {
        for (const auto& [id, body] : post.bodies)
            if (!gone.count(id)) server.add_article(id, "Message-ID: <" + id + ">\r\n\r\n" + body);
    }
};

class DownloadRepair : public ::testing::Test {
protected:
    void TearDown() override { UsenetDownloader::set_par2_program(ProcessRunner::find_system_program("par2")); }

    DownloadResult run(const Posted& p) {
        test::FakeNntpServer server;
        p.serve(server);
        const fs::path nzb = p.post.write_nzb(dir / "post.nzb");
        UsenetDownloader d;
        d.set_parpar_program(kParpar);
        UsenetDownloader::set_par2_program(ProcessRunner::find_system_program("par2"));
        DownloadOptions o;
        o.password = std::string();
        o.auto_extract = false;
        o.temp_base_dir = (dir / "tmp").string();
        o.log_cb = [this](const std::string& l) { log += l + "\n"; };
        return d.download(nzb, dir / "out", test::provider_for(server, 2), o);
    }

    testing::ToolsTempDir dir;
    std::string log;
};

// Five bytes at the start of a file move every slice of it: parpar leaves the set to par2 (its
// exit 9), and par2, which searches, repairs the download, also where a part of that file is
// gone too, or another file of the set lacks a part.
TEST_F(DownloadRepair, AFileWithBytesInsertedAtItsStartIsRepairedAsBefore) {
    struct Case {
        std::string what;
        int gone_part;  // of data.bin, or -1
        bool other_incomplete;
    };
    const std::vector<Case> cases = {
        {"another file lacks a part", -1, true},
        {"a part of it is gone", 2, false},
        {"its first part is gone", 0, false},
    };
    const std::string data = test::random_data(16 * 8192, 9), other = test::random_data(50000, 10);
    const auto pars = make_set(dir / "src", {{"data.bin", data}, {"other.bin", other}}, 8192, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        fs::remove_all(dir / "out");
        Posted p;
        p.add("data.bin", "abcde" + data, 40000);
        p.add("other.bin", other, 20000);
        for (const auto& f : pars) p.add(f.filename().string(), test::read_all(f), 1000000);
        if (c.gone_part >= 0) p.gone.insert(p.ids["data.bin"][static_cast<size_t>(c.gone_part)]);
        if (c.other_incomplete) p.gone.insert(p.ids["other.bin"][1]);
        const DownloadResult r = run(p);
        EXPECT_TRUE(r.ok) << log;
        EXPECT_NE(log.find("✅ PAR2 Reparatur erfolgreich!"), std::string::npos) << log;
        EXPECT_TRUE(test::read_all(dir / "out" / "post" / "data.bin") == data);
        EXPECT_TRUE(test::read_all(dir / "out" / "post" / "other.bin") == other);
    }
}

// Files posted under names with controls are fetched under the safe forms of their names, each
// lacking a part; parpar does not find them under the set's names and rebuilds them whole there.
// Each rebuilt file takes its fetched copy's place: the run succeeds with every file whole under
// its safe name, none marked incomplete, no name with a control among the results. (parpar
// refuses a set that names a file with a C0 control or DEL: those are not among these.)
TEST_F(DownloadRepair, FilesRebuiltUnderNamesWithControlsCountAsPresent) {
    std::map<std::string, std::string> files;  // the set's names
    std::map<std::string, std::string> safe;   // the name each is delivered under -> its content
    uint32_t seed = 40;
    for (const auto& c : testing::name_controls()) {
        if (c.code < 0x20 || c.code == 0x7F) continue;
        const std::string content = test::random_data(8192, seed++);
        files["r-" + std::string(c.label) + c.utf8 + "x.bin"] = content;
        safe["r-" + std::string(c.label) + "_x.bin"] = content;
    }
    const auto pars = make_set(dir / "src", files, 4096, static_cast<uint32_t>(2 * files.size() + 2));
    Posted p;
    for (const auto& [name, data] : files) {
        p.add(name, data, 4096);
        p.gone.insert(p.ids[name][1]);
    }
    for (const auto& f : pars) p.add(f.filename().string(), test::read_all(f), 1000000);
    const DownloadResult r = run(p);
    EXPECT_TRUE(r.ok) << log;
    EXPECT_EQ(log.find("Daten fehlen"), std::string::npos) << log;
    for (const auto& [name, data] : safe) EXPECT_TRUE(test::read_all(dir / "out" / "post" / name) == data) << name;
    for (const auto& e : fs::recursive_directory_iterator(dir / "out")) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(testing::has_name_control(name)) << e.path();
        EXPECT_EQ(name.find(".incomplete"), std::string::npos) << name;
        EXPECT_EQ(name.find(" (1)"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace nimbex
