/*
 * Sends HTTP and HTTPS requests through libcurl and hands every result, failure texts included,
 * back as an HttpResponse. perform first refuses requests whose text could change what is sent,
 * then sets up a fresh curl handle, runs it to the end and reads the outcome. While curl runs, its
 * callbacks share one Transfer, which collects headers and body and records why a transfer was
 * stopped, since curl's own code is too coarse for that. Requests marked public_only are checked
 * against local addresses three times: before the start, at each redirect header and at each
 * socket. Trust files and test hooks are process-wide and guarded by one mutex, and a cookie jar
 * can be shared by several requests.
 */
#include "src/utils/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "src/utils/os_error.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
#include "src/utils/text_codec.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

// Guards the trust files and both test hooks below. It is not recursive, and test_answer holds it
// while the resolver runs, so a resolver must not call back into code that takes it.
std::mutex g_trust_mutex;
// Added to whatever trust store a request uses, while the default file below replaces the
// machine's store. An empty path means none is set.
std::string g_extra_ca_file;
std::string g_default_ca_file;
std::vector<std::string> g_test_public;  // under g_trust_mutex
std::function<std::vector<std::string>(const std::string&)> g_test_resolver;  // under g_trust_mutex

// curl's global set-up has to come before the first handle or share. The static local makes it run
// once, even when several threads arrive together.
void global_init() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

using text::lower;

// The explicit length 3 keeps the NUL in the set; a view built from the plain literal would end
// before it.
bool has_forbidden_char(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Header names are HTTP tokens: nothing that could end the name early or start a new line.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        // Drops control characters, the blank, DEL and every byte of a non-ASCII character.
        if (c <= 32 || c >= 127) return false;
        if (std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) != std::string_view::npos) return false;
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// State of one running transfer. It lives on the stack of perform and reaches the callbacks as
// their user pointer, so it has to outlast curl_easy_perform. The first three members are filled
// by position there; keep their order.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    CURL* handle = nullptr;
    // Body bytes as on_body gets them, which is after curl has undone any content encoding.
    size_t received = 0;
    bool too_large = false;
    bool aborted = false;          // the body receiver said stop
    bool stopped = false;          // abort_requested said stop
    bool read_timed_out = false;
    bool answer_seen = false;      // on_response was called
    Clock::time_point last_activity = Clock::now();
    // Byte counters of the previous progress call; a difference to the current ones counts as
    // activity.
    curl_off_t last_down = 0, last_up = 0;
    std::vector<std::string> proxy_addresses{};  // the environment's proxies (public_only: may be connected to)
    bool connected = false;                      // a connection was opened
    bool only_local = true;                      // every one straight to a local address, none to a proxy
    std::string refused_address{};             // public_only: the local host a connection would have reached
    long answer_status = 0;                    // of the answer whose headers arrive
};

std::string address_text(const sockaddr* sa);

// The special-purpose address registries of IANA (IPv4 and IPv6), with their "globally
// reachable" column; multicast and the reserved and deprecated ranges count as special too. The
// most specific entry that holds an address decides.
struct SpecialRange {
    // In network byte order. IPv4 entries use the first four bytes, and bytes not written in the
    // tables are zero.
    std::array<unsigned char, 16> prefix;
    int bits;
    bool global;
};

constexpr SpecialRange kSpecialV4[] = {
    {{0}, 8, false},                  // 0.0.0.0/8 this network
    {{10}, 8, false},                 // 10.0.0.0/8 private use
    {{100, 64}, 10, false},           // 100.64.0.0/10 shared address space
    {{127}, 8, false},                // 127.0.0.0/8 loopback
    {{169, 254}, 16, false},          // 169.254.0.0/16 link local
    {{172, 16}, 12, false},           // 172.16.0.0/12 private use
    {{192, 0, 0}, 24, false},         // 192.0.0.0/24 IETF protocol assignments
    {{192, 0, 0, 9}, 32, true},       // 192.0.0.9/32 port control protocol anycast
    {{192, 0, 0, 10}, 32, true},      // 192.0.0.10/32 traversal using relays around NAT anycast
    {{192, 0, 2}, 24, false},         // 192.0.2.0/24 documentation (TEST-NET-1)
    {{192, 31, 196}, 24, true},       // 192.31.196.0/24 AS112-v4
    {{192, 52, 193}, 24, true},       // 192.52.193.0/24 AMT
    {{192, 88, 99}, 24, false},       // 192.88.99.0/24 deprecated 6to4 relay anycast
    {{192, 168}, 16, false},          // 192.168.0.0/16 private use
    {{192, 175, 48}, 24, true},       // 192.175.48.0/24 direct delegation AS112 service
    {{198, 18}, 15, false},           // 198.18.0.0/15 benchmarking
    {{198, 51, 100}, 24, false},      // 198.51.100.0/24 documentation (TEST-NET-2)
    {{203, 0, 113}, 24, false},       // 203.0.113.0/24 documentation (TEST-NET-3)
    {{224}, 4, false},                // 224.0.0.0/4 multicast
    {{240}, 4, false},                // 240.0.0.0/4 reserved, 255.255.255.255/32 limited broadcast
};

constexpr SpecialRange kSpecialV6[] = {
    {{0}, 8, false},  // ::/8 reserved: unspecified, loopback, IPv4-compatible and -translated forms
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48, false},             // 64:ff9b:1::/48 local-use IPv4/IPv6 translation
    {{0x01, 0}, 64, false},                               // 100::/64 discard-only
    {{0x01, 0, 0, 0, 0, 0, 0, 1}, 64, false},             // 100:0:0:1::/64 dummy prefix
    {{0x20, 0x01, 0x00, 0x00}, 23, false},                // 2001::/23 IETF protocol assignments
    {{0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, true},  // 2001:1::1 PCP anycast
    {{0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128, true},  // 2001:1::2 TURN anycast
    {{0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 128, true},  // 2001:1::3 DNS-SD SRP anycast
    {{0x20, 0x01, 0, 3}, 32, true},                       // 2001:3::/32 AMT
    {{0x20, 0x01, 0, 4, 0x01, 0x12}, 48, true},           // 2001:4:112::/48 AS112-v6
    {{0x20, 0x01, 0, 0x20}, 28, true},                    // 2001:20::/28 ORCHIDv2
    {{0x20, 0x01, 0, 0x30}, 28, true},                    // 2001:30::/28 drone remote ID
    {{0x20, 0x01, 0x0d, 0xb8}, 32, false},                // 2001:db8::/32 documentation
    {{0x26, 0x20, 0, 0x4f, 0x80, 0}, 48, true},           // 2620:4f:8000::/48 direct delegation AS112 service
    {{0x3f, 0xff}, 20, false},                            // 3fff::/20 documentation
    {{0x5f, 0x00}, 16, false},                            // 5f00::/16 segment routing (SRv6) SIDs
    {{0xfc}, 7, false},                                   // fc00::/7 unique local
    {{0xfe, 0x80}, 10, false},                            // fe80::/10 link local
    {{0xfe, 0xc0}, 10, false},                            // fec0::/10 deprecated site local
    {{0xff}, 8, false},                                   // ff00::/8 multicast
};

// True when the narrowest matching entry is not globally reachable. An address that no entry holds
// is an ordinary public one and gives false. The order of the table does not matter.
template <size_t N>
bool special_in(const SpecialRange (&table)[N], const unsigned char* a) {
    const SpecialRange* best = nullptr;
    for (const auto& r : table) {
        bool match = true;
        for (int bit = 0; bit < r.bits && match; bit += 8) {
            const int keep = std::min(8, r.bits - bit);
            const auto mask = static_cast<unsigned char>(0xFF << (8 - keep));
            match = (a[bit / 8] & mask) == (r.prefix[size_t(bit / 8)] & mask);
        }
        if (match && (!best || r.bits > best->bits)) best = &r;
    }
    return best && !best->global;
}

bool special_v4(const unsigned char* a) { return special_in(kSpecialV4, a); }

bool special_v6(const unsigned char* a) {
    // Forms that carry an IPv4 address reach that address: mapped (::ffff:0:0/96), the
    // translation prefix 64:ff9b::/96 and 6to4 (2002::/16) are judged by it.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    // Has to come before the table, whose ::/8 entry also holds both prefixes and would make every
    // embedded IPv4 address special. The IPv4 address is the last four of the 16 bytes.
    if (std::memcmp(a, mapped, 12) == 0 || std::memcmp(a, nat64, 12) == 0) return special_v4(a + 12);
    if (a[0] == 0x20 && a[1] == 0x02) return special_v4(a + 2);
    return special_in(kSpecialV6, a);
}

// Addresses that are not public hosts: this machine, private networks and every other entry of
// the special-purpose registries.
bool is_local_address(const sockaddr* sa) {
    {
        // Addresses the tests declare public win over the tables. They are compared as text, so
        // they must be spelled as inet_ntop prints them: "::1", not "0:0:0:0:0:0:0:1".
        std::lock_guard lk(g_trust_mutex);
        if (!g_test_public.empty() &&
            std::find(g_test_public.begin(), g_test_public.end(), address_text(sa)) != g_test_public.end())
            return false;
    }
    if (sa->sa_family == AF_INET)
        return special_v4(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
    if (sa->sa_family != AF_INET6) return false;
    return special_v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
}

// The common spelling by which addresses are compared here, with the proxies and with the test
// list. Port and scope are left out, and an address that cannot be printed becomes "?".
std::string address_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (sa->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    else raw = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return inet_ntop(sa->sa_family, raw, buf, sizeof buf) ? buf : "?";
}

// The authority of a URL without its user info: host and port.
std::string_view url_authority_of(std::string_view url) {
    // Text without a scheme is taken from its start, because proxy variables may hold just
    // "host:port".
    size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
    // The last "@" ends the user info, so "user:p@ss@host:80" still gives "host:80".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
}

// The host of a URL: without scheme, user info, port and IPv6 brackets.
std::string url_host_of(std::string_view url) {
    const std::string_view authority = url_authority_of(url);
    // The colons inside an IPv6 literal are no port separator, so the brackets decide:
    // "[::1]:8080" gives "::1". Without a closing bracket the rest of the authority is taken.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

// The test resolver's answer for a name (empty: ask the system).
std::vector<std::string> test_answer(const std::string& host) {
    // Runs the resolver under the lock, so it cannot be replaced in the middle of a call.
    std::lock_guard lk(g_trust_mutex);
    return g_test_resolver ? g_test_resolver(host) : std::vector<std::string>{};
}

// Every address a host name or literal stands for.
std::vector<sockaddr_storage> resolve_host(const std::string& host) {
    std::vector<sockaddr_storage> out;
    // A non-empty test answer is final: the system is not asked, even when none of its entries can
    // be parsed and the result is empty.
    if (const auto answer = test_answer(host); !answer.empty()) {
        for (const auto& a : answer) {
            sockaddr_storage ss{};
            auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
            // The family is set only once the text has parsed, as it decides how later readers
            // interpret the storage. Text that is neither IPv4 nor IPv6 is skipped.
            if (inet_pton(AF_INET, a.c_str(), &v4->sin_addr) == 1) v4->sin_family = AF_INET;
            else if (inet_pton(AF_INET6, a.c_str(), &v6->sin6_addr) == 1) v6->sin6_family = AF_INET6;
            else continue;
            out.push_back(ss);
        }
        return out;
    }
    addrinfo hints{};
    // With one socket type asked for, the system does not repeat each address for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // A name that cannot be resolved gives an empty list, not an error, so callers must not read
    // "no address" as "public address".
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        sockaddr_storage ss{};
        // Copies no more than the storage can hold, whatever length the entry states.
        std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
        out.push_back(ss);
    }
    ::freeaddrinfo(list);
    return out;
}

// The addresses of the proxies curl takes from the environment for http and https.
std::vector<std::string> environment_proxy_addresses() {
    std::vector<std::string> out;
    // HTTP_PROXY in capitals is not listed because curl does not read it either; for the other
    // names both spellings count.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        for (const auto& ss : resolve_host(url_host_of(value)))
            out.push_back(address_text(reinterpret_cast<const sockaddr*>(&ss)));
    }
    return out;
}

// Opens each connection's socket and notes where it leads; for a request from outside, a local
// address is refused (the connection fails and curl tries the host's next address, if any).
curl_socket_t open_checked_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    const auto* sa = &address->addr;
    // Only sockets for an outgoing IP connection are judged; those for another purpose are just
    // opened.
    if (purpose == CURLSOCKTYPE_IPCXN) {
        const std::string text = address_text(sa);
        const auto& proxies = t->proxy_addresses;
        const bool proxy = std::find(proxies.begin(), proxies.end(), text) != proxies.end();
        const bool local = is_local_address(sa);
        t->connected = true;
        // One public address or one proxy clears the flag for the rest of the transfer, so a
        // redirect from a local host to a public one no longer counts as local only.
        if (!local || proxy) t->only_local = false;
        // A proxy from the environment may itself sit on a local address and is let through; what
        // lies behind it is judged by name, in perform and in on_header.
        if (t->request->public_only && local && !proxy) {
            // Kept for failure_text, as curl itself would only report a failed connection.
            t->refused_address = text;
            return CURL_SOCKET_BAD;
        }
    }
    // SOCK_CLOEXEC keeps programs started by this process from inheriting the connection.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// "host:port:address,..." for curl's resolve list, when the test resolver answers for the URL's host.
std::string test_resolve_entry(const std::string& url) {
    // Gives curl the same addresses that resolve_host sees, so the address checks and the real
    // connection agree. It covers the host of the request's URL, not those of later redirects.
    const std::string host = url_host_of(url);
    const auto answer = test_answer(host);
    if (answer.empty()) return {};
    const std::string_view authority = url_authority_of(url);
    const size_t close = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    std::string port = lower(url.substr(0, 5)) == "https" ? "443" : "80";
    // Only a colon behind the closing bracket starts a port: in "[::1]:8443" the last colon is at
    // 5 and the bracket at 4, so the port is 8443; in "[::1]" the last colon is at 2 and the
    // scheme's port stays.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
        port = authority.substr(colon + 1);
    std::string entry = host + ":" + port + ":";
    for (size_t i = 0; i < answer.size(); ++i)
        entry += (i ? "," : "") + (answer[i].find(':') != std::string::npos ? "[" + answer[i] + "]" : answer[i]);
    return entry;
}

// Polls the abort hook and keeps the per-read time-out: any byte sent or received (headers too)
// restarts the clock; before the connection stands the connect time-out is in charge.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // An exception must not travel through curl's C code. A hook that throws counts as a request
    // to stop.
    try {
        if (t->request->abort_requested && t->request->abort_requested()) {
            t->stopped = true;
            // Any value but 0 makes curl end the transfer; the flag set before tells failure_text
            // which cause it was.
            return 1;
        }
    } catch (...) {
        t->stopped = true;
        return 1;
    }
    const auto now = Clock::now();
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // The pre-transfer time stays 0 until the connection and its handshake are done, so the clock
    // keeps restarting during that phase.
    if (pretransfer == 0 || dlnow != t->last_down || ulnow != t->last_up) {
        t->last_down = dlnow;
        t->last_up = ulnow;
        t->last_activity = now;
        return 0;
    }
    // A read time-out of zero or less is off. With 5000 ms and the last byte at second 2, the
    // first call at second 7 or later ends the transfer, even if the total time-out is far away.
    if (t->request->read_timeout.count() > 0 && now - t->last_activity >= t->request->read_timeout) {
        t->read_timed_out = true;
        return 1;
    }
    return 0;
}

// Takes each piece of the body: first the receiver's verdict on the answer, then the size limit,
// then delivery. A return value other than the number of bytes offered makes curl fail the
// transfer, so the stops return 0 after setting their flag.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->received += n;
    t->last_activity = Clock::now();
    // Done once, with the first piece, when the answer's headers are complete. The receiver can so
    // turn down an answer by status or headers before any of its body is delivered.
    if (!t->answer_seen) {
        t->answer_seen = true;
        if (t->request->on_response) {
            long status = 0;
            curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
            bool keep = false;
            // As in on_progress, exceptions stay out of curl's C code; here a throwing receiver
            // counts as one that said stop.
            try {
                keep = t->request->on_response(status, t->response->headers);
            } catch (...) {
                keep = false;
            }
            if (!keep) {
                t->aborted = true;
                return 0;
            }
        }
    }
    // A limit of 0 means no limit. The piece that crosses it is not delivered, but earlier ones
    // were: with a limit of 1000 and two pieces of 600 bytes, an on_data receiver has seen the
    // first when the second makes 1200.
    if (t->request->max_body_bytes && t->received > t->request->max_body_bytes) {
        t->too_large = true;
        return 0;
    }
    // With a receiver the body is streamed to it and the response's own body stays empty; without
    // one it is gathered in memory.
    if (t->request->on_data) {
        bool keep = false;
        try {
            keep = t->request->on_data(std::string_view(data, n));
        } catch (...) {
            keep = false;
        }
        if (!keep) {
            t->aborted = true;
            return 0;
        }
    } else {
        t->response->body.append(data, n);
    }
    return n;
}

// curl calls this once per complete header line, status lines included. The data has no closing
// NUL, so it is handled as a view with a length.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        t->response->headers.clear();  // a new answer (after a redirect or a 100 Continue)
        // "HTTP/1.1 403 Forbidden": the phrase is everything after the code (HTTP/2 has none).
        t->response->reason.clear();
        const size_t sp1 = line.find(' ');
        // In "HTTP/1.1 404 Not Found" the first blank is at 8, the three characters from 9 give
        // 404, and the second blank at 12 starts the phrase "Not Found". A line without a blank
        // gives 0, which is no redirect status.
        t->answer_status = sp1 == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp1 + 1, 3)).c_str());
        const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) t->response->reason = text::utf8_replace(line.substr(sp2 + 1));
        return n;
    }
    const size_t colon = line.find(':');
    // The empty line that ends the headers and lines without a name are passed over, yet reported
    // as taken, because a smaller count would fail the transfer.
    if (colon == std::string_view::npos || colon == 0) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names are stored in lower case, which HttpResponse::header and the redirect check below rely
    // on. A repeated header keeps one entry per line, in order of arrival.
    t->response->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    // A redirect of a request from outside leads to a public host only; checked by name here (a
    // proxy connects for us), and by address when connected.
    if (t->request->public_only && t->request->follow_redirects && t->answer_status >= 300 &&
        t->answer_status < 400 && t->response->headers.back().first == "location") {
        // Location may be relative, so it is resolved against the address of the current hop, not
        // the first one. The string belongs to the handle and must not be freed.
        char* current = nullptr;
        curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &current);
        const auto next = HttpClient::resolve_url(current ? current : t->request->url, value);
        if (next && HttpClient::is_local_url(*next)) {
            t->refused_address = url_host_of(*next);
            // Taking 0 bytes fails the transfer here, before curl follows the redirect.
            return 0;
        }
    }
    return n;
}

// Adds the test CA to the trust store curl has already filled (bundle or machine store).
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void*) {
    // curl calls this while it sets up a TLS context, so the path in force at that moment counts.
    // If it has been emptied since the request was set up, the store stays as it is.
    const std::string path = HttpClient::extra_ca_file();
    if (path.empty()) return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // A file that cannot be loaded fails the request instead of letting it go on without the extra
    // CA. The store still belongs to the context and is not freed here.
    if (!store || X509_STORE_load_file(store, path.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// These deleters let unique_ptr free curl's C objects on every way out of perform, early returns
// and exceptions included.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

std::string local_refusal(const std::string& host) {
    return "Address refused: " + host + " is on this machine or a private network, and the address came from a feed "
           "or a search answer, not from the user";
}

// The answer for a request that ended before a transfer. The reason may quote the URL, so it is
// masked before it can reach a log or the user.
HttpResponse refused(std::string why) {
    HttpResponse r;
    r.error = secrets::mask(why);
    return r;
}

// The cookie jar holds session cookies: private to the user, like every file we write (D1).
// Best effort: the request goes on when the jar cannot be made here.
void make_private_file(const std::string& path) {
    try {
        // Only OsError is swallowed; anything else thrown here reaches perform, which turns it
        // into an error text.
        ensure_private_file(path);
    } catch (const OsError&) {
    }
}

}  // namespace

// Finds a header whatever the case of the name asked for, as on_header stored the names in lower
// case. Of a repeated header the first value is returned; use headers for the others.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string key = lower(name);
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

// One mutex for each kind of data curl may lock. It sits behind a pointer because the share keeps
// its address, which must not change.
struct HttpCookieJar::Locks {
    std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> m;
};

namespace {

// Locks for one thread at a time even when curl asks for shared reading. The modulo keeps the
// index inside the array and has to be the same in share_unlock, or another mutex would be
// released.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpCookieJar::Locks*>(user)->m[size_t(data) % (CURL_LOCK_DATA_LAST + 1)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpCookieJar::Locks*>(user)->m[size_t(data) % (CURL_LOCK_DATA_LAST + 1)].unlock();
}

// A handle that only reaches the jar's cookies (for listing and emptying).
std::unique_ptr<CURL, CurlDeleter> jar_handle(void* share) {
    // The result may be null, which both callers check. The handle is meant to be short-lived,
    // since a share cannot be cleaned up while a handle still uses it.
    global_init();
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (h) {
        curl_easy_setopt(h.get(), CURLOPT_SHARE, static_cast<CURLSH*>(share));
        curl_easy_setopt(h.get(), CURLOPT_COOKIEFILE, "");
    }
    return h;
}

// Keeps empty fields, so n tabs always give n + 1 fields: "a", tab, tab, "b" gives "a", "", "b". A
// cookie with an empty value therefore still has its seven fields.
std::vector<std::string> split_tabs(std::string_view line) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        const size_t tab = line.find('\t', pos);
        out.emplace_back(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
        if (tab == std::string_view::npos) break;
        pos = tab + 1;
    }
    return out;
}

}  // namespace

HttpCookieJar::HttpCookieJar() : _locks(std::make_unique<Locks>()) {
    global_init();
    CURLSH* sh = curl_share_init();
    // Without a share there is no usable jar, so the constructor throws and no half-made object is
    // left.
    if (!sh) throw std::runtime_error("Could not make a cookie store");
    // The lock functions and their user pointer are in place before any handle can use the share.
    // curl calls them from whichever thread runs a request with this jar.
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, _locks.get());
    // Only cookies are shared; each request keeps its own connections and name look-ups.
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    _share = sh;
}

// The body runs before the members are destroyed, so the mutexes are still there when curl locks
// the share to clean it up. Requests that use the jar must be over by then, as curl refuses to
// free a share in use.
HttpCookieJar::~HttpCookieJar() { curl_share_cleanup(static_cast<CURLSH*>(_share)); }

// A copy of the cookies at this moment, which later requests do not change. If curl cannot give
// the list, the result is empty, just as for an empty jar.
std::vector<HttpCookieJar::Cookie> HttpCookieJar::cookies() const {
    std::vector<Cookie> out;
    auto h = jar_handle(_share);
    if (!h) return out;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(h.get(), CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
    const long long now = static_cast<long long>(std::time(nullptr));
    // Netscape lines: domain, tail match, path, secure, expires, name, value.
    for (curl_slist* e = list; e; e = e->next) {
        auto f = split_tabs(e->data ? e->data : "");
        if (f.size() < 7) continue;
        const long long expires = std::atoll(f[4].c_str());
        // An expiry of 0 marks a session cookie, which has no end date and is kept. Others are
        // left out once their time is past; the jar itself is not changed.
        if (expires != 0 && expires < now) continue;
        std::string domain = f[0];
        // curl marks HttpOnly cookies by these 10 characters before the domain:
        // "#HttpOnly_example.com" becomes "example.com".
        if (domain.rfind("#HttpOnly_", 0) == 0) domain.erase(0, 10);
        out.push_back(Cookie{domain, f[2], f[5], f[6], f[3] == "TRUE"});
    }
    // The list was allocated for the caller, so it is freed here after its fields were copied.
    curl_slist_free_all(list);
    return out;
}

// Follows cookies(), expired ones left out. A name set for two domains or paths appears twice.
std::vector<std::string> HttpCookieJar::names() const {
    std::vector<std::string> out;
    for (auto& c : cookies()) out.push_back(std::move(c.name));
    return out;
}

void HttpCookieJar::clear() {
    // The command goes to a temporary handle but empties the shared store, so every request with
    // this jar sees the effect. Without a handle the jar stays as it was.
    auto h = jar_handle(_share);
    if (h) curl_easy_setopt(h.get(), CURLOPT_COOKIELIST, "ALL");
}

void HttpClient::set_extra_ca_file(const std::string& path) {
    std::lock_guard lk(g_trust_mutex);
    g_extra_ca_file = path;
}

// Returns a copy, so the lock is not held while the caller uses the path.
std::string HttpClient::extra_ca_file() {
    std::lock_guard lk(g_trust_mutex);
    return g_extra_ca_file;
}

// Used for requests that name no ca_file of their own. Requests already set up keep the file they
// started with.
void HttpClient::set_default_ca_file(const std::string& path) {
    std::lock_guard lk(g_trust_mutex);
    g_default_ca_file = path;
}

std::string HttpClient::default_ca_file() {
    std::lock_guard lk(g_trust_mutex);
    return g_default_ca_file;
}

// Replaces the whole list; an empty one switches the exception off again.
void HttpClient::set_test_public_addresses(std::vector<std::string> addresses) {
    std::lock_guard lk(g_trust_mutex);
    g_test_public = std::move(addresses);
}

// An empty function switches back to the system's resolver.
void HttpClient::set_test_resolver(std::function<std::vector<std::string>(const std::string& host)> resolver) {
    std::lock_guard lk(g_trust_mutex);
    g_test_resolver = std::move(resolver);
}

bool HttpClient::is_local_url(std::string_view url) {
    const std::string host = lower(url_host_of(url));
    // These names are local by definition and need no look-up. ".localhost" has 10 characters, and
    // the length check asks for at least one more before it.
    if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) return true;
    // One local address among several is enough. This may block on a DNS query. A name that does
    // not resolve gives false, so connections are checked again by address in open_checked_socket.
    for (const auto& ss : resolve_host(host))
        if (is_local_address(reinterpret_cast<const sockaddr*>(&ss))) return true;
    return false;
}

bool HttpClient::is_http_url(std::string_view url) {
    const std::string head = lower(url.substr(0, 8));
    return (head.rfind("http://", 0) == 0 && url.size() > 7) || (head.rfind("https://", 0) == 0 && url.size() > 8);
}

std::string HttpClient::url_encode(std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The worst case, where each byte becomes three characters.
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        // ASCII ranges, not isalnum: an 8-bit process locale must not let bytes through unencoded.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += char(c);
        } else {
            // One escape per byte, high half first: "ä" is C3 A4 in UTF-8 and becomes "%C3%A4". A
            // blank becomes "%20" here, but "+" in form_urlencode.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string HttpClient::url_decode(std::string_view s, bool plus_as_blank) {
    // The value of a hex digit in either case, or -1, by which the loop tells a real escape from a
    // stray "%".
    auto hexval = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (plus_as_blank && c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A, and the two digits are skipped. An
            // incomplete or invalid escape such as "100%" or "%zz" stays as written.
            bytes += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Done on the whole result, since one character may be spread over several escapes and looks
    // broken until all its bytes are there.
    return text::utf8_replace(bytes);
}

std::string HttpClient::form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields,
                                       std::string_view charset) {
    static const char* hex = "0123456789ABCDEF";
    auto quote_plus = [&](const std::string& value, std::string& out) {
        // The charset comes first and the escapes work on its bytes, so the same text can differ:
        // "ü" is "%FC" in Latin-1 and "%C3%BC" in UTF-8.
        for (unsigned char c : text::encode_charset(value, charset)) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~') {
                out += char(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        // Once a field is written the text holds at least its "=", so the separator is right even
        // after a field with empty name and value.
        if (!out.empty()) out += '&';
        quote_plus(name, out);
        out += '=';
        quote_plus(value, out);
    }
    return out;
}

std::optional<std::string> HttpClient::resolve_url(const std::string& base, std::string_view reference) {
    static const char* hex = "0123456789ABCDEF";
    std::string ref;
    for (unsigned char c : reference) {
        // curl's URL parser may reject blanks, control characters and raw non-ASCII bytes, which
        // servers do send: "/a b" becomes "/a%20b". A "%" passes unchanged, so existing escapes
        // are not escaped twice.
        if (c <= 0x20 || c >= 0x7F) {
            ref += '%';
            ref += hex[c >> 4];
            ref += hex[c & 15];
        } else {
            ref += char(c);
        }
    }
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> result;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
        char* out = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK && out) result = std::string(out);
        // curl allocated this string, so it is copied and then released with curl's own function;
        // null is allowed.
        curl_free(out);
    }
    curl_url_cleanup(u);
    return result;
}

// Stands in for the phrase that HTTP/2 does not send; read_outcome uses it when the status line
// gave none. An unknown code gives an empty text.
std::string HttpClient::standard_reason(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// Everything but the address and the total time-out stays at the defaults of HttpRequest. A
// failure shows in the response's error.
HttpResponse HttpClient::get(const std::string& url, std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return perform(r);
}

HttpResponse HttpClient::post(const std::string& url, std::string body, std::string content_type,
                              std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.body = std::move(body);
    r.timeout = timeout;
    // With an empty type no header is added, and curl then sends its own default for POST, the
    // URL-encoded form type.
    if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
    return perform(r);
}

void HttpClient::apply_tls_trust(void* curl, const std::string& anchors) {
    CURL* h = static_cast<CURL*>(curl);
    // Always verify the chain and the host name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 asks for the certificate to match the host name. The version set next is a
    // minimum: TLS 1.2 or later.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (!anchors.empty()) {
        // A bundle replaces the machine's store instead of adding to it.
        curl_easy_setopt(h, CURLOPT_CAINFO, anchors.c_str());
        // Without this, curl could still look into its built-in certificate directory beside the
        // bundle.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // Installed only when there is something to add; add_extra_ca reads the path again when it
    // runs.
    if (!extra_ca_file().empty()) curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
}

namespace {

// Why the request may not be sent (a value that could change what it does), or nothing.
std::optional<std::string> request_refusal(const HttpRequest& request) {
    if (!HttpClient::is_http_url(request.url)) return "Only http and https URLs are allowed: " + request.url;
    if (request.https_only && lower(std::string_view(request.url).substr(0, 8)) != "https://")
        return "Only https URLs are allowed: " + request.url;
    // A blank or line break in the address could split the request line. Bytes from 128 up are let
    // through.
    for (unsigned char c : request.url)
        if (c <= 32 || c == 127) return "URL holds a blank or control character: " + request.url;
    if (!is_token(request.method)) return "Invalid HTTP method";
    // A line break in a name or value would start a header of its own, so the request is refused
    // rather than repaired.
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) return "Invalid HTTP header name";
        if (has_forbidden_char(value)) return "HTTP header value holds CR, LF or NUL: " + name;
    }
    if (has_forbidden_char(request.user_agent)) return "User agent holds CR, LF or NUL";
    // Name, file name and type end up in the header lines of a form part. The value is not
    // checked, as it is content and may hold any byte.
    for (const auto& part : request.form) {
        if (has_forbidden_char(part.name) || has_forbidden_char(part.filename) || has_forbidden_char(part.content_type))
            return "Form field holds CR, LF or NUL";
    }
    if (request.cookie_jar && !request.cookie_file.empty()) return "Two cookie stores for one request";
    return std::nullopt;
}

// Where the request goes, how long it may take, and the checks every transfer passes.
void set_transfer_options(CURL* h, const HttpRequest& request, char* errbuf) {
    // curl keeps this pointer and writes into it during the transfer, so the buffer belongs to the
    // caller. The strings set below are copied by curl.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // The same list holds for redirects, so an https_only request cannot be led on to plain http.
    const char* protocols = request.https_only ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Keeps curl from using signals for its time-outs, which would disturb other threads of the
    // process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    // A negative count becomes 0, because curl reads -1 as "no limit".
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(std::max(0, request.max_redirects)));
    // Zero or negative time-outs fall back to 15 s for connecting and 60 s in all. The total
    // includes connecting and every redirect.
    const auto connect_ms = request.connect_timeout.count() > 0 ? request.connect_timeout.count() : 15000;
    const auto total_ms = request.timeout.count() > 0 ? request.timeout.count() : 60000;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(connect_ms));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(total_ms));
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Lets curl refuse early when the server announces too large a body. on_body still counts,
    // since the length may not be announced and decoding can make the body grow.
    if (request.max_body_bytes) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.max_body_bytes));
    HttpClient::apply_tls_trust(h, !request.ca_file.empty() ? request.ca_file : HttpClient::default_ca_file());
}

// Every socket is opened through the address check; the answer comes through the transfer.
void set_receivers(CURL* h, const HttpRequest& request, Transfer& transfer) {
    // Looked up before the transfer because open_checked_socket compares every address with this
    // list.
    transfer.proxy_addresses = environment_proxy_addresses();
    // Set for every request, not just public_only ones: the same function also gathers what
    // reached_local_only reports.
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // curl leaves the progress function out unless NOPROGRESS is 0, so it is switched on only when
    // there is a hook or a read time-out to serve.
    if (request.abort_requested || request.read_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
}

// The request's own headers; false when the list could not be made.
bool set_headers(CURL* h, const HttpRequest& request, std::unique_ptr<curl_slist, SlistDeleter>& headers) {
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        // When appending fails, the old list is untouched and still owned by the pointer, which
        // frees it.
        if (!grown) return false;
        // The grown list starts with the same first node, so the pointer must let go of it first;
        // reset alone would free the list it is about to hold.
        headers.release();
        headers.reset(grown);
    }
    // curl does not copy the list. It belongs to the caller, who keeps it until the transfer is
    // over.
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    return true;
}

// The method, and the form or body it sends.
void set_body(CURL* h, const HttpRequest& request, std::unique_ptr<curl_mime, MimeDeleter>& mime) {
    const std::string& method = request.method;
    // A form wins over the body: when it has parts, request.body is not sent.
    if (!request.form.empty()) {
        mime.reset(curl_mime_init(h));
        for (const auto& part : request.form) {
            curl_mimepart* p = curl_mime_addpart(mime.get());
            curl_mime_name(p, part.name.c_str());
            // The length is passed along, so values may hold NUL bytes; curl makes its own copy.
            curl_mime_data(p, part.value.data(), part.value.size());
            if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
            if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        // A mime form makes the request a POST; this changes only the method's name, as for a PUT
        // with a form.
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // Tells curl that no body will follow. With just the name "HEAD" it would wait for the
        // bytes the headers announce.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        // The size is given because the body may hold NUL bytes. curl reads straight from
        // request.body, which must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        // Other methods, such as DELETE, send a body only if there is one. For GET and HEAD above
        // the body is ignored.
        if (!request.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
    }
}

// A shared jar in memory, or a private cookie file read and written by curl.
void set_cookie_store(CURL* h, const HttpRequest& request) {
    if (request.cookie_jar) {
        curl_easy_setopt(h, CURLOPT_SHARE, static_cast<CURLSH*>(request.cookie_jar->_share_handle()));
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk
    }
    if (!request.cookie_file.empty()) {
        // Comes before curl touches the path, so the cookies are written to a file that is already
        // private. The same file is then read at the start and written when the handle is cleaned
        // up.
        make_private_file(request.cookie_file);
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, request.cookie_file.c_str());
        curl_easy_setopt(h, CURLOPT_COOKIEJAR, request.cookie_file.c_str());
    }
}

// What a failed transfer says, in the words of its cause.
std::string failure_text(CURLcode code, const HttpRequest& request, const Transfer& transfer, const char* errbuf) {
    // The transfer's own flags come first: when a callback stopped it, curl's code only says that
    // writing failed or a callback aborted.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return "Response larger than " + std::to_string(request.max_body_bytes) + " bytes";
    if (transfer.aborted) return "Transfer stopped by the receiver";
    if (transfer.stopped) return "Request stopped";
    // The time-out is kept in milliseconds and shown in seconds: 2500 / 1000.0 = 2.5.
    if (transfer.read_timed_out)
        return "Read timed out: no data for " + text::py_float(request.read_timeout.count() / 1000.0) + " s";
    if (!transfer.refused_address.empty()) return local_refusal(transfer.refused_address);
    // curl does not fill the buffer for every error, so its general text for the code is the
    // fallback.
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

// The status, address and outcome of a finished transfer, into its response.
void read_outcome(CURL* h, CURLcode code, const HttpRequest& request, const Transfer& transfer, const char* errbuf,
                  HttpResponse& response) {
    // Stays 0 when no answer arrived. All values are read while the handle exists, since the
    // address below is memory of the handle.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response.effective_url = secrets::mask_url(effective);
    if (status > 0 && response.reason.empty()) response.reason = HttpClient::standard_reason(status);
    // curl's code covers the connect and total time-outs; the flag covers the read time-out, which
    // curl reports as an abort by callback.
    response.timed_out = code == CURLE_OPERATION_TIMEDOUT || transfer.read_timed_out;
    response.reached_local_only = transfer.connected && transfer.only_local;
    // Means that abort_requested ended the request. A stop by on_response or on_data is
    // transfer.aborted instead and shows only in the error text.
    response.aborted = transfer.stopped;
    if (code != CURLE_OK) {
        response.error = secrets::mask(failure_text(code, request, transfer, errbuf));
        // After a size or receiver stop the partial body is dropped. After other failures, such as
        // a broken connection, what had arrived stays in the response.
        if (transfer.too_large || transfer.aborted || code == CURLE_FILESIZE_EXCEEDED) response.body.clear();
    }
}

}  // namespace

// Runs one request in the calling thread and returns when it is over. Exceptions on the way are
// turned into an error text, so callers look at the response.
HttpResponse HttpClient::perform(const HttpRequest& request) {
    try {
        if (const auto why = request_refusal(request)) return refused(*why);
        global_init();
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) return refused("Could not start an HTTP request");
        CURL* h = curl.get();

        HttpResponse response;
        Transfer transfer{&request, &response, h};
        char errbuf[CURL_ERROR_SIZE] = {};
        set_transfer_options(h, request, errbuf);
        // Refuses by name before anything is sent, which also covers requests through a proxy,
        // where the socket check sees only the proxy's address.
        if (request.public_only && is_local_url(request.url)) return refused(local_refusal(url_host_of(request.url)));
        set_receivers(h, request, transfer);
        // This list, the headers and the mime form are used by curl without a copy, so they live
        // here until the transfer is done.
        std::unique_ptr<curl_slist, SlistDeleter> resolve;
        if (const std::string entry = test_resolve_entry(request.url); !entry.empty()) {
            resolve.reset(curl_slist_append(nullptr, entry.c_str()));
            curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
        }
        std::unique_ptr<curl_slist, SlistDeleter> headers;
        if (!set_headers(h, request, headers)) return refused("Out of memory");
        std::unique_ptr<curl_mime, MimeDeleter> mime;
        set_body(h, request, mime);
        set_cookie_store(h, request);

        const CURLcode code = curl_easy_perform(h);
        // Has to come before the handle is released, because it still asks the handle for status
        // and address.
        read_outcome(h, code, request, transfer, errbuf, response);
        curl.reset();  // writes the cookie jar
        // curl may have written the file anew during clean-up, so the owner-only mode is set once
        // more afterwards.
        if (!request.cookie_file.empty()) ::chmod(request.cookie_file.c_str(), 0600);
        return response;
    } catch (const std::exception& e) {
        return refused(std::string("HTTP request failed: ") + e.what());
    } catch (...) {
        return refused("HTTP request failed");
    }
}

}  // namespace nimbex
