/*
 * Gives each test a tunnel server that already answers. SetUp makes the namespaces, derives both
 * interface names from the shared id, then start_server creates the keys, launches the program and
 * configures it over its control socket. One pair of keys per side serves both formats: hex goes
 * into the socket text, base64 into the client's config file. write_config therefore needs a
 * finished start_server, and TearDown relies on the same names to find what is left.
 */
#pragma once
// A user-space WireGuard server in the server namespace of NamespacePairTest (10.99.9.1 inside
// the tunnel, listening on 10.99.0.2:51820), fresh key pairs, and a client configuration for it.
// TearDown removes the client tunnel through the helper, the server and the namespaces.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/un.h>

#include <memory>

#include "tests/wrappers/netns_fixture.h"

namespace nimbex::test {

inline std::string b64(const unsigned char* data, size_t n) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 32 key bytes need 4 *
    // 11 + 1 = 45, and the returned length 44 then trims the NUL off.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

inline std::string hex(const unsigned char* data, size_t n) {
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

inline KeyPair make_keys() {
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

// Sends one request over a new connection. A failed connect returns an empty string, which
// start_server takes as no answer yet.
inline std::string uapi(const std::string& sock_path, const std::string& text) {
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
    // An empty line ends a reply, and its two newlines may arrive in separate reads, so the whole
    // text gathered so far is searched. The 30 seconds apply to each wait, and a timeout or closed
    // socket returns what has come in.
    while (reply.find("\n\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

class WireGuardTunnelTest : public NamespacePairTest {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        if (!fs::exists(kToolDir / "wireguard") || !fs::exists(kToolDir / "nimbex-vpn-helper"))
            GTEST_SKIP() << "wireguard or nimbex-vpn-helper missing in " << kToolDir;
        make_namespaces("wg");
        // A skip or fatal assertion inside make_namespaces only leaves that function, so it has to
        // be checked before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        // Linux allows 15 characters in an interface name, which leaves 7 for id after this
        // prefix.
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
        // The socket file appears before the program serves it, and a busy machine may take
        // seconds in between: the set-up is sent until an answer comes (it replaces what it sets,
        // so sending it again is harmless).
        const std::string sock = "/var/run/wireguard/" + server_iface + ".sock";
        const std::string setup = "set=1\nprivate_key=" + server_keys.priv_hex +
                                  "\nlisten_port=51820\nreplace_peers=true\npublic_key=" + client_keys.pub_hex +
                                  "\nreplace_allowed_ips=true\nallowed_ip=10.99.9.2/32\n\n";
        std::string reply;
        // Any errno= answer ends the wait, even a refusal, so the next assertion shows it at once
        // instead of after the full minute.
        ASSERT_TRUE(wait_until(
            [&] {
                reply = std::filesystem::exists(sock) ? uapi(sock, setup) : std::string();
                return reply.rfind("errno=", 0) == 0;
            },
            std::chrono::seconds(60)))
            << "the tunnel program does not answer on " << sock << ": " << reply;
        ASSERT_EQ(reply.rfind("errno=0", 0), 0u) << reply;
        for (auto& cmd : std::vector<std::vector<std::string>>{
                 {"ip", "-n", ns_server, "address", "add", "10.99.9.1/24", "dev", server_iface},
                 {"ip", "-n", ns_server, "link", "set", server_iface, "up"}}) {
            auto r = run_cmd(cmd);
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
    }

    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped or failed.
        if (!made_ns) return;
        // Whatever the test left: the client tunnel (through the helper, inside the namespace),
        // the server program, then the namespaces with everything in them.
        run_cmd({"ip", "netns", "exec", ns_client, (kToolDir / "nimbex-vpn-helper").string(), "wg-down",
                 "--iface", client_iface});
        // Null when SetUp ended before start_server.
        if (server) {
            server->terminate();
            server->wait_for(std::chrono::seconds(5));
            server.reset();
        }
        remove_namespaces();
        // A network namespace does not isolate files, so sockets can outlive it. The error code
        // keeps an already missing one from throwing.
        std::error_code ec;
        std::filesystem::remove("/var/run/wireguard/" + server_iface + ".sock", ec);
        std::filesystem::remove("/var/run/wireguard/" + client_iface + ".sock", ec);
    }

    std::string write_config(const std::string& allowed) {
        std::string path = (dir / "client.conf").string();
        write_text(dir / "client.conf",
                   "[Interface]\nPrivateKey = " + client_keys.priv_b64 +
                       "\nAddress = 10.99.9.2/24\nMTU = 1380\n\n[Peer]\nPublicKey = " + server_keys.pub_b64 +
                       "\nEndpoint = 10.99.0.2:51820\nAllowedIPs = " + allowed + "\nPersistentKeepalive = 1\n",
                   0600);
        return path;
    }

    // The server has this address only on its tunnel interface.
    bool traffic_through_tunnel() { return tcp_roundtrip("10.99.9.1", 17777); }
    std::string client_routes(const std::string& family) { return routes(ns_client, family); }
    bool client_iface_exists() { return iface_exists(ns_client, client_iface); }

    std::string client_iface, server_iface;
    KeyPair server_keys, client_keys;
    std::unique_ptr<ProcessRunner> server;
    TempDir dir;
};

}  // namespace nimbex::test
