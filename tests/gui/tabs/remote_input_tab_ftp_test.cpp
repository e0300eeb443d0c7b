// The FTP/SFTP sub-page without a server: listing lines to entries and their order, the size,
// date and progress texts, remote paths, the fresh page and the checks before a download, and
// its picture with a realistic listing.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>

#include "src/gui/tabs/remote_input_tab.h"
#include "src/utils/remote_session.h"
#include "tests/gui/tabs/tab_test_util.h"
#include "tests/support/name_controls.h"

namespace nimbex {
namespace {

using ftp::parse_listing;

// One raw listing line with the entry it should become. When kept is false the parser has to
// return nothing for the line, and the other fields are fillers that the loop never compares.
struct ListingCase {
    const char* line;
    bool kept;
    const char* name;
    bool is_dir;
    int64_t size;
    const char* date;
};

TEST(FtpListing, LinesToEntries) {
    // A size that is no plain number, such as 4.0K or a dash, gives 0 and the entry stays. Extra
    // blanks before a name are skipped, but trailing ones belong to it. A link keeps its arrow and
    // target in the name and does not count as a folder. Bytes that are not valid UTF-8 are read
    // as Latin-1, so \xE9 becomes é.
    const std::vector<ListingCase> cases = {
        {"total 12", false, "", false, 0, ""},
        {"", false, "", false, 0, ""},
        {"drwxr-xr-x 2 u g 4096 Jan 5 12:34 my docs", true, "my docs", true, 4096, "Jan 5 12:34"},
        {"-rw-r--r--    1 1001     1001       307200 Dec 17 03:59 small.bin", true, "small.bin", false, 307200,
         "Dec 17 03:59"},
        {"lrwxrwxrwx 1 u g 7 Jan 5 2023 data -> /srv/data", true, "data -> /srv/data", false, 7, "Jan 5 2023"},
        {"-rw-r--r-- 1 u g 4.0K Jan 5 2023 odd size", true, "odd size", false, 0, "Jan 5 2023"},
        {"-rw-r--r-- 1 u g - Jan 5 2023 dash", true, "dash", false, 0, "Jan 5 2023"},
        {"-rw-r--r-- 1 u g 12 Jan 5 2023  trailing  ", true, "trailing  ", false, 12, "Jan 5 2023"},
        {"drwxr-xr-x 2 u g 4096 Jan 5 12:34 .", false, "", false, 0, ""},
        {"drwxr-xr-x 2 u g 4096 Jan 5 12:34 ..", false, "", false, 0, ""},
        {"-rw-r--r-- 1 u g 8 Dec 17 03:59 Gr\xC3\xBC\xC3\x9F" "e.txt", true, "Gr\u00fc\u00dfe.txt", false, 8, "Dec 17 03:59"},
        {"-rw-r--r-- 1 u g 8 Dec 17 03:59 caf\xE9.txt", true, "caf\u00e9.txt", false, 8, "Dec 17 03:59"},
    };
    for (const auto& c : cases) {
        const auto entries = parse_listing({c.line});
        ASSERT_EQ(entries.size(), c.kept ? 1u : 0u) << c.line;
        if (!c.kept) continue;
        EXPECT_EQ(entries[0].name, QString::fromUtf8(c.name)) << c.line;
        EXPECT_EQ(entries[0].is_dir, c.is_dir) << c.line;
        EXPECT_EQ(entries[0].size, c.size) << c.line;
        EXPECT_EQ(entries[0].date_str, c.date) << c.line;
        // The listing's date is carried as text alone; mtime stays 0 even for a line that names a
        // year.
        EXPECT_EQ(entries[0].mtime, 0) << c.line;
    }
    // The Latin-1 name goes back to the server as it came.
    EXPECT_EQ(parse_listing({"-rw-r--r-- 1 u g 8 Dec 17 03:59 caf\xE9.txt"})[0].raw_name, "caf\xE9.txt");
    // A control is shown as "_" (one line, in its own order); the request keeps the bytes. A Latin-1
    // name's C1 byte is one too.
    for (const auto& c : testing::name_controls()) {
        // The control sits in the middle of the name, so dropping it would show as clipexe.mp4,
        // and replacing it byte by byte would show several underscores for a multi-byte one.
        const std::string raw = "clip" + c.utf8 + "exe.mp4";
        const auto entries = parse_listing({"-rw-r--r-- 1 u g 8 Dec 17 03:59 " + raw});
        ASSERT_EQ(entries.size(), 1u) << c.label;
        EXPECT_EQ(entries[0].name, "clip_exe.mp4") << c.label;
        EXPECT_EQ(entries[0].raw_name, raw) << c.label;
    }
    // The two bytes are not valid UTF-8, so the name is read as Latin-1: 0x85 becomes the control
    // U+0085 and shows as an underscore, 0xE9 becomes é.
    EXPECT_EQ(parse_listing({"-rw-r--r-- 1 u g 8 Dec 17 03:59 a\x85\xE9"})[0].name, QString::fromUtf8("a_\u00e9"));
}

// Folders come first, and inside each group names compare without case, so apps precedes Docs.
// A.txt and a.TXT are then equal and keep the order of the listing. Ä sorts behind b and not
// beside A, so no dictionary order is applied.
TEST(FtpListing, FoldersFirstThenCaseBlindAndStable) {
    const auto entries = parse_listing({
        "-rw-r--r-- 1 u g 1 Jan 1 2020 b.txt",
        "drwxr-xr-x 2 u g 1 Jan 1 2020 Docs",
        "-rw-r--r-- 1 u g 1 Jan 1 2020 A.txt",
        "drwxr-xr-x 2 u g 1 Jan 1 2020 apps",
        "-rw-r--r-- 1 u g 1 Jan 1 2020 a.TXT",
        "-rw-r--r-- 1 u g 1 Jan 1 2020 \xC3\x84rger.txt",
    });
    std::vector<QString> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<QString>{"apps", "Docs", "A.txt", "a.TXT", "b.txt", QString::fromUtf8("\u00c4rger.txt")}));
}

TEST(FtpTexts, SizesDatesAndProgress) {
    auto size = [](int64_t n, bool dir = false) {
        RemoteEntry e;
        e.size = n;
        e.is_dir = dir;
        return ftp::size_text(e);
    };
    // The unit is picked before the number is rounded: 1048575 is still below 1 MB and reads 1024
    // KB. Halves go to the even neighbour, so 1536 bytes (1.5 KB) and 2560 bytes (2.5 KB) both
    // read 2 KB. KB has no decimals, MB one and GB two.
    const std::vector<std::pair<int64_t, const char*>> sizes = {
        {0, "0 B"},          {1023, "1023 B"},         {1024, "1 KB"},          {1536, "2 KB"},
        {2560, "2 KB"},      {1048575, "1024 KB"},     {1048576, "1.0 MB"},     {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"}, {5368709120LL, "5.00 GB"},
    };
    for (const auto& [n, text] : sizes) EXPECT_EQ(size(n), text) << n;
    EXPECT_EQ(size(4096, true), QString::fromUtf8("\u2014"));

    RemoteEntry dated;
    EXPECT_EQ(ftp::date_text(dated), QString::fromUtf8("\u2014"));
    dated.date_str = "Jan 5 12:34";
    EXPECT_EQ(ftp::date_text(dated), "Jan 5 12:34");

    // Done and total pick their units separately, from KB up to MB: 1000 bytes read 1 KB and 5 GB
    // read 5120.0 MB, unlike in size_text. The percentage rounds to the nearest number with halves
    // to even, so 12.5 gives 12 and 49.99995 gives 50. With more bytes than the total, 3000 of
    // 1000, it stops at 100.
    const std::vector<std::tuple<int64_t, int64_t, const char*>> progress = {
        {524288, 2097152, "512 KB / 2.0 MB  (25%)"},
        {131072, 1048576, "128 KB / 1.0 MB  (12%)"},
        {1048575, 2097152, "1024 KB / 2.0 MB  (50%)"},
        {3000, 1000, "3 KB / 1 KB  (100%)"},
        {5368709120LL, 5368709120LL, "5120.0 MB / 5120.0 MB  (100%)"},
    };
    for (const auto& [done, total, tail] : progress)
        EXPECT_EQ(ftp::progress_text("f.bin", done, total), QString::fromUtf8("\u2B07 f.bin  ") + tail);
}

TEST(FtpPaths, JoinAndParent) {
    const std::vector<std::tuple<const char*, const char*, const char*>> joins = {
        {"/", "docs", "/docs"}, {"/pub", "docs", "/pub/docs"}, {"/pub/", "docs", "/pub/docs"},
        {"", "docs", "docs"},   {"/pub", "/abs", "/abs"},
    };
    for (const auto& [dir, name, joined] : joins) EXPECT_EQ(ftp::posix_join(dir, name), joined);
    // Trailing slashes go before the last part is cut, so /a/b/c/ gives /a/b and not /a/b/c. The
    // way up ends at /, which is its own parent and also the parent of a bare relative name.
    const std::vector<std::pair<const char*, const char*>> parents = {
        {"/", "/"}, {"/pub/", "/"}, {"/pub/incoming", "/pub"}, {"pub", "/"}, {"/a/b/c/", "/a/b"}, {"//", "/"},
    };
    for (const auto& [dir, parent] : parents) EXPECT_EQ(ftp::posix_parent(dir), parent) << dir;
}

// A name is accepted when it is one path component without controls. A slash or one of the dot
// names would address something other than an entry of the open folder. The text shown for a link
// fails as well; it contains slashes.
TEST(FtpNames, OnlyPlainNamesAreFetched) {
    for (const char* bad : {"", ".", "..", "a/b", "data -> /srv/data", "x\ry", "x\ny", "tab\tname"})
        EXPECT_FALSE(RemoteSession::plain_name(bad)) << bad;
    // The explicit length of 5 carries the NUL and the x behind it; built from the bare literal,
    // the string would end at "nul" and hide the case.
    EXPECT_FALSE(RemoteSession::plain_name(std::string("nul\0x", 5)));
    for (const char* good : {"a.bin", "my docs", "Gr\xC3\xBC\xC3\x9F" "e.txt", ".hidden"})
        EXPECT_TRUE(RemoteSession::plain_name(good)) << good;
}

class FtpPageTest : public testing::PageTest {};

// On a laptop-sized page, the answer to Connect shows where the button is, without scrolling.
TEST_F(FtpPageTest, ConnectShowsItsOutcomeBesideTheButton) {
    RemoteInputTab p(ctx);
    testing::apply_app_style();
    QMainWindow host;
    host.setCentralWidget(&p);
    host.resize(1060, 620);
    // A widget on a hidden sub-page has an empty visibleRegion, so the FTP page has to be current
    // and the window exposed before anything is measured.
    p._tabs->setCurrentIndex(2);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    p._ftp_host->setText("   ");
    p._ftp_connect_btn->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(p._ftp_log->text(), "remote.ftp_host_required");
    EXPECT_FALSE(p._ftp_connect_btn->visibleRegion().isEmpty());
    // visibleRegion leaves out whatever the scroll area clips, so the sizes agree only when the
    // whole label is in view.
    const QRect shown = p._ftp_log->visibleRegion().boundingRect();
    EXPECT_EQ(shown.size(), p._ftp_log->size()) << "the outcome line is cut or scrolled away";
    // A QMainWindow deletes its central widget, but the page lives on the stack. Taking it back
    // and clearing its parent before host ends avoids a second deletion.
    host.takeCentralWidget();
    p.setParent(nullptr);
}

TEST_F(FtpPageTest, FreshPageAndTheChecksBeforeADownload) {
    RemoteInputTab p(ctx);
    EXPECT_EQ(p._ftp_port->value(), 22);
    EXPECT_TRUE(p._ftp_sftp->isChecked());
    EXPECT_TRUE(p._ftp_host->text().isEmpty());
    EXPECT_EQ(p._ftp_cwd_label->text(), "/");
    EXPECT_EQ(p._ftp_file_table->columnCount(), 4);
    EXPECT_TRUE(p._ftp_file_table->horizontalHeaderItem(0)->text().isEmpty());
    EXPECT_EQ(p._ftp_log->text(), "remote.not_connected");
    EXPECT_TRUE(p._ftp_connect_btn->isEnabled());
    EXPECT_TRUE(p._ftp_test_btn->isEnabled());
    for (QPushButton* b : {p._ftp_disconnect_btn, p._ftp_up_btn, p._ftp_refresh_btn, p._ftp_dl_btn})
        EXPECT_FALSE(b->isEnabled());
    {
        // Every button of the page shows whether it can be used now, in the program's style.
        testing::apply_app_style();
        QMainWindow host;
        host.setCentralWidget(&p);
        host.resize(1100, 900);
        p._tabs->setCurrentIndex(2);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        for (QPushButton* b : {p._ftp_connect_btn, p._ftp_disconnect_btn, p._ftp_test_btn, p._ftp_up_btn,
                               p._ftp_refresh_btn, p._ftp_browse_local_btn, p._ftp_dl_btn}) {
            EXPECT_TRUE(b->isVisible()) << b->objectName().toStdString();
            EXPECT_TRUE(testing::looks_different_when_disabled(b)) << b->objectName().toStdString();
        }
        host.takeCentralWidget();
        p.setParent(nullptr);
    }

    // Unchecking SFTP keeps the port and stores at once.
    p._ftp_sftp->setChecked(false);
    EXPECT_EQ(p._ftp_port->value(), 22);
    EXPECT_EQ(config->get("remote_ftp_sftp", Json()), false);

    p._ftp_host->setText("   ");
    p._ftp_do_connect();
    EXPECT_EQ(p._ftp_log->text(), "remote.ftp_host_required");
    // A refused attempt must not leave the button disabled, or the user could not correct the host
    // and try again.
    EXPECT_TRUE(p._ftp_connect_btn->isEnabled());
    p._test_connection("ftp");
    EXPECT_EQ(p._ftp_log->text(), "remote.ftp_host_required");

    // Refresh without a connection does nothing; Up reports the lost connection.
    p._ftp_set_log("before");
    p._ftp_refresh_listing();
    EXPECT_EQ(p._ftp_log->text(), "before");
    p._ftp_go_up();
    EXPECT_EQ(p._ftp_log->text(), "remote.ftp_lost_ftp");
    p._ftp_local_dir->setText("");
    // The folder is empty and there is no connection; the message names the connection, so that
    // check comes first.
    p._ftp_download_selected();
    EXPECT_EQ(p._ftp_log->text(), "remote.ftp_not_connected");
}

// Plain FTP is a choice of the form, stored with it, offered only for FTP, and asked about before
// every connection: a No starts nothing.
TEST_F(FtpPageTest, PlainFtpIsAnExplicitChoiceAskedBeforeItConnects) {
    RemoteInputTab p(ctx);
    EXPECT_FALSE(p._ftp_plain->isChecked());
    EXPECT_FALSE(p._ftp_plain->isEnabled());  // SFTP is the default
    p._ftp_sftp->setChecked(false);
    EXPECT_TRUE(p._ftp_plain->isEnabled());
    p._ftp_plain->setChecked(true);
    EXPECT_EQ(config->get("remote_ftp_plain", Json()), true);
    EXPECT_TRUE(RemoteInputTab(ctx)._ftp_plain->isChecked());  // read back by a new page

    p._ftp_host->setText("files.example");
    for (const bool test_button : {false, true}) {
        dialogs.buttons.push_back(QMessageBox::No);
        // A progress or error message would replace this marker, so finding it afterwards shows
        // that the attempt ended at the question.
        p._ftp_set_log("before");
        test_button ? p._test_connection("ftp") : p._ftp_do_connect();
        EXPECT_EQ(p._ftp_log->text(), "before");
        EXPECT_TRUE(p._ftp_connect_btn->isEnabled());
    }
    const auto asked = dialogs.calls_of("message");
    // Two questions for two attempts: an answer is not remembered for the next one.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].title, "remote.ftp_plain_title");
    EXPECT_EQ(asked[0].text, "remote.ftp_plain_warn");
    EXPECT_FALSE(dialogs.any_unscripted());
    EXPECT_EQ(GuiWorkers::running(), 0);

    // The session's own refusals are worded by the page.
    RemoteResult no_tls;
    no_tls.failure = RemoteFailure::NoTls;
    // The error text is filled in as well, to show that the page prefers the message named by
    // text_key.
    no_tls.error = "engine text";
    no_tls.text_key = "remote.ftp_no_tls";
    EXPECT_EQ(p._remote_error(no_tls), "remote.ftp_no_tls");
}

TEST_F(FtpPageTest, ScreenshotWithAListing) {
    use_english();
    config->set("remote_ftp_host", "files.example.net");
    config->set("remote_ftp_user", "uploader");
    config->set("remote_ftp_pass", "secret-pass");
    config->set("remote_ftp_path", "/srv/releases");
    config->set("remote_ftp_local_dir", "~/Downloads/FTP");
    RemoteInputTab p(ctx);
    p._tabs->setCurrentIndex(2);
    p._ftp_current_dir = "/srv/releases";
    p._ftp_populate_table(parse_listing({
        "drwxr-xr-x 2 up up 4096 Dec 12 09:14 incoming",
        "drwxr-xr-x 2 up up 4096 Nov 30 2025 archive",
        "-rw-r--r-- 1 up up 8589934592 Dec 16 22:41 Ocean.Documentary.2026.1080p.BluRay.mkv",
        "-rw-r--r-- 1 up up 734003200 Dec 15 18:02 City.Nights.S01E01.720p.HDTV.mkv",
        "-rw-r--r-- 1 up up 52428800 Dec 14 07:55 Radio Play \xE2\x80\x93 Episode 1.flac",
        "-rw-r--r-- 1 up up 2048 Dec 14 07:56 checksums.sha256",
        "lrwxrwxrwx 1 up up 24 Dec 10 10:00 latest -> Ocean.Documentary.2026.1080p.BluRay.mkv",
    }));
    // The parser's order is archive, incoming, checksums.sha256, then City.Nights, so index 3 is
    // the file named in the progress line.
    p._ftp_file_table->selectRow(3);
    p._ftp_set_log(ftp::progress_text("City.Nights.S01E01.720p.HDTV.mkv", 251658240, 734003200), "#ffab00");
    testing::save_page_picture(&p, QSize(1100, 900), "remote_ftp");
}

}  // namespace
}  // namespace nimbex
