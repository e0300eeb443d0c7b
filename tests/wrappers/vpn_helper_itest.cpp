// The helper's route and port checks against a real kernel and a real openvpn, in a network
// namespace of the test's own: the kernel's answers over route netlink, profiles whose tunnel
// network takes in a network of another interface, and connection entries that would bind a
// privileged port.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tests/wrappers/netns_fixture.h"
#include "tools/nimbex-vpn-helper/helper_core.h"

namespace nimbex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::kToolDir;
using test::NetnsGuard;
using test::run_cmd;

class VpnHelperNamespaceTest : public test::NamespacePairTest {
protected:
    void SetUp() override {
        make_openvpn_namespaces("vh");
        // A skip or a fatal failure inside a called function ends that function alone. Without
        // this check the commands below would run against namespaces that do not exist.
        if (IsSkipped() || HasFatalFailure()) return;
        // A second LAN on the client's link, a network routed beyond the server side, and a
        // policy table that sends one network elsewhere.
        for (const auto& cmd : std::vector<std::vector<std::string>>{
                 {"ip", "-n", ns_client, "address", "add", "192.0.2.1/24", "dev", "veth-c"},
                 {"ip", "-n", ns_client, "route", "add", "198.51.100.0/24", "via", "10.99.0.2"},
                 {"ip", "-n", ns_client, "route", "add", "default", "via", "10.99.0.2", "table", "100"},
                 {"ip", "-n", ns_client, "rule", "add", "to", "203.0.113.0/24", "table", "100"}}) {
            auto r = run_cmd(cmd);
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
        ASSERT_FALSE(test::make_test_cert(dir.path(), "c").empty());
    }

    void TearDown() override {
        remove_namespaces();
        run_cmd({(kToolDir / "nimbex-vpn-helper").string(), "list", "--kind", "openvpn"});
    }

    // A client profile around `lines`: keys beside it, quick turns between connection entries.
    std::string profile(const std::string& lines) const {
        // The one-second values let openvpn give up on an entry and try the next one, so that
        // several get their turn within the five seconds the test watches. The caller's lines come
        // last and can therefore open connection blocks of their own.
        return "dev tun\ncert c.crt\nkey c.key\npeer-fingerprint "
               "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\n"
               "tls-client\nconnect-retry 1\nserver-poll-timeout 1\nverb 3\n" +
               lines;
    }

    // Local ports below 1024 of the sockets in the namespace of process `pid`.
    static std::set<int> privileged_ports(int pid) {
        std::set<int> ports;
        for (const char* table : {"udp", "udp6", "tcp", "tcp6"}) {
            // /proc/<pid>/net shows the tables of that process's namespace, whichever one the test
            // is in. Once the process is gone the files cannot be opened, the loops read nothing
            // and the result is empty.
            std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
            std::string line;
            std::getline(in, line);  // heading
            while (std::getline(in, line)) {
                std::istringstream words(line);
                std::string slot, local;
                words >> slot >> local;
                const auto colon = local.rfind(':');
                if (colon == std::string::npos) continue;
                // The kernel writes the local address as hexadecimal address, colon, port: a field
                // ending in ":0063" means port 99. Searching for the last colon keeps the address
                // part out of the number.
                const int port = std::stoi(local.substr(colon + 1), nullptr, 16);
                if (port > 0 && port < 1024) ports.insert(port);
            }
        }
        return ports;
    }

    test::TempDir dir;
};

TEST_F(VpnHelperNamespaceTest, TheKernelTellsItsNetworksAndRoutes) {
    // The kernel answers for the namespace the caller is in, so the guard has to be entered before
    // the view is taken and must stay in place for the lookups.
    NetnsGuard in_client(ns_client);
    ASSERT_TRUE(in_client.ok());
    const nvh::NetworkView view = nvh::kernel_network_view();
    std::set<std::string> connected;
    for (const auto& r : view.connected()) connected.insert(nvh::network_text(r.net) + " " + r.dev);
    for (const char* n : {"10.99.0.0/24 veth-c", "192.0.2.0/24 veth-c", "127.0.0.0/8 lo", "192.0.2.1/32 veth-c"})
        EXPECT_TRUE(connected.count(n)) << n;
    // rfind() with position 0 tests for a prefix. The network behind the gateway also leaves
    // through veth-c, but it is reached through a route, so it must not be listed as the
    // interface's own.
    for (const auto& n : connected) EXPECT_EQ(n.rfind("198.51.100.0/24", 0), std::string::npos) << "routed, not connected";

    struct Row {
        std::string address, route, dev;
        unsigned table;
        bool unicast;
    };
    // The third address matches the policy rule and is answered by the default route of table 100,
    // not by the main table. The last is the client's own address: it comes from the kernel's
    // local table, 255, and is not a unicast route.
    for (const auto& r : std::vector<Row>{{"192.0.2.254", "192.0.2.0/24", "veth-c", nvh::kMainTable, true},
                                          {"198.51.100.7", "198.51.100.0/24", "veth-c", nvh::kMainTable, true},
                                          {"203.0.113.1", "0.0.0.0/0", "veth-c", 100, true},
                                          {"10.99.0.1", "10.99.0.1/32", "veth-c", 255, false}}) {
        SCOPED_TRACE(r.address);
        const auto got = view.lookup(nvh::need_ip("address", r.address, false));
        ASSERT_TRUE(got);
        EXPECT_EQ(nvh::network_text(got->net), r.route);
        EXPECT_EQ(got->dev, r.dev);
        EXPECT_EQ(got->table, r.table);
        EXPECT_EQ(got->unicast, r.unicast);
    }
    EXPECT_FALSE(view.lookup(nvh::need_ip("address", "8.8.8.8", false))) << "no default route in the namespace";
}

// Every profile of the table is refused, or openvpn runs on it and binds no port below 1024 in
// any of its connection entries; the wide tunnel networks are refused before anything starts and
// leave the routes as they were.
TEST_F(VpnHelperNamespaceTest, RootNeverRoutesAroundTheTunnelNorBindsAPrivilegedPort) {
    const std::string helper = (kToolDir / "nimbex-vpn-helper").string();
    struct Row {
        std::string lines;
        std::string refusal;  // empty: accepted
    };
    // An entry that binds port 99. Followed by harmless entries it still has to be refused,
    // because openvpn may use each entry in turn.
    const std::string udp99 = "<connection>\nremote 10.99.0.2 1194 udp\nport 99\n</connection>\n";
    const std::vector<Row> rows = {
        {"nobind\nremote 10.99.0.2 1194\ntopology subnet\nifconfig 192.0.0.77 255.255.0.0\n"
         "route 0.0.0.0 128.0.0.0 192.0.2.254\n",
         "declares the tunnel network 192.0.0.0/16, which overlaps 192.0.2.0/24 of the interface veth-c"},
        {"nobind\nremote 10.99.0.2 1194\ntopology subnet\nifconfig 192.0.0.77 255.255.0.0\n"
         "route-gateway 192.0.2.254\nredirect-gateway def1\n",
         "overlaps 192.0.2.0/24 of the interface veth-c"},
        {"nobind\nremote 10.99.0.2 1194\ntopology subnet\nifconfig 198.51.0.2 255.255.0.0\n"
         "route 0.0.0.0 128.0.0.0 198.51.100.1\n",
         "reaches through veth-c (route 198.51.100.0/24)"},
        {udp99 + "<connection>\nremote 10.99.0.2 1195 udp\nport 1194\n</connection>\n", "local port 99"},
        {udp99 + "<connection>\nremote 10.99.0.2 1195 udp\nnobind\n</connection>\n", "local port 99"},
        {udp99 + "<connection>\nremote 10.99.0.2 1195 tcp-client\nhttp-proxy 10.99.0.2 3128\n</connection>\n",
         "local port 99"},
        {"port 99\n<connection>\nremote 10.99.0.2 1194 udp\n</connection>\nnobind\n", "local port 99"},
        {"proto tcp-client\nremote 10.99.0.2 1194 udp\nport 99\n", "local port 99"},
        // The last "port" or "lport" is the port bound.
        {"proto udp\nremote 10.99.0.2 1194\nlport 2000\nport 99\n", "local port 99"},
        {"proto tcp-server\nlport 2000\nport 99\n", "local port 99"},
        {"<connection>\nremote 10.99.0.2 1194 udp\nlport 2000\nport 99\n</connection>\n", "local port 99"},
        {"lport 2000\n<connection>\nremote 10.99.0.2 1194 tcp-client\nport 99\n</connection>\n", "local port 99"},
        // Accepted: what these bind is no privileged port.
        {"nobind\nremote 10.99.0.2 1194\ntopology subnet\nifconfig 10.8.0.2 255.255.255.0\n"
         "route 0.0.0.0 128.0.0.0 10.8.0.1\n",
         ""},
        {"client\nproto udp\nremote 10.99.0.2 1194\nport 99\n", ""},
        {"nobind\n" + udp99, ""},
        {"<connection>\nremote 10.99.0.2 1194 udp\n</connection>\nport 99\n", ""},
        {"proto udp\nremote 10.99.0.2 1194 tcp-client\nport 99\n", ""},
        {"<connection>\nremote 10.99.0.2 1194 tcp-client\nport 99\n</connection>\n"
         "<connection>\nremote 10.99.0.2 1195 udp\nport 5000\n</connection>\n",
         ""},
        {"proto udp\nremote 10.99.0.2 1194\nport 99\nlport 2000\n", ""},
        {"proto udp\nremote 10.99.0.2 1194\nlport 99\nport 2000\n", ""},
        {"lport 99\n<connection>\nremote 10.99.0.2 1194 udp\nport 5000\n</connection>\n", ""},
        {"<connection>\nremote 10.99.0.2 1194 udp\nlport 5000\n</connection>\nport 99\n", ""},
    };
    // Taken once before the first profile and compared after the last, so a route left behind by
    // any row shows at the end.
    const std::string routes_before = routes(ns_client, "-4");
    NetnsGuard in_client(ns_client);
    ASSERT_TRUE(in_client.ok());
    for (const auto& r : rows) {
        SCOPED_TRACE(r.lines);
        test::write_text(dir / "p.ovpn", profile(r.lines), 0600);
        ProcessRunner vpn;
        // The child inherits the client namespace entered above, so the helper judges the profile
        // against the networks set up there.
        vpn.start({helper, "openvpn", "--config", (dir / "p.ovpn").string()});
        std::string out;
        std::set<int> bound;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < until) {
            // The sockets are sampled on each turn and collected over the whole window, because
            // openvpn closes one entry's socket before it goes on to the next. A single look could
            // miss the entry that matters.
            for (int p : privileged_ports(vpn.pid())) bound.insert(p);
            auto line = vpn.read_line(100ms);
            if (!line) break;  // the helper ended
            out += *line + "\n";
        }
        vpn.terminate();
        const auto code = vpn.wait_for(20s);
        // No exit code means the helper did not end within 20 seconds. It is then killed so that
        // it does not run on beside the next row.
        if (!code) vpn.kill();
        EXPECT_EQ(bound, std::set<int>{}) << out;
        if (!r.refusal.empty()) {
            // An empty optional is unequal to 2, so a helper that had to be killed fails this
            // check too.
            EXPECT_EQ(code, 2) << out;
            EXPECT_NE(out.find("nimbex-vpn-helper: refused: "), std::string::npos) << out;
            EXPECT_NE(out.find(r.refusal), std::string::npos) << out;
            // openvpn prints its version when it starts. The text therefore shows for a refused
            // profile that openvpn was not launched, and for an accepted one that it really ran
            // and the empty port set means something.
            EXPECT_EQ(out.find("OpenVPN 2"), std::string::npos) << "openvpn started";
        } else {
            EXPECT_NE(out.find("OpenVPN 2"), std::string::npos) << "openvpn ran: " << out;
        }
    }
    EXPECT_EQ(routes(ns_client, "-4"), routes_before);
}

}  // namespace
}  // namespace nimbex
