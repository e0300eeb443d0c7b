#include "helper_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace nvh {

bool printable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

void check_iface(const std::string& name) {
    // Only our own interfaces: the helper must never be usable to delete eth0.
    bool ok = name.size() > std::strlen(kIfacePrefix) && name.size() <= 15 &&
              name.compare(0, std::strlen(kIfacePrefix), kIfacePrefix) == 0;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) ok = false;
    if (!ok) throw Refused("invalid interface name: " + name);
}

std::string IpNet::text() const {
    std::string a = zone.empty() ? addr : addr + "%" + zone;
    return prefix < 0 ? a : a + "/" + std::to_string(prefix);
}

int IpNet::max_prefix() const { return family == AF_INET ? 32 : 128; }

std::optional<IpNet> parse_ip(const std::string& s, bool allow_prefix) {
    IpNet n;
    std::string a = s;
    auto slash = s.find('/');
    if (slash != std::string::npos) {
        if (!allow_prefix) return std::nullopt;
        a = s.substr(0, slash);
        std::string p = s.substr(slash + 1);
        if (p.empty() || p.size() > 3) return std::nullopt;
        for (char c : p)
            if (c < '0' || c > '9') return std::nullopt;
        n.prefix = std::stoi(p);
    }
    unsigned char buf[16];
    if (inet_pton(AF_INET, a.c_str(), buf) == 1) {
        n.family = AF_INET;
    } else if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
        n.family = AF_INET6;
    } else {
        return std::nullopt;
    }
    if (n.prefix > n.max_prefix()) return std::nullopt;
    n.addr = a;
    return n;
}

IpNet need_ip(const std::string& what, const std::string& s, bool allow_prefix, bool need_prefix) {
    auto n = parse_ip(s, allow_prefix);
    if (!n || (need_prefix && n->prefix < 0)) throw Refused("invalid " + what + ": " + s);
    return *n;
}

IpNet need_dns_server(const std::string& s) {
    auto pct = s.find('%');
    if (pct == std::string::npos) return need_ip("DNS server", s, false);
    std::string zone = s.substr(pct + 1);
    auto n = parse_ip(s.substr(0, pct), false);
    bool ok = n && n->family == AF_INET6 && !zone.empty() && zone.size() <= 15;
    for (char c : zone)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) ok = false;
    if (!ok) throw Refused("invalid DNS server: " + s);
    n->zone = zone;
    return *n;
}

std::string need_search_domain(const std::string& s) {
    bool ok = !s.empty() && s.size() <= 253;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) ok = false;
    if (!ok) throw Refused("invalid search domain: " + s);
    return s;
}

std::string network_text(const IpNet& n) {
    unsigned char buf[16] = {0};
    inet_pton(n.family, n.addr.c_str(), buf);
    int bits = n.prefix < 0 ? n.max_prefix() : n.prefix;
    int bytes = n.family == AF_INET ? 4 : 16;
    for (int i = 0; i < bytes; ++i) {
        int keep = bits - i * 8;
        if (keep >= 8) continue;
        buf[i] &= keep <= 0 ? 0 : static_cast<unsigned char>(0xff << (8 - keep));
    }
    char out[INET6_ADDRSTRLEN] = {0};
    inet_ntop(n.family, buf, out, sizeof out);
    return std::string(out) + "/" + std::to_string(bits);
}

long need_number(const std::string& what, const std::string& s, long lo, long hi) {
    if (s.empty() || s.size() > 10) throw Refused("invalid " + what + ": " + s);
    for (char c : s)
        if (c < '0' || c > '9') throw Refused("invalid " + what + ": " + s);
    long v = std::stol(s);
    if (v < lo || v > hi) throw Refused("invalid " + what + ": " + s);
    return v;
}

bool in_network(const IpNet& addr, const IpNet& net) {
    if (addr.family != net.family) return false;
    unsigned char a[16] = {0}, n[16] = {0};
    if (inet_pton(addr.family, addr.addr.c_str(), a) != 1 || inet_pton(net.family, net.addr.c_str(), n) != 1)
        return false;
    const int bits = net.prefix < 0 ? net.max_prefix() : net.prefix;
    for (int i = 0; i < bits / 8; ++i)
        if (a[i] != n[i]) return false;
    if (bits % 8 == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
    return (a[bits / 8] & mask) == (n[bits / 8] & mask);
}

long need_unprivileged_port(const std::string& what, const std::string& s) {
    const long port = need_number(what, s, 0, 65535);
    if (port != 0 && port < 1024) throw Refused(what + " " + s + " is a privileged port (below 1024)");
    return port;
}

// ---- options ----------------------------------------------------------------------------------

const std::vector<std::string>& Options::all(const std::string& k) const {
    static const std::vector<std::string> none;
    auto it = values.find(k);
    return it == values.end() ? none : it->second;
}

std::optional<std::string> Options::one(const std::string& k) const {
    auto& v = all(k);
    if (v.empty()) return std::nullopt;
    return v.front();
}

std::string Options::need(const std::string& k) const {
    auto v = one(k);
    if (!v) throw Refused("missing --" + k);
    return *v;
}

Options parse_options(const std::vector<std::string>& args, const std::set<std::string>& single,
                      const std::set<std::string>& repeated) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) throw Refused("unexpected argument: " + a);
        std::string key = a.substr(2);
        bool is_single = single.count(key) > 0;
        if (!is_single && !repeated.count(key)) throw Refused("unknown option: " + a);
        if (i + 1 >= args.size()) throw Refused("missing value for " + a);
        const std::string& value = args[++i];
        if (!printable(value) || value.empty()) throw Refused("invalid value for " + a);
        if (is_single && !o.all(key).empty()) throw Refused("option given twice: " + a);
        o.values[key].push_back(value);
    }
    return o;
}

WgArgs check_wg_args(const Options& o) {
    WgArgs a;
    a.iface = o.need("iface");
    check_iface(a.iface);
    for (auto& s : o.all("address")) a.addresses.push_back(need_ip("address", s, true));
    for (auto& s : o.all("route")) a.routes.push_back(need_ip("route", s, true, true));
    for (auto& s : o.all("endpoint")) a.endpoints.push_back(need_ip("endpoint", s, false));
    for (auto& s : o.all("dns")) a.dns.push_back(need_dns_server(s));
    for (auto& s : o.all("search")) a.search.push_back(need_search_domain(s));
    if (auto m = o.one("mtu")) a.mtu = need_number("MTU", *m, 576, 65535);
    return a;
}

WgArgs check_wg_up_args(const std::vector<std::string>& args) {
    return check_wg_args(parse_options(args, {"iface", "mtu"}, {"address", "route", "endpoint", "dns", "search"}));
}

// ---- the caller ---------------------------------------------------------------------------------

std::optional<uid_t> parse_uid(const char* text) {
    if (!text) return std::nullopt;
    std::string s(text);
    if (s.empty() || s.size() > 10) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned long long v = std::stoull(s);
    if (v >= 4294967295ULL) return std::nullopt;  // (uid_t)-1 means "no uid"
    return static_cast<uid_t>(v);
}

uid_t caller_uid(uid_t real_uid, const char* pkexec_uid, std::optional<uid_t> parent_real_uid) {
    if (real_uid != 0) return real_uid;  // not elevated: we act as nobody but ourselves
    if (pkexec_uid) {
        auto uid = parse_uid(pkexec_uid);
        if (!uid) throw Refused("malformed PKEXEC_UID");
        return *uid;
    }
    // Without pkexec only root may start us; anything else cannot be told from root.
    if (!parent_real_uid || *parent_real_uid != 0)
        throw Refused("missing PKEXEC_UID: run the helper through pkexec or as root");
    return 0;
}

int open_state_dir(const std::string& path, uid_t owner) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw Failed("cannot create " + path);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw Failed(path + " is not a folder (a link is never followed)");
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner) {
        close(fd);
        throw Failed(path + " is not a folder owned by root");
    }
    if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        close(fd);
        throw Failed("cannot make " + path + " private");
    }
    return fd;
}

// ---- the kernel's routes ------------------------------------------------------------------------

namespace {

// One route netlink socket for a few questions; every answer is read to its end.
class RouteSocket {
public:
    RouteSocket() {
        _fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (_fd < 0) throw Failed(std::string("cannot ask the kernel for its routes: ") + std::strerror(errno));
        timeval wait{10, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~RouteSocket() { close(_fd); }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    // Sends `req` and hands each answer message to `each`; returns the kernel's error (0: none).
    int ask(nlmsghdr* req, const std::function<void(const nlmsghdr*)>& each) {
        req->nlmsg_seq = ++_seq;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(_fd, req, req->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            throw Failed(std::string("cannot ask the kernel for its routes: ") + std::strerror(errno));
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t got = recv(_fd, buf.data(), buf.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw Failed("no answer from the kernel about its routes");
            int left = static_cast<int>(got);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != _seq) continue;
                if (h->nlmsg_type == NLMSG_DONE) return 0;
                if (h->nlmsg_type == NLMSG_ERROR) return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                each(h);
                if (!(h->nlmsg_flags & NLM_F_MULTI)) return 0;
            }
        }
    }

private:
    int _fd = -1;
    unsigned _seq = 0;
};

template <size_t N>
struct Request {
    nlmsghdr head;
    char body[N];
};

// A request of `type` whose fixed part (an rtmsg or ifaddrmsg) is `fixed` bytes, all zero.
template <size_t N>
Request<N> request(unsigned short type, unsigned short flags, size_t fixed) {
    Request<N> r{};
    r.head.nlmsg_len = NLMSG_LENGTH(fixed);
    r.head.nlmsg_type = type;
    r.head.nlmsg_flags = flags;
    return r;
}

template <size_t N>
void add_attr(Request<N>& r, unsigned short type, const void* data, size_t len) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&r) + NLMSG_ALIGN(r.head.nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    r.head.nlmsg_len = NLMSG_ALIGN(r.head.nlmsg_len) + RTA_ALIGN(a->rta_len);
}

std::string address_text(int family, const void* bytes) {
    char out[INET6_ADDRSTRLEN] = {0};
    return inet_ntop(family, bytes, out, sizeof out) ? out : "";
}

std::string device_name(unsigned index) {
    char name[IF_NAMESIZE] = {0};
    return index && if_indextoname(index, name) ? name : "";
}

struct RouteMessage {
    KernelRoute route;
    bool via_gateway = false;
};

RouteMessage read_route(const nlmsghdr* h) {
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    RouteMessage m;
    m.route.net.family = r->rtm_family;
    m.route.net.addr = r->rtm_family == AF_INET6 ? "::" : "0.0.0.0";
    m.route.net.prefix = r->rtm_dst_len;
    m.route.table = r->rtm_table;
    m.route.unicast = r->rtm_type == RTN_UNICAST;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
            case RTA_DST: m.route.net.addr = address_text(r->rtm_family, RTA_DATA(a)); break;
            case RTA_OIF: m.route.dev = device_name(*static_cast<const unsigned*>(RTA_DATA(a))); break;
            case RTA_TABLE: m.route.table = *static_cast<const unsigned*>(RTA_DATA(a)); break;
            case RTA_GATEWAY:
            case RTA_VIA: m.via_gateway = true; break;
            case RTA_MULTIPATH: {
                m.via_gateway = true;  // judged by its first way out
                const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a));
                if (RTA_PAYLOAD(a) >= sizeof(rtnexthop) && m.route.dev.empty())
                    m.route.dev = device_name(static_cast<unsigned>(nh->rtnh_ifindex));
                break;
            }
            default: break;
        }
    }
    return m;
}

std::optional<KernelRoute> kernel_lookup(const IpNet& address) {
    unsigned char bytes[16] = {0};
    if (inet_pton(address.family, address.addr.c_str(), bytes) != 1) throw Refused("invalid address: " + address.addr);
    auto req = request<256>(RTM_GETROUTE, NLM_F_REQUEST, sizeof(rtmsg));
    auto* r = static_cast<rtmsg*>(NLMSG_DATA(&req.head));
    r->rtm_family = static_cast<unsigned char>(address.family);
    r->rtm_dst_len = static_cast<unsigned char>(address.max_prefix());
    r->rtm_flags = RTM_F_FIB_MATCH | RTM_F_LOOKUP_TABLE;  // the route that matched: its prefix and table
    add_attr(req, RTA_DST, bytes, address.family == AF_INET ? 4 : 16);
    RouteSocket s;
    std::optional<KernelRoute> found;
    const int err = s.ask(&req.head, [&](const nlmsghdr* h) {
        if (h->nlmsg_type == RTM_NEWROUTE) found = read_route(h).route;
    });
    if (err == ENETUNREACH || err == EHOSTUNREACH) return std::nullopt;  // no route: the tunnel's will be the one
    if (err != 0) throw Failed("the kernel cannot tell its route to " + address.addr + ": " + std::strerror(err));
    return found;
}

std::vector<KernelRoute> kernel_connected() {
    std::vector<KernelRoute> out;
    RouteSocket s;
    auto addrs = request<64>(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, sizeof(ifaddrmsg));
    int err = s.ask(&addrs.head, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        int len = static_cast<int>(IFA_PAYLOAD(h));
        for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type != IFA_ADDRESS && a->rta_type != IFA_LOCAL) continue;
            KernelRoute k;
            k.net.family = ifa->ifa_family;
            k.net.addr = address_text(ifa->ifa_family, RTA_DATA(a));
            // IFA_ADDRESS is the network (or the far end of a point-to-point link); IFA_LOCAL our end.
            k.net.prefix = a->rta_type == IFA_ADDRESS ? ifa->ifa_prefixlen : k.net.max_prefix();
            k.dev = device_name(ifa->ifa_index);
            if (!k.net.addr.empty()) out.push_back(k);
        }
    });
    if (err != 0) throw Failed(std::string("cannot read the addresses of the interfaces: ") + std::strerror(err));
    auto routes = request<64>(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, sizeof(rtmsg));
    err = s.ask(&routes.head, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE) return;
        const RouteMessage m = read_route(h);
        if (m.route.unicast && !m.via_gateway && !m.route.dev.empty()) out.push_back(m.route);
    });
    if (err != 0) throw Failed(std::string("cannot read the routes: ") + std::strerror(err));
    return out;
}

}  // namespace

NetworkView kernel_network_view() { return {kernel_connected, kernel_lookup}; }

// ---- OpenVPN profiles -----------------------------------------------------------------------

namespace {

// A line of the copy stays well below openvpn's limit of 256 characters, so that openvpn never
// splits a line and reads its tail as a line of its own.
constexpr size_t kMaxLine = 250;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string quote_word(const std::string& w) {
    bool bare = !w.empty() && w[0] != '#' && w[0] != ';' && w[0] != '<';
    for (unsigned char c : w)
        if (!(std::isalnum(c) || std::strchr("_.,:/@+=%-", c))) bare = false;
    if (bare) return w;
    std::string out = "\"";
    for (char c : w) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += quote_word(w);
    }
    return out;
}

std::string b64(const std::string& data) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < data.size() ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? abc[v & 63] : '=';
    }
    std::string wrapped;
    for (size_t i = 0; i < out.size(); i += 64) wrapped += out.substr(i, 64) + "\n";
    return wrapped;
}

enum class Kind { Plain, File, Program, FileAccess, Code, Detach, Devices };

// Every option a client profile may hold, and why the others are refused. Anything not listed
// here is refused too: the copy only carries options that were judged.
const std::map<std::string, Kind>& option_kinds() {
    static const std::map<std::string, Kind> kinds = [] {
        std::map<std::string, Kind> k;
        for (const char* n :
             {"client", "tls-client", "pull", "dev-type", "topology", "proto", "proto-force", "remote",
              "remote-random", "remote-random-hostname", "resolv-retry", "connect-retry", "connect-retry-max",
              "connect-timeout", "server-poll-timeout", "nobind", "bind", "lport", "rport", "port", "local", "float",
              "persist-key", "persist-tun", "persist-remote-ip", "persist-local-ip", "ping", "ping-exit",
              "ping-restart", "ping-timer-rem", "keepalive", "inactive", "session-timeout", "explicit-exit-notify",
              "mssfix", "fragment", "tun-mtu", "tun-mtu-extra", "tun-mtu-max", "link-mtu", "mtu-disc", "mtu-test",
              "txqueuelen", "sndbuf", "rcvbuf", "fast-io", "mark", "socket-flags", "shaper", "passtos",
              "comp-lzo", "compress", "comp-noadapt", "allow-compression", "route", "route-ipv6", "route-gateway",
              "route-ipv6-gateway", "route-metric", "route-delay", "route-noexec", "route-nopull",
              "redirect-gateway", "redirect-private", "block-ipv6", "allow-recursive-routing", "allow-pull-fqdn",
              "ifconfig", "ifconfig-ipv6", "ifconfig-noexec", "ifconfig-nowarn", "tun-ipv6", "dhcp-option", "dns",
              "pull-filter", "auth-nocache", "auth-retry", "auth-token-user", "static-challenge", "push-peer-info",
              "setenv-safe", "ignore-unknown-option", "user", "group", "mlock", "nice", "verb", "mute",
              "suppress-timestamps", "machine-readable-output", "errors-to-stderr", "echo", "up-delay",
              "up-restart", "down-pre", "cipher", "data-ciphers", "data-ciphers-fallback", "ncp-ciphers",
              "ncp-disable", "auth", "keysize", "prng", "no-replay", "replay-window", "mute-replay-warnings",
              "no-iv", "use-prediction-resistance", "tls-timeout", "reneg-bytes", "reneg-pkts", "reneg-sec",
              "hand-window", "tran-window", "single-session", "tls-exit", "tls-version-min", "tls-version-max",
              "tls-cipher", "tls-ciphersuites", "tls-groups", "ecdh-curve", "tls-cert-profile", "remote-cert-tls",
              "ns-cert-type", "remote-cert-ku", "remote-cert-eku", "verify-x509-name", "x509-track",
              "x509-username-field", "peer-fingerprint", "verify-hash", "key-direction", "disable-occ",
              "opt-verify", "remap-usr1", "status-version", "disable-dco", "http-proxy-option",
              "socks-proxy-retry", "http-proxy", "socks-proxy", "askpass", "dev", "setenv", "script-security",
              "block-outside-dns", "register-dns", "ip-win32", "route-method", "dhcp-renew", "dhcp-release",
              "dhcp-pre-release", "tap-sleep", "win-sys", "windows-driver"})
            k[n] = Kind::Plain;
        for (const char* n : {"ca", "cert", "key", "extra-certs", "dh", "pkcs12", "tls-auth", "tls-crypt",
                              "tls-crypt-v2", "secret", "crl-verify", "auth-user-pass"})
            k[n] = Kind::File;
        for (const char* n : {"up", "down", "route-up", "route-pre-down", "ipchange", "tls-verify",
                              "auth-user-pass-verify", "client-connect", "client-disconnect", "learn-address",
                              "plugin", "iproute", "tls-crypt-v2-verify"})
            k[n] = Kind::Program;
        for (const char* n : {"log", "log-append", "status", "writepid", "config", "cd", "chroot", "tmp-dir",
                              "replay-persist", "management", "tls-export-cert", "capath", "dev-node", "genkey",
                              "client-config-dir", "ifconfig-pool-persist", "auth-gen-token-secret", "memstats",
                              "syslog"})
            k[n] = Kind::FileAccess;
        for (const char* n : {"engine", "providers", "pkcs11-providers", "pkcs11-id", "pkcs11-id-management",
                              "pkcs11-pin-cache", "pkcs11-private-mode", "pkcs11-protected-authentication",
                              "pkcs11-cert-private"})
            k[n] = Kind::Code;
        for (const char* n : {"daemon", "inetd"}) k[n] = Kind::Detach;
        for (const char* n : {"mktun", "rmtun"}) k[n] = Kind::Devices;
        return k;
    }();
    return kinds;
}

const std::set<std::string>& inline_tags() {
    static const std::set<std::string> tags{"ca",         "cert",         "key",    "extra-certs",
                                            "dh",         "pkcs12",       "tls-auth", "tls-crypt",
                                            "tls-crypt-v2", "secret",     "crl-verify", "http-proxy-user-pass",
                                            "peer-fingerprint", "verify-hash", "auth-user-pass"};
    return tags;
}

// The number of leading one bits of an IPv4 netmask, or -1 when the text is no netmask.
int netmask_bits(const std::string& s) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return -1;
    const uint32_t m = ntohl(a.s_addr);
    int bits = 0;
    while (bits < 32 && (m & (0x80000000u >> bits))) ++bits;
    return bits < 32 && (m << bits) != 0 ? -1 : bits;
}

bool is_tcp(const std::string& proto) { return proto.compare(0, 3, "tcp") == 0; }

// Whether two networks share an address (one holds the other).
bool overlap(const IpNet& a, const IpNet& b) {
    if (a.family != b.family) return false;
    IpNet a_base = a, b_base = b;
    a_base.prefix = b_base.prefix = -1;
    return in_network(a_base, b) || in_network(b_base, a);
}

int prefix_of(const IpNet& n) { return n.prefix < 0 ? n.max_prefix() : n.prefix; }

// What one connection entry of openvpn binds: each <connection> block starts from the options
// given before it outside any block and adds its own; without blocks the options outside them
// make one entry per "remote" line.
struct Entry {
    // "port" and "lport" both set the local port: the last of them in file order is the one bound.
    std::optional<std::pair<size_t, std::string>> local_port;  // line, value
    std::string proto;                                         // "": udp
    std::vector<std::string> remote_protos;                    // outside blocks: per "remote" line
    bool lport = false, nobind = false, bind = false, local = false, socks = false;
};

// What decides where traffic goes and which port is bound, gathered over the whole profile and
// judged once it is read (the tunnel's addresses may come after the routes).
struct NetworkUse {
    struct Gateway {
        size_t line;
        std::string directive;
        IpNet address;
    };
    struct Declared {
        size_t line = 0;
        std::vector<std::string> args;
    };
    std::optional<Declared> ifconfig, ifconfig6;  // the last of each counts, as in openvpn
    std::string topology, dev, dev_type;
    std::vector<Gateway> gateways;  // gateway addresses that must lie in the tunnel
    Entry global;                   // the options outside blocks, so far
    std::vector<Entry> blocks;      // one per <connection> block
    bool in_block = false;
    bool pull = false;              // "client" or "pull", wherever it stands

    Entry& entry() { return in_block ? blocks.back() : global; }
};

class ProfileBuilder {
public:
    ProfileBuilder(std::string dir, const FileReader& read, const std::optional<std::string>& credentials,
                   const NetworkView& view)
        : _dir(std::move(dir)), _read(read), _credentials(credentials), _view(view) {}

    Profile build(const std::string& text) {
        auto lines = split_lines(text);
        for (size_t i = 0; i < lines.size(); ++i) i = handle_line(lines, i, false, _out);
        judge_routes();
        judge_ports();
        if (_credentials) emit_inline("auth-user-pass", *_credentials, "the credentials file", _out);
        _out.push_back("");
        Profile p;
        for (size_t i = 0; i + 1 < _out.size(); ++i) p.text += _out[i] + "\n";
        p.notes = _notes;
        return p;
    }

private:
    // The line `i` of what is being read, counted in the whole profile.
    size_t at(size_t i) const { return i + _offset; }

    [[noreturn]] void refuse(size_t line, const std::string& why) const {
        throw Refused("profile line " + std::to_string(at(line) + 1) + ": " + why);
    }

    // Routes stay in the tunnel: no gateway (the tunnel's), vpn_gateway, or an address inside the
    // tunnel; net_gateway (the way around the tunnel) only for one host, the VPN server itself.
    void note_route(size_t i, const std::string& name, const std::vector<std::string>& args) {
        const std::string q = "\"" + name + "\"";
        const bool v6 = name == "route-ipv6";
        const size_t gw_at = v6 ? 1 : 2;
        if (args.empty()) refuse(i, q + " names no network");
        if (args.size() <= gw_at || args[gw_at] == "vpn_gateway" || args[gw_at] == "default") return;
        const std::string& gw = args[gw_at];
        if (gw == "net_gateway") {
            bool host = false;
            if (v6) {
                const auto net = parse_ip(args[0], true);
                host = net && (net->prefix < 0 || net->prefix == 128);
            } else {
                host = args.size() < 2 || args[1] == "default" || netmask_bits(args[1]) == 32;
            }
            if (!host) refuse(i, q + " through net_gateway leaves the tunnel for more than one host");
            return;
        }
        const auto address = parse_ip(gw, false);
        if (!address || address->family != (v6 ? AF_INET6 : AF_INET))
            refuse(i, q + " names the gateway " + gw + ", which is not the tunnel's");
        _net.gateways.push_back({at(i), name, *address});
    }

    void note_network_use(size_t i, const std::string& name, const std::vector<std::string>& args) {
        const std::string q = "\"" + name + "\"";
        Entry& e = _net.entry();
        if (name == "route" || name == "route-ipv6") {
            note_route(i, name, args);
        } else if (name == "route-gateway" || name == "route-ipv6-gateway") {
            if (args.empty()) refuse(i, q + " names no gateway");
            if (name == "route-gateway" && args[0] == "dhcp") return;  // asked of the tunnel's own DHCP
            const auto address = parse_ip(args[0], false);
            if (!address) refuse(i, q + " names the gateway " + args[0] + ", which is not the tunnel's");
            _net.gateways.push_back({at(i), name, *address});
        } else if (name == "ifconfig" || name == "ifconfig-ipv6") {
            (name == "ifconfig" ? _net.ifconfig : _net.ifconfig6) = NetworkUse::Declared{at(i), args};
        } else if (name == "topology") {
            if (!args.empty()) _net.topology = lower(args[0]);
        } else if (name == "dev") {
            if (!args.empty()) _net.dev = args[0];
        } else if (name == "dev-type") {
            if (!args.empty()) _net.dev_type = lower(args[0]);
        } else if (name == "lport" || name == "port") {
            // Judged once the profile is read: a later "port" or "lport" replaces this value.
            if (args.size() != 1) refuse(i, q + " needs one port");
            e.local_port = {at(i), args[0]};
            if (name == "lport") e.lport = true;
        } else if (name == "proto") {
            if (!args.empty()) e.proto = lower(args[0]);
        } else if (name == "remote") {
            const std::string proto = args.size() >= 3 ? lower(args[2]) : "";
            if (_net.in_block) {
                if (!proto.empty()) e.proto = proto;
            } else {
                e.remote_protos.push_back(proto);
            }
        } else if (name == "nobind") {
            e.nobind = true;
        } else if (name == "bind") {
            e.bind = true;
        } else if (name == "local") {
            e.local = true;
        } else if (name == "socks-proxy") {
            e.socks = true;
        } else if (name == "client" || name == "pull") {
            _net.pull = true;
        }
    }

    // The networks the tunnel's device will have, with the line that declares each: with
    // "topology subnet" (or a tap device) "ifconfig" names an address and its netmask, else the
    // two ends of a point-to-point link.
    std::vector<std::pair<size_t, IpNet>> tunnel_networks() const {
        std::vector<std::pair<size_t, IpNet>> nets;
        const bool tap = _net.dev_type.empty() ? _net.dev.compare(0, 3, "tap") == 0 : _net.dev_type == "tap";
        if (const auto& d = _net.ifconfig; d && d->args.size() >= 2) {
            const auto local = parse_ip(d->args[0], false);
            if (local && local->family == AF_INET) {
                if (_net.topology == "subnet" || tap) {
                    const int bits = netmask_bits(d->args[1]);
                    IpNet net = *local;
                    net.prefix = bits;
                    if (bits >= 0) nets.emplace_back(d->line, net);
                } else if (const auto other = parse_ip(d->args[1], false)) {
                    nets.emplace_back(d->line, *local);
                    nets.emplace_back(d->line, *other);
                }
            }
        }
        if (const auto& d = _net.ifconfig6; d && !d->args.empty()) {
            if (const auto local = parse_ip(d->args[0], true)) nets.emplace_back(d->line, *local);
            if (d->args.size() >= 2)
                if (const auto other = parse_ip(d->args[1], false)) nets.emplace_back(d->line, *other);
        }
        return nets;
    }

    // Judged as the kernel will route once the tunnel is up: the tunnel's networks overlap no
    // network of another interface, and every gateway lies in the tunnel and is reached through
    // it, not through a more specific route (or another table's) on another device.
    void judge_routes() const {
        const auto nets = tunnel_networks();
        const bool own_dev = _net.dev.compare(0, std::strlen(kIfacePrefix), kIfacePrefix) == 0;
        const auto other_device = [&](const std::string& dev) { return !own_dev || dev != _net.dev; };
        if (!nets.empty()) {
            const auto connected = _view.connected();
            for (const auto& [line, net] : nets)
                for (const auto& c : connected) {
                    if (c.net.prefix <= 0 || !other_device(c.dev) || !overlap(net, c.net)) continue;
                    const std::string directive = net.family == AF_INET6 ? "ifconfig-ipv6" : "ifconfig";
                    refuse(line, "\"" + directive + "\" declares the tunnel network " + network_text(net) +
                                     ", which overlaps " + network_text(c.net) + " of the interface " + c.dev);
                }
        }
        for (const auto& g : _net.gateways) {
            const std::string named = "\"" + g.directive + "\" names the gateway " + g.address.text();
            int tunnel_prefix = -1;
            for (const auto& [line, net] : nets)
                if (in_network(g.address, net)) tunnel_prefix = std::max(tunnel_prefix, prefix_of(net));
            if (tunnel_prefix < 0)
                refuse(g.line, named + ", which is not the tunnel's (only routes through the VPN are allowed)");
            const auto now = _view.lookup(g.address);
            if (!now || !other_device(now->dev)) continue;
            const bool main_table = now->table == kMainTable;
            if (!main_table || !now->unicast || prefix_of(now->net) >= tunnel_prefix)
                refuse(g.line, named + ", which the system reaches through " +
                                   (now->dev.empty() ? std::string("no device") : now->dev) + " (route " +
                                   network_text(now->net) +
                                   (main_table ? "" : " of table " + std::to_string(now->table)) +
                                   "), not through the tunnel");
        }
    }

    // Each connection entry binds its local port unless it only connects out (a TCP client, UDP
    // through a SOCKS proxy, or any entry of a "client"/"pull" profile) and nothing asks for a
    // bind ("local", "lport", "bind"). "port" sets the local port as well as the remote one, and
    // an "lport" before it still asks for the bind.
    bool binds(const Entry& e, const std::string& proto) const {
        if (e.local || e.lport || e.bind) return true;
        if (e.nobind) return false;
        const std::string p = proto.empty() ? "udp" : proto;
        if (is_tcp(p)) {
            const bool client = p.find("-client") != std::string::npos ||
                                (_net.pull && p.find("-server") == std::string::npos);
            return !client;  // a server, or a "tcp" openvpn cannot tell apart, listens
        }
        return !e.socks && !_net.pull;
    }

    void judge_ports() const {
        std::vector<std::pair<const Entry*, std::string>> entries;
        for (const auto& b : _net.blocks) entries.emplace_back(&b, b.proto);
        if (_net.blocks.empty()) {
            for (const auto& p : _net.global.remote_protos)
                entries.emplace_back(&_net.global, p.empty() ? _net.global.proto : p);
            if (_net.global.remote_protos.empty()) entries.emplace_back(&_net.global, _net.global.proto);
        }
        for (const auto& [e, proto] : entries) {
            if (!binds(*e, proto)) continue;
            const auto& port = e->local_port;
            if (!port) continue;  // 1194
            try {
                need_unprivileged_port("local port", port->second);
            } catch (const Refused& ex) {
                refuse(port->first, std::string(ex.what()) + " (\"nobind\" lets the system choose one)");
            }
        }
    }

    static bool printable_line(const std::string& l) {
        for (unsigned char c : l)
            if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
        return true;
    }

    static void check_text_line(const std::string& l, const std::string& where) {
        if (l.size() > kMaxLine) throw Refused(where + " holds a line longer than " + std::to_string(kMaxLine));
        if (!printable_line(l)) throw Refused(where + " holds control characters");
    }

    // Inline content never holds a line openvpn would take as the end of its block.
    static void check_inline(const std::string& content, const std::string& where) {
        for (const auto& l : split_lines(content)) {
            check_text_line(l, where);
            size_t a = 0;
            while (a < l.size() && is_space(l[a])) ++a;
            if (l.compare(a, 2, "</") == 0) throw Refused(where + " holds a line beginning with \"</\"");
        }
    }

    void emit_inline(const std::string& tag, const std::string& content, const std::string& where,
                     std::vector<std::string>& out) const {
        check_inline(content, where);
        out.push_back("<" + tag + ">");
        for (const auto& l : split_lines(content)) out.push_back(l);
        out.push_back("</" + tag + ">");
    }

    std::string resolve(const std::string& name) const {
        if (!name.empty() && name[0] == '/') return name;
        return _dir + "/" + name;
    }

    // Handles the line at `i` (and the block it opens); returns the index of its last line.
    size_t handle_line(const std::vector<std::string>& lines, size_t i, bool in_connection,
                       std::vector<std::string>& out) {
        const std::string& line = lines[i];
        if (line.size() > kMaxLine) refuse(i, "longer than " + std::to_string(kMaxLine) + " characters");
        if (!printable_line(line)) refuse(i, "holds control characters");
        std::vector<std::string> w;
        try {
            w = profile_words(line);
        } catch (const Refused& e) {
            refuse(i, e.what());
        }
        if (w.empty()) return i;
        const std::string& first = w[0];
        if (first.size() > 2 && first.front() == '<' && first.back() == '>') {
            if (first[1] == '/') refuse(i, first + " closes no block");
            std::string tag = first.substr(1, first.size() - 2);
            if (w.size() > 1) refuse(i, "unexpected words after " + first);
            std::string close = "</" + tag + ">";
            size_t end = i + 1;
            std::vector<std::string> body;
            for (; end < lines.size(); ++end) {
                const std::string& l = lines[end];
                size_t a = 0;
                while (a < l.size() && is_space(l[a])) ++a;
                if (l.compare(a, close.size(), close) == 0) break;
                body.push_back(l);
            }
            if (end >= lines.size()) refuse(i, first + " is not closed");
            if (tag == "connection") {
                if (in_connection) refuse(i, "<connection> inside <connection>");
                std::vector<std::string> inner;
                _net.blocks.push_back(_net.global);  // a block starts from the options before it
                _net.blocks.back().remote_protos.clear();
                _net.in_block = true;
                for (size_t k = 0; k < body.size(); ++k) {
                    // Each line on its own, counted where it stands in the whole profile.
                    std::vector<std::string> one{body[k]};
                    _offset = i + 1 + k;
                    handle_line(one, 0, true, inner);
                }
                _offset = 0;
                _net.in_block = false;
                out.push_back("<connection>");
                out.insert(out.end(), inner.begin(), inner.end());
                out.push_back("</connection>");
                return end;
            }
            if (in_connection || !inline_tags().count(tag)) refuse(i, first + " is not a block this program allows");
            std::string content;
            for (const auto& l : body) content += l + "\n";
            if (tag == "auth-user-pass" && _credentials) return end;  // replaced by the caller's credentials
            try {
                emit_inline(tag, content, "the " + first + " block", out);
            } catch (const Refused& e) {
                refuse(i, e.what());
            }
            return end;
        }
        std::string name = first;
        if (name.size() >= 3 && name.compare(0, 2, "--") == 0) name = name.substr(2);
        std::vector<std::string> args(w.begin() + 1, w.end());
        handle_directive(i, name, args, false, out);
        return i;
    }

    void handle_directive(size_t i, const std::string& name, const std::vector<std::string>& args, bool under_opt,
                          std::vector<std::string>& out) {
        auto& kinds = option_kinds();
        auto it = kinds.find(name);
        std::string q = "\"" + name + "\"";
        if (it == kinds.end()) {
            if (under_opt) {
                // "setenv opt" asks openvpn to skip options it does not know; we skip the ones we
                // have not judged.
                _notes.push_back("profile line " + std::to_string(at(i) + 1) + ": skipped \"setenv opt " + name + "\"");
                return;
            }
            refuse(i, q + " is not an option this program allows in a VPN profile");
        }
        switch (it->second) {
            case Kind::Program: refuse(i, q + " runs a program");
            case Kind::FileAccess: refuse(i, q + " reads or writes files as root");
            case Kind::Code: refuse(i, q + " loads code into the VPN program");
            case Kind::Detach: refuse(i, q + " detaches the VPN program from this program");
            case Kind::Devices: refuse(i, q + " creates or removes network devices");
            case Kind::File: handle_file(i, name, args, out); return;
            case Kind::Plain: break;
        }
        std::string prefix = under_opt ? "setenv opt " : "";
        if (name == "setenv") {
            if (under_opt) refuse(i, "\"setenv opt setenv\" is not allowed");
            if (!args.empty() && args[0] == "opt") {
                if (args.size() < 2) refuse(i, "\"setenv opt\" names no option");
                std::string inner = args[1];
                if (inner.size() >= 3 && inner.compare(0, 2, "--") == 0) inner = inner.substr(2);
                handle_directive(i, inner, std::vector<std::string>(args.begin() + 2, args.end()), true, out);
                return;
            }
        } else if (name == "dev") {
            // "tun" and "tap" let openvpn pick a new device; a name must be one of ours.
            if (args.size() != 1) refuse(i, "\"dev\" needs one name");
            const std::string& d = args[0];
            bool ok = d == "tun" || d == "tap";
            if (!ok) {
                try {
                    check_iface(d);
                    ok = true;
                } catch (const Refused&) {
                }
            }
            if (!ok) refuse(i, "\"dev " + d + "\" names an interface outside nimbex*");
        } else if (name == "script-security") {
            if (args.size() != 1 || (args[0] != "0" && args[0] != "1")) refuse(i, q + " above 1 runs programs");
        } else if (name == "askpass") {
            if (!args.empty()) refuse(i, "\"askpass\" with a file reads it as root");
        } else if (name == "http-proxy") {
            bool ok = args.size() <= 2 || args[2] == "auto" || args[2] == "auto-nct";
            if (!ok) refuse(i, "\"http-proxy\" with a credentials file reads it as root");
        } else if (name == "socks-proxy") {
            if (args.size() > 2) refuse(i, "\"socks-proxy\" with a credentials file reads it as root");
        }
        note_network_use(i, name, args);
        std::vector<std::string> words{name};
        words.insert(words.end(), args.begin(), args.end());
        std::string l = prefix + join_words(words);
        if (l.size() > kMaxLine) refuse(i, q + " is too long");
        out.push_back(l);
    }

    void handle_file(size_t i, const std::string& name, const std::vector<std::string>& args,
                     std::vector<std::string>& out) {
        std::string q = "\"" + name + "\"";
        if (name == "auth-user-pass") {
            if (_credentials) return;  // the caller's credentials file takes its place
            if (args.empty()) {
                out.push_back("auth-user-pass");
                return;
            }
        }
        size_t max_args = (name == "tls-auth" || name == "secret" || name == "crl-verify") ? 2 : 1;
        if (args.empty()) refuse(i, q + " names no file");
        if (args.size() > max_args) refuse(i, "unexpected words after " + q);
        if (name == "crl-verify" && args.size() == 2) {
            if (args[1] == "dir") refuse(i, "\"crl-verify\" on a folder reads it as root");
            refuse(i, "unexpected words after " + q);
        }
        if ((name == "tls-auth" || name == "secret") && args.size() == 2) {
            if (args[1] != "0" && args[1] != "1") refuse(i, "invalid key direction for " + q);
            out.push_back("key-direction " + args[1]);
        }
        if (lower(args[0]) == "[inline]") return;  // its block follows elsewhere in the profile
        std::string path = resolve(args[0]);
        FileData f = _read(path);
        std::string content = f.bytes;
        if (name == "pkcs12") {
            content = b64(content);  // openvpn reads an inline PKCS#12 file as Base64
        } else if (content.find('\0') != std::string::npos) {
            refuse(i, "the file " + path + " named by " + q + " is not a text file");
        }
        try {
            emit_inline(name, content, "the file " + path, out);
        } catch (const Refused& e) {
            refuse(i, e.what());
        }
    }

    std::string _dir;
    const FileReader& _read;
    const std::optional<std::string>& _credentials;
    std::vector<std::string> _out;
    std::vector<std::string> _notes;
    const NetworkView& _view;
    NetworkUse _net;
    size_t _offset = 0;  // of the line being read, inside a <connection> block
};

}  // namespace

std::vector<std::string> profile_words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0, n = line.size();
    for (;;) {
        while (i < n && is_space(line[i])) ++i;
        if (i >= n || line[i] == ';' || line[i] == '#') break;
        std::string w;
        if (line[i] == '"') {
            ++i;
            for (;;) {
                if (i >= n) throw Refused("unterminated quote");
                char c = line[i];
                if (c == '\\' && i + 1 < n) {
                    w += line[i + 1];
                    i += 2;
                    continue;
                }
                ++i;
                if (c == '"') break;
                w += c;
            }
        } else if (line[i] == '\'') {
            ++i;
            for (;;) {
                if (i >= n) throw Refused("unterminated quote");
                char c = line[i++];
                if (c == '\'') break;
                w += c;
            }
        } else {
            while (i < n && !is_space(line[i])) {
                if (line[i] == '\\' && i + 1 < n) {
                    w += line[i + 1];
                    i += 2;
                } else {
                    w += line[i++];
                }
            }
        }
        words.push_back(w);
    }
    return words;
}

Profile build_profile(const std::string& profile_text, const std::string& profile_dir, const FileReader& read,
                      const std::optional<std::string>& credentials, const NetworkView& view) {
    return ProfileBuilder(profile_dir, read, credentials, view).build(profile_text);
}

}  // namespace nvh
