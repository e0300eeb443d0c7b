#pragma once
// The checks of nimbex-vpn-helper that decide what it may act on, kept free of side effects so
// the tests run them as they are: argument checks, the caller's identity, the record folder, and
// the rewriting of an OpenVPN profile into one self-contained copy that runs nothing as root.
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace nvh {

// Exit status 2: an argument, file or profile the helper will not act on.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Exit status 1: the step itself failed.
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kIfacePrefix = "nimbex";

bool printable(const std::string& s);
void check_iface(const std::string& name);

struct IpNet {
    int family = 0;  // AF_INET or AF_INET6
    std::string addr;
    int prefix = -1;   // -1: none given
    std::string zone;  // IPv6 scope ("fe80::1%nimbex0"), name servers only
    std::string text() const;
    int max_prefix() const;
};

std::optional<IpNet> parse_ip(const std::string& s, bool allow_prefix);
IpNet need_ip(const std::string& what, const std::string& s, bool allow_prefix, bool need_prefix = false);
// A name server: an address, or a link-local IPv6 address with its interface ("%zone").
IpNet need_dns_server(const std::string& s);
// A DNS search domain: letters, digits, "-" and "." only.
std::string need_search_domain(const std::string& s);
// The network of a route with its host bits cleared ("10.0.0.7/24" -> "10.0.0.0/24").
std::string network_text(const IpNet& n);
long need_number(const std::string& what, const std::string& s, long lo, long hi);
// Whether `addr` lies inside the network `net` (same family, the first `net.prefix` bits equal).
bool in_network(const IpNet& addr, const IpNet& net);
// A port the helper lets the VPN program listen on: 0 (any free one) or 1024 and above; root
// never binds a privileged port for the caller.
long need_unprivileged_port(const std::string& what, const std::string& s);

struct Options {
    std::map<std::string, std::vector<std::string>> values;
    const std::vector<std::string>& all(const std::string& k) const;
    std::optional<std::string> one(const std::string& k) const;
    std::string need(const std::string& k) const;
};
// `args` are the words after the action.
Options parse_options(const std::vector<std::string>& args, const std::set<std::string>& single,
                      const std::set<std::string>& repeated);

struct WgArgs {
    std::string iface;
    std::vector<IpNet> addresses, routes, endpoints, dns;
    std::vector<std::string> search;
    long mtu = 0;
};
// The checks of `wg-up` on the words after the action.
WgArgs check_wg_up_args(const std::vector<std::string>& args);
WgArgs check_wg_args(const Options& o);

// PKEXEC_UID as pkexec sets it: a plain decimal uid. std::nullopt when malformed.
std::optional<uid_t> parse_uid(const char* text);
// The caller: `real_uid` is ours; `pkexec_uid` the environment's PKEXEC_UID (nullptr when unset);
// `parent_real_uid` the real uid of the process that started us (nullopt when unknown).
uid_t caller_uid(uid_t real_uid, const char* pkexec_uid, std::optional<uid_t> parent_real_uid);

// Opens the record folder: created 0700 when missing; refused unless it is a real folder (not a
// link) owned by `owner`; group and other rights of an older layout are taken away. Returns an
// O_DIRECTORY descriptor.
int open_state_dir(const std::string& path, uid_t owner = 0);

// ---- the kernel's routes ----------------------------------------------------------------------

inline constexpr unsigned kMainTable = 254;

// A route of the kernel: its network (prefix always set), its output device ("" for none), its
// table, and whether it forwards (unicast) rather than delivers locally, drops or refuses.
struct KernelRoute {
    IpNet net;
    std::string dev;
    unsigned table = kMainTable;
    bool unicast = true;
};

// What the route checks ask of the kernel: the networks its interfaces reach directly (their
// addresses with prefix, and routes on a device without a gateway), and the route it picks now for
// an address, policy rules included (nothing when it has none). The helper asks the kernel itself;
// the tests give their own answers.
struct NetworkView {
    std::function<std::vector<KernelRoute>()> connected;
    std::function<std::optional<KernelRoute>(const IpNet& address)> lookup;
};

// The running kernel's answers, over a route netlink socket (read only). Throws Failed when the
// kernel cannot be asked.
NetworkView kernel_network_view();

// ---- OpenVPN profiles -----------------------------------------------------------------------

struct FileData {
    std::string bytes;
    uid_t uid = 0;
    mode_t mode = 0;
};
// Reads a file the profile names, with the caller's rights; throws Refused when it cannot.
using FileReader = std::function<FileData(const std::string& path)>;

struct Profile {
    std::string text;                 // the self-contained copy openvpn runs
    std::vector<std::string> notes;   // lines dropped on purpose, for the caller's log
};

// Rewrites a profile: every file it names is read through `read` (relative names beside the
// profile, in `profile_dir`) and put inline; directives that run programs, read or write files
// as root, load code or name an interface outside nimbex* are refused naming the directive, and
// so are routes that leave the tunnel and privileged local ports, judged as the kernel and openvpn
// will act: a gateway must lie in the tunnel's network and be reached through the tunnel (asked of
// `view`), a tunnel network must not overlap a network of another interface, net_gateway serves
// one host only, and each connection entry is judged for the port it binds.
// `credentials` (user and password lines) replace any auth-user-pass of the profile.
Profile build_profile(const std::string& profile_text, const std::string& profile_dir, const FileReader& read,
                      const std::optional<std::string>& credentials, const NetworkView& view);

// Splits one profile line into words as openvpn does (quotes, backslashes, comments).
std::vector<std::string> profile_words(const std::string& line);

}  // namespace nvh
