// A real user-space WireGuard tunnel between two network namespaces made by the test, brought up
// and torn down by the wrapper through our helper. Nothing outside those namespaces is touched:
// the test thread enters the client namespace, so the wrapper's threads, the helper and the
// tunnel program all run there.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "src/utils/process_runner.h"
#include "src/wrappers/wireguard_wrapper.h"
#include "tests/wrappers/wrapper_test_util.h"

namespace nimbex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kToolDir = fs::path(NIMBEX_TEST_APP_ROOT) / "resources/bin/linux";

ProcessRunner::Result run(const std::vector<std::string>& argv) {
    return ProcessRunner::run(argv, {}, std::chrono::seconds(20));
}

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

// Moves the calling thread into a namespace and back.
class NetnsGuard {
public:
    explicit NetnsGuard(const std::string& ns) {
        _home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        _ok = _home >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
    }
    ~NetnsGuard() {
        if (_home >= 0) {
            if (::setns(_home, CLONE_NEWNET) != 0) std::abort();  // never run on in the wrong namespace
            ::close(_home);
        }
    }
    bool ok() const { return _ok; }

private:
    int _home = -1;
    bool _ok = false;
};

class WireGuardTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and the tunnel device";
        if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun";
        if (!fs::exists(kToolDir / "wireguard") || !fs::exists(kToolDir / "nimbex-vpn-helper"))
            GTEST_SKIP() << "wireguard or nimbex-vpn-helper missing in " << kToolDir;
        test::qt_app();
        std::string id = std::to_string(::getpid() % 100000);
        ns_client = "nbx-wgc-" + id;
        ns_server = "nbx-wgs-" + id;
        client_iface = "nimbex-c" + id;
        server_iface = "nbxsrv" + id;
        if (run({"ip", "netns", "add", ns_client}).exit_code != 0) GTEST_SKIP() << "ip netns add does not work here";
        made_ns = true;
        ASSERT_EQ(run({"ip", "netns", "add", ns_server}).exit_code, 0);
        // The link pair is created inside the two namespaces, never in the host's.
        auto link = run({"ip", "-n", ns_client, "link", "add", "veth-c", "type", "veth", "peer", "name", "veth-s",
                         "netns", ns_server});
        ASSERT_EQ(link.exit_code, 0) << link.output;
        for (auto& cmd : std::vector<std::vector<std::string>>{
                 {"ip", "-n", ns_client, "address", "add", "10.99.0.1/24", "dev", "veth-c"},
                 {"ip", "-n", ns_server, "address", "add", "10.99.0.2/24", "dev", "veth-s"},
                 {"ip", "-n", ns_client, "link", "set", "veth-c", "up"},
                 {"ip", "-n", ns_server, "link", "set", "veth-s", "up"},
                 {"ip", "-n", ns_client, "link", "set", "lo", "up"},
                 {"ip", "-n", ns_server, "link", "set", "lo", "up"}}) {
            auto r = run(cmd);
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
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
        run({"ip", "netns", "del", ns_client});
        run({"ip", "netns", "del", ns_server});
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

    // Opens a listener in the server namespace and talks to it from the client namespace
    // through the tunnel address.
    bool traffic_through_tunnel() {
        int listener = -1;
        {
            NetnsGuard in_server(ns_server);
            if (!in_server.ok()) return false;
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(17777);
        ::inet_pton(AF_INET, "10.99.9.1", &addr.sin_addr);
        bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0;
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        pollfd p{client, POLLOUT, 0};
        ok = ok && ::poll(&p, 1, 10000) == 1;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(client, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = ok && err == 0;
        int conn = -1;
        if (ok) {
            pollfd lp{listener, POLLIN, 0};
            ok = ::poll(&lp, 1, 5000) == 1 && (conn = ::accept(listener, nullptr, nullptr)) >= 0;
        }
        if (ok) {
            ok = ::send(client, "ping", 4, MSG_NOSIGNAL) == 4;
            char buf[8] = {0};
            pollfd cp{conn, POLLIN, 0};
            ok = ok && ::poll(&cp, 1, 5000) == 1 && ::recv(conn, buf, sizeof buf, 0) == 4 && std::string(buf) == "ping";
        }
        if (conn >= 0) ::close(conn);
        ::close(client);
        ::close(listener);
        return ok;
    }

    std::string client_routes(const std::string& family) {
        return run({"ip", "-n", ns_client, family, "route", "show"}).output;
    }

    bool client_iface_exists() {
        NetnsGuard in_client(ns_client);
        return in_client.ok() && ::if_nametoindex(client_iface.c_str()) != 0;
    }

    std::string ns_client, ns_server, client_iface, server_iface;
    bool made_ns = false;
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
        auto left = run({(kToolDir / "nimbex-vpn-helper").string(), "list", "--kind", "wireguard"});
        EXPECT_EQ(left.exit_code, 3) << "no tunnel program of ours is left: " << left.output;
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
    auto listed = run({(kToolDir / "nimbex-vpn-helper").string(), "list", "--kind", "wireguard"});
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    int pid = std::stoi(listed.output);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(test::wait_until([&] { return down.count() == 1; }, 15s));
    EXPECT_FALSE(w.is_connected());

    // The endpoint route is ours to remove at teardown.
    w._do_disconnect();
    EXPECT_EQ(client_routes("-4").find("10.99.0.2 dev veth-c"), std::string::npos) << client_routes("-4");
}

}  // namespace
}  // namespace nimbex
