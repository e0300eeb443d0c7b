/*
 * Brings a WireGuard tunnel up and down through a privileged helper program and reports its state
 * by Qt signals. connect parses the configuration, then a worker thread resolves the peers, builds
 * the tunnel settings and helper arguments, checks the helper's digest and runs it. On success a
 * monitor thread looks at the tunnel every second; disconnect, or a drop the monitor notices, runs
 * the helper again to clean up. _mutex guards the thread list, the tunnel's interface, pid and
 * start time, the DNS result and the teardown flag, while _connected is atomic and also read
 * without it.
 */
#include "src/wrappers/wireguard_wrapper.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "src/core/logging_manager.h"
#include "src/utils/paths.h"
#include "src/utils/process_runner.h"
#include "src/wrappers/vpn_privilege.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const Logger& log() {
    static const Logger logger("src.wrappers.wireguard_wrapper");
    return logger;
}

using text::trim;

using text::lower;

// Line splitting with the usual line boundaries: LF, CR LF, CR, VT, FF, FS, GS, RS, NEL,
// LINE SEPARATOR and PARAGRAPH SEPARATOR.
std::vector<std::string> split_lines(const std::string& text) {
    // An unfinished last line is kept, but a line end at the very end adds no empty line: "a\n"
    // gives just "a".
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t skip = 0;
        if (c == '\r') {
            // CR LF counts as one line end, not as two with an empty line between them.
            skip = (i + 1 < text.size() && text[i + 1] == '\n') ? 1 : 0;
        } else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            // NEL is the two bytes C2 85 in UTF-8, so its second byte has to be passed over as
            // well.
            skip = 1;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            // LINE SEPARATOR and PARAGRAPH SEPARATOR are E2 80 A8 and E2 80 A9, with two more
            // bytes to pass over. Other characters that start with E2 fall through to the text.
            skip = 2;
        } else {
            cur += static_cast<char>(c);
            continue;
        }
        lines.push_back(cur);
        cur.clear();
        i += skip;
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// Comma-separated items, trimmed; empty items (a trailing comma, an empty value) are skipped, as
// wg-quick does, and never passed on.
std::vector<std::string> split_list(const std::string& value) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        // Without a further comma the rest of the value is the last item, so "a, b," gives "a" and
        // "b" and drops the empty rest.
        std::string item = trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!item.empty()) out.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

long long parse_int(const std::string& value) {
    std::string v = trim(value);
    size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
    // At most 18 characters, sign included, so the value stays below 10^18 and std::stoll cannot
    // overflow. An empty value or a sign alone is refused too.
    bool ok = v.size() > i && v.size() < 19;
    for (size_t k = i; ok && k < v.size(); ++k) ok = v[k] >= '0' && v[k] <= '9';
    if (!ok) throw std::invalid_argument("invalid literal for int() with base 10: '" + value + "'");
    return std::stoll(v);
}


bool is_ip_literal(const std::string& host) {
    // 16 bytes hold the larger of the two results, an IPv6 address. Only the return value matters;
    // the bytes are thrown away.
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A name server as wg-quick tells them from search domains: digits and dots, or anything with ":".
bool is_name_server(const std::string& entry) {
    // An empty entry would pass as a name server, but split_list never produces one. A single
    // letter is enough to make an entry without ":" a search domain.
    return entry.find(':') != std::string::npos || entry.find_first_not_of("0123456789.") == std::string::npos;
}

std::optional<unsigned long long> proc_start_time(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself contain blanks and
    // ")", so counting fields is reliable only after the last ")".
    auto close = s.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    // close + 2 skips ") ", so the first word read is field 3; the loop ends with field 22, the
    // process start time in clock ticks since boot.
    for (int i = 3; i <= 22; ++i) {
        if (!(rest >> field)) return std::nullopt;
    }
    return std::stoull(field);
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

EndpointParts split_endpoint(const std::string& endpoint) {
    if (!endpoint.empty() && endpoint.front() == '[') {
        auto close = endpoint.find(']');
        if (close != std::string::npos) {
            // "[::1]:51820" gives host "::1" and port "51820"; the brackets are dropped here and
            // put back by resolve_endpoints. Without ":" after the bracket the port stays empty.
            EndpointParts p{endpoint.substr(1, close - 1), {}};
            if (close + 1 < endpoint.size() && endpoint[close + 1] == ':') p.port = endpoint.substr(close + 2);
            return p;
        }
    }
    // A "[" that is never closed ends up here too and is split by the colon rules like other text.
    auto colon = endpoint.find(':');
    if (colon == std::string::npos) return {endpoint, {}};
    // More than one colon without brackets: a bare IPv6 address.
    if (endpoint.find(':', colon + 1) != std::string::npos) return {endpoint, {}};
    return {endpoint.substr(0, colon), endpoint.substr(colon + 1)};
}

WireGuardWrapper::WireGuardWrapper(const std::optional<fs::path>& binary_path) : QObject(nullptr) {
    // A missing program does not throw here: _binary stays empty and connect reports it through
    // the error signal.
    if (binary_path && paths::is_file(*binary_path)) _binary = binary_path->string();
    // Taken once from the program's own table; the helper file itself is hashed again before each
    // run.
    _helper_digest = vpn::expected_helper_digest();
}

WireGuardWrapper::~WireGuardWrapper() {
    // _stop has to be set before the list is taken below: start_worker tests it under the same
    // lock, so no thread can be added after the swap and miss being joined.
    _stop.set();
    _monitor_stop.set();
    std::vector<NamedThread> threads;
    {
        std::lock_guard lk(_mutex);
        // The threads are moved out so that the joins happen without the lock; workers take _mutex
        // themselves and would otherwise wait for the thread that waits for them.
        threads.swap(_threads);
    }
    // Bring-up and teardown runs are bounded (30 s and 15 s); the monitor ends within a second.
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

std::optional<std::string> WireGuardWrapper::get_status() const {
    if (_connected.load()) return std::string("connected");
    return std::nullopt;
}

std::optional<bool> WireGuardWrapper::dns_applied() const {
    // Holds what the helper's "DNS=" line said at the last successful bring-up, or none when it
    // printed no such line.
    std::lock_guard lk(_mutex);
    return _dns_applied;
}

std::string WireGuardWrapper::dns_problem() const {
    std::lock_guard lk(_mutex);
    return _dns_problem;
}

bool WireGuardWrapper::can_elevate() { return vpn::can_elevate(); }

std::vector<std::string> WireGuardWrapper::_elevate_cmd(const std::vector<std::string>& cmd) const {
    return vpn::elevate_cmd(cmd);
}

fs::path WireGuardWrapper::helper() const { return vpn::helper_path(_binary); }

// ---- configuration ----------------------------------------------------------------------------

WireGuardConfig WireGuardWrapper::_parse_conf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("[Errno 2] No such file or directory: '" + path.string() + "'");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return _parse_conf_text(text);
}

WireGuardConfig WireGuardWrapper::_parse_conf_text(const std::string& text) {
    WireGuardConfig cfg;
    // Tells the section: null means the interface, otherwise the peer being filled. Settings
    // before the first section header therefore count as interface settings.
    WireGuardPeer* peer = nullptr;
    for (const auto& raw : split_lines(text)) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        std::string low = lower(line);
        if (low == "[interface]") {
            peer = nullptr;
            continue;
        }
        if (low == "[peer]") {
            cfg.peers.emplace_back();
            // A later emplace_back may move the peers in memory, which is harmless because the
            // pointer is set again right after it.
            peer = &cfg.peers.back();
            continue;
        }
        // Split at the first "=", so the "=" padding at the end of a base64 key stays in the
        // value.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = lower(trim(line.substr(0, eq)));
        std::string value = trim(line.substr(eq + 1));
        // Names are compared in lower case and unknown ones are ignored. Repeated Address, DNS and
        // AllowedIPs lines add up, while for the other settings the last line wins.
        if (!peer) {
            if (key == "privatekey") cfg.private_key = value;
            else if (key == "address") for (auto& a : split_list(value)) cfg.address.push_back(a);
            else if (key == "dns") for (auto& a : split_list(value)) cfg.dns.push_back(a);
            else if (key == "listenport") cfg.listen_port = parse_int(value);
            else if (key == "mtu") cfg.mtu = parse_int(value);
        } else {
            if (key == "publickey") peer->public_key = value;
            else if (key == "presharedkey") peer->preshared_key = value;
            else if (key == "endpoint") peer->endpoint = value;
            else if (key == "allowedips") for (auto& a : split_list(value)) peer->allowed_ips.push_back(a);
            else if (key == "persistentkeepalive") peer->persistent_keepalive = parse_int(value);
        }
    }
    return cfg;
}

std::string WireGuardWrapper::_b64_to_hex(std::string_view b64_key) {
    auto value = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Holds the 6-bit values of the characters, not bytes; padding is only counted, in pads.
    std::vector<int> data;
    size_t pads = 0;
    bool in_padding = false;
    for (unsigned char c : b64_key) {
        if (c >= 0x80) throw std::invalid_argument("string argument should contain only ASCII characters");
        if (c == '=') {
            in_padding = true;
            ++pads;
            continue;
        }
        int v = value(c);
        if (v < 0) continue;         // outside the alphabet: skipped
        if (in_padding) break;       // text after a complete padding is ignored
        data.push_back(v);
    }
    // Four characters carry three bytes. Two left over carry one byte and three carry two, but a
    // single one has only 6 bits and cannot make a byte. A 32-byte key has 43 characters and one
    // "=": the remainder is 3, one pad is needed, and the result has 64 hex digits.
    size_t rem = data.size() % 4;
    if (rem == 1) throw std::invalid_argument("Invalid base64-encoded string");
    if (rem && pads < 4 - rem) throw std::invalid_argument("Incorrect padding");
    std::string bytes;
    for (size_t i = 0; i < data.size(); i += 4) {
        size_t n = std::min<size_t>(4, data.size() - i);
        uint32_t acc = 0;
        // Missing characters of the last group count as 0 to keep the bits in place. "TWE=" has
        // the values 19, 22 and 4, which make 0x4D6100; with n = 3 the bytes 4D and 61 are kept
        // and the padding byte is not.
        for (size_t k = 0; k < 4; ++k) acc = (acc << 6) | static_cast<uint32_t>(k < n ? data[i + k] : 0);
        bytes += static_cast<char>((acc >> 16) & 0xff);
        if (n > 2) bytes += static_cast<char>((acc >> 8) & 0xff);
        if (n > 3) bytes += static_cast<char>(acc & 0xff);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    // The loop variable has to be unsigned, or a byte from 0x80 up would give a negative index
    // into hex.
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Writes the key=value text of WireGuard's configuration protocol, in which keys are hex instead
// of base64. Order matters: device settings come first, and the lines after a public_key belong to
// that peer until the next one.
std::string WireGuardWrapper::build_uapi_config(const WireGuardConfig& c) {
    std::string t = "set=1\n";
    t += "private_key=" + _b64_to_hex(c.private_key) + "\n";
    // 0 stands for "not given", so the line is left out and the port is chosen for us.
    if (c.listen_port != 0) t += "listen_port=" + std::to_string(c.listen_port) + "\n";
    // The peers listed below replace whatever the device had instead of being added to it.
    t += "replace_peers=true\n";
    for (const auto& p : c.peers) {
        t += "public_key=" + _b64_to_hex(p.public_key) + "\n";
        if (!p.preshared_key.empty()) t += "preshared_key=" + _b64_to_hex(p.preshared_key) + "\n";
        if (!p.endpoint.empty()) t += "endpoint=" + p.endpoint + "\n";
        if (p.persistent_keepalive != 0)
            t += "persistent_keepalive_interval=" + std::to_string(p.persistent_keepalive) + "\n";
        t += "replace_allowed_ips=true\n";
        for (const auto& ip : p.allowed_ips) t += "allowed_ip=" + host_prefixed(ip) + "\n";
    }
    // The empty line marks the end of the set operation.
    t += "\n";
    return t;
}

std::string WireGuardWrapper::_build_uapi_config() const { return build_uapi_config(_parsed); }

std::string WireGuardWrapper::host_prefixed(const std::string& entry) {
    // An entry that has a prefix length already is passed on as written.
    if (entry.find('/') != std::string::npos) return entry;
    unsigned char buf[16];
    // A bare address means that one host, so it gets the full length: 32 bits for IPv4, 128 for
    // IPv6 ("::1" becomes "::1/128"). Both the tunnel settings and the helper's routes go through
    // this function, so they agree.
    if (inet_pton(AF_INET, entry.c_str(), buf) == 1) return entry + "/32";
    if (inet_pton(AF_INET6, entry.c_str(), buf) == 1) return entry + "/128";
    return entry;
}

std::pair<WireGuardConfig, std::vector<std::string>> WireGuardWrapper::resolve_endpoints(const WireGuardConfig& config) {
    // Works on a copy, so _parsed keeps the host names as written and a later connection can look
    // them up again.
    WireGuardConfig out = config;
    std::vector<std::string> addrs;
    for (auto& p : out.peers) {
        if (p.endpoint.empty()) continue;
        EndpointParts parts = split_endpoint(p.endpoint);
        std::string addr = parts.host;
        auto pct = addr.find('%');
        // For "fe80::1%eth0" the endpoint stays as it is and "fe80::1" goes into the address list.
        // The part before "%" must be a literal address; otherwise the text is looked up as a host
        // name.
        if (pct != std::string::npos && is_ip_literal(addr.substr(0, pct))) {
            // A link-local address with its interface: the tunnel program needs the zone, the host
            // route only the address.
            addrs.push_back(addr.substr(0, pct));
            continue;
        }
        if (!is_ip_literal(addr)) {
            // Resolved once here: the tunnel, its host route and the teardown all use this address.
            addrinfo hints{};
            // WireGuard runs over UDP; naming the socket type also avoids getting each address
            // once per type.
            hints.ai_socktype = SOCK_DGRAM;
            addrinfo* res = nullptr;
            int rc = getaddrinfo(parts.host.c_str(), nullptr, &hints, &res);
            if (rc != 0 || !res) throw std::runtime_error("Cannot resolve endpoint host " + parts.host + ": " + gai_strerror(rc));
            char buf[INET6_ADDRSTRLEN] = {0};
            // Only the first address returned is used. The address sits at a different place in
            // the IPv4 and IPv6 structures, so the family decides which one is read.
            const void* src = res->ai_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
            inet_ntop(res->ai_family, src, buf, sizeof buf);
            // Freed only after inet_ntop has made its text, because src points into this result.
            freeaddrinfo(res);
            addr = buf;
        }
        bool v6 = addr.find(':') != std::string::npos;
        // An IPv6 address needs brackets again so that its own colons are not mixed up with the
        // one before the port: "::1" and "51820" become "[::1]:51820".
        std::string host = v6 ? "[" + addr + "]" : addr;
        p.endpoint = parts.port.empty() ? host : host + ":" + parts.port;
        addrs.push_back(addr);
    }
    return {out, addrs};
}

std::vector<std::string> WireGuardWrapper::_helper_up_args(const WireGuardConfig& c, const std::string& iface,
                                                           const std::vector<std::string>& endpoints) const {
    // The words go to the process one by one, without a shell, and an option that takes several
    // values is repeated for each of them.
    std::vector<std::string> a{helper().string(), "wg-up", "--iface", iface};
    for (const auto& addr : c.address) {
        a.push_back("--address");
        a.push_back(addr);
    }
    if (c.mtu != 0) {
        a.push_back("--mtu");
        a.push_back(std::to_string(c.mtu));
    }
    for (const auto& p : c.peers)
        for (const auto& ip : p.allowed_ips) {
            a.push_back("--route");
            // The same prefixed form that the tunnel gets as allowed_ip, so the routes cover
            // exactly what the peers accept.
            a.push_back(host_prefixed(ip));
        }
    for (const auto& e : endpoints) {
        a.push_back("--endpoint");
        a.push_back(e);
    }
    for (const auto& d : c.dns) {
        // The dns list mixes servers and search domains as DNS= lines do; this pass takes the
        // servers and the next one the rest.
        if (!is_name_server(d)) continue;
        a.push_back("--dns");
        a.push_back(d);
    }
    // Search domains go to the helper as their own, checked argument.
    for (const auto& d : c.dns) {
        if (is_name_server(d)) continue;
        a.push_back("--search");
        a.push_back(d);
    }
    return a;
}

std::vector<std::string> WireGuardWrapper::_helper_down_args(const std::string& iface) const {
    return {helper().string(), "wg-down", "--iface", iface};
}

// ---- bring-up -----------------------------------------------------------------------------------

void WireGuardWrapper::start_worker(const std::string& name, std::function<void()> body) {
    // Held over both the stop test and the insertion, so a new thread is either in the list that
    // the destructor joins or is not started at all.
    std::lock_guard lk(_mutex);
    if (_stop.is_set()) return;  // being destroyed
    for (auto it = _threads.begin(); it != _threads.end();) {
        // Finished threads are joined and removed here, so the list does not grow with each
        // reconnect. Running ones are left alone, which lets a worker such as _do_connect start
        // another without waiting for itself.
        if (!it->running()) {
            it->join();
            it = _threads.erase(it);
        } else {
            ++it;
        }
    }
    _threads.emplace_back(name, std::move(body), "src.wrappers.wireguard_wrapper");
}

void WireGuardWrapper::connect(const std::string& config_path, const std::string& interface) {
    if (_connected.load()) {
        log().warning("WireGuard already connected.");
        return;
    }
    if (!paths::is_file(config_path)) {
        Q_EMIT error(q("Config not found: " + config_path));
        return;
    }
    if (_binary.empty()) {
        Q_EMIT error(q("wireguard-go binary not found in resources."));
        return;
    }
    // Filled before the worker starts, as _do_connect reads _parsed without taking the lock.
    _parsed = _parse_conf(config_path);
    if (_parsed.private_key.empty()) {
        Q_EMIT error(q("Invalid config: no PrivateKey found."));
        return;
    }
    // interface is captured by value because the worker may outlive this call and the caller's
    // string.
    start_worker("WgConnect", [this, interface] { _do_connect(interface); });
}

void WireGuardWrapper::_do_connect(std::string iface) {
    Q_EMIT log_line(q("Setting up WireGuard tunnel..."));
    try {
        // Name lookup and building the arguments come before the helper runs, so a bad key or an
        // unknown host fails before privileges are asked for and leaves nothing to undo.
        auto [config, endpoints] = resolve_endpoints(_parsed);
        std::string uapi = build_uapi_config(config);
        auto args = _helper_up_args(config, iface, endpoints);
        if (!paths::is_file(helper())) throw std::runtime_error("helper program not found: " + helper().string());
        vpn::check_helper(helper(), _helper_digest);  // a changed helper is never run
        Q_EMIT log_line(q("Connecting (root privileges required)..."));

        ProcessOptions opts;
        opts.stdin_mode = StdinMode::Pipe;
        opts.stdin_data = uapi;  // the private key goes on standard input only
        // The 30 s cover the whole command. When pkexec stands in front, the time the user takes
        // to answer its prompt counts as well.
        auto result = ProcessRunner::run(_elevate_cmd(args), opts, std::chrono::milliseconds(30000));
        if (result.timed_out) {
            Q_EMIT error(q("WireGuard: Connection timeout (30s)"));
            return;
        }
        // Without a "PID=" line both stay 0, and tunnel_alive then judges by the interface alone.
        int pid = 0;
        unsigned long long start = 0;
        std::optional<bool> dns_ok;
        std::string dns_problem, err;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            line = trim(line);
            if (line.rfind("PID=", 0) == 0) {
                // Expects a line such as "PID=4321 START=98765"; when START is missing, start
                // keeps its 0 and only the pid is checked later.
                std::sscanf(line.c_str(), "PID=%d START=%llu", &pid, &start);
            } else if (line.rfind("DNS=", 0) == 0) {
                dns_ok = line == "DNS=set";
                if (!*dns_ok) {
                    auto sp = line.find(' ');
                    // Takes the text after the first blank as the reason, so "DNS=failed no
                    // resolver" gives "no resolver"; without a blank it is what follows "DNS=".
                    dns_problem = sp == std::string::npos ? line.substr(4) : line.substr(sp + 1);
                }
            } else if (line != "OK" && !line.empty()) {
                // Lines the loop does not know are gathered as error text, which is used only when
                // the exit code is not 0.
                err += (err.empty() ? "" : "\n") + line;
            }
        }
        if (result.exit_code != 0) {
            if (err.empty()) err = "Unknown error";
            log().error("WireGuard script failed: {}", err);
            Q_EMIT error(q("WireGuard setup failed: " + err));
            return;
        }
        {
            // Stored before _connected turns true, so a thread that sees the flag set also finds
            // the interface and pid that belong to it.
            std::lock_guard lk(_mutex);
            _iface = iface;
            _tunnel_pid = pid;
            _tunnel_start = start;
            _dns_applied = dns_ok;
            _dns_problem = dns_problem;
        }
        _connected.store(true);
        Q_EMIT log_line(q("✓ WireGuard tunnel established!"));
        Q_EMIT connected();
        log().info("WireGuard: Connected via {}.", iface);
        if (dns_ok && !*dns_ok) {
            // The tunnel is up but name lookups still go to the old servers: say so.
            log().warning("WireGuard: DNS servers not set: {}", dns_problem);
            Q_EMIT log_line(q("⚠ DNS servers not set: " + dns_problem));
        }
        // An earlier disconnect leaves this event set, and the new monitor would end at once if it
        // were not cleared first.
        _monitor_stop.clear();
        start_worker("WgMonitor", [this] { monitor_loop(); });
    } catch (const std::exception& e) {
        log().error("WireGuard connect error: {}", e.what());
        Q_EMIT error(q(std::string("WireGuard error: ") + e.what()));
    }
}

bool WireGuardWrapper::tunnel_alive() {
    std::string iface;
    int pid;
    unsigned long long start;
    {
        // Copied in one step so the three values belong to the same tunnel; the system lookups
        // below run without the lock.
        std::lock_guard lk(_mutex);
        iface = _iface;
        pid = _tunnel_pid;
        start = _tunnel_start;
    }
    // if_nametoindex returns 0 when no interface has this name.
    if (if_nametoindex(iface.c_str()) == 0) return false;
    if (pid > 0) {
        auto st = proc_start_time(pid);
        // A pid can be given to a new process after the tunnel program ends; a different start
        // time gives that away. A start of 0 means unknown and skips the comparison.
        if (!st || (start && *st != start)) return false;
    }
    return true;
}

// Reports a tunnel that went down by itself (program ended, interface removed).
void WireGuardWrapper::monitor_loop() {
    // Serves as both the pause between checks and the stop signal, so a disconnect ends the loop
    // without waiting out the second.
    while (!_monitor_stop.wait_for(1s)) {
        if (!_connected.load() || _stop.is_set()) return;
        if (tunnel_alive()) continue;
        bool was_up;
        {
            std::lock_guard lk(_mutex);
            // During a requested teardown the interface goes away as intended; _do_disconnect
            // reports that itself, so it must not be announced here as a drop.
            if (_teardown_active) return;
            // exchange also returns the old value, so a tunnel already marked as down is not
            // reported a second time.
            was_up = _connected.exchange(false);
        }
        if (!was_up) return;
        log().warning("WireGuard: tunnel went down.");
        Q_EMIT log_line(q("WireGuard tunnel went down."));
        Q_EMIT disconnected();
        // What the dead tunnel leaves behind goes too: its name-server record would keep every
        // lookup pointed into the tunnel, and its endpoint route and program are ours to remove.
        std::string iface;
        {
            std::lock_guard lk(_mutex);
            iface = _iface;
        }
        try {
            // The drop has been announced by now, so a failed clean-up is only logged and does not
            // raise the error signal.
            vpn::check_helper(helper(), _helper_digest);
            auto r = ProcessRunner::run(_elevate_cmd(_helper_down_args(iface)), {},
                                        std::chrono::milliseconds(15000));
            if (r.timed_out || r.exit_code != 0)
                log().warning("WireGuard: clean-up after the drop failed: {}",
                              r.timed_out ? std::string("timed out") : trim(r.output));
        } catch (const std::exception& e) {
            log().warning("WireGuard: clean-up after the drop failed: {}", e.what());
        }
        return;
    }
}

// ---- teardown ---------------------------------------------------------------------------------

void WireGuardWrapper::disconnect() {
    // Without a tunnel the signal is still sent, so a caller waiting for disconnected gets its
    // answer.
    if (!_connected.load()) {
        _connected.store(false);
        Q_EMIT disconnected();
        return;
    }
    start_worker("WgDisconnect", [this] { _do_disconnect(); });
}

void WireGuardWrapper::_do_disconnect() {
    std::string iface;
    {
        std::lock_guard lk(_mutex);
        // Set before the helper touches the tunnel and under the lock the monitor uses, so the
        // monitor cannot mistake this teardown for a drop.
        _teardown_active = true;
        // The interface this tunnel was brought up on, not always the default one.
        iface = _iface.empty() ? std::string(IFACE_NAME) : _iface;
    }
    _monitor_stop.set();
    std::string failure;
    try {
        Q_EMIT log_line(q("Disconnecting WireGuard..."));
        // The helper removes what its bring-up recorded for us (host routes, name servers).
        vpn::check_helper(helper(), _helper_digest);
        auto r = ProcessRunner::run(_elevate_cmd(_helper_down_args(iface)), {},
                                    std::chrono::milliseconds(15000));
        if (r.timed_out) throw std::runtime_error("teardown did not finish within 15 s");
        if (r.exit_code != 0) {
            std::string out = trim(r.output);
            // The helper's own output is the better reason; the exit status stands in when it
            // printed nothing.
            throw std::runtime_error(out.empty() ? "exit status " + std::to_string(r.exit_code) : out);
        }
    } catch (const std::exception& e) {
        failure = e.what();
        log().warning("WireGuard disconnect error: {}", failure);
    }
    // Cleared even after a failed teardown, so that connect accepts a new attempt instead of
    // refusing it as already connected.
    _connected.store(false);
    {
        std::lock_guard lk(_mutex);
        _teardown_active = false;
        _tunnel_pid = 0;
    }
    // A teardown that did not run is not passed off as a clean stop: the tunnel may still be up.
    if (!failure.empty()) Q_EMIT error(q("WireGuard disconnect failed: " + failure));
    // Comes after the error signal, so listeners learn of a failure before the end is announced,
    // and it is sent in both cases.
    Q_EMIT disconnected();
}

}  // namespace nimbex
