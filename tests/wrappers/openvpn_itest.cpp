// A real OpenVPN tunnel between two network namespaces: a server in one (started by the test,
// with a test PKI of two self-signed certificates pinned by fingerprint and a user/password check),
// the wrapper's client in the other, started through our helper with the credentials in a 0600
// file.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <sys/stat.h>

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
        if (!fs::exists(kToolDir / "openvpn") || !fs::exists(kToolDir / "nimbex-vpn-helper"))
            GTEST_SKIP() << "openvpn or nimbex-vpn-helper missing in " << kToolDir;
        if (!fs::exists("/usr/bin/openssl")) GTEST_SKIP() << "no openssl program to make the test PKI";
        make_namespaces("ov");
        if (IsSkipped() || HasFatalFailure()) return;
        std::string server_fp = make_cert("server");
        std::string client_fp = make_cert("client");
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
            20s);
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

    // A self-signed certificate; returns its SHA-256 fingerprint as openvpn pins it.
    std::string make_cert(const std::string& name) {
        auto r = run_cmd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout",
                          (dir / (name + ".key")).string(), "-out", (dir / (name + ".crt")).string()});
        if (r.exit_code != 0) return {};
        auto fp = run_cmd({"/usr/bin/openssl", "x509", "-in", (dir / (name + ".crt")).string(), "-noout",
                           "-fingerprint", "-sha256"});
        auto eq = fp.output.find('=');
        if (fp.exit_code != 0 || eq == std::string::npos) return {};
        std::string v = fp.output.substr(eq + 1);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    }

    test::TempDir dir;
    std::unique_ptr<ProcessRunner> server;
    std::string server_log;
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
    ASSERT_TRUE(test::wait_until([&] { return down.count() == 1; }, 5s));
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
    w.connect((dir / "client.ovpn").string(), "alice", "wrong");
    auto auth = w.auth_file();
    ASSERT_TRUE(auth);
    ASSERT_TRUE(test::wait_until([&] { return down.count() == 1; }, 40s));
    bool auth_failed = false;
    for (const auto& e : errors) auth_failed |= e.at(0).toString() == QStringLiteral("Authentication failed");
    EXPECT_TRUE(auth_failed);
    EXPECT_FALSE(fs::exists(*auth));
    EXPECT_FALSE(w.is_connected());
}

}  // namespace
}  // namespace nimbex
