#include "helper_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// What decides where traffic goes and which port is bound, gathered over the whole profile and
// judged once it is read (the tunnel's addresses may come after the routes).
struct NetworkUse {
    struct Gateway {
        size_t line;
        std::string directive;
        IpNet address;
    };
    std::vector<IpNet> tunnel;        // networks of the tunnel ("ifconfig", "ifconfig-ipv6")
    std::vector<Gateway> gateways;    // gateway addresses that must lie in the tunnel
    std::optional<std::pair<size_t, std::string>> port, lport;
    std::vector<std::string> protos;  // of "proto" and of "remote" lines
    bool nobind = false, bind = false, proxy = false, client = false;
};

class ProfileBuilder {
public:
    ProfileBuilder(std::string dir, const FileReader& read, const std::optional<std::string>& credentials)
        : _dir(std::move(dir)), _read(read), _credentials(credentials) {}

    Profile build(const std::string& text) {
        auto lines = split_lines(text);
        for (size_t i = 0; i < lines.size(); ++i) i = handle_line(lines, i, false, _out);
        judge_network_use();
        if (_credentials) emit_inline("auth-user-pass", *_credentials, "the credentials file", _out);
        _out.push_back("");
        Profile p;
        for (size_t i = 0; i + 1 < _out.size(); ++i) p.text += _out[i] + "\n";
        p.notes = _notes;
        return p;
    }

private:
    [[noreturn]] void refuse(size_t line, const std::string& why) const {
        throw Refused("profile line " + std::to_string(line + 1) + ": " + why);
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
        _net.gateways.push_back({i, name, *address});
    }

    void note_network_use(size_t i, const std::string& name, const std::vector<std::string>& args) {
        const std::string q = "\"" + name + "\"";
        if (name == "route" || name == "route-ipv6") {
            note_route(i, name, args);
        } else if (name == "route-gateway" || name == "route-ipv6-gateway") {
            if (args.empty()) refuse(i, q + " names no gateway");
            if (name == "route-gateway" && args[0] == "dhcp") return;  // asked of the tunnel's own DHCP
            const auto address = parse_ip(args[0], false);
            if (!address) refuse(i, q + " names the gateway " + args[0] + ", which is not the tunnel's");
            _net.gateways.push_back({i, name, *address});
        } else if (name == "ifconfig" && args.size() >= 2) {
            const auto local = parse_ip(args[0], false), other = parse_ip(args[1], false);
            const int bits = netmask_bits(args[1]);
            if (local && local->family == AF_INET && bits > 0 && args[1].compare(0, 3, "255") == 0) {
                IpNet net = *local;
                net.prefix = bits;
                _net.tunnel.push_back(net);
            } else if (local && other) {  // point to point: the two ends
                _net.tunnel.push_back(*local);
                _net.tunnel.push_back(*other);
            }
        } else if (name == "ifconfig-ipv6" && !args.empty()) {
            if (const auto local = parse_ip(args[0], true)) _net.tunnel.push_back(*local);
            if (args.size() >= 2)
                if (const auto other = parse_ip(args[1], false)) _net.tunnel.push_back(*other);
        } else if (name == "lport") {
            if (args.size() != 1) refuse(i, q + " needs one port");
            try {
                need_unprivileged_port("local port", args[0]);
            } catch (const Refused& e) {
                refuse(i, e.what());
            }
            _net.lport = {i, args[0]};
        } else if (name == "port") {
            if (args.size() != 1) refuse(i, q + " needs one port");
            _net.port = {i, args[0]};
        } else if (name == "proto") {
            if (!args.empty()) _net.protos.push_back(args[0]);
        } else if (name == "remote") {
            if (args.size() >= 3) _net.protos.push_back(args[2]);
        } else if (name == "nobind") {
            _net.nobind = true;
        } else if (name == "bind") {
            _net.bind = true;
        } else if (name == "http-proxy" || name == "socks-proxy") {
            _net.proxy = true;
        } else if (name == "client" || name == "pull" || name == "tls-client") {
            _net.client = true;
        }
    }

    void judge_network_use() const {
        for (const auto& g : _net.gateways) {
            const bool inside = std::any_of(_net.tunnel.begin(), _net.tunnel.end(),
                                            [&](const IpNet& net) { return in_network(g.address, net); });
            if (!inside)
                refuse(g.line, "\"" + g.directive + "\" names the gateway " + g.address.text() +
                                   ", which is not the tunnel's (only routes through the VPN are allowed)");
        }
        // The VPN program binds its local port unless told not to, or unless it only connects
        // out over TCP (or through a proxy). "port" sets the local port as well as the remote one.
        const auto tcp_client = [&](const std::string& p) {
            return p.find("-client") != std::string::npos || (_net.client && is_tcp(p) && p.find("-server") == std::string::npos);
        };
        const bool all_tcp_clients = !_net.protos.empty() && std::all_of(_net.protos.begin(), _net.protos.end(), tcp_client);
        const bool binds = _net.bind || (!_net.nobind && !_net.proxy && !all_tcp_clients);
        if (binds && !_net.lport && _net.port) {
            try {
                need_unprivileged_port("local port", _net.port->second);
            } catch (const Refused& e) {
                refuse(_net.port->first, std::string(e.what()) + " (\"nobind\" lets the system choose one)");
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
                for (size_t k = 0; k < body.size(); ++k) {
                    std::vector<std::string> one{body[k]};
                    try {
                        handle_line(one, 0, true, inner);
                    } catch (const Refused& e) {
                        // Re-anchor the message on the line of the whole profile.
                        std::string m = e.what();
                        auto colon = m.find(": ");
                        refuse(i + 1 + k, colon == std::string::npos ? m : m.substr(colon + 2));
                    }
                }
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
                _notes.push_back("profile line " + std::to_string(i + 1) + ": skipped \"setenv opt " + name + "\"");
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
    NetworkUse _net;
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
                      const std::optional<std::string>& credentials) {
    return ProfileBuilder(profile_dir, read, credentials).build(profile_text);
}

}  // namespace nvh
