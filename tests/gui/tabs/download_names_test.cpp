// Names from outside, through every way an NZB reaches the download page: a file from the command
// line or a second start, the file chooser, a drop, a web address and an indexer's guid. Whatever
// such a name holds written as escapes (a separator, a backslash, NUL, a line break, an escape
// encoded twice) or as it is (a control character of any kind), the job, its row, the queue file
// and the NZB renamed after the download hold nothing decoded and no control, and no file lands
// outside its folder.
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "src/utils/http_client.h"
#include "src/utils/password_tags.h"
#include "src/utils/secure_fs.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"
#include "tests/gui/tabs/download_tab_test.h"
#include "tests/support/https_test_server.h"
#include "tests/support/name_controls.h"
#include "tests/support/test_ca.h"

namespace nimbex::testing {
namespace {

namespace fs = std::filesystem;
using Probe = DownloadTabProbe;
using test::shared_test_ca;

// Decoded once (or twice, for the last), each climbs from the NZB folder into "escaped", or holds
// a backslash, NUL or a line break.
const char* const kNames[] = {
    "..%2Fescaped%2Fpwned",   "%2E%2E%2Fescaped%2Fpwned", "..%5Cescaped%5Cpwned",
    "pw%00ned",               "two%0Alines",              "%252E%252E%252Fescaped%252Fpwned",
};

bool has_control(std::string_view s) { return has_name_control(s); }

class DownloadNamesTest : public DownloadPageTest {
protected:
    DownloadNamesTest() : server(shared_test_ca().localhost_cert()) {
        HttpClient::set_extra_ca_file(shared_test_ca().cert_path().string());
        const std::string nzb = "<?xml version=\"1.0\"?>\n<nzb><file><segments><segment bytes=\"5\">a@b</segment>"
                                "</segments></file></nzb>\n";
        server.routes().Get(R"(/files/[\s\S]*)", [nzb](const httplib::Request&, httplib::Response& res) {
            res.set_content(nzb, "application/x-nzb");
        });
        // An indexer whose only hit has no link, only a guid.
        server.routes().Get("/api", [this, nzb](const httplib::Request& req, httplib::Response& res) {
            if (req.get_param_value("t") == "get") return res.set_content(nzb, "application/x-nzb");
            const Json item = {{"title", "Found\nfake line"}, {"guid", guid}, {"link", ""}};
            res.set_content(Json{{"channel", {{"item", Json::array({item})}}}}.dump(), "application/json");
        });
        server.start();
        fs::create_directories(dir / "escaped");
    }
    ~DownloadNamesTest() override { HttpClient::set_extra_ca_file(""); }

    void drop(DownloadTab& tab, const fs::path& file) {
        QMimeData m;
        m.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &m, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&tab, &enter);
        QDropEvent event(QPointF(5, 5), Qt::CopyAction, &m, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&tab, &event);
    }

    // The job that came last, as its row, its name and its NZB show it; then the NZB renamed as a
    // download without a password renames it, keeping its name.
    void check_last_job(DownloadTab& tab, const std::string& how, bool fetched = false) {
        SCOPED_TRACE(how);
        ASSERT_EQ(tab.queue().size(), ++jobs);
        DownloadTask job = tab.queue().back();
        EXPECT_EQ(job.name.find_first_of("/\\"), std::string::npos) << job.name;
        EXPECT_FALSE(has_control(job.name)) << job.name;
        EXPECT_TRUE(logged("dl.added_queue", {{"name", job.name}}));
        EXPECT_EQ(fs::path(job.nzb).parent_path(), dir / "nzb_cache");
        EXPECT_FALSE(has_control(job.nzb));
        // A file fetched by address or guid is named from a cleaned form: no escape is left in it.
        if (fetched) {
            EXPECT_EQ(fs::path(job.nzb).filename().string().find('%'), std::string::npos) << job.nzb;
        }
        const QString row = tab.table()->get_task_name(job.id).value_or(QString());
        EXPECT_EQ(row.toStdString(), job.name);
        job.rename_nzb = false;
        job.nzb_password = true;
        tab._rename_nzb_to_content(job, "content");
        // Every job's NZB is still in the NZB folder, and nothing is beside it.
        EXPECT_EQ(paths::list_dir(dir / "nzb_cache").size(), jobs);
        EXPECT_TRUE(fs::is_empty(dir / "escaped"));
    }

    test::HttpTestServer server;
    std::string guid;
    size_t jobs = 0;
};

TEST_F(DownloadNamesTest, NoEntryMakesANameThatLeavesItsFolderOrBreaksALine) {
    auto& tab = make_page();
    config->set("newznab_url", server.url(""));
    int n = 0;
    for (const char* name : kNames) {
        const fs::path file = write_nzb(dir / "in" / (std::string(name) + ".nzb"), {1});
        // The command line and a second start hand the file to the page.
        ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(file.string())));
        check_last_job(tab, std::string("opened ") + name);
        // The file chooser fills the field, Add takes it.
        dialogs.files.push_back(QString::fromStdString(file.string()));
        tab._browse_nzb();
        tab._add_to_queue();
        check_last_job(tab, std::string("chosen ") + name);
        drop(tab, file);
        check_last_job(tab, std::string("dropped ") + name);
        // An address typed on the page.
        Probe::nzb_field(tab)->setText(QString::fromStdString(server.url(std::string("/files/") + name + ".nzb")));
        tab._add_to_queue();
        ASSERT_TRUE(wait_idle());
        check_last_job(tab, std::string("address ") + name, true);
        // An NZBLNK link whose indexer answers with a guid.
        guid = name;
        tab.add_nzblnk(NzbLink{"T", "header." + std::to_string(n++), "", ""});
        ASSERT_TRUE(wait_idle());
        check_last_job(tab, std::string("guid ") + name, true);
    }
    // A local name that holds a line break and a bidi control itself.
    const fs::path raw = write_nzb(dir / "in" / "lit\nline\u202Etxt.nzb", {1});
    ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(raw.string())));
    check_last_job(tab, "control characters");
    EXPECT_EQ(tab.queue().back().name, "lit_line_txt");
    // Each control as a local name holds it, as an address writes it and as an indexer's guid.
    for (const NameControl& c : name_controls()) {
        const std::string label = std::string("ctl-") + c.label;
        const fs::path file = write_nzb(dir / "in" / (label + c.utf8 + "file.nzb"), {1});
        ASSERT_TRUE(tab.add_nzb_file(QString::fromStdString(file.string())));
        check_last_job(tab, "opened " + label);
        EXPECT_EQ(tab.queue().back().name, label + "_file");
        Probe::nzb_field(tab)->setText(
            QString::fromStdString(server.url("/files/" + label + percent_encoded(c.utf8) + "address.nzb")));
        tab._add_to_queue();
        ASSERT_TRUE(wait_idle());
        check_last_job(tab, "address " + label, true);
        EXPECT_EQ(tab.queue().back().name, label + "_address");
        guid = label + c.utf8 + "guid";
        tab.add_nzblnk(NzbLink{"T", "header." + std::to_string(n++), "", ""});
        ASSERT_TRUE(wait_idle());
        check_last_job(tab, "guid " + label, true);
        EXPECT_EQ(tab.queue().back().name, label + "_guid");
    }

    EXPECT_TRUE(fs::is_empty(dir / "escaped"));
    // The indexer's title and the link's header are shown on one line each.
    EXPECT_EQ(log_text().find("\nfake line"), std::string::npos);
    guid = "last";
    tab.add_nzblnk(*parse_nzblnk("nzblnk:?t=T&h=head%0Afake line"));
    ASSERT_TRUE(wait_idle());
    check_last_job(tab, "header with a line break", true);
    EXPECT_EQ(log_text().find("\nfake line"), std::string::npos);
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        const std::string file = e.path().filename().string();
        if (paths::suffix(file).size() != 4 || text::lower(paths::suffix(file)) != ".nzb") continue;
        const fs::path folder = e.path().parent_path();
        EXPECT_TRUE(folder == dir / "in" || folder == dir / "nzb_cache" || folder == dir / "dl_tmp") << e.path();
        if (folder != dir / "in") {
            EXPECT_FALSE(has_control(file)) << e.path();
        }
    }
    const Json stored = json_parse(read_file(dir / "dl_queue.json"));
    ASSERT_EQ(stored.size(), jobs);
    for (const Json& j : stored) EXPECT_FALSE(has_control(j["name"].get<std::string>())) << j.dump();
}

// The NZB renamed after a download carries the password it should and no other tag, in its own
// folder; a password no file name can carry, or that would read back as another, leaves the
// file as it is.
TEST_F(DownloadNamesTest, ARenameNeverMakesATagNorLeavesItsFolder) {
    auto& tab = make_page();
    struct Row {
        const char* nzb;
        bool rename;
        const char* password;
        const char* content;
        const char* want;  // the NZB's name afterwards
        bool fails;
    };
    const Row rows[] = {
        // Kept names: nothing is decoded into the name, so no rename makes a tag.
        {"Dbl%20%257B%257BPw%257D%257D.nzb", false, "", "", "Dbl%20%257B%257BPw%257D%257D.nzb", false},
        {"two%0Alines %7B%7Bpw%7D%7D.nzb", false, "", "", "two%0Alines {{ pw }}.nzb", false},
        {"Enc %7B%7Bp%2541%7D%7D.nzb", false, "", "", "Enc {{ p%2541 }}.nzb", false},
        {"x %7B%7B..%2Fescaped%2Fpw%7D%7D.nzb", false, "", "", "x {{ ..%2Fescaped%2Fpw }}.nzb", false},
        // Content names.
        {"a.nzb", true, "", "../escaped/pwned", ".._escaped_pwned.nzb", false},
        {"a.nzb", true, "", "two\nlines\u202Etxt", "two_lines_txt.nzb", false},
        {"a.nzb", true, "", "Movie [GROUP]", "Movie.nzb", false},
        {"a.nzb", true, "pw-1", "Movie [GROUP]", "Movie [GROUP] {{ pw-1 }}.nzb", false},
        {"a.nzb", true, "pw-2", "Movie%7B%7Bother%7D%7D", "Movie {{ pw-2 }}.nzb", false},
        // Passwords that cannot be carried.
        {"a.nzb", true, "a\\b", "M", "a.nzb", true},
        {"a.nzb", true, "x\ny", "M", "a.nzb", true},
        {"a.nzb", true, "p%41", "M", "a.nzb", true},
        {"a.nzb", true, "a }} b", "M", "a.nzb", true},
    };
    int i = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.nzb) + " / " + r.content + " / " + r.password);
        const fs::path folder = dir / "nzb_cache" / std::to_string(i++);
        DownloadTask t;
        t.nzb = write_nzb(folder / r.nzb, {1}).string();
        t.rename_nzb = r.rename;
        t.nzb_password = true;
        t.password = r.password;
        Probe::log_view(tab)->clear();
        tab._rename_nzb_to_content(t, r.content);
        const std::vector<fs::path> left = paths::list_dir(folder);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].filename().string(), r.want);
        EXPECT_EQ(log_text().find(tr_text("dl.nzb_rename_fail", {{"err", "@"}}).substr(0, 8)) != std::string::npos, r.fails)
            << log_text();
        // What the next import reads from the name is the password the job had, or none.
        const pwtags::Found read = pwtags::first_password(paths::stem(left[0]));
        if (!r.fails && std::string(r.password).empty() && !std::string(r.want).ends_with("}}.nzb")) {
            EXPECT_TRUE(pwtags::tag_spans(paths::stem(left[0])).empty());
        }
        if (!r.fails && !std::string(r.password).empty()) {
            EXPECT_EQ(read.password, r.password);
        }
    }
    EXPECT_TRUE(fs::is_empty(dir / "escaped"));
}

}  // namespace
}  // namespace nimbex::testing
