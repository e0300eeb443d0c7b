/*
 * Pins down the text WireGuardWrapper reads and produces, then drives whole connect and disconnect
 * runs without a real tunnel. The config tests call its static functions directly: text is parsed
 * into a config, endpoints are resolved, and the result becomes UAPI text or helper arguments. The
 * flow tests put a shell script in the helper's place and learn from the files it writes what it
 * was given, and from signal spies what the wrapper reported. In those that connect through it,
 * the script must be written first, then its digest registered, then connect() called. Tests that
 * run the script need root and are skipped otherwise.
 */
#include "src/wrappers/wireguard_wrapper.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <unistd.h>

#include "src/core/security_manager.h"
#include "src/wrappers/vpn_privilege.h"
#include "tests/wrappers/wrapper_test_util.h"

namespace nimbex {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;
using namespace std::chrono_literals;

const std::string kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";  // 32 bytes
// The same 32 bytes as kKey, so the two must change together: the leading "yAnz" is c8 09 f3.
const std::string kKeyHex = "c809f3e5317e9575c9b5ed78b638b7ce530dabe85ddab614220241801ddf0669";
const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
// The bytes of kPub: "xTIB" is c5 32 01.
const std::string kPubHex = "c53201039adba14be71f886da1d8dbe9eebded08cb111b75340078999aa9f038";

TEST(WireGuardConfigTest, ReadsInterfaceAndPeers) {
    // CR LF, a lone CR and a lone LF are mixed on purpose, as are the cases of section and key
    // names.
    auto c = WireGuardWrapper::_parse_conf_text(
        "# comment\r\n"
        "MTU = 1380\r\n"  // before any header: interface
        "[INTERFACE]\r\n"
        "PrivateKey = " + kKey + "\r\n"
        "Address = 10.99.9.2/24, fd99::2/64\r"
        "address=10.99.10.2/32\n"
        "DNS = 1.1.1.1,9.9.9.9\n"
        "ListenPort = +51821\n"
        "; note = ignored\n"
        "[ Peer ]\n"  // blanks inside the brackets: not a header, lines stay with the interface
        "Unknown = x\n"
        "[Peer]\n"
        "PublicKey = " + kPub + "\n"
        "Endpoint = vpn.example.test:51820 # stays\n"
        "AllowedIPs = 0.0.0.0/0, ::/0,\n"
        "PersistentKeepalive = 25\n"
        "[peer]\n");
    EXPECT_EQ(c.private_key, kKey);
    // The two Address lines add up instead of the second replacing the first. The lone CR after
    // fd99::2/64 has to end its line, or the next "address=" would be swallowed into that value.
    EXPECT_EQ(c.address, (std::vector<std::string>{"10.99.9.2/24", "fd99::2/64", "10.99.10.2/32"}));
    EXPECT_EQ(c.dns, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
    // A leading plus sign is accepted.
    EXPECT_EQ(c.listen_port, 51821);
    EXPECT_EQ(c.mtu, 1380);
    // Two, not three: "[ Peer ]" opens nothing, while the lower-case "[peer]" at the end does,
    // even with no lines under it.
    ASSERT_EQ(c.peers.size(), 2u);
    EXPECT_EQ(c.peers[0].public_key, kPub);
    // A "#" starts a comment at the beginning of a line; after a value it is part of the value.
    EXPECT_EQ(c.peers[0].endpoint, "vpn.example.test:51820 # stays");
    EXPECT_EQ(c.peers[0].allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));  // no empty item
    EXPECT_EQ(c.peers[0].persistent_keepalive, 25);
    EXPECT_TRUE(c.peers[1].public_key.empty());
    EXPECT_TRUE(c.peers[1].allowed_ips.empty());
}

TEST(WireGuardConfigTest, BadNumbersAndMissingFileRaise) {
    // One value with no digits, one with digits and a leftover, one empty. The middle one matters
    // because std::stoi alone would read "1400x" as 1400 without complaint.
    for (const char* text : {"[Peer]\nPersistentKeepalive = often\n", "MTU = 1400x\n", "ListenPort = \n"}) {
        EXPECT_THROW(WireGuardWrapper::_parse_conf_text(text), std::invalid_argument) << text;
    }
    // Only the base class is asked for, so the exact exception for an unreadable file stays open.
    EXPECT_THROW(WireGuardWrapper::_parse_conf("/nonexistent/wg.conf"), std::exception);
}

TEST(WireGuardConfigTest, Base64ToHex) {
    struct Case {
        std::string in, out;
    };
    // Blanks and line breaks inside the text are skipped, and decoding ends at the padding, so "
    // trailing" adds nothing. "/w==" gives ff: the values 63 and 48 are 111111 110000, and the
    // first eight bits make the one byte.
    for (const auto& c : std::vector<Case>{{kKey, kKeyHex}, {"", ""}, {"AAAA", "000000"}, {"AA==", "00"},
                                           {"/w==", "ff"}, {"A A\nA A", "000000"}, {"AA== trailing", "00"}}) {
        EXPECT_EQ(WireGuardWrapper::_b64_to_hex(c.in), c.out) << c.in;
    }
    // None of these forms a full group of four: "AA=" and "AAA" are one short, and a single "A"
    // carries 6 bits, less than a byte. The three letters after "Ä" fall short as well.
    for (const std::string bad : {"AA=", "AAA", "A", "ÄAAA"}) {
        EXPECT_THROW(WireGuardWrapper::_b64_to_hex(bad), std::invalid_argument) << bad;
    }
}

TEST(WireGuardConfigTest, UapiText) {
    // Zero counts as not set: ListenPort=0 must give no listen_port line. The empty line at the
    // end is what closes a set request in the UAPI protocol.
    auto only_iface = WireGuardWrapper::_parse_conf_text("[Interface]\nPrivateKey=" + kKey + "\nListenPort=0\nMTU=0\n");
    EXPECT_EQ(WireGuardWrapper::build_uapi_config(only_iface),
              "set=1\nprivate_key=" + kKeyHex + "\nreplace_peers=true\n\n");

    // Order matters here: in the UAPI a public_key line starts a peer, and the lines after it
    // belong to that peer. The trailing comma in AllowedIPs must not give an empty allowed_ip, and
    // a peer with nothing set still gives its public_key and replace_allowed_ips lines.
    auto full = WireGuardWrapper::_parse_conf_text("[Interface]\nPrivateKey=" + kKey +
                                                  "\nListenPort=51820\n"
                                                  "[Peer]\nPublicKey=" + kPub + "\nPresharedKey=" + kKey +
                                                  "\nEndpoint=203.0.113.7:51820\nAllowedIPs=10.0.0.0/24,\n"
                                                  "PersistentKeepalive=25\n[Peer]\n");
    EXPECT_EQ(WireGuardWrapper::build_uapi_config(full),
              "set=1\nprivate_key=" + kKeyHex + "\nlisten_port=51820\nreplace_peers=true\n"
              "public_key=" + kPubHex + "\npreshared_key=" + kKeyHex + "\nendpoint=203.0.113.7:51820\n"
              "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/24\n"
              "public_key=\nreplace_allowed_ips=true\n\n");
}

TEST(WireGuardConfigTest, EndpointsSplitAndResolveOnce) {
    struct Case {
        std::string in, host, port;
    };
    // Brackets are dropped from the host. Without them, several colons mean a bare IPv6 address,
    // so "2001:db8::1" keeps its last group and has no port.
    for (const auto& c : std::vector<Case>{{"203.0.113.7:51820", "203.0.113.7", "51820"},
                                           {"vpn.example.test:443", "vpn.example.test", "443"},
                                           {"[2001:db8::1]:51820", "2001:db8::1", "51820"},
                                           {"2001:db8::1", "2001:db8::1", ""},
                                           {"host-only", "host-only", ""}}) {
        auto p = split_endpoint(c.in);
        EXPECT_EQ(p.host, c.host) << c.in;
        EXPECT_EQ(p.port, c.port) << c.in;
    }
    WireGuardConfig cfg;
    cfg.peers.resize(4);
    cfg.peers[0].endpoint = "203.0.113.7:51820";
    cfg.peers[1].endpoint = "[2001:db8::1]:51821";
    cfg.peers[2].endpoint = "localhost:51822";  // from the hosts file: no query leaves the machine
    cfg.peers[3].endpoint = "[fe80::1%nimbex0]:51823";
    // The first result is a config whose endpoints hold addresses instead of names, the second the
    // bare addresses without port or brackets. Both follow the order of the peers, so addrs[i]
    // belongs to peers[i].
    auto [resolved, addrs] = WireGuardWrapper::resolve_endpoints(cfg);
    ASSERT_EQ(addrs.size(), 4u);
    // A link-local endpoint keeps its interface for the tunnel program; its host route takes the address.
    EXPECT_EQ(addrs[3], "fe80::1");
    EXPECT_EQ(resolved.peers[3].endpoint, "[fe80::1%nimbex0]:51823");
    EXPECT_EQ(addrs[0], "203.0.113.7");
    EXPECT_EQ(addrs[1], "2001:db8::1");
    // Which family localhost gives depends on the machine, so both answers are accepted.
    EXPECT_TRUE(addrs[2] == "127.0.0.1" || addrs[2] == "::1") << addrs[2];
    EXPECT_EQ(resolved.peers[1].endpoint, "[2001:db8::1]:51821");
    // An IPv6 answer has to be put in brackets again, or its port could not be told from the
    // address.
    EXPECT_EQ(resolved.peers[2].endpoint, addrs[2] == "::1" ? "[::1]:51822" : "127.0.0.1:51822");
}

TEST(WireGuardWrapperTest, HelperArgumentsCarryNoKey) {
    TempDir dir;
    // An empty file will do: nothing is run, and the path only tells the wrapper which folder the
    // helper is in.
    write_text(dir / "wireguard", "", 0755);
    WireGuardWrapper w(dir / "wireguard");
    auto cfg = WireGuardWrapper::_parse_conf_text("[Interface]\nPrivateKey=" + kKey +
                                                 "\nAddress=10.99.9.2/24\nMTU=1400\nDNS=10.99.9.1\n"
                                                 "[Peer]\nPublicKey=" + kPub +
                                                 "\nAllowedIPs=0.0.0.0/0, ::/0, 10.1.0.0/16,\n");
    std::string h = (dir / "nimbex-vpn-helper").string();
    // The endpoint comes from the address list passed in, as this config has no Endpoint line.
    // Each route gets its own flag, and the trailing comma adds no empty one. Neither key may show
    // up, because other users can usually read a process's command line.
    EXPECT_EQ(w._helper_up_args(cfg, "nimbex0", {"203.0.113.7"}),
              (std::vector<std::string>{h, "wg-up", "--iface", "nimbex0", "--address", "10.99.9.2/24", "--mtu", "1400",
                                        "--route", "0.0.0.0/0", "--route", "::/0", "--route", "10.1.0.0/16",
                                        "--endpoint", "203.0.113.7", "--dns", "10.99.9.1"}));
    // The teardown names the interface only: what to remove is what the bring-up recorded.
    EXPECT_EQ(w._helper_down_args("nimbex7"), (std::vector<std::string>{h, "wg-down", "--iface", "nimbex7"}));
}

TEST(VpnPrivilegeTest, ElevationRule) {
    std::vector<std::string> cmd{"/opt/nbx/nimbex-vpn-helper", "wg-up"};
    // Of the three combinations tried, only a false first flag with a true second one puts pkexec
    // in front.
    EXPECT_EQ(vpn::elevate_cmd_for(cmd, true, true), cmd);
    EXPECT_EQ(vpn::elevate_cmd_for(cmd, false, true),
              (std::vector<std::string>{"pkexec", "/opt/nbx/nimbex-vpn-helper", "wg-up"}));
    EXPECT_EQ(vpn::elevate_cmd_for(cmd, false, false), cmd);
    // Checked for root alone: for another user the answer depends on what the machine has
    // installed.
    if (::geteuid() == 0) {
        EXPECT_TRUE(WireGuardWrapper::can_elevate());
        EXPECT_EQ(vpn::elevate_cmd(cmd), cmd);
    }
    // The folder is kept and the file name replaced.
    EXPECT_EQ(vpn::helper_path("/app/resources/bin/linux/wireguard"), "/app/resources/bin/linux/nimbex-vpn-helper");
}

// Gives each test its own folder with a tunnel program that exits at once and a complete config
// with one peer. The helper is left out, so a test that needs one calls fake_helper() and then
// trust().
class WireGuardFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application object has to exist before queued signals can be delivered.
        test::qt_app();
        write_text(dir / "wireguard", "#!/bin/sh\nexit 0\n", 0755);
        write_text(dir / "wg.conf", "[Interface]\nPrivateKey = " + kKey +
                                        "\nAddress = 10.99.9.2/24\nDNS = 10.99.9.1\n[Peer]\nPublicKey = " + kPub +
                                        "\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 10.99.9.0/24\n");
    }
    // A stand-in helper: records its arguments and standard input, then acts as told.
    void fake_helper(const std::string& body) {
        // Arguments are appended, one line per run, so bring-up and teardown can both be found
        // later. Standard input is overwritten and holds the latest run only. The cat returns at
        // end of input, so the body runs only once the caller has closed the pipe.
        write_text(dir / "nimbex-vpn-helper",
                   "#!/bin/sh\necho \"$@\" >> '" + (dir / "args").string() + "'\ncat > '" + (dir / "stdin").string() +
                       "'\n" + body + "\n",
                   0755);
    }
    // The wrapper checks the helper's digest before each run: it is told the stand-in's.
    void trust(WireGuardWrapper& w) { w._set_helper_digest(SecurityManager::_compute_sha256(dir / "nimbex-vpn-helper")); }
    TempDir dir;
};

TEST_F(WireGuardFlowTest, ChecksBeforeStarting) {
    WireGuardWrapper none;
    EXPECT_TRUE(none.parsed().peers.empty());
    EXPECT_FALSE(none.get_status());
    EXPECT_TRUE(WireGuardWrapper::is_available());

    struct Case {
        std::optional<std::filesystem::path> binary;
        std::string config, message;
    };
    write_text(dir / "nokey.conf", "[Interface]\nAddress = 10.0.0.2/32\n");
    // The order of the checks shows in the first case: config and binary are both missing, and the
    // config is reported. A folder does not count as a config even though it exists, and the key
    // is looked at last.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, (dir / "missing.conf").string(), "Config not found: " + (dir / "missing.conf").string()},
             {std::nullopt, (dir / "wg.conf").string(), "wireguard-go binary not found in resources."},
             {dir / "nope", (dir / "wg.conf").string(), "wireguard-go binary not found in resources."},
             {dir / "wireguard", dir.path().string(), "Config not found: " + dir.path().string()},
             {dir / "wireguard", (dir / "nokey.conf").string(), "Invalid config: no PrivateKey found."}}) {
        WireGuardWrapper w(c.binary);
        QSignalSpy errors(&w, &WireGuardWrapper::error);
        w.connect(c.config);
        // Read without waiting: these errors must be sent before connect() returns.
        ASSERT_EQ(errors.count(), 1) << c.config;
        EXPECT_EQ(errors.at(0).at(0).toString().toStdString(), c.message);
    }
    write_text(dir / "bad.conf", "[Interface]\nPrivateKey = " + kKey + "\nMTU = big\n");
    WireGuardWrapper w(dir / "wireguard");
    // A malformed number leaves connect() as an exception, unlike the failures above, which arrive
    // through the error signal.
    EXPECT_THROW(w.connect((dir / "bad.conf").string()), std::invalid_argument);
}

TEST_F(WireGuardFlowTest, DisconnectWhileIdleConfirmsAtOnce) {
    // Present so that an unwanted run would leave an args file behind.
    fake_helper("exit 0");
    WireGuardWrapper w(dir / "wireguard");
    QSignalSpy down(&w, &WireGuardWrapper::disconnected);
    w.disconnect();
    EXPECT_EQ(down.count(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "args"));  // nothing was run
}

TEST_F(WireGuardFlowTest, FailedSetupReportsHelperText) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper would run through pkexec when not root";
    struct Case {
        std::string body, message;
    };
    // What the helper writes to standard error becomes the message; with nothing written, a fixed
    // text takes its place.
    for (const auto& c : std::vector<Case>{
             {"echo 'ERROR: WireGuard socket not created' >&2; exit 1",
              "WireGuard setup failed: ERROR: WireGuard socket not created"},
             {"exit 1", "WireGuard setup failed: Unknown error"}}) {
        // Each round rewrites the script and so changes its digest, which is why trust() has to
        // come after this and be repeated.
        fake_helper(c.body);
        WireGuardWrapper w(dir / "wireguard");
        trust(w);
        QSignalSpy errors(&w, &WireGuardWrapper::error);
        QSignalSpy up(&w, &WireGuardWrapper::connected);
        w.connect((dir / "wg.conf").string());
        ASSERT_TRUE(test::wait_until([&] { return errors.count() > 0; }, 30s));
        EXPECT_EQ(errors.at(0).at(0).toString().toStdString(), c.message);
        EXPECT_EQ(up.count(), 0);
        EXPECT_FALSE(w.is_connected());
    }
}

TEST_F(WireGuardFlowTest, KeyGoesOnStdinAndDnsProblemAndDropAreReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper would run through pkexec when not root";
    // The word after "DNS=" gives the state and the rest of the line the reason. The DNS failure
    // must not stop the tunnel from counting as up.
    fake_helper(
        "case \"$1\" in wg-up) echo 'DNS=unavailable resolvconf not found'; echo 'PID=1 START=0'; echo OK;; esac\n"
        "exit 0");
    WireGuardWrapper w(dir / "wireguard");
    trust(w);
    QSignalSpy up(&w, &WireGuardWrapper::connected);
    QSignalSpy down(&w, &WireGuardWrapper::disconnected);
    QSignalSpy lines(&w, &WireGuardWrapper::log_line);
    // The name must belong to no real interface, since the drop checked further down depends on
    // its absence.
    w.connect((dir / "wg.conf").string(), "nimbex-fake9");
    ASSERT_TRUE(test::wait_until([&] { return up.count() == 1; }, 30s));
    EXPECT_TRUE(w.is_connected());
    EXPECT_EQ(w.get_status(), "connected");

    std::string args = read_text(dir / "args");
    // The key must be missing in both spellings, base64 and hex.
    EXPECT_EQ(args.find(kKey), std::string::npos);
    EXPECT_EQ(args.find(kKeyHex), std::string::npos);
    // There is no --mtu, because the config sets none.
    EXPECT_NE(args.find("wg-up --iface nimbex-fake9 --address 10.99.9.2/24 --route 10.99.9.0/24 "
                        "--endpoint 203.0.113.7 --dns 10.99.9.1"),
              std::string::npos)
        << args;
    // The key travels in this text. It has to be read before the teardown runs, as that run
    // overwrites the file.
    EXPECT_EQ(read_text(dir / "stdin"), w._build_uapi_config());

    // False rather than empty: the helper did report on DNS, and the report was a failure.
    EXPECT_EQ(w.dns_applied(), std::optional<bool>(false));
    EXPECT_EQ(w.dns_problem(), "resolvconf not found");

    // No interface "nimbex-fake9" exists: the monitor reports the tunnel as gone.
    ASSERT_TRUE(test::wait_until([&] { return down.count() == 1; }, 30s));
    EXPECT_FALSE(w.is_connected());
    // The DNS line follows the connected signal: by the drop it has surely been sent.
    QStringList texts;
    for (const auto& l : lines) texts << l.at(0).toString();
    EXPECT_TRUE(texts.contains(QStringLiteral("✓ WireGuard tunnel established!"))) << texts.join("|").toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("⚠ DNS servers not set: resolvconf not found")));
    // ...and clears what the dead tunnel left (its DNS record, endpoint route, program).
    EXPECT_TRUE(test::wait_until(
        [&] { return read_text(dir / "args").find("wg-down --iface nimbex-fake9\n") != std::string::npos; },
        30s));
}

TEST_F(WireGuardFlowTest, TeardownAddressesTheTunnelsInterfaceAndReportsFailure) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper would run through pkexec when not root";
    // Bring-up succeeds and only the teardown fails, with its reason on standard error.
    fake_helper("case \"$1\" in wg-down) echo 'refused by policy' >&2; exit 1;; esac\necho OK; exit 0");
    WireGuardWrapper w(dir / "wireguard");
    trust(w);
    QSignalSpy down(&w, &WireGuardWrapper::disconnected);
    QSignalSpy errors(&w, &WireGuardWrapper::error);
    w.connect((dir / "wg.conf").string(), "nimbex-fake8");
    // With no such interface, the monitor may report the drop before this poll ever sees the
    // connected state, so either one ends the wait.
    ASSERT_TRUE(test::wait_until([&] { return w.is_connected() || down.count() > 0; }, 30s));
    // Called directly so that the teardown has finished by the time the checks below read its
    // results.
    w._do_disconnect();
    // The line break in the searched text proves that no further argument follows the name.
    EXPECT_NE(read_text(dir / "args").find("wg-down --iface nimbex-fake8\n"), std::string::npos);
    // At least one, because the monitor may have reported the drop as well.
    ASSERT_GE(down.count(), 1);
    // A refused teardown still leaves the wrapper disconnected.
    EXPECT_FALSE(w.is_connected());
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString().toStdString(), "WireGuard disconnect failed: refused by policy");
}

}  // namespace
}  // namespace nimbex
