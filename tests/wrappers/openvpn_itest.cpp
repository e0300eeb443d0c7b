// A real OpenVPN tunnel between two network namespaces: a server in one (started by the test,
// with a test PKI of two self-signed certificates pinned by fingerprint and a user/password check),
// the wrapper's client in the other, started through our helper with the credentials in a 0600
// file.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

#include "src/wrappers/openvpn_wrapper.h"
#include "tests/wrappers/netns_fixture.h"

namespace nimbex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::kToolDir;
using test::NetnsGuard;
using test::run_cmd;

class OpenVPNTunnelTest : public test::NamespacePairTest {
protected:
    void SetUp() override {
        make_openvpn_namespaces("ov");
        if (IsSkipped() || HasFatalFailure()) return;
        server_fp = test::make_test_cert(dir.path(), "server");
        std::string client_fp = test::make_test_cert(dir.path(), "client");
        ASSERT_FALSE(server_fp.empty());
        ASSERT_FALSE(client_fp.empty());
        // The server accepts one user; the check runs as a script of the server (a test peer).
        test::write_text(dir / "verify.sh",
                         "#!/bin/sh\n[ \"$(sed -n 1p \"$1\")\" = alice ] && [ \"$(sed -n 2p \"$1\")\" = 'pa ss' ]\n",
                         0700);
        test::write_text(dir / "server.conf",
                         "dev tun\nproto udp\nlocal 10.99.0.2\nport 11940\ntopology subnet\n"
                         "server 10.99.8.0 255.255.255.0\ncert " + (dir / "server.crt").string() +
                             "\nkey " + (dir / "server.key").string() + "\ndh none\npeer-fingerprint " + client_fp +
                             "\nscript-security 2\nauth-user-pass-verify " + (dir / "verify.sh").string() +
                             " via-file\ntmp-dir " + dir.path().string() + "\nkeepalive 1 10\nverb 3\n",
                         0600);
        test::write_text(dir / "client.ovpn",
                         "client\ndev tun\nproto udp\nremote 10.99.0.2 11940\nnobind\ncert " +
                             (dir / "client.crt").string() + "\nkey " + (dir / "client.key").string() +
                             "\npeer-fingerprint " + server_fp + "\nconnect-retry 1\nverb 3\n",
                         0600);
        server = std::make_unique<ProcessRunner>();
        server->start({"ip", "netns", "exec", ns_server, (kToolDir / "openvpn").string(), "--config",
                       (dir / "server.conf").string()});
        bool ready = test::wait_until(
            [&] {
                auto line = server->read_line(100ms);
                if (line) server_log += *line + "\n";
                return server_log.find("Initialization Sequence Completed") != std::string::npos || !line;
            },
            60s);
        ASSERT_TRUE(ready && server->running()) << server_log;
    }

    void TearDown() override {
        if (!made_ns) return;
        if (server) {
            server->terminate();
            server->wait_for(5s);
            server.reset();
        }
        remove_namespaces();
        // Listing as root also drops the helper's records of ended processes.
        run_cmd({(kToolDir / "nimbex-vpn-helper").string(), "list", "--kind", "openvpn"});
    }

    test::TempDir dir;
    std::unique_ptr<ProcessRunner> server;
    std::string server_log, server_fp;
};

TEST_F(OpenVPNTunnelTest, ConnectsWithCredentialsCarriesTrafficAndStopsItsOwnProcess) {
    NetnsGuard in_client(ns_client);
    ASSERT_TRUE(in_client.ok());
    OpenVPNWrapper w(kToolDir / "openvpn");
    QSignalSpy up(&w, &OpenVPNWrapper::connected);
    QSignalSpy errors(&w, &OpenVPNWrapper::error);
    QSignalSpy down(&w, &OpenVPNWrapper::disconnected);
    QSignalSpy lines(&w, &OpenVPNWrapper::log_line);
    auto others = helper_records("openvpn");  // another test run may hold its own
    w.connect((dir / "client.ovpn").string(), "alice", "pa ss");
    auto auth = w.auth_file();
    ASSERT_TRUE(auth);
    struct stat st {};
    ASSERT_EQ(::stat(auth->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    bool done = test::wait_until([&] { return up.count() > 0 || errors.count() > 0 || down.count() > 0; }, 40s);
    QStringList out;
    for (const auto& l : lines) out << l.at(0).toString();
    ASSERT_TRUE(done && up.count() == 1) << out.join("\n").toStdString();
    EXPECT_EQ(errors.count(), 0);
    EXPECT_TRUE(w.is_connected());
    EXPECT_FALSE(out.join("\n").contains(QStringLiteral("pa ss")));  // the password never shows
    std::vector<int> ours;
    for (int pid : helper_records("openvpn"))
        if (std::find(others.begin(), others.end(), pid) == others.end()) ours.push_back(pid);
    EXPECT_EQ(ours.size(), 1u);
    EXPECT_TRUE(tcp_roundtrip("10.99.8.1", 17778));

    w.disconnect();
    EXPECT_FALSE(w.is_connected());
    EXPECT_FALSE(fs::exists(*auth));
    ASSERT_TRUE(test::wait_until([&] { return down.count() == 1; }, 30s));
    for (int pid : helper_records("openvpn")) EXPECT_EQ(std::find(ours.begin(), ours.end(), pid), ours.end());
    EXPECT_TRUE(server->running()) << "only our own client was stopped";
}

TEST_F(OpenVPNTunnelTest, WrongPasswordIsReportedAndTheEndFollows) {
    NetnsGuard in_client(ns_client);
    ASSERT_TRUE(in_client.ok());
    // One try only: the client gives up after the server's refusal.
    test::write_text(dir / "client.ovpn", test::read_text(dir / "client.ovpn") + "auth-retry none\n", 0600);
    OpenVPNWrapper w(kToolDir / "openvpn");
    QSignalSpy errors(&w, &OpenVPNWrapper::error);
    QSignalSpy down(&w, &OpenVPNWrapper::disconnected);
    QSignalSpy lines(&w, &OpenVPNWrapper::log_line);
    w.connect((dir / "client.ovpn").string(), "alice", "wrong");
    auto auth = w.auth_file();
    ASSERT_TRUE(auth);
    ASSERT_TRUE(test::wait_until([&] { return down.count() == 1; }, 40s));
    bool auth_failed = false;
    for (const auto& e : errors) auth_failed |= e.at(0).toString() == QStringLiteral("Authentication failed");
    QStringList seen;
    for (const auto& l : lines) seen << l.at(0).toString();
    EXPECT_TRUE(auth_failed) << seen.join(QStringLiteral("\n")).toStdString();
    EXPECT_FALSE(fs::exists(*auth));
    EXPECT_FALSE(w.is_connected());
}

// Profiles as providers ship them, for a caller without rights: keys in files beside the profile
// (named relative to it) or inline. The helper reads them as that caller, runs openvpn on its own
// copy and stops only for that caller; the copy with the keys goes when openvpn ends.
TEST_F(OpenVPNTunnelTest, ProviderProfilesComeUpForAnUnprivilegedCaller) {
    constexpr uid_t kCaller = 65534;
    const std::string helper = (kToolDir / "nimbex-vpn-helper").string();
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    fs::path home = dir / "caller";
    fs::create_directory(home);
    auto give = [&](const fs::path& p, const std::string& text) {
        test::write_text(p, text, 0600);
        ASSERT_EQ(::chown(p.c_str(), kCaller, kCaller), 0);
    };
    const std::string crt = test::read_text(dir / "client.crt"), key = test::read_text(dir / "client.key");
    const std::string head = "client\ndev tun\nproto udp\nremote 10.99.0.2 11940\nnobind\npeer-fingerprint " +
                             server_fp + "\nauth-user-pass\nauth-retry none\nconnect-retry 1\nverb 3\n";
    give(home / "client.crt", crt);
    give(home / "client.key", key);
    give(home / "beside.ovpn", head + "cert client.crt\nkey client.key\n");
    give(home / "inline.ovpn", head + "<cert>\n" + crt + "</cert>\n<key>\n" + key + "</key>\n");
    give(home / "login", "alice\npa ss\n");
    std::map<std::string, std::string> as_caller{{"PKEXEC_UID", std::to_string(kCaller)}};

    NetnsGuard in_client(ns_client);
    ASSERT_TRUE(in_client.ok());
    int port = 17790;
    for (const char* profile : {"beside.ovpn", "inline.ovpn"}) {
        SCOPED_TRACE(profile);
        ProcessRunner vpn;
        ProcessOptions opts;
        opts.env_set = as_caller;
        vpn.start({helper, "openvpn", "--config", (home / profile).string(), "--auth-file", (home / "login").string()},
                  opts);
        std::string out;
        bool up = test::wait_until(
            [&] {
                auto line = vpn.read_line(100ms);
                if (line) out += *line + "\n";
                return out.find("Initialization Sequence Completed") != std::string::npos || !line;
            },
            40s);
        ASSERT_TRUE(up && vpn.running()) << out;
        EXPECT_EQ(out.find("pa ss"), std::string::npos);

        // The copy openvpn runs on: root's, private, with every key inline.
        const fs::path folder = "/run/nimbex-vpn/openvpn-" + std::to_string(vpn.pid()) + ".d";
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(::lstat((folder / "profile.ovpn").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::string copy = test::read_text(folder / "profile.ovpn");
        EXPECT_NE(copy.find("<key>\n-----BEGIN"), std::string::npos);
        EXPECT_NE(copy.find("<auth-user-pass>\nalice\npa ss\n</auth-user-pass>"), std::string::npos);
        EXPECT_EQ(copy.find("client.key"), std::string::npos);

        EXPECT_TRUE(tcp_roundtrip("10.99.8.1", port++));

        // Another user cannot stop it; its own user can.
        ProcessOptions other_user;
        other_user.env_set = {{"PKEXEC_UID", "65533"}};
        auto other = ProcessRunner::run({helper, "kill", "--pid", std::to_string(vpn.pid()), "--signal", "15"},
                                        other_user, 10s);
        EXPECT_EQ(other.exit_code, 3) << other.output;
        EXPECT_TRUE(vpn.running());
        auto own = ProcessRunner::run({helper, "kill", "--pid", std::to_string(vpn.pid()), "--signal", "15"}, opts, 10s);
        EXPECT_EQ(own.exit_code, 0) << own.output;
        ASSERT_TRUE(vpn.wait_for(15s)) << "openvpn ended on the forwarded SIGTERM";
        EXPECT_FALSE(fs::exists(folder)) << "the copy with the keys is removed";
        EXPECT_FALSE(fs::exists("/run/nimbex-vpn/openvpn-" + std::to_string(vpn.pid())));
    }
}

// The records are root's alone, so a program without rights cannot list a tunnel it left behind
// when it died: the helper ends the tunnel itself once nobody reads its output any more.
TEST_F(OpenVPNTunnelTest, TunnelEndsWhenItsProgramIsGone) {
    const std::string helper = (kToolDir / "nimbex-vpn-helper").string();
    NetnsGuard in_client(ns_client);
    ASSERT_TRUE(in_client.ok());
    test::write_text(dir / "login", "alice\npa ss\n", 0600);
    const std::string cfg = (dir / "client.ovpn").string(), login = (dir / "login").string();
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::setsid();
        ::unsetenv("PKEXEC_UID");
        ::execl(helper.c_str(), helper.c_str(), "openvpn", "--config", cfg.c_str(), "--auth-file", login.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    bool up = test::wait_until(
        [&] {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n > 0) text.append(buf, static_cast<size_t>(n));
            }
            return text.find("Initialization Sequence Completed") != std::string::npos;
        },
        40s);
    const fs::path folder = "/run/nimbex-vpn/openvpn-" + std::to_string(pid) + ".d";
    EXPECT_TRUE(up) << text;
    EXPECT_TRUE(fs::exists(folder));
    ::close(out[0]);  // the program that started it is gone
    int st = 0;
    bool ended = test::wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 60s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    EXPECT_TRUE(ended);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace nimbex
