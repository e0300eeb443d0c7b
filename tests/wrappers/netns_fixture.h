#pragma once
// Two network namespaces joined by a veth pair (10.99.0.1 client side, 10.99.0.2 server side),
// made and removed by the test. The host's own interfaces, routes and DNS are never touched:
// links are created inside the namespaces, and code that must run "in" a namespace enters it
// on the test thread with NetnsGuard (threads and children started meanwhile inherit it).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/utils/process_runner.h"
#include "tests/wrappers/wrapper_test_util.h"

namespace nimbex::test {

inline const std::filesystem::path kToolDir = std::filesystem::path(NIMBEX_TEST_APP_ROOT) / "resources/bin/linux";

inline ProcessRunner::Result run_cmd(const std::vector<std::string>& argv) {
    return ProcessRunner::run(argv, {}, std::chrono::seconds(20));
}

// A self-signed certificate and its key in `dir` ("<name>.crt", "<name>.key"); returns its SHA-256
// fingerprint as openvpn pins it, or "" when openssl failed.
inline std::string make_test_cert(const std::filesystem::path& dir, const std::string& name) {
    auto r = run_cmd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout", (dir / (name + ".key")).string(),
                      "-out", (dir / (name + ".crt")).string()});
    if (r.exit_code != 0) return {};
    auto fp = run_cmd(
        {"/usr/bin/openssl", "x509", "-in", (dir / (name + ".crt")).string(), "-noout", "-fingerprint", "-sha256"});
    auto eq = fp.output.find('=');
    if (fp.exit_code != 0 || eq == std::string::npos) return {};
    std::string v = fp.output.substr(eq + 1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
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
            if (::setns(_home, CLONE_NEWNET) != 0) std::abort();  // never go on in the wrong namespace
            ::close(_home);
        }
    }
    NetnsGuard(const NetnsGuard&) = delete;
    NetnsGuard& operator=(const NetnsGuard&) = delete;
    bool ok() const { return _ok; }

private:
    int _home = -1;
    bool _ok = false;
};

class NamespacePairTest : public ::testing::Test {
protected:
    // As make_namespaces, for tests of our OpenVPN tunnel: also skips without openvpn, our helper,
    // or the openssl program that makes their keys.
    void make_openvpn_namespaces(const std::string& tag) {
        if (!std::filesystem::exists(kToolDir / "openvpn") || !std::filesystem::exists(kToolDir / "nimbex-vpn-helper"))
            GTEST_SKIP() << "openvpn or nimbex-vpn-helper missing in " << kToolDir;
        if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no openssl program to make keys";
        make_namespaces(tag);
    }

    // Skips the test (with the reason) when the machine cannot run it.
    void make_namespaces(const std::string& tag) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and tunnel devices";
        if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun";
        qt_app();
        id = std::to_string(::getpid() % 100000);
        ns_client = "nbx-" + tag + "c-" + id;
        ns_server = "nbx-" + tag + "s-" + id;
        if (run_cmd({"ip", "netns", "add", ns_client}).exit_code != 0) GTEST_SKIP() << "ip netns add does not work here";
        made_ns = true;
        ASSERT_EQ(run_cmd({"ip", "netns", "add", ns_server}).exit_code, 0);
        auto link = run_cmd({"ip", "-n", ns_client, "link", "add", "veth-c", "type", "veth", "peer", "name", "veth-s",
                             "netns", ns_server});
        ASSERT_EQ(link.exit_code, 0) << link.output;
        for (auto& cmd : std::vector<std::vector<std::string>>{
                 {"ip", "-n", ns_client, "address", "add", "10.99.0.1/24", "dev", "veth-c"},
                 {"ip", "-n", ns_server, "address", "add", "10.99.0.2/24", "dev", "veth-s"},
                 {"ip", "-n", ns_client, "link", "set", "veth-c", "up"},
                 {"ip", "-n", ns_server, "link", "set", "veth-s", "up"},
                 {"ip", "-n", ns_client, "link", "set", "lo", "up"},
                 {"ip", "-n", ns_server, "link", "set", "lo", "up"}}) {
            auto r = run_cmd(cmd);
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
    }

    void remove_namespaces() {
        if (!made_ns) return;
        run_cmd({"ip", "netns", "del", ns_client});
        run_cmd({"ip", "netns", "del", ns_server});
        made_ns = false;
    }

    std::string routes(const std::string& ns, const std::string& family) {
        return run_cmd({"ip", "-n", ns, family, "route", "show"}).output;
    }

    bool iface_exists(const std::string& ns, const std::string& iface) {
        NetnsGuard in(ns);
        return in.ok() && ::if_nametoindex(iface.c_str()) != 0;
    }

    // Opens a TCP listener on `server_addr` in the server namespace and sends a few bytes to it
    // from the namespace the calling thread is in; each step waits up to 30 s (a busy machine).
    bool tcp_roundtrip(const std::string& server_addr, int port) {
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
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, server_addr.c_str(), &addr.sin_addr);
        bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0;
        int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        pollfd p{client, POLLOUT, 0};
        ok = ok && ::poll(&p, 1, 30000) == 1;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(client, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = ok && err == 0;
        int conn = -1;
        if (ok) {
            pollfd lp{listener, POLLIN, 0};
            ok = ::poll(&lp, 1, 30000) == 1 && (conn = ::accept(listener, nullptr, nullptr)) >= 0;
        }
        if (ok) {
            ok = ::send(client, "ping", 4, MSG_NOSIGNAL) == 4;
            char buf[8] = {0};
            pollfd cp{conn, POLLIN, 0};
            ok = ok && ::poll(&cp, 1, 30000) == 1 && ::recv(conn, buf, sizeof buf, 0) == 4 && std::string(buf) == "ping";
        }
        if (conn >= 0) ::close(conn);
        ::close(client);
        ::close(listener);
        return ok;
    }

    // Live processes our helper recorded for `iface` (kind "wireguard") or any (kind "openvpn").
    static std::vector<int> helper_records(const std::string& kind, const std::string& iface = "") {
        std::vector<int> pids;
        for (const auto& e : paths_in("/run/nimbex-vpn")) {
            std::string n = e.filename().string();
            if (n.rfind(kind + "-", 0) != 0 || n.find('.') != std::string::npos) continue;
            std::ifstream in(e);
            int pid = 0;
            std::string start, uid, rec_iface;
            in >> pid >> start >> uid >> rec_iface;
            if (pid > 0 && (iface.empty() || rec_iface == iface) && std::filesystem::exists("/proc/" + std::to_string(pid)))
                pids.push_back(pid);
        }
        return pids;
    }
    static std::vector<std::filesystem::path> paths_in(const std::filesystem::path& dir) {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            out.push_back(it->path());
        return out;
    }

    std::string id, ns_client, ns_server;
    bool made_ns = false;
};

}  // namespace nimbex::test
