// The FTP/FTPS/SFTP connection against Debian's vsftpd and sshd on 127.0.0.1: SSH host-key trust
// (asked, stored, refused before any password), plain FTP refused unless chosen, FTP's real LIST
// output, FTPS verified against the test CA and refused without it, a missing folder and a too
// long listing that keep the session.
#include "src/utils/remote_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "src/utils/secure_fs.h"
#include "tests/support/remote_servers.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using test::RemoteServers;

// Lines of sshd's log that tell of a password attempt.
size_t password_attempts(const RemoteServers& s) {
    // The log keeps growing from test to test, so a count has meaning only when compared with one
    // taken earlier in the same test.
    std::ifstream in(s.sshd_log());
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("password") != std::string::npos) ++n;
    return n;
}

// Takes the names out of long-format listing lines: eight columns are skipped and the rest is the
// name, blanks included, so "-rw-r--r-- 1 u g 13 Jan 1 00:00 read me.txt" gives "read me.txt".
// Lines of another shape are left out, and sorting makes the result independent of the server's
// order.
std::vector<std::string> names_of(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    static const std::regex nine(R"(^\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+(.*)$)");
    for (const auto& l : lines) {
        std::smatch m;
        if (std::regex_match(l, m, nine)) out.push_back(m[1]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test the shared servers and a temporary folder of its own, so a test begins with no
// known hosts unless it adds them. The extra CA file is a setting of the whole process, which is
// why it is cleared both before and after each test.
class RemoteSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        servers = RemoteServers::get();
        // The skip returns from SetUp and keeps the test body from running, so the tests can use
        // the pointer without checking it.
        if (!servers) GTEST_SKIP() << "FTP/SSH test servers not running (bash tests/support/remote_servers.sh start)";
        HttpClient::set_extra_ca_file("");
    }
    void TearDown() override { HttpClient::set_extra_ca_file(""); }
    fs::path known() const { return dir.path() / "known_hosts"; }

    const RemoteServers* servers = nullptr;
    testing::ToolsTempDir dir;
};

TEST_F(RemoteSessionTest, SftpHostKeyDeclinedAcceptedStoredAndChangedWithoutPassword) {
    const size_t before = password_attempts(*servers);
    std::vector<HostKeyInfo> asked;

    // Declined: the connection fails and nothing is stored or sent.
    {
        RemoteSession s(servers->sftp(), known(), [&](const HostKeyInfo& i) {
            asked.push_back(i);
            return false;
        });
        const RemoteResult r = s.connect();
        EXPECT_EQ(r.failure, RemoteFailure::HostKey);
    }
    // Must hold before asked[0] is read below; it also shows that one connection asks one
    // question.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].host, "127.0.0.1");
    EXPECT_EQ(asked[0].port, servers->ssh_port);
    EXPECT_EQ(asked[0].key_type, "ssh-ed25519");
    // The fingerprint shown to the user is worked out again from the server's own key, so the
    // question is tied to the real key and not just to some well-formed text.
    EXPECT_EQ(asked[0].fingerprint, KnownHosts::fingerprint(servers->ssh_host_key()));
    EXPECT_EQ(asked[0].fingerprint.rfind("SHA256:", 0), 0u);
    EXPECT_FALSE(fs::exists(known()));
    EXPECT_EQ(password_attempts(*servers), before);

    // Accepted: stored (0600, OpenSSH form) and connected; the next session asks nothing.
    {
        RemoteSession s(servers->sftp(), known(), [&](const HostKeyInfo& i) {
            asked.push_back(i);
            return true;
        });
        ASSERT_TRUE(s.connect().ok());
        std::vector<std::string> lines;
        ASSERT_TRUE(s.list(servers->fixtures().string(), lines).ok());
        EXPECT_FALSE(lines.empty());
    }
    // One question from the declined session and one from the accepted session; listing on the
    // open connection asked nothing more.
    EXPECT_EQ(asked.size(), 2u);
    // OpenSSH writes the host in brackets when a port goes with it. The key starts with the length
    // of its type name, 11 for "ssh-ed25519", as four bytes 00 00 00 0b, and the first three zero
    // bytes are "AAAA" in base64.
    EXPECT_EQ(read_file(known()).rfind("[127.0.0.1]:" + std::to_string(servers->ssh_port) + " ssh-ed25519 AAAA", 0), 0u);
    EXPECT_EQ(fs::status(known()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    {
        RemoteSession s(servers->sftp(), known(), [&](const HostKeyInfo&) {
            ADD_FAILURE() << "a known host is not asked about";
            return false;
        });
        EXPECT_TRUE(s.connect().ok());
    }

    // Another key at the same address fails connect and test alike, before any password.
    const size_t accepted = password_attempts(*servers);
    std::string other = servers->ssh_host_key();
    // Changing only the last byte keeps the type and length of the key intact, so the comparison
    // of the key itself has to notice. XOR with a nonzero value always gives a different byte.
    other.back() = char(other.back() ^ 0x5a);
    // The file still holds the accepted key, which would match the server, so it is removed before
    // the altered key is stored.
    fs::remove(known());
    KnownHosts(known()).add("127.0.0.1", servers->ssh_port, other);
    for (int round = 0; round < 2; ++round) {
        RemoteSession s(servers->sftp(), known(), [&](const HostKeyInfo&) {
            ADD_FAILURE() << "a changed key is refused, not asked about";
            return true;
        });
        std::vector<std::string> names;
        // The second round lists names on a session that was never connected. It connects by
        // itself on the way and must apply the same host-key check.
        const RemoteResult r = round == 0 ? s.connect() : s.list_names(names);
        EXPECT_EQ(r.failure, RemoteFailure::HostKey);
        EXPECT_NE(r.error.find("differs"), std::string::npos) << r.error;
    }
    EXPECT_EQ(password_attempts(*servers), accepted);

    // A transport without a question (a download's) refuses a host it does not know.
    RemoteSession download(servers->sftp(), dir.path() / "empty_known_hosts");
    std::string got;
    // No question was passed to this session and its known-hosts file does not exist, so the
    // download fails while connecting and the receiver is never given any data.
    const RemoteResult r = download.download((servers->fixtures() / "small.bin").string(), [&](std::string_view d) {
        got.append(d);
        return true;
    });
    EXPECT_EQ(r.failure, RemoteFailure::HostKey);
    EXPECT_TRUE(got.empty());
}

// vsftpd without TLS: unless plain FTP was chosen, the login stops at the refused AUTH TLS and the
// password never goes out (a wrong one would otherwise come back as a refused login).
TEST_F(RemoteSessionTest, FtpWithoutTlsSendsNoPasswordUnlessPlainFtpWasChosen) {
    RemoteParams p = servers->ftp();
    p.password = "wrong-and-never-sent";
    for (const bool chosen : {false, true}) {
        SCOPED_TRACE(chosen ? "plain FTP chosen" : "plain FTP not chosen");
        p.plain_ftp = chosen;
        log_capture_start();
        RemoteSession s(p, known());
        const RemoteResult r = s.connect();
        const std::string logged = log_capture_take();
        log_capture_stop();
        // The two failures tell how far the login got. Login means that the password went out and
        // was rejected; NoTls means that the session stopped before sending it.
        EXPECT_EQ(r.failure, chosen ? RemoteFailure::Login : RemoteFailure::NoTls) << r.error;
        EXPECT_EQ(r.error.find("wrong-and-never-sent"), std::string::npos);
        EXPECT_EQ(logged.find("wrong-and-never-sent"), std::string::npos);
        EXPECT_FALSE(s.tls_in_use());
        if (!chosen) {
            EXPECT_NE(r.error.find("offers no TLS"), std::string::npos) << r.error;
        }
    }
}

TEST_F(RemoteSessionTest, FtpListsRealOutputAndKeepsTheSessionAfterAMissingFolder) {
    log_capture_start();
    const RemoteParams plain = servers->ftp();
    RemoteSession s(plain, known());
    ASSERT_TRUE(s.connect().ok());
    EXPECT_FALSE(s.tls_in_use());
    // Falling back to an unencrypted session is allowed here, but it must leave a trace in the
    // log.
    EXPECT_NE(log_capture_take().find("offers no TLS"), std::string::npos);
    std::vector<std::string> lines;
    ASSERT_TRUE(s.list(servers->fixtures().string(), lines).ok());
    const auto names = names_of(lines);
    EXPECT_TRUE(std::count(names.begin(), names.end(), "my docs"));
    // The literal is split before the "e" because a hex escape takes every hex digit that follows,
    // so "\x9Fe" would be read as one number too large for a char.
    EXPECT_TRUE(std::count(names.begin(), names.end(), "Gr\xC3\xBC\xC3\x9F" "e \xC3\xA4\xC3\xB6.txt"));
    // A symbolic link is listed as "name -> target", and since the name is everything after the
    // eighth column, the target is part of it.
    EXPECT_TRUE(std::count(names.begin(), names.end(), "link.bin -> " + (servers->fixtures() / "small.bin").string()));

    for (const char* missing : {"/no/such/folder", "unreadable"}) {
        // One path does not exist and the other exists but may not be read. The server answers
        // both with reply 550, and the session has to survive both.
        const std::string path = missing[0] == '/' ? std::string(missing) : (servers->fixtures() / missing).string();
        const RemoteResult r = s.list(path, lines);
        EXPECT_EQ(r.failure, RemoteFailure::Remote) << missing;
        EXPECT_EQ(r.error.rfind("550", 0), 0u) << r.error;
    }
    ASSERT_TRUE(s.list((servers->fixtures() / "my docs").string(), lines).ok());
    // The same vector was filled by the earlier listing, so finding a single name shows that
    // list() replaces the contents and does not append.
    EXPECT_EQ(names_of(lines), std::vector<std::string>{"read me.txt"});
    std::vector<std::string> login_names;
    ASSERT_TRUE(s.list_names(login_names).ok());
    EXPECT_EQ(login_names, std::vector<std::string>{"fixtures"});

    RemoteParams wrong = plain;
    wrong.password = "not-the-password";
    RemoteSession bad(wrong, known());
    const RemoteResult r = bad.connect();
    EXPECT_EQ(r.failure, RemoteFailure::Login);
    EXPECT_EQ(r.error.find("not-the-password"), std::string::npos);
}

TEST_F(RemoteSessionTest, FtpsVerifiesTheChainAndRefusesAnUnknownCa) {
    {
        // No extra CA is set yet, so the test server's certificate cannot be verified and the
        // connection must fail before TLS counts as in use.
        RemoteSession s(servers->ftps(), known());
        const RemoteResult r = s.connect();
        EXPECT_EQ(r.failure, RemoteFailure::Transport);
        EXPECT_FALSE(s.tls_in_use());
    }
    // Has to come before the session below is made and connected; with the CA known, the same
    // server is accepted.
    HttpClient::set_extra_ca_file(servers->ca_file().string());
    RemoteSession s(servers->ftps(), known());
    ASSERT_TRUE(s.connect().ok());
    EXPECT_TRUE(s.tls_in_use());
    std::vector<std::string> lines;
    ASSERT_TRUE(s.list(servers->fixtures().string(), lines).ok());
    EXPECT_FALSE(lines.empty());
    std::string data;
    ASSERT_TRUE(s.download((servers->fixtures() / "my docs" / "read me.txt").string(), [&](std::string_view d) {
                     data.append(d);
                     return true;
                 }).ok());
    EXPECT_EQ(data, "hello blanks\n");
}

// A listing beyond the entries or bytes allowed is a clear error, not a memory hog, and the
// session lists again afterwards.
TEST_F(RemoteSessionTest, ListingsAreBoundedInEntriesAndBytes) {
    HttpClient::set_extra_ca_file(servers->ca_file().string());
    // Stored in advance because these sessions are given no question to ask, and an unknown SSH
    // host would be refused before any listing.
    KnownHosts(known()).add("127.0.0.1", servers->ssh_port, servers->ssh_host_key());
    for (RemoteParams p : {servers->ftps(), servers->sftp()}) {
        SCOPED_TRACE(p.protocol == RemoteProtocol::Sftp ? "SFTP" : "FTPS");
        struct Bound {
            size_t entries, bytes;
        };
        // Each pair tightens one limit and leaves the other at its maximum, so each has to work
        // alone: first 3 entries with the full byte allowance, then 200 bytes with the full entry
        // allowance.
        for (const Bound b : {Bound{3, kMaxListBytes}, Bound{kMaxListEntries, 200}}) {
            p.max_list_entries = b.entries;
            p.max_list_bytes = b.bytes;
            RemoteSession s(p, known());
            ASSERT_TRUE(s.connect().ok());
            std::vector<std::string> lines;
            const RemoteResult r = s.list(servers->fixtures().string(), lines);
            EXPECT_EQ(r.failure, RemoteFailure::TooLong) << r.error;
            EXPECT_NE(r.error.find("listing is longer than"), std::string::npos) << r.error;
            // The lines received before the limit was reached are dropped, so a caller cannot take
            // a cut-off listing for a complete one.
            EXPECT_TRUE(lines.empty());
            // The limits are still in force, but they apply to each listing separately: this small
            // folder fits, and nothing is carried over from the one that was refused.
            ASSERT_TRUE(s.list((servers->fixtures() / "my docs").string(), lines).ok());
            const auto names = names_of(lines);
            EXPECT_EQ(std::count(names.begin(), names.end(), "read me.txt"), 1) << lines.size();
        }
    }
}

TEST_F(RemoteSessionTest, SftpMissingFolderKeepsTheSessionAndAbortEndsIt) {
    KnownHosts(known()).add("127.0.0.1", servers->ssh_port, servers->ssh_host_key());
    // Shared with the thread that calls abort(). Its copy of the pointer keeps the session alive
    // until that call has returned, even if the test leaves early.
    auto s = std::make_shared<RemoteSession>(servers->sftp(), known());
    ASSERT_TRUE(s->connect().ok());
    std::vector<std::string> lines;
    EXPECT_EQ(s->list("/no/such/folder", lines).failure, RemoteFailure::Remote);
    EXPECT_EQ(s->list((servers->fixtures() / "unreadable").string(), lines).failure, RemoteFailure::Remote);
    ASSERT_TRUE(s->list(servers->fixtures().string(), lines).ok());

    // Abort ends a running transfer at once; the session takes nothing more.
    std::thread t([s] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); s->abort(); });
    size_t got = 0;
    const RemoteResult r = s->download((servers->fixtures() / "big.bin").string(), [&](std::string_view d) {
        got += d.size();
        // Slows the receiver down so that the transfer is still running when the abort comes after
        // 200 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    });
    // Joined before the checks, so abort() has returned by the time the results are looked at.
    t.join();
    EXPECT_EQ(r.failure, RemoteFailure::Aborted);
    EXPECT_LT(got, size_t(268435456));
    // Unlike a missing folder, an abort is final: a path that listed fine earlier now fails as
    // Aborted, and going on takes a new session.
    EXPECT_EQ(s->list(servers->fixtures().string(), lines).failure, RemoteFailure::Aborted);
}

}  // namespace
}  // namespace nimbex
