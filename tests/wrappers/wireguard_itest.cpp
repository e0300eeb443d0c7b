// A real user-space WireGuard tunnel between two network namespaces made by the test, brought up
// and torn down by the wrapper through our helper. Nothing outside those namespaces is touched:
// the test thread enters the client namespace, so the wrapper's threads, the helper and the
// tunnel program all run there.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <csignal>

#include "src/wrappers/wireguard_wrapper.h"
#include "tests/wrappers/wireguard_fixture.h"

namespace nimbex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::kToolDir;
using test::NetnsGuard;
using test::WireGuardTunnelTest;

ProcessRunner::Result run(const std::vector<std::string>& argv) { return test::run_cmd(argv); }

TEST_F(WireGuardTunnelTest, SplitTunnelCarriesTrafficAndTearsDown) {
    std::string config = write_config("10.99.9.0/24");
    NetnsGuard in_client(ns_client);
    ASSERT_TRUE(in_client.ok());
    {
        WireGuardWrapper w(kToolDir / "wireguard");
        QSignalSpy up(&w, &WireGuardWrapper::connected);
        QSignalSpy errors(&w, &WireGuardWrapper::error);
        QSignalSpy down(&w, &WireGuardWrapper::disconnected);
        w.connect(config, client_iface);
        ASSERT_TRUE(test::wait_until([&] { return up.count() + errors.count() > 0; }, 40s));
        ASSERT_EQ(errors.count(), 0) << errors.at(0).at(0).toString().toStdString();
        EXPECT_TRUE(w.is_connected());
        EXPECT_TRUE(client_iface_exists());
        EXPECT_NE(client_routes("-4").find("10.99.9.0/24 dev " + client_iface), std::string::npos)
            << client_routes("-4");
        EXPECT_TRUE(traffic_through_tunnel());

        w.disconnect();
        ASSERT_TRUE(test::wait_until([&] { return down.count() == 1; }, 30s));
        EXPECT_FALSE(w.is_connected());
        EXPECT_FALSE(client_iface_exists());
        EXPECT_TRUE(helper_records("wireguard", client_iface).empty()) << "no tunnel program of ours is left";
    }
}

TEST_F(WireGuardTunnelTest, FullTunnelRoutesBothFamiliesAndReportsADrop) {
    std::string config = write_config("0.0.0.0/0, ::/0");
    NetnsGuard in_client(ns_client);
    ASSERT_TRUE(in_client.ok());
    WireGuardWrapper w(kToolDir / "wireguard");
    QSignalSpy up(&w, &WireGuardWrapper::connected);
    QSignalSpy errors(&w, &WireGuardWrapper::error);
    QSignalSpy down(&w, &WireGuardWrapper::disconnected);
    w.connect(config, client_iface);
    ASSERT_TRUE(test::wait_until([&] { return up.count() + errors.count() > 0; }, 40s));
    ASSERT_EQ(errors.count(), 0) << errors.at(0).at(0).toString().toStdString();

    std::string v4 = client_routes("-4");
    EXPECT_NE(v4.find("0.0.0.0/1 dev " + client_iface), std::string::npos) << v4;
    EXPECT_NE(v4.find("128.0.0.0/1 dev " + client_iface), std::string::npos) << v4;
    // The endpoint keeps its way out beside the tunnel.
    EXPECT_NE(v4.find("10.99.0.2 dev veth-c"), std::string::npos) << v4;
    if (fs::exists("/proc/sys/net/ipv6")) {
        std::string v6 = client_routes("-6");
        EXPECT_NE(v6.find("::/1 dev " + client_iface), std::string::npos) << v6;
        EXPECT_NE(v6.find("8000::/1 dev " + client_iface), std::string::npos) << v6;
    }
    EXPECT_TRUE(traffic_through_tunnel());

    // The tunnel program dies: the wrapper reports the tunnel as down by itself.
    auto pids = helper_records("wireguard", client_iface);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    ASSERT_TRUE(test::wait_until([&] { return down.count() == 1; }, 60s));
    EXPECT_FALSE(w.is_connected());

    // What the dead tunnel left behind is removed without a disconnect: the endpoint route.
    EXPECT_TRUE(test::wait_until(
        [&] { return client_routes("-4").find("10.99.0.2 dev veth-c") == std::string::npos; }, 60s))
        << client_routes("-4");
}

// A profile as providers write it: a search domain beside the name server, a bare AllowedIPs
// address (a host route), a trailing comma. The wrapper and the helper agree on it and it comes up.
TEST_F(WireGuardTunnelTest, ProviderProfileWithSearchDomainAndBareAllowedIpComesUp) {
    // resolvconf would change this machine's own name servers: the namespace does not hold them.
    if (ProcessRunner::find_system_program("resolvconf")) GTEST_SKIP() << "resolvconf is installed here";
    test::write_text(dir / "provider.conf",
                     "[Interface]\nPrivateKey = " + client_keys.priv_b64 +
                         "\nAddress = 10.99.9.2/32,\nDNS = 10.99.9.1, vpn.example\n\n[Peer]\nPublicKey = " +
                         server_keys.pub_b64 + "\nEndpoint = 10.99.0.2:51820\nAllowedIPs = 10.99.9.1\n",
                     0600);
    NetnsGuard in_client(ns_client);
    ASSERT_TRUE(in_client.ok());
    WireGuardWrapper w(kToolDir / "wireguard");
    QSignalSpy up(&w, &WireGuardWrapper::connected);
    QSignalSpy errors(&w, &WireGuardWrapper::error);
    QSignalSpy down(&w, &WireGuardWrapper::disconnected);
    w.connect((dir / "provider.conf").string(), client_iface);
    ASSERT_TRUE(test::wait_until([&] { return up.count() + errors.count() > 0; }, 40s));
    ASSERT_EQ(errors.count(), 0) << errors.at(0).at(0).toString().toStdString();
    // Only the host route carries the server's address: the address has no network of its own.
    std::string v4 = client_routes("-4");
    EXPECT_NE(v4.find("10.99.9.1 dev " + client_iface), std::string::npos) << v4;
    EXPECT_EQ(v4.find("10.99.9.0/24"), std::string::npos) << v4;
    EXPECT_TRUE(traffic_through_tunnel());
    // The helper took the search domain and went on to the name servers (none can be set here).
    EXPECT_EQ(w.dns_applied(), std::optional<bool>(false));
    EXPECT_EQ(w.dns_problem(), "resolvconf not found");

    w.disconnect();
    ASSERT_TRUE(test::wait_until([&] { return down.count() == 1; }, 30s));
    EXPECT_FALSE(client_iface_exists());
}

// Teardown and DNS steps act only on what this caller's bring-up recorded: another user is
// refused, and an interface or route nobody's bring-up made is never removed.
TEST_F(WireGuardTunnelTest, TeardownTouchesOnlyWhatThisCallersBringUpMade) {
    const std::string helper = (kToolDir / "nimbex-vpn-helper").string();
    const std::string hand_iface = "nimbex-h" + id;
    auto as = [&](uid_t uid, std::vector<std::string> args, const std::string& input = {}) {
        ProcessOptions opts;
        opts.env_set = {{"PKEXEC_UID", std::to_string(uid)}};
        opts.stdin_mode = StdinMode::Pipe;
        opts.stdin_data = input;
        args.insert(args.begin(), helper);
        return ProcessRunner::run(args, opts, 30s);
    };
    constexpr uid_t kOwner = 65534, kOther = 65533;
    NetnsGuard in_client(ns_client);
    ASSERT_TRUE(in_client.ok());
    const std::string uapi = "set=1\nprivate_key=" + client_keys.priv_hex + "\nreplace_peers=true\npublic_key=" +
                             server_keys.pub_hex + "\nendpoint=10.99.0.2:51820\npersistent_keepalive_interval=1\n"
                             "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n\n";
    auto upr = as(kOwner, {"wg-up", "--iface", client_iface, "--address", "10.99.9.2/24", "--route", "0.0.0.0/0",
                           "--endpoint", "10.99.0.2"},
                  uapi);
    ASSERT_EQ(upr.exit_code, 0) << upr.output;
    // Things nobody's bring-up made: an interface of our name pattern and a route.
    auto made = run({"ip", "link", "add", hand_iface, "type", "veth", "peer", "name", "nbxhp" + id});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    ASSERT_EQ(run({"ip", "route", "add", "10.55.0.0/24", "dev", "veth-c"}).exit_code, 0);
    auto endpoint_route = [&] { return client_routes("-4").find("10.99.0.2 dev veth-c") != std::string::npos; };
    ASSERT_TRUE(endpoint_route()) << client_routes("-4");
    int pid = helper_records("wireguard", client_iface).at(0);

    struct Try {
        std::vector<std::string> args;
        std::string input;
    };
    for (const auto& t : std::vector<Try>{{{"wg-down", "--iface", client_iface}, {}},
                                          {{"dns-set", "--iface", client_iface, "--dns", "10.99.9.1"}, {}},
                                          {{"dns-restore", "--iface", client_iface}, {}},
                                          {{"kill", "--pid", std::to_string(pid), "--signal", "15"}, {}},
                                          {{"wg-up", "--iface", client_iface, "--address", "10.99.9.3/24"}, uapi}}) {
        auto r = as(kOther, t.args, t.input);
        EXPECT_EQ(r.exit_code, 3) << t.args[0] << ": " << r.output;
    }
    EXPECT_TRUE(client_iface_exists());
    EXPECT_TRUE(endpoint_route());
    EXPECT_TRUE(traffic_through_tunnel());

    auto hand = as(kOwner, {"wg-down", "--iface", hand_iface});
    EXPECT_EQ(hand.exit_code, 3) << hand.output;
    EXPECT_TRUE(iface_exists(ns_client, hand_iface));

    auto own = as(kOwner, {"wg-down", "--iface", client_iface});
    EXPECT_EQ(own.exit_code, 0) << own.output;
    EXPECT_FALSE(client_iface_exists());
    EXPECT_FALSE(endpoint_route()) << client_routes("-4");
    EXPECT_NE(client_routes("-4").find("10.55.0.0/24 dev veth-c"), std::string::npos) << client_routes("-4");
    EXPECT_TRUE(iface_exists(ns_client, hand_iface));
    EXPECT_TRUE(helper_records("wireguard", client_iface).empty());
    // Nothing left of the caller's: a second teardown has nothing to do.
    EXPECT_EQ(as(kOwner, {"wg-down", "--iface", client_iface}).exit_code, 0);
}

}  // namespace
}  // namespace nimbex
