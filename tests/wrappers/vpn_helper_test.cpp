// The privileged helper refuses every argument it was not built for, before it does anything.
#include <gtest/gtest.h>

#include <unistd.h>

#include "src/utils/process_runner.h"
#include "tests/wrappers/wrapper_test_util.h"

namespace nimbex {
namespace {

using test::TempDir;
using test::write_text;

const std::string kHelper = std::string(NIMBEX_TEST_APP_ROOT) + "/resources/bin/linux/nimbex-vpn-helper";

struct Case {
    std::vector<std::string> args;
    std::string refusal;  // expected in the output
    std::string stdin_text = "set=1\nprivate_key=00\n\n";
    std::map<std::string, std::string> env = {};
};

ProcessRunner::Result run_helper(const Case& c) {
    std::vector<std::string> argv{kHelper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions opts;
    opts.stdin_mode = StdinMode::Pipe;
    opts.stdin_data = c.stdin_text;
    opts.env_set = c.env;
    opts.env_unset = {"PKEXEC_UID"};
    if (c.env.count("PKEXEC_UID")) opts.env_unset.clear();
    return ProcessRunner::run(argv, opts, std::chrono::seconds(20));
}

TEST(VpnHelperTest, RefusesBadArguments) {
    ASSERT_TRUE(std::filesystem::exists(kHelper)) << kHelper;
    const std::string own_pid = std::to_string(::getpid());
    const std::vector<Case> cases = {
        {{}, "missing action"},
        {{"sh", "-c", "id"}, "unknown action: sh"},
        {{"wg-up", "--iface", "eth0"}, "invalid interface name: eth0"},
        {{"wg-up", "--iface", "nimbex"}, "invalid interface name: nimbex"},
        {{"wg-up", "--iface", "nimbex0;reboot"}, "invalid interface name"},
        {{"wg-up", "--iface", "nimbex0123456789"}, "invalid interface name"},
        {{"wg-up", "--iface", "nimbex0", "--iface", "nimbex1"}, "option given twice: --iface"},
        {{"wg-up", "--iface", "nimbex0", "--private-key", "abc"}, "unknown option: --private-key"},
        {{"wg-up", "--iface", "nimbex0", "--address"}, "missing value for --address"},
        {{"wg-up", "--iface", "nimbex0", "--address", ""}, "invalid value for --address"},
        {{"wg-up", "--iface", "nimbex0", "--address", "10.0.0.1\nup"}, "invalid value for --address"},
        {{"wg-up", "--iface", "nimbex0", "--address", "10.0.0.1/33"}, "invalid address: 10.0.0.1/33"},
        {{"wg-up", "--iface", "nimbex0", "--address", "$(reboot)"}, "invalid address"},
        {{"wg-up", "--iface", "nimbex0", "--route", "10.0.0.0"}, "invalid route: 10.0.0.0"},
        {{"wg-up", "--iface", "nimbex0", "--route", "fd00::/129"}, "invalid route"},
        {{"wg-up", "--iface", "nimbex0", "--endpoint", "vpn.example.test"}, "invalid endpoint"},
        {{"wg-up", "--iface", "nimbex0", "--endpoint", "10.0.0.1:51820"}, "invalid endpoint"},
        {{"wg-up", "--iface", "nimbex0", "--dns", "1.1.1.1; reboot"}, "invalid DNS server"},
        {{"wg-up", "--iface", "nimbex0", "--mtu", "99999"}, "invalid MTU"},
        {{"wg-up", "--iface", "nimbex0", "--mtu", "-1"}, "invalid MTU"},
        {{"wg-up", "--iface", "nimbex0"}, "UAPI text must begin with set=1", "get=1\n\n"},
        {{"wg-up", "--iface", "nimbex0"}, "UAPI text must end with an empty line", "set=1\nprivate_key=00\n"},
        {{"wg-up", "--iface", "nimbex0"}, "unexpected UAPI line: fwmark", "set=1\nfwmark=1\n\n"},
        {{"wg-up", "--iface", "nimbex0"}, "unexpected UAPI line", "set=1\nprivate_key=00\n\nget=1\n\n"},
        {{"wg-down", "--iface", "nimbex0", "--dns", "1.1.1.1"}, "unknown option: --dns"},
        {{"wg-down", "--iface", "lo"}, "invalid interface name: lo"},
        {{"dns-set", "--iface", "nimbex0"}, "missing --dns"},
        {{"dns-restore"}, "missing --iface"},
        {{"kill", "--pid", "abc", "--signal", "15"}, "invalid pid: abc"},
        {{"kill", "--pid", "1", "--signal", "9"}, "invalid pid: 1"},
        {{"kill", "--pid", own_pid, "--signal", "2"}, "invalid signal: 2"},
        {{"kill", "--pid", own_pid}, "missing --signal"},
        {{"list", "--kind", "sshd"}, "invalid kind: sshd"},
        {{"openvpn", "--config", "client.ovpn"}, "config path must be absolute"},
        {{"openvpn", "--config", "/nonexistent/client.ovpn"}, "config is not a file"},
        {{"openvpn", "--config", "/tmp"}, "config is not a file"},
    };
    for (const auto& c : cases) {
        auto r = run_helper(c);
        std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : "");
        EXPECT_EQ(r.exit_code, 2) << what << ": " << r.output;
        EXPECT_NE(r.output.find("refused: " + c.refusal), std::string::npos) << what << ": " << r.output;
    }
}

TEST(VpnHelperTest, OnlyTheCallersOwnFilesAndProcesses) {
    if (::geteuid() != 0) GTEST_SKIP() << "the caller's identity through PKEXEC_UID is only read when root";
    TempDir dir;
    write_text(dir / "client.ovpn", "client\n", 0600);   // root's own file, not another user's
    write_text(dir / "open.auth", "u\np\n", 0644);       // readable by others
    write_text(dir / "good.auth", "u\np\n", 0600);
    std::filesystem::create_symlink(dir / "good.auth", dir / "link.auth");
    std::map<std::string, std::string> nobody{{"PKEXEC_UID", "65534"}};
    const std::string cfg = (dir / "client.ovpn").string();
    const std::vector<Case> cases = {
        {{"openvpn", "--config", cfg}, "config is not readable by the caller", "", nobody},
        {{"openvpn", "--config", "/etc/shadow"}, "config is not readable by the caller", "", nobody},
        {{"openvpn", "--config", cfg, "--auth-file", (dir / "open.auth").string()}, "credentials file must be"},
        {{"openvpn", "--config", cfg, "--auth-file", (dir / "link.auth").string()}, "credentials file must be"},
        {{"openvpn", "--config", cfg, "--auth-file", "good.auth"}, "credentials path must be absolute"},
    };
    for (const auto& c : cases) {
        auto r = run_helper(c);
        EXPECT_EQ(r.exit_code, 2) << c.args.back() << ": " << r.output;
        EXPECT_NE(r.output.find("refused: " + c.refusal), std::string::npos) << c.args.back() << ": " << r.output;
    }
    // A pid the helper never started is not signalled, whoever asks: here the test itself.
    auto r = run_helper({{"kill", "--pid", std::to_string(::getpid()), "--signal", "15"}, ""});
    EXPECT_EQ(r.exit_code, 3) << r.output;
    EXPECT_NE(r.output.find("was not started by this helper"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace nimbex
