// The FTP/SFTP sub-page and its download run against Debian's vsftpd and sshd on 127.0.0.1:
// connecting (with the host-key question), browsing, a missing folder, and downloads compared by
// SHA-256 with the server's files (a missing file, a size of 0, nine files side by side, names
// that are no plain element, a folder that cannot be made, the page destroyed during a run).
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QCheckBox>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "src/gui/tabs/remote_input_tab.h"
#include "src/utils/remote_session.h"
#include "src/utils/secure_fs.h"
#include "src/utils/sha256.h"
#include "tests/gui/tabs/tab_test_util.h"
#include "tests/support/name_controls.h"
#include "tests/support/remote_servers.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using test::RemoteServers;
using testing::wait_until;

// Two ways into the same download code: the first tests fill an ftp::DownloadRun and call
// ftp::run_download() themselves, the later ones press through the form of RemoteInputTab. The
// servers run on this machine, so their fixture folder can be read directly and both sides of a
// download are hashed as local files. Sessions and page use a known_hosts file in the test's own
// temporary folder, which trust_sshd() fills when no question about the key is wanted. Progress
// and failures of a direct run are collected in Reports.
std::string sha256_of(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened gives a word no digest can equal, so comparing it with a file
    // that exists fails and says why.
    if (fd < 0) return "missing";
    Sha256 h;
    h.feed_fd(fd);
    ::close(fd);
    return h.hex();
}

// Lists the partial files directly in the folder, not those in subfolders: rfind() with position 0
// matches only names that begin with the prefix. The folder must exist, or the iterator throws.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(".nimbex-part", 0) == 0) out.push_back(e.path().filename());
    return out;
}

// raw_name is the name asked of the server and name the one shown and used for the local file.
// Here both are the same; the test on control characters sets them apart.
RemoteEntry entry(const std::string& name, int64_t size) {
    RemoteEntry e;
    e.raw_name = name;
    e.name = QString::fromStdString(name);
    e.size = size;
    return e;
}

// What a run reported, in order.
struct Reports {
    // Files of one run can be fetched side by side, so the callbacks may arrive from several
    // threads at once. The tests read the lists without the lock, but only after run_download()
    // has returned.
    std::mutex m;
    std::vector<std::tuple<QString, int64_t, int64_t>> progress;
    std::vector<QString> failed;
    // The callbacks keep a pointer to this object, so it has to outlive the run it is passed to.
    ftp::DownloadReport report() {
        ftp::DownloadReport r;
        r.progress = [this](const QString& n, int64_t d, int64_t t) {
            std::lock_guard lk(m);
            progress.emplace_back(n, d, t);
        };
        r.file_failed = [this](const QString& n, const QString&) {
            std::lock_guard lk(m);
            failed.push_back(n);
        };
        return r;
    }
};

class FtpServerTest : public testing::PageTest {
protected:
    void SetUp() override {
        // A skip raised in SetUp() also keeps the test body from running, so the tests can use
        // servers without checking it for null.
        servers = RemoteServers::get();
        if (!servers) GTEST_SKIP() << "FTP/SSH test servers not running (bash tests/support/remote_servers.sh start)";
    }
    fs::path known() const { return dir.path() / "known_hosts"; }
    // Stores the server's real key beforehand, so an SFTP session connects without a question that
    // nobody would answer here.
    void trust_sshd() const { KnownHosts(known()).add("127.0.0.1", servers->ssh_port, servers->ssh_host_key()); }
    std::shared_ptr<RemoteSession> session(const RemoteParams& p) const {
        auto s = std::make_shared<RemoteSession>(p, known());
        // EXPECT instead of ASSERT, because ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(s->connect().ok());
        return s;
    }
    std::string remote_sha(const std::string& rel) const { return sha256_of(servers->fixtures() / rel); }
    void fill_form(RemoteInputTab& p, bool sftp, int port) const {
        p._ftp_host->setText("127.0.0.1");
        p._ftp_port->setValue(port);
        p._ftp_user->setText(QString::fromStdString(servers->user));
        p._ftp_pass->setText(QString::fromStdString(servers->password));
        p._ftp_sftp->setChecked(sftp);
        p._ftp_plain->setChecked(!sftp);  // the FTP server has no TLS
        p._ftp_path->setText(QString::fromStdString(servers->fixtures().string()));
        // Downloads made through the page land in "local" below the test's folder; the page tests
        // look for them there.
        p._ftp_local_dir->setText(QString::fromStdString((dir.path() / "local").string()));
    }
    // The name is in column 1 of the file table; -1 means that no row has it.
    static int row_of(RemoteInputTab& p, const QString& name) {
        for (int r = 0; r < p._ftp_file_table->rowCount(); ++r)
            if (p._ftp_file_table->item(r, 1)->text() == name) return r;
        return -1;
    }
    // The page's status line comes to `key` within a minute (each step of the session may take
    // its own 30 s wait); on failure, what it shows instead.
    static ::testing::AssertionResult shows(RemoteInputTab& p, const char* key) {
        // The page shows untranslated keys in these tests, so its text is compared with the key
        // itself.
        if (wait_until([&] { return p._ftp_log->text() == key; }, std::chrono::seconds(60)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the page shows \"" << p._ftp_log->text().toStdString() << "\"";
    }

    const RemoteServers* servers = nullptr;
};

// ---- the run

TEST_F(FtpServerTest, FtpRunWithAMissingFileLeavesNoPartAndKeepsAnExistingFile) {
    // The target folder is made beforehand only because it must already hold a file named like the
    // one that will fail.
    const fs::path local = dir.path() / "out" / "deeper";
    fs::create_directories(local);
    { std::ofstream(local / "nope.bin") << "keep me"; }
    ftp::DownloadRun run;
    // nope.bin is not on the server and its size is made up. It stands between two good files, so
    // the run must also carry on after a failure.
    run.selected = {entry("small.bin", 307200), entry("nope.bin", 10), entry("empty.bin", 0)};
    run.local_dir = QString::fromStdString(local.string());
    run.remote_dir = servers->fixtures().string();
    run.session = session(servers->ftp());
    Reports reports;
    const auto s = ftp::run_download(run, reports.report());
    EXPECT_EQ(s.ok, 2);
    EXPECT_EQ(s.fail, 1);
    EXPECT_FALSE(s.parallel());
    EXPECT_EQ(reports.failed, std::vector<QString>{"nope.bin"});
    EXPECT_EQ(sha256_of(local / "small.bin"), remote_sha("small.bin"));
    EXPECT_EQ(fs::file_size(local / "empty.bin"), 0u);
    // The failed download must not touch the older local file of the same name.
    EXPECT_EQ(read_file(local / "nope.bin"), "keep me");
    EXPECT_TRUE(leftovers(local).empty());
    // Each file: a start report, then its end report with the bytes received.
    ASSERT_FALSE(reports.progress.empty());
    EXPECT_EQ(reports.progress.front(), std::make_tuple(QString("small.bin"), int64_t(0), int64_t(307200)));
    EXPECT_TRUE(std::count(reports.progress.begin(), reports.progress.end(),
                           std::make_tuple(QString("small.bin"), int64_t(307200), int64_t(307200))));
}

TEST_F(FtpServerTest, SftpOneFileListedWithSizeZeroTakesTheServersSize) {
    trust_sshd();
    ftp::DownloadRun run;
    // The listing claims 0 bytes while the file has 307200, so the size in the last report can
    // only have come from the server.
    run.selected = {entry("small.bin", 0)};
    // This folder does not exist yet; the run has to create it.
    run.local_dir = QString::fromStdString((dir.path() / "one").string());
    // The trailing slash is deliberate: joining folder and name must work with it as well as
    // without.
    run.remote_dir = servers->fixtures().string() + "/";
    run.session = session(servers->sftp());
    run.known_hosts = known();
    Reports reports;
    const auto s = ftp::run_download(run, reports.report());
    EXPECT_EQ(s.ok, 1);
    EXPECT_EQ(sha256_of(dir.path() / "one" / "small.bin"), remote_sha("small.bin"));
    EXPECT_EQ(reports.progress.back(), std::make_tuple(QString("small.bin"), int64_t(307200), int64_t(307200)));
}

TEST_F(FtpServerTest, NineSftpFilesAtMostFourAtOnce) {
    trust_sshd();
    auto sftp = session(servers->sftp());
    std::vector<std::string> lines;
    // Uses the page's own path from raw listing lines to entries, so names and sizes are what the
    // server sent, not what the test wrote down.
    ASSERT_TRUE(sftp->list((servers->fixtures() / "nine").string(), lines).ok());
    ftp::DownloadRun run;
    run.selected = ftp::parse_listing(lines);
    ASSERT_EQ(run.selected.size(), 9u);
    run.local_dir = QString::fromStdString((dir.path() / "nine").string());
    run.remote_dir = (servers->fixtures() / "nine").string();
    run.session = sftp;
    run.known_hosts = known();
    Reports reports;
    const auto s = ftp::run_download(run, reports.report());
    EXPECT_EQ(s.ok, 9);
    EXPECT_EQ(s.fail, 0);
    // Nine files would allow nine workers, but the limit is four.
    EXPECT_EQ(s.workers, 4);
    // How many transfers really overlap depends on timing, so the peak is only bounded: never
    // above the four workers, and at least two to show that files did run side by side.
    EXPECT_LE(s.peak_parallel, 4u);
    EXPECT_GE(s.peak_parallel, 2u);
    for (int i = 1; i <= 9; ++i) {
        const std::string name = "part" + std::to_string(i) + ".bin";
        EXPECT_EQ(sha256_of(dir.path() / "nine" / name), remote_sha("nine/" + name)) << name;
    }
    EXPECT_TRUE(leftovers(dir.path() / "nine").empty());
}

TEST_F(FtpServerTest, NamesThatAreNoPlainElementAreRefusedOverBothProtocols) {
    trust_sshd();
    for (const auto& params : {servers->ftp(), servers->sftp()}) {
        // One folder per protocol, so the count of files after the second run does not include
        // those of the first.
        const fs::path local = dir.path() / (params.protocol == RemoteProtocol::Ftp ? "ftp" : "sftp");
        ftp::DownloadRun run;
        // Three names to refuse and one to fetch: a link as a listing prints it, with slashes in
        // its target; a name whose line break would end an FTP command and begin a DELE; and the
        // parent folder.
        run.selected = {entry("link.bin -> " + (servers->fixtures() / "small.bin").string(), 34),
                        entry("small.bin\r\nDELE small.bin", 1), entry("..", 1), entry("small.bin", 307200)};
        run.local_dir = QString::fromStdString(local.string());
        run.remote_dir = servers->fixtures().string();
        run.session = session(params);
        run.known_hosts = known();
        Reports reports;
        const auto s = ftp::run_download(run, reports.report());
        EXPECT_EQ(s.ok, 1);
        EXPECT_EQ(s.fail, 3);
        EXPECT_EQ(sha256_of(local / "small.bin"), remote_sha("small.bin"));
        // Exactly one entry in the folder: the refused names left neither a file nor a partial one
        // behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 1);
    }
    // Still on the server, so the DELE inside the second name was never carried out.
    EXPECT_TRUE(fs::exists(servers->fixtures() / "small.bin"));
}

// A name shown with a right-to-left override ("clip<RLO>exe.mp4" reads as "clip4pm.exe") is saved
// with the control replaced, so the local name reads as what it is; so is a name with any other
// control beyond ASCII. One with a C0 control or DEL is no plain file name and is not fetched.
TEST_F(FtpServerTest, ABidiControlInARemoteNameNeverReachesTheLocalName) {
    for (const auto& c : testing::name_controls()) {
        SCOPED_TRACE(c.label);
        const fs::path local = dir.path() / "bidi" / c.label;
        // The name sent to the server stays good and only the shown one is changed below, so a
        // refusal can come from nothing but the shown name.
        RemoteEntry e = entry("small.bin", 307200);
        e.name = QString::fromStdString("clip" + c.utf8 + "exe.mp4");
        ftp::DownloadRun run;
        run.selected = {e};
        run.local_dir = QString::fromStdString(local.string());
        run.remote_dir = servers->fixtures().string();
        run.session = session(servers->ftp());
        Reports reports;
        const auto s = ftp::run_download(run, reports.report());
        // The override U+202E lies above both limits, so that file is fetched; a tab (0x09) or DEL
        // (0x7F) makes the run refuse it.
        const bool refused = c.code < 0x20 || c.code == 0x7F;
        EXPECT_EQ(s.ok, refused ? 0 : 1);
        if (!refused) {
            // One control becomes one underscore, however many bytes it takes in UTF-8: U+202E has
            // three and still gives clip_exe.mp4.
            EXPECT_EQ(sha256_of(local / "clip_exe.mp4"), remote_sha("small.bin"));
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), refused ? 0 : 1);
    }
}

TEST_F(FtpServerTest, ALocalFolderThatCannotBeMadeEndsTheRunBeforeAnyFile) {
    { std::ofstream(dir.path() / "a-file") << "x"; }
    ftp::DownloadRun run;
    run.selected = {entry("small.bin", 307200)};
    // A folder cannot be created below a regular file, whatever the user's rights, so this fails
    // even when the tests run as root.
    run.local_dir = QString::fromStdString((dir.path() / "a-file" / "sub").string());
    run.remote_dir = servers->fixtures().string();
    run.session = session(servers->ftp());
    Reports reports;
    const auto s = ftp::run_download(run, reports.report());
    EXPECT_TRUE(s.local_error);
    EXPECT_FALSE(s.local_err.isEmpty());
    // The file counts as neither fetched nor failed, because the run ended before its turn came.
    EXPECT_EQ(s.ok + s.fail, 0);
    EXPECT_TRUE(reports.progress.empty());
}

// ---- the page

TEST_F(FtpServerTest, FtpPageConnectsBrowsesKeepsTheSessionOnAMissingFolderAndDownloads) {
    auto p = std::make_unique<RemoteInputTab>(ctx);
    fill_form(*p, false, servers->ftp_port);
    dialogs.buttons.push_back(QMessageBox::Yes);  // the password may go unencrypted
    // The question about the unencrypted password is asked inside this call, so it can be checked
    // at once. Connecting goes on in the background, with the button disabled until it ends.
    p->_ftp_do_connect();
    ASSERT_EQ(dialogs.calls_of("message").size(), 1u);
    EXPECT_EQ(dialogs.calls_of("message")[0].title, "remote.ftp_plain_title");
    EXPECT_FALSE(p->_ftp_connect_btn->isEnabled());
    ASSERT_TRUE(shows(*p, "remote.ftp_entries")) << p->_ftp_log->text().toStdString();
    EXPECT_TRUE(p->_ftp_disconnect_btn->isEnabled());
    EXPECT_TRUE(p->_ftp_dl_btn->isEnabled());
    EXPECT_EQ(p->_ftp_cwd_label->text().toStdString(), servers->fixtures().string());
    EXPECT_EQ(p->_ftp_file_table->item(0, 1)->text(), "bench");  // folders first
    // Kept to tell later that the failed step left the list alone and that going up brought the
    // same folder back.
    const int rows = p->_ftp_file_table->rowCount();

    p->_ftp_navigate("/no/such/folder");
    ASSERT_TRUE(shows(*p, "remote.ftp_dir_error"));
    // A folder that cannot be listed costs neither the session nor the rows on display; the user
    // can go on from where they were.
    EXPECT_NE(p->_ftp_conn, nullptr);
    EXPECT_EQ(p->_ftp_file_table->rowCount(), rows);

    p->_ftp_on_double_click(p->_ftp_file_table->model()->index(row_of(*p, "my docs"), 1));
    ASSERT_TRUE(wait_until([&] { return p->_ftp_file_table->rowCount() == 1; }));
    EXPECT_EQ(p->_ftp_file_table->item(0, 1)->text(), "read me.txt");
    p->_ftp_go_up();
    ASSERT_TRUE(wait_until([&] { return p->_ftp_file_table->rowCount() == rows; }));

    p->_ftp_file_table->selectRow(row_of(*p, "small.bin"));
    // selectRow() would replace the selection, so the folder is added through the selection model.
    // A folder among the selected rows must not turn the download into a failure.
    p->_ftp_file_table->selectionModel()->select(p->_ftp_file_table->model()->index(row_of(*p, "my docs"), 0),
                                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
    p->_ftp_download_selected();
    // Checked without waiting: the text and the disabled button are set before the call returns,
    // so a second click cannot start another run.
    EXPECT_EQ(p->_ftp_log->text(), "remote.ftp_downloading");
    EXPECT_FALSE(p->_ftp_dl_btn->isEnabled());
    ASSERT_TRUE(shows(*p, "remote.ftp_dl_ok"));
    EXPECT_TRUE(p->_ftp_dl_btn->isEnabled());
    EXPECT_EQ(sha256_of(dir.path() / "local" / "small.bin"), remote_sha("small.bin"));

    p->_ftp_do_disconnect();
    // Disconnecting clears the page within the call, so no wait is needed here.
    EXPECT_EQ(p->_ftp_file_table->rowCount(), 0);
    EXPECT_EQ(p->_ftp_cwd_label->text(), "/");
    EXPECT_TRUE(p->_ftp_connect_btn->isEnabled());
    EXPECT_EQ(p->_ftp_log->text(), "remote.ftp_disconnected");
}

TEST_F(FtpServerTest, SftpPageAsksAboutTheHostKeyAndAFailedFirstListingDisconnects) {
    auto p = std::make_unique<RemoteInputTab>(ctx);
    fill_form(*p, true, servers->ssh_port);
    // The host key is unknown at this point. Answering "No" has to end the attempt and store
    // nothing.
    dialogs.buttons.push_back(QMessageBox::No);
    p->_ftp_do_connect();
    ASSERT_TRUE(shows(*p, "remote.ftp_failed"));
    EXPECT_TRUE(p->_ftp_connect_btn->isEnabled());
    EXPECT_FALSE(fs::exists(known()));
    // One question only: over SFTP there is none about an unencrypted password.
    ASSERT_EQ(dialogs.calls_of("message").size(), 1u);
    EXPECT_EQ(dialogs.calls_of("message")[0].title, "remote.hostkey_title");

    // A start folder that does not exist: the page goes back to disconnected.
    dialogs.buttons.push_back(QMessageBox::Yes);
    p->_ftp_path->setText("/no/such/folder");
    p->_ftp_do_connect();
    ASSERT_TRUE(shows(*p, "remote.ftp_dir_error"));
    EXPECT_TRUE(p->_ftp_connect_btn->isEnabled());
    EXPECT_FALSE(p->_ftp_disconnect_btn->isEnabled());
    // Unlike a missing folder met while browsing, a first listing that fails drops the session,
    // since there is no earlier folder to stay in.
    EXPECT_EQ(p->_ftp_conn, nullptr);
    // The key was accepted before the listing failed, so it stays stored and the next connection
    // asks nothing.
    EXPECT_TRUE(fs::exists(known()));

    p->_ftp_path->setText(QString::fromStdString(servers->fixtures().string()));
    p->_ftp_do_connect();
    ASSERT_TRUE(shows(*p, "remote.ftp_entries"));
    p->_test_connection("ftp");
    ASSERT_TRUE(shows(*p, "remote.ftp_test_ok"));
    EXPECT_EQ(dialogs.calls_of("message").size(), 2u);  // the stored key is not asked about again
    EXPECT_FALSE(dialogs.any_unscripted());
}

TEST_F(FtpServerTest, ThePageDestroyedDuringARun) {
    trust_sshd();
    auto p = std::make_unique<RemoteInputTab>(ctx);
    fill_form(*p, true, servers->ssh_port);
    p->_ftp_do_connect();
    ASSERT_TRUE(shows(*p, "remote.ftp_entries"));
    p->_ftp_file_table->selectRow(row_of(*p, "big.bin"));
    // Two files, so that work is left when the page goes away.
    p->_ftp_file_table->selectionModel()->select(p->_ftp_file_table->model()->index(row_of(*p, "small.bin"), 0),
                                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
    p->_ftp_download_selected();
    // The arrow at the start of the status line shows that the run has begun to report, so the
    // page is destroyed in the middle of it and not before it.
    ASSERT_TRUE(wait_until([&] { return p->_ftp_log->text().startsWith(QString::fromUtf8("\u2B07")); }));
    p.reset();
    // The run finishes on its own: whole files only.
    ASSERT_TRUE(wait_until([] { return GuiWorkers::running() == 0; }, std::chrono::seconds(120)));
    EXPECT_TRUE(leftovers(dir.path() / "local").empty());
    EXPECT_EQ(sha256_of(dir.path() / "local" / "small.bin"), remote_sha("small.bin"));
    EXPECT_EQ(sha256_of(dir.path() / "local" / "big.bin"), remote_sha("big.bin"));
}

}  // namespace
}  // namespace nimbex
