// A real user-space WireGuard tunnel between two network namespaces made by the test, brought up
// and torn down by the wrapper through our helper. Nothing outside those namespaces is touched:
// the test thread enters the client namespace, so the wrapper's threads, the helper and the
// tunnel program all run there.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <openssl/evp.h>
#include <sys/un.h>

#include <csignal>

#include "src/wrappers/wireguard_wrapper.h"
#include "tests/wrappers/netns_fixture.h"

namespace nimbex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::kToolDir;
using test::NetnsGuard;

ProcessRunner::Result run(const std::vector<std::string>& argv) { return test::run_cmd(argv); }

std::string b64(const unsigned char* data, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

std::string hex(const unsigned char* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

struct KeyPair {
    std::string priv_b64, pub_b64, priv_hex, pub_hex;
};

KeyPair make_keys() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    unsigned char priv[32], pub[32];
    size_t pl = 32, ul = 32;
    EVP_PKEY_get_raw_private_key(key, priv, &pl);
    EVP_PKEY_get_raw_public_key(key, pub, &ul);
    EVP_PKEY_free(key);
    return {b64(priv, 32), b64(pub, 32), hex(priv, 32), hex(pub, 32)};
}

std::string uapi(const std::string& sock_path, const std::string& text) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    ssize_t w = ::write(fd, text.data(), text.size());
    (void)w;
    std::string reply;
    char buf[4096];
    while (reply.find("\n\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

class WireGuardTunnelTest : public test::NamespacePairTest {
protected:
    void SetUp() override {
        if (!fs::exists(kToolDir / "wireguard") || !fs::exists(kToolDir / "nimbex-vpn-helper"))
            GTEST_SKIP() << "wireguard or nimbex-vpn-helper missing in " << kToolDir;
        make_namespaces("wg");
        if (IsSkipped() || HasFatalFailure()) return;
        client_iface = "nimbex-c" + id;
        server_iface = "nbxsrv" + id;
        start_server();
    }

    void start_server() {
        server_keys = make_keys();
        client_keys = make_keys();
        server = std::make_unique<ProcessRunner>();
        ProcessOptions opts;
        opts.env_set = {{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}};
        server->start({"ip", "netns", "exec", ns_server, (kToolDir / "wireguard").string(), "-f",
                       server_iface},
                      opts);
        std::string sock = "/var/run/wireguard/" + server_iface + ".sock";
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(sock); }, 10s));
        std::string reply = uapi(sock, "set=1\nprivate_key=" + server_keys.priv_hex +
                                           "\nlisten_port=51820\nreplace_peers=true\npublic_key=" +
                                           client_keys.pub_hex +
                                           "\nreplace_allowed_ips=true\nallowed_ip=10.99.9.2/32\n\n");
        ASSERT_EQ(reply.rfind("errno=0", 0), 0u) << reply;
        for (auto& cmd : std::vector<std::vector<std::string>>{
                 {"ip", "-n", ns_server, "address", "add", "10.99.9.1/24", "dev", server_iface},
                 {"ip", "-n", ns_server, "link", "set", server_iface, "up"}}) {
            auto r = run(cmd);
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
    }

    void TearDown() override {
        if (!made_ns) return;
        // Whatever the test left: the client tunnel (through the helper, inside the namespace),
        // the server program, then the namespaces with everything in them.
        run({"ip", "netns", "exec", ns_client, (kToolDir / "nimbex-vpn-helper").string(), "wg-down", "--iface",
             client_iface});
        if (server) {
            server->terminate();
            server->wait_for(5s);
            server.reset();
        }
        remove_namespaces();
        std::error_code ec;
        fs::remove("/var/run/wireguard/" + server_iface + ".sock", ec);
        fs::remove("/var/run/wireguard/" + client_iface + ".sock", ec);
    }

    std::string write_config(const std::string& allowed) {
        std::string path = (dir / "client.conf").string();
        test::write_text(dir / "client.conf",
                         "[Interface]\nPrivateKey = " + client_keys.priv_b64 +
                             "\nAddress = 10.99.9.2/24\nMTU = 1380\n\n[Peer]\nPublicKey = " + server_keys.pub_b64 +
                             "\nEndpoint = 10.99.0.2:51820\nAllowedIPs = " + allowed + "\nPersistentKeepalive = 1\n",
                         0600);
        return path;
    }

    bool traffic_through_tunnel() { return tcp_roundtrip("10.99.9.1", 17777); }
    std::string client_routes(const std::string& family) { return routes(ns_client, family); }
    bool client_iface_exists() { return iface_exists(ns_client, client_iface); }

    std::string client_iface, server_iface;
    KeyPair server_keys, client_keys;
    std::unique_ptr<ProcessRunner> server;
    test::TempDir dir;
};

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
    ASSERT_TRUE(test::wait_until([&] { return down.count() == 1; }, 15s));
    EXPECT_FALSE(w.is_connected());

    // What the dead tunnel left behind is removed without a disconnect: the endpoint route.
    EXPECT_TRUE(test::wait_until(
        [&] { return client_routes("-4").find("10.99.0.2 dev veth-c") == std::string::npos; }, 20s))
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
