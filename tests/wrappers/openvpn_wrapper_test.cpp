#include "src/wrappers/openvpn_wrapper.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <sys/stat.h>
#include <unistd.h>

#include "src/core/security_manager.h"
#include "tests/wrappers/wrapper_test_util.h"

namespace nimbex {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;
using namespace std::chrono_literals;

class OpenVPNWrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::qt_app();
        write_text(dir / "openvpn", "", 0700);
        write_text(dir / "client.ovpn", "client\n");
        fake_helper("exit 0");
    }
    // A stand-in for our helper: records its arguments, then runs `body` for the openvpn action.
    void fake_helper(const std::string& body) {
        write_text(dir / "nimbex-vpn-helper",
                   "#!/bin/sh\necho \"$@\" >> '" + (dir / "args").string() +
                       "'\ncase \"$1\" in list) exit 3;; esac\n" + body + "\n",
                   0755);
    }
    std::string args() { return read_text(dir / "args"); }
    // A wrapper that accepts the stand-in helper as written now (it checks the digest before each run).
    std::unique_ptr<OpenVPNWrapper> wrapper() {
        auto w = std::make_unique<OpenVPNWrapper>(dir / "openvpn");
        w->_set_helper_digest(SecurityManager::_compute_sha256(dir / "nimbex-vpn-helper"));
        return w;
    }
    TempDir dir;
};

TEST_F(OpenVPNWrapperTest, ConstructorChecksTheProgram) {
    try {
        OpenVPNWrapper w(dir / "missing");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "OpenVPN binary not found: " + (dir / "missing").string());
    }
    OpenVPNWrapper w(dir / "openvpn");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "openvpn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(w.is_connected());
}

TEST_F(OpenVPNWrapperTest, CommandAndCredentialsFile) {
    OpenVPNWrapper w(dir / "openvpn");
    std::string h = (dir / "nimbex-vpn-helper").string();
    EXPECT_EQ(w._start_command("/cfg/a.ovpn", std::nullopt),
              (std::vector<std::string>{h, "openvpn", "--config", "/cfg/a.ovpn"}));
    EXPECT_EQ(w._start_command("/cfg/a.ovpn", std::filesystem::path("/tmp/nimbex_ovpn_x.auth")),
              (std::vector<std::string>{h, "openvpn", "--config", "/cfg/a.ovpn", "--auth-file",
                                        "/tmp/nimbex_ovpn_x.auth"}));

    auto f = OpenVPNWrapper::_write_auth_file("alice", "pä ss", dir.path());
    std::string name = f.filename().string();
    EXPECT_EQ(name.rfind("nimbex_ovpn_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 5), ".auth");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(f), "alice\npä ss\n");
    EXPECT_THROW(OpenVPNWrapper::_write_auth_file("a", "b", dir / "no-such-dir"), std::exception);
}

TEST_F(OpenVPNWrapperTest, PidLines) {
    struct Case {
        std::string out;
        std::vector<int> pids;
    };
    for (const auto& c : std::vector<Case>{{"", {}},
                                           {"123\n", {123}},
                                           {"  12 \n\nabc\n 34\n-5\n7x\n56", {12, 34, 56}}}) {
        EXPECT_EQ(OpenVPNWrapper::_parse_pids(c.out), c.pids) << c.out;
    }
}

TEST_F(OpenVPNWrapperTest, OutputLinesBecomeSignals) {
    struct Case {
        std::string raw;
        int lines, connected;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"   \t", 0, 0, ""},
             {"  plain line  \r", 1, 0, ""},
             {"2026 Initialization Sequence Completed", 1, 1, ""},
             {"AUTH: Received control message: AUTH_FAILED", 1, 0, "Authentication failed"},
             {"TLS Error: TLS key negotiation failed", 1, 0, "TLS Error: TLS Error: TLS key negotiation failed"},
             {"Initialization Sequence Completed after TLS Error", 1, 1, ""},
             {"auth_failed", 1, 0, ""},
             // The helper's own lines: a refusal ends the start, a note is only shown.
             {"nimbex-vpn-helper: refused: profile line 4: \"up\" runs a program", 1, 0,
              "Failed to start OpenVPN: refused: profile line 4: \"up\" runs a program"},
             {"nimbex-vpn-helper: note: profile line 9: skipped \"setenv opt route-method\"", 1, 0, ""}}) {
        OpenVPNWrapper w(dir / "openvpn");
        QSignalSpy lines(&w, &OpenVPNWrapper::log_line);
        QSignalSpy up(&w, &OpenVPNWrapper::connected);
        QSignalSpy errors(&w, &OpenVPNWrapper::error);
        w._handle_output_line(c.raw);
        EXPECT_EQ(lines.count(), c.lines) << c.raw;
        EXPECT_EQ(up.count(), c.connected) << c.raw;
        EXPECT_EQ(errors.count(), c.error.empty() ? 0 : 1) << c.raw;
        if (!c.error.empty() && errors.count()) {
            EXPECT_EQ(errors.at(0).at(0).toString().toStdString(), c.error);
        }
    }
    OpenVPNWrapper w(dir / "openvpn");
    QSignalSpy lines(&w, &OpenVPNWrapper::log_line);
    w._handle_output_line("bad \xff byte");
    ASSERT_EQ(lines.count(), 1);
    EXPECT_EQ(lines.at(0).at(0).toString(), QString::fromUtf8("bad \xEF\xBF\xBD byte"));
}

TEST_F(OpenVPNWrapperTest, DisconnectedIsQueuedToTheOwnersThread) {
    OpenVPNWrapper w(dir / "openvpn");
    QSignalSpy down(&w, &OpenVPNWrapper::disconnected);
    w.disconnect();  // never connected: only the report
    EXPECT_EQ(down.count(), 0);
    ASSERT_TRUE(test::wait_until([&] { return down.count() == 1; }, 30s));
    EXPECT_FALSE(std::filesystem::exists(dir / "args"));  // no command was run

    std::thread([&] { w._safe_emit_disconnected(); }).join();
    ASSERT_TRUE(test::wait_until([&] { return down.count() == 2; }, 30s));
}

TEST_F(OpenVPNWrapperTest, MissingConfigIsReportedAfterTheSweep) {
    auto wp = wrapper();
    OpenVPNWrapper& w = *wp;
    QSignalSpy errors(&w, &OpenVPNWrapper::error);
    w.connect(dir.path().string(), "user", "pass");
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString().toStdString(), "Config file not found: " + dir.path().string());
    EXPECT_EQ(args(), "list --kind openvpn\n");  // the sweep asks our helper, no name pattern
    EXPECT_FALSE(w.auth_file());
}

TEST_F(OpenVPNWrapperTest, TunnelUpThenDisconnect) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper would run through pkexec when not root";
    fake_helper("echo 'Initialization Sequence Completed'\nexec sleep 30");
    auto wp = wrapper();
    OpenVPNWrapper& w = *wp;
    QSignalSpy up(&w, &OpenVPNWrapper::connected);
    QSignalSpy down(&w, &OpenVPNWrapper::disconnected);
    QSignalSpy lines(&w, &OpenVPNWrapper::log_line);
    w.connect((dir / "client.ovpn").string(), "alice", "s3cret-pass");
    ASSERT_TRUE(test::wait_until([&] { return up.count() == 1; }, 30s));
    EXPECT_TRUE(w.is_connected());
    auto auth = w.auth_file();
    ASSERT_TRUE(auth);
    EXPECT_TRUE(std::filesystem::exists(*auth));
    EXPECT_EQ(args().find("s3cret-pass"), std::string::npos);  // the password is never an argument
    EXPECT_NE(args().find("openvpn --config " + (dir / "client.ovpn").string() + " --auth-file " + auth->string()),
              std::string::npos);
    EXPECT_EQ(lines.at(0).at(0).toString().toStdString(),
              "Running: " + (dir / "nimbex-vpn-helper").string() + " openvpn --config " +
                  (dir / "client.ovpn").string() + " --auth-file " + auth->string());

    QSignalSpy again(&w, &OpenVPNWrapper::error);
    w.connect((dir / "client.ovpn").string());  // already up: only a warning
    EXPECT_EQ(again.count(), 0);

    w.disconnect();
    EXPECT_FALSE(w.is_connected());
    EXPECT_FALSE(std::filesystem::exists(*auth));
    ASSERT_TRUE(test::wait_until([&] { return down.count() >= 1; }, 30s));
    test::wait_until([] { return false; }, 300ms);
    EXPECT_EQ(down.count(), 1);  // the monitor does not report this end a second time
}

TEST_F(OpenVPNWrapperTest, ChildEndingByItselfIsReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper would run through pkexec when not root";
    fake_helper("echo 'AUTH: Received control message: AUTH_FAILED'\nexit 1");
    auto wp = wrapper();
    OpenVPNWrapper& w = *wp;
    QSignalSpy down(&w, &OpenVPNWrapper::disconnected);
    QSignalSpy errors(&w, &OpenVPNWrapper::error);
    QSignalSpy up(&w, &OpenVPNWrapper::connected);
    w.connect((dir / "client.ovpn").string(), "alice", "pw");
    ASSERT_TRUE(test::wait_until([&] { return down.count() == 1; }, 30s));
    // The child may be gone before the test could ask the wrapper: its arguments name the file.
    const std::string a = args();
    const size_t at = a.find("--auth-file ");
    ASSERT_NE(at, std::string::npos) << a;
    const std::filesystem::path auth = a.substr(at + 12, a.find('\n', at) - at - 12);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString().toStdString(), "Authentication failed");
    EXPECT_EQ(up.count(), 0);
    EXPECT_FALSE(std::filesystem::exists(auth));
    EXPECT_FALSE(w.is_connected());
}

}  // namespace
}  // namespace nimbex
