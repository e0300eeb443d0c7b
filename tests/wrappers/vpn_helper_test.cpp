// The privileged helper refuses every argument it was not built for, before it does anything; it
// reads the files a caller names with that caller's rights, runs no program and touches no file a
// profile names, and the wrappers never run a helper that differs from the one the build recorded.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "src/core/security_manager.h"
#include "src/utils/process_runner.h"
#include "src/wrappers/openvpn_wrapper.h"
#include "src/wrappers/vpn_privilege.h"
#include "src/wrappers/wireguard_wrapper.h"
#include "tests/wrappers/wrapper_test_util.h"
#include "tools/nimbex-vpn-helper/helper_core.h"

namespace nimbex {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kToolDir = std::string(NIMBEX_TEST_APP_ROOT) + "/resources/bin/linux";
const std::string kHelper = kToolDir + "/nimbex-vpn-helper";
constexpr uid_t kCaller = 65534;  // nobody: the unprivileged user who asks
constexpr uid_t kOther = 65533;   // a second user without any rights to the first one's files

struct Case {
    std::vector<std::string> args;
    std::string refusal;  // expected in the output
    std::string stdin_text = "set=1\nprivate_key=00\n\n";
    std::map<std::string, std::string> env = {};
};

ProcessRunner::Result run_helper(const Case& c) {
    std::vector<std::string> argv{kHelper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessOptions opts;
    opts.stdin_mode = StdinMode::Pipe;
    opts.stdin_data = c.stdin_text;
    opts.env_set = c.env;
    opts.env_unset = {"PKEXEC_UID"};
    if (c.env.count("PKEXEC_UID")) opts.env_unset.clear();
    return ProcessRunner::run(argv, opts, std::chrono::seconds(20));
}

std::map<std::string, std::string> as_caller(uid_t uid = kCaller) { return {{"PKEXEC_UID", std::to_string(uid)}}; }

// A folder the unprivileged caller can reach; files in it are given to `owner`.
struct CallerDir {
    TempDir dir;
    CallerDir() { ::chmod(dir.path().c_str(), 0755); }
    fs::path put(const std::string& name, const std::string& text, uid_t owner = kCaller, unsigned mode = 0600) const {
        write_text(dir / name, text, mode);
        if (::chown((dir / name).c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << name;
        return dir / name;
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

// Entries of the helper's record folder whose process has ended. The folder is the machine's:
// tunnels of test programs running at the same time (other builds too) come and go there, named
// after their live helper. What a refused run left behind is named after its own helper, which has
// ended when we look.
std::set<std::string> ended_entries() {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/run/nimbex-vpn", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto dash = name.rfind('-');
        const long pid = dash == std::string::npos ? 0 : std::atol(name.c_str() + dash + 1);
        if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) names.insert(name);
    }
    return names;
}

// Ended entries that were not there `before`: records or profile copies the runs left behind.
std::set<std::string> left_behind(const std::set<std::string>& before) {
    std::set<std::string> added;
    for (const auto& n : ended_entries())
        if (!before.count(n)) added.insert(n);
    return added;
}

const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIBxjCCAW2gAwIBAgIU\n-----END CERTIFICATE-----\n";
const std::string kKeyPem = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n-----END PRIVATE KEY-----\n";

TEST(VpnHelperTest, RefusesBadArguments) {
    ASSERT_TRUE(fs::exists(kHelper)) << kHelper;
    const std::string own_pid = std::to_string(::getpid());
    const std::vector<Case> cases = {
        {{}, "missing action"},
        {{"sh", "-c", "id"}, "unknown action: sh"},
        {{"wg-up", "--iface", "eth0"}, "invalid interface name: eth0"},
        {{"wg-up", "--iface", "nimbex"}, "invalid interface name: nimbex"},
        {{"wg-up", "--iface", "nimbex0;reboot"}, "invalid interface name"},
        {{"wg-up", "--iface", "nimbex0123456789"}, "invalid interface name"},
        {{"wg-up", "--iface", "nimbex0", "--iface", "nimbex1"}, "option given twice: --iface"},
        {{"wg-up", "--iface", "nimbex0", "--private-key", "abc"}, "unknown option: --private-key"},
        {{"wg-up", "--iface", "nimbex0", "--address"}, "missing value for --address"},
        {{"wg-up", "--iface", "nimbex0", "--address", ""}, "invalid value for --address"},
        {{"wg-up", "--iface", "nimbex0", "--address", "10.0.0.1\nup"}, "invalid value for --address"},
        {{"wg-up", "--iface", "nimbex0", "--address", "10.0.0.1/33"}, "invalid address: 10.0.0.1/33"},
        {{"wg-up", "--iface", "nimbex0", "--address", "$(reboot)"}, "invalid address"},
        {{"wg-up", "--iface", "nimbex0", "--route", "10.0.0.0"}, "invalid route: 10.0.0.0"},
        {{"wg-up", "--iface", "nimbex0", "--route", "fd00::/129"}, "invalid route"},
        {{"wg-up", "--iface", "nimbex0", "--endpoint", "vpn.example.test"}, "invalid endpoint"},
        {{"wg-up", "--iface", "nimbex0", "--endpoint", "10.0.0.1:51820"}, "invalid endpoint"},
        {{"wg-up", "--iface", "nimbex0", "--dns", "1.1.1.1; reboot"}, "invalid DNS server"},
        {{"wg-up", "--iface", "nimbex0", "--dns", "10.0.0.1%eth0"}, "invalid DNS server"},  // zones are IPv6's
        {{"wg-up", "--iface", "nimbex0", "--dns", "fe80::1%a b"}, "invalid DNS server"},
        {{"wg-up", "--iface", "nimbex0", "--search", "corp.example\tx"}, "invalid value for --search"},
        {{"wg-up", "--iface", "nimbex0", "--search", "a/b"}, "invalid search domain: a/b"},
        {{"wg-up", "--iface", "nimbex0", "--mtu", "99999"}, "invalid MTU"},
        {{"wg-up", "--iface", "nimbex0", "--mtu", "-1"}, "invalid MTU"},
        {{"wg-up", "--iface", "nimbex0"}, "UAPI text must begin with set=1", "get=1\n\n"},
        {{"wg-up", "--iface", "nimbex0"}, "UAPI text must end with an empty line", "set=1\nprivate_key=00\n"},
        {{"wg-up", "--iface", "nimbex0"}, "unexpected UAPI line: fwmark", "set=1\nfwmark=1\n\n"},
        {{"wg-up", "--iface", "nimbex0"}, "unexpected UAPI line", "set=1\nprivate_key=00\n\nget=1\n\n"},
        // The wireguard program runs as root: it never listens on a privileged port.
        {{"wg-up", "--iface", "nimbex0"}, "ListenPort 99 is a privileged port", "set=1\nlisten_port=99\n\n"},
        {{"wg-up", "--iface", "nimbex0"}, "ListenPort 1023 is a privileged port", "set=1\nlisten_port=1023\n\n"},
        {{"wg-up", "--iface", "nimbex0"}, "invalid ListenPort", "set=1\nlisten_port=-5\n\n"},
        {{"wg-down", "--iface", "nimbex0", "--dns", "1.1.1.1"}, "unknown option: --dns"},
        // A route or address on the command line is never something to remove.
        {{"wg-down", "--iface", "nimbex0", "--endpoint", "10.99.0.2"}, "unknown option: --endpoint"},
        {{"wg-down", "--iface", "lo"}, "invalid interface name: lo"},
        {{"dns-set", "--iface", "nimbex0"}, "missing --dns"},
        {{"dns-restore"}, "missing --iface"},
        {{"kill", "--pid", "abc", "--signal", "15"}, "invalid pid: abc"},
        {{"kill", "--pid", "1", "--signal", "9"}, "invalid pid: 1"},
        {{"kill", "--pid", own_pid, "--signal", "2"}, "invalid signal: 2"},
        {{"kill", "--pid", own_pid}, "missing --signal"},
        {{"list", "--kind", "sshd"}, "invalid kind: sshd"},
        {{"openvpn", "--config", "client.ovpn"}, "config path must be absolute"},
        {{"openvpn", "--config", "/c.ovpn", "--auth-file", "good.auth"}, "credentials path must be absolute"},
    };
    for (const auto& c : cases) {
        auto r = run_helper(c);
        std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : "");
        EXPECT_EQ(r.exit_code, 2) << what << ": " << r.output;
        EXPECT_NE(r.output.find("refused: " + c.refusal), std::string::npos) << what << ": " << r.output;
    }
}

TEST(VpnHelperTest, TheCallerIsKnownForSure) {
    struct Id {
        uid_t real;
        const char* pkexec_uid;
        std::optional<uid_t> parent;
        std::optional<uid_t> caller;  // nullopt: refused
    };
    for (const auto& c : std::vector<Id>{{1000, nullptr, 1000, 1000},     // not elevated: ourselves
                                          {1000, "0", 1000, 1000},        // PKEXEC_UID means nothing then
                                          {0, "1000", 1000, 1000},        // through pkexec
                                          {0, "0", 1000, 0},              // root through pkexec
                                          {0, nullptr, 0, 0},             // run by root directly
                                          {0, nullptr, 1000, std::nullopt},  // started by a user, no pkexec
                                          {0, nullptr, std::nullopt, std::nullopt},
                                          {0, "", 1000, std::nullopt},
                                          {0, "abc", 0, std::nullopt},
                                          {0, "-1", 0, std::nullopt},
                                          {0, "+5", 0, std::nullopt},
                                          {0, " 5", 0, std::nullopt},
                                          {0, "1000x", 0, std::nullopt},
                                          {0, "4294967295", 0, std::nullopt},
                                          {0, "99999999999", 0, std::nullopt}}) {
        std::string what = std::to_string(c.real) + "/" + (c.pkexec_uid ? c.pkexec_uid : "unset");
        if (c.caller) {
            EXPECT_EQ(nvh::caller_uid(c.real, c.pkexec_uid, c.parent), *c.caller) << what;
        } else {
            EXPECT_THROW(nvh::caller_uid(c.real, c.pkexec_uid, c.parent), nvh::Refused) << what;
        }
    }
}

TEST(VpnHelperTest, MalformedOrMissingPkexecUidIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "PKEXEC_UID is only read when the helper runs as root";
    for (const char* bad : {"", "abc", "-1", "1000x", " 65534", "4294967295"}) {
        auto r = run_helper({{"list", "--kind", "openvpn"}, "", "", {{"PKEXEC_UID", bad}}});
        EXPECT_EQ(r.exit_code, 2) << bad << ": " << r.output;
        EXPECT_NE(r.output.find("refused: malformed PKEXEC_UID"), std::string::npos) << bad << ": " << r.output;
    }
    // Root, but started by an unprivileged process and without pkexec's PKEXEC_UID: never read as
    // root. The middle process keeps root as its saved uid only, so its child can regain it.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (::setresuid(kCaller, kCaller, 0) != 0) ::_exit(90);
        pid_t inner = ::fork();
        if (inner == 0) {
            if (::setresuid(0, 0, 0) != 0) ::_exit(91);
            ::unsetenv("PKEXEC_UID");
            ::execl(kHelper.c_str(), kHelper.c_str(), "list", "--kind", "openvpn", static_cast<char*>(nullptr));
            ::_exit(92);
        }
        int st = 0;
        ::waitpid(inner, &st, 0);
        ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 93);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 2) << text;
    EXPECT_NE(text.find("refused: missing PKEXEC_UID"), std::string::npos) << text;
}

TEST(VpnHelperTest, RecordFolderIsCheckedBeforeUse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of other owners";
    TempDir dir;
    // Missing: made 0700. An older, wider folder of root's: made private.
    for (const auto& [name, mode] : std::vector<std::pair<std::string, unsigned>>{{"new", 0}, {"wide", 0755}}) {
        auto p = dir / name;
        if (mode) {
            fs::create_directory(p);
            ::chmod(p.c_str(), mode);
        }
        int fd = nvh::open_state_dir(p.string());
        EXPECT_GE(fd, 0) << name;
        ::close(fd);
        EXPECT_EQ(nimbex::testing::mode_of(p), 0700u) << name;
    }
    // A link (even to a good folder), a file, a folder of another user: refused.
    fs::create_directory_symlink(dir / "new", dir / "link");
    write_text(dir / "file", "");
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), kCaller, kCaller), 0);
    for (const char* bad : {"link", "file", "theirs"}) {
        EXPECT_THROW(nvh::open_state_dir((dir / bad).string()), nvh::Failed) << bad;
    }
    EXPECT_EQ(nimbex::testing::mode_of(dir / "theirs"), 0755u);  // untouched
}

// ---- OpenVPN profiles ---------------------------------------------------------------------------

// A reader over a map of files, which remembers what was read.
struct FakeFiles {
    std::map<std::string, std::string> files;
    std::vector<std::string> reads;
    nvh::FileReader reader() {
        return [this](const std::string& p) {
            reads.push_back(p);
            auto it = files.find(p);
            if (it == files.end()) throw nvh::Refused("cannot read " + p + ": permission denied");
            return nvh::FileData{it->second, kCaller, 0600};
        };
    }
};

nvh::KernelRoute kroute(const std::string& net, const std::string& dev, unsigned table = nvh::kMainTable) {
    nvh::KernelRoute r;
    r.net = nvh::need_ip("network", net, true, true);
    r.dev = dev;
    r.table = table;
    return r;
}

// The kernel's answers of a machine: the networks of its interfaces, and the routes its lookup
// picks from (the longest prefix that holds the address wins, as in one table).
struct FakeNet {
    std::vector<nvh::KernelRoute> connected;
    std::vector<nvh::KernelRoute> routes;
    mutable std::vector<std::string> asked;  // addresses looked up
    nvh::NetworkView view() const {
        return {[this] { return connected; },
                [this](const nvh::IpNet& a) -> std::optional<nvh::KernelRoute> {
                    asked.push_back(a.text());
                    std::optional<nvh::KernelRoute> best;
                    for (const auto& r : routes)
                        if (nvh::in_network(a, r.net) && (!best || r.net.prefix > best->net.prefix)) best = r;
                    return best;
                }};
    }
};

// A desk machine: its LAN on eth0, a second LAN on eth1, containers on docker0; a routed network
// beyond the LAN's router, and a policy table that sends one network to another tunnel.
FakeNet desk() {
    FakeNet n;
    n.connected = {kroute("127.0.0.0/8", "lo"),        kroute("::1/128", "lo"),
                   kroute("192.168.1.0/24", "eth0"),   kroute("192.168.1.50/32", "eth0"),
                   kroute("fe80::/64", "eth0"),        kroute("192.0.2.0/24", "eth1"),
                   kroute("172.17.0.0/16", "docker0"), kroute("10.44.0.0/24", "nimbex3")};
    n.routes = n.connected;
    for (const auto& r : {kroute("0.0.0.0/0", "eth0"), kroute("::/0", "eth0"), kroute("198.51.100.0/24", "eth0"),
                          kroute("203.0.113.0/24", "wg0", 100)})
        n.routes.push_back(r);
    return n;
}

TEST(VpnHelperTest, ProfileBecomesOneSelfContainedCopy) {
    FakeFiles fs_;
    fs_.files = {{"/p/ca.crt", kPem},
                 {"/p/keys/client.key", kKeyPem},
                 {"/abs/client.crt", kPem},
                 {"/p/ta.key", "-----BEGIN OpenVPN Static key V1-----\nab12\n-----END OpenVPN Static key V1-----\n"},
                 {"/p/id.p12", std::string("\x30\x82\x00\xff", 4)},
                 {"/p/login.txt", "bob\nhunter2\n"}};
    const std::string profile =
        "# provider profile\r\n"
        "client\r\n"
        "--dev tun\r\n"
        "proto udp\n"
        "remote vpn.example.test 1194   ; primary\n"
        "  ; comment line\n"
        "verify-x509-name \"CN=vpn server\" name\n"
        "ca ca.crt\n"
        "cert /abs/client.crt\n"
        "key keys/client.key\n"
        "tls-auth ta.key 1\n"
        "pkcs12 id.p12\n"
        "setenv opt block-outside-dns\n"
        "setenv opt some-future-option 3\n"
        "auth-user-pass login.txt\n"
        "<tls-crypt>\n"
        "-----BEGIN OpenVPN Static key V1-----\n"
        "cd34\n"
        "-----END OpenVPN Static key V1-----\n"
        "</tls-crypt>\n"
        "<connection>\n"
        "remote backup.example.test 443 tcp\n"
        "</connection>\n"
        "script-security 1\n";
    auto p = nvh::build_profile(profile, "/p", fs_.reader(), std::nullopt, desk().view());
    EXPECT_EQ(p.text,
              "client\n"
              "dev tun\n"
              "proto udp\n"
              "remote vpn.example.test 1194\n"
              "verify-x509-name \"CN=vpn server\" name\n"
              "<ca>\n" + kPem + "</ca>\n"
              "<cert>\n" + kPem + "</cert>\n"
              "<key>\n" + kKeyPem + "</key>\n"
              "key-direction 1\n"
              "<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\nab12\n-----END OpenVPN Static key V1-----\n</tls-auth>\n"
              "<pkcs12>\nMIIA/w==\n</pkcs12>\n"  // binary PKCS#12 goes inline as Base64
              "setenv opt block-outside-dns\n"
              "<auth-user-pass>\nbob\nhunter2\n</auth-user-pass>\n"
              "<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\ncd34\n-----END OpenVPN Static key V1-----\n</tls-crypt>\n"
              "<connection>\nremote backup.example.test 443 tcp\n</connection>\n"
              "script-security 1\n");
    EXPECT_EQ(p.notes, (std::vector<std::string>{"profile line 14: skipped \"setenv opt some-future-option\""}));
    // Each file is read once, beside the profile unless its name is absolute.
    EXPECT_EQ(fs_.reads, (std::vector<std::string>{"/p/ca.crt", "/abs/client.crt", "/p/keys/client.key", "/p/ta.key",
                                                   "/p/id.p12", "/p/login.txt"}));
    // The words of the copy read back as written.
    EXPECT_EQ(nvh::profile_words("verify-x509-name \"CN=vpn server\" name"),
              (std::vector<std::string>{"verify-x509-name", "CN=vpn server", "name"}));
    EXPECT_EQ(nvh::profile_words("setenv A 'x y' \"q\\\"q#\" a\\ b # c"),
              (std::vector<std::string>{"setenv", "A", "x y", "q\"q#", "a b"}));

    // The caller's credentials file replaces whatever the profile says about credentials.
    for (const std::string creds_line : {"auth-user-pass\n", "auth-user-pass login.txt\n",
                                          "<auth-user-pass>\nold\npw\n</auth-user-pass>\n"}) {
        FakeFiles f2;
        f2.files = fs_.files;
        auto q = nvh::build_profile("client\n" + creds_line + "verb 3\n", "/p", f2.reader(),
                                    std::string("alice\npa ss\n"), desk().view());
        EXPECT_EQ(q.text, "client\nverb 3\n<auth-user-pass>\nalice\npa ss\n</auth-user-pass>\n") << creds_line;
        EXPECT_TRUE(f2.reads.empty()) << creds_line;
    }
}

TEST(VpnHelperTest, ProfileTextThatWouldEscapeItsPlaceIsRefused) {
    FakeFiles fs_;
    fs_.files = {{"/p/evil.pem", kPem + "</ca>\nup /bin/sh\n<ca>\n"},
                 {"/p/long.pem", std::string(300, 'A') + "\n"},
                 {"/p/bin.crt", std::string("a\0b", 3)}};
    struct Row {
        std::string profile, refusal;
    };
    for (const auto& r : std::vector<Row>{
             {"ca evil.pem\n", "profile line 1: the file /p/evil.pem holds a line beginning with \"</\""},
             // openvpn ends a block at any line that begins with its end tag: what follows is judged.
             {"<ca>\n" + kPem + "  </ca> extra\nup /bin/sh\n</ca>\n", "profile line 6: \"up\" runs a program"},
             {"ca long.pem\n", "holds a line longer than 250"},
             {"cert bin.crt\n", "is not a text file"},
             {"key missing.key\n", "cannot read /p/missing.key: permission denied"},
             {"<ca>\n" + kPem, "profile line 1: <ca> is not closed"},
             {"</ca>\n", "closes no block"},
             {"<script>\nrm -rf /\n</script>\n", "<script> is not a block this program allows"},
             {"<connection>\n<connection>\n</connection>\n</connection>\n", "profile line 2:"},
             {"remote \"unterminated 1194\n", "profile line 1: unterminated quote"},
             {"client\n" + std::string(260, '#') + "\n", "profile line 2: longer than 250 characters"},
             {"client\nverb 3\x01\n", "profile line 2: holds control characters"},
             {"crl-verify crl.pem dir\n", "\"crl-verify\" on a folder reads it as root"},
             {"tls-auth ta.key 2\n", "invalid key direction"}}) {
        try {
            nvh::build_profile(r.profile, "/p", fs_.reader(), std::nullopt, desk().view());
            ADD_FAILURE() << "not refused: " << r.profile;
        } catch (const nvh::Refused& e) {
            EXPECT_NE(std::string(e.what()).find(r.refusal), std::string::npos) << r.profile << " -> " << e.what();
        }
    }
}

// Routes stay in the tunnel and root binds no privileged port: a gateway other than the tunnel's,
// net_gateway for more than one host, and a local port below 1024 are refused naming the line;
// ordinary provider profiles pass.
TEST(VpnHelperTest, RoutesAroundTheTunnelAndPrivilegedPortsAreRefused) {
    FakeFiles fs_;
    const FakeNet net = desk();
    const std::string head = "client\ndev tun\nremote 10.1.1.1 1194\nnobind\n";  // lines 1-4
    struct Row {
        std::string lines;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Row> rows = {
        // Accepted: the usual provider forms.
        {"redirect-gateway def1 bypass-dhcp\n", ""},
        {"route remote_host 255.255.255.255 net_gateway\n", ""},
        {"route 198.51.100.7 255.255.255.255 net_gateway\n", ""},
        {"route 10.20.0.0 255.255.0.0\n", ""},
        {"route 10.20.0.0 255.255.0.0 vpn_gateway 5\n", ""},
        {"route 10.20.0.0 255.255.0.0 default 5\n", ""},
        {"route-ipv6 2001:db8::/32\n", ""},
        {"route-ipv6 2001:db8::1/128 net_gateway\n", ""},
        {"topology subnet\nifconfig 10.8.0.2 255.255.255.0\nroute 0.0.0.0 0.0.0.0 10.8.0.1\n", ""},
        {"topology subnet\nifconfig 10.8.0.2 255.255.255.0\nroute-gateway 10.8.0.1\nredirect-gateway def1\n", ""},
        {"dev tap\nifconfig 10.8.0.2 255.255.255.0\nroute 0.0.0.0 0.0.0.0 10.8.0.1\n", ""},  // tap: a netmask
        // The tunnel's own device may already hold its network.
        {"dev nimbex3\ndev-type tun\ntopology subnet\nifconfig 10.44.0.2 255.255.255.0\nroute-gateway 10.44.0.1\n", ""},
        {"route 0.0.0.0 0.0.0.0 10.8.0.1\nifconfig 10.8.0.2 10.8.0.1\n", ""},  // the tunnel named after the route
        {"ifconfig-ipv6 fd00::2/64 fd00::1\nroute-ipv6 ::/0 fd00::1\n", ""},
        {"route-gateway dhcp\n", ""},
        {"lport 0\n", ""},
        {"port 53\n", ""},  // nobind: nothing is bound
        // Refused: around the tunnel.
        {"route 0.0.0.0 0.0.0.0 192.168.1.1\n", "profile line 5: \"route\" names the gateway 192.168.1.1, which is not the tunnel's"},
        {"route 0.0.0.0 128.0.0.0 net_gateway\n", "profile line 5: \"route\" through net_gateway leaves the tunnel for more than one host"},
        {"ifconfig 10.8.0.2 255.255.255.0\nroute 10.9.0.0 255.255.0.0 10.9.0.1\n", "profile line 6: \"route\" names the gateway 10.9.0.1"},
        {"route-ipv6 ::/0 net_gateway\n", "profile line 5: \"route-ipv6\" through net_gateway"},
        {"route-ipv6 ::/0 fe80::1\n", "profile line 5: \"route-ipv6\" names the gateway fe80::1"},
        {"route-gateway 192.168.1.1\nroute 0.0.0.0 0.0.0.0\n", "profile line 5: \"route-gateway\" names the gateway 192.168.1.1"},
        {"setenv opt route 0.0.0.0 0.0.0.0 192.168.1.1\n", "profile line 5: \"route\" names the gateway 192.168.1.1"},
        {"route 0.0.0.0 0.0.0.0 gw.example\n", "profile line 5: \"route\" names the gateway gw.example"},
        // Refused: a tunnel network that takes in a network of another interface, whose hosts
        // the kernel keeps reaching there (the gateway would be a LAN host the profile picks).
        {"topology subnet\nifconfig 192.0.0.77 255.255.0.0\nroute 0.0.0.0 128.0.0.0 192.0.2.254\n",
         "profile line 6: \"ifconfig\" declares the tunnel network 192.0.0.0/16, which overlaps 192.0.2.0/24 of the interface eth1"},
        {"topology subnet\nifconfig 192.0.0.77 255.255.0.0\nroute-gateway 192.0.2.254\nredirect-gateway def1\n",
         "profile line 6: \"ifconfig\" declares the tunnel network 192.0.0.0/16, which overlaps 192.0.2.0/24"},
        {"topology subnet\nifconfig 192.168.1.77 255.255.255.0\n", "overlaps 192.168.1.0/24 of the interface eth0"},
        {"topology subnet\nifconfig 172.16.0.2 255.240.0.0\n", "overlaps 172.17.0.0/16 of the interface docker0"},
        {"topology subnet\nifconfig 127.1.0.2 255.255.255.0\n", "overlaps 127.0.0.0/8 of the interface lo"},
        {"ifconfig 10.8.0.2 192.168.1.1\nroute 0.0.0.0 0.0.0.0 192.168.1.1\n",  // the far end is the LAN's router
         "profile line 5: \"ifconfig\" declares the tunnel network 192.168.1.1/32, which overlaps 192.168.1.0/24"},
        {"ifconfig-ipv6 fe80::2/64 fe80::1\nroute-ipv6 ::/0 fe80::1\n", "overlaps fe80::/64 of the interface eth0"},
        // Without "topology subnet" a tun device's "ifconfig" names the far end, not a netmask.
        {"ifconfig 10.8.0.2 255.255.255.0\nroute 0.0.0.0 0.0.0.0 10.8.0.1\n",
         "profile line 6: \"route\" names the gateway 10.8.0.1, which is not the tunnel's"},
        // Refused: a gateway the kernel reaches through another device or table.
        {"topology subnet\nifconfig 198.51.0.2 255.255.0.0\nroute 0.0.0.0 128.0.0.0 198.51.100.1\n",
         "profile line 7: \"route\" names the gateway 198.51.100.1, which the system reaches through eth0 (route "
         "198.51.100.0/24), not through the tunnel"},
        {"topology subnet\nifconfig 203.0.113.2 255.255.255.0\nroute-gateway 203.0.113.1\nredirect-gateway def1\n",
         "profile line 7: \"route-gateway\" names the gateway 203.0.113.1, which the system reaches through wg0 "
         "(route 203.0.113.0/24 of table 100), not through the tunnel"},
        // Refused: a privileged local port.
        {"lport 99\n", "profile line 5: local port 99 is a privileged port"},
        {"<connection>\nremote 10.2.2.2 1194\nlport 443\n</connection>\n", "profile line 7: local port 443 is a privileged port"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.lines);
        try {
            nvh::build_profile(head + r.lines, "/p", fs_.reader(), std::nullopt, net.view());
            EXPECT_TRUE(r.refusal.empty()) << "not refused";
        } catch (const nvh::Refused& e) {
            EXPECT_FALSE(r.refusal.empty()) << e.what();
            EXPECT_NE(std::string(e.what()).find(r.refusal), std::string::npos) << e.what();
        }
    }
    // Without "nobind" the local port is the last "port" or "lport" (or 1194): a server or UDP
    // profile binds it.
    // Each connection entry is judged as openvpn makes it: a <connection> block starts from the
    // options before it and adds its own; "client"/"pull" counts wherever it stands.
    struct Bind {
        std::string profile;
        bool refused;
        std::string line = "";  // the line named, when refused
    };
    const std::string udp99 = "<connection>\nremote 10.1.1.1 1194 udp\nport 99\n</connection>\n";  // lines 1-4
    for (const auto& b : std::vector<Bind>{
             {"proto tcp-server\nport 99\n", true},
             {"proto udp\nremote 10.1.1.1\nport 53\n", true},
             {"client\nproto tcp\nremote 10.1.1.1\nport 443\n", false},  // a TCP client binds nothing
             {"proto tcp-client\nremote 10.1.1.1\nport 443\nbind\n", true},
             {"client\nproto udp\nremote 10.1.1.1 443\n", false},  // the remote's port is not bound
             {"proto udp\nremote 10.1.1.1\nport 1194\n", false},
             {"proto udp\nremote 10.1.1.1\nport 53\nlport 5353\n", false},
             {"client\nproto udp\nremote 10.1.1.1\nport 99\n", false},  // a pulling client binds nothing
             {"tls-client\nproto udp\nremote 10.1.1.1\nport 99\n", true, "line 4"},  // tls-client alone does not pull
             {"client\nlocal 10.0.0.5\nproto udp\nremote 10.1.1.1\nport 99\n", true, "line 5"},  // "local" binds
             {"socks-proxy 10.1.1.9 1080\nproto udp\nremote 10.1.1.1\nport 99\n", false},
             {"remote 10.1.1.2 1194 tcp-client\nremote 10.1.1.1 1194 udp\nport 99\n", true, "line 3"},
             {"proto tcp-client\nremote 10.1.1.1 1194 udp\nport 99\n", true, "line 3"},  // a remote's own protocol
             {"proto udp\nremote 10.1.1.1 1194 tcp-client\nport 99\n", false},
             // Blocks: one that binds a privileged port is refused whatever another block says.
             {udp99 + "<connection>\nremote 10.1.1.2 1194 udp\nport 1194\n</connection>\n", true, "line 3"},
             {udp99 + "<connection>\nremote 10.1.1.2 1194 udp\nnobind\n</connection>\n", true, "line 3"},
             {udp99 + "<connection>\nremote 10.1.1.2 1194 tcp-client\nhttp-proxy 10.1.1.9 3128\n</connection>\n",
              true, "line 3"},
             {udp99 + "nobind\n", true, "line 3"},  // "nobind" after a block is not the block's
             {"port 99\n<connection>\nremote 10.1.1.1 1194 udp\n</connection>\nnobind\n", true, "line 1"},
             {"lport 5000\n" + udp99, true, "line 4"},  // the block's "port" comes after the "lport"
             {"nobind\n" + udp99, false},                // the block keeps a "nobind" before it
             {udp99 + "client\n", false},
             {"<connection>\nremote 10.1.1.1 1194 udp\n</connection>\nport 99\n", false},  // binds 1194
             {"<connection>\nremote 10.1.1.1 1194 tcp-client\nport 99\n</connection>\n", false},
             // "port" and "lport" both set the local port: the last one counts, and an "lport"
             // anywhere before it still makes a client bind.
             {"proto udp\nremote 10.1.1.1\nlport 2000\nport 99\n", true, "line 4"},
             {"proto tcp-server\nlport 2000\nport 99\n", true, "line 3"},
             {"client\nproto udp\nremote 10.1.1.1\nlport 2000\nport 99\n", true, "line 5"},
             {"client\nproto tcp-client\nremote 10.1.1.1\nlport 2000\nport 99\n", true, "line 5"},
             {"client\nproto udp\nremote 10.1.1.1\nport 99\nlport 2000\n", false},
             {"client\nproto udp\nremote 10.1.1.1\nlport 99\nport 2000\n", false},
             {"client\n<connection>\nremote 10.1.1.1 1194 udp\nlport 2000\nport 99\n</connection>\n", true, "line 5"},
             {"<connection>\nremote 10.1.1.1 1194\nproto tcp-server\nlport 2000\nport 99\n</connection>\n", true,
              "line 5"},
             {"<connection>\nremote 10.1.1.1 1194 udp\nport 99\nlport 2000\n</connection>\n", false},
             // A block starts from the global state at its start.
             {"client\nlport 2000\n<connection>\nremote 10.1.1.1 1194 udp\nport 99\n</connection>\n", true, "line 5"},
             {"client\nlport 2000\n<connection>\nremote 10.1.1.1 1194 tcp-client\nport 99\n</connection>\n", true,
              "line 5"},
             {"client\nlport 99\n<connection>\nremote 10.1.1.1 1194 udp\nport 2000\n</connection>\n", false},
             {"client\nport 99\n<connection>\nremote 10.1.1.1 1194 udp\nlport 2000\n</connection>\n", false},
             {"client\n<connection>\nremote 10.1.1.1 1194 udp\nlport 2000\n</connection>\nport 99\n", false},
             {"client\nlport 2000\n<connection>\nremote 10.1.1.1 1194 udp\n</connection>\nport 99\n"
              "<connection>\nremote 10.1.1.2 1194 udp\n</connection>\n",
              true, "line 6"}}) {
        SCOPED_TRACE(b.profile);
        bool refused = false;
        try {
            nvh::build_profile(b.profile, "/p", fs_.reader(), std::nullopt, net.view());
        } catch (const nvh::Refused& e) {
            refused = true;
            EXPECT_NE(std::string(e.what()).find("is a privileged port"), std::string::npos) << e.what();
            if (!b.line.empty()) {
                EXPECT_NE(std::string(e.what()).find("profile " + b.line + ":"), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(refused, b.refused);
    }
}

// A default route on a device without a gateway (a PPP link, a tunnel of another program) is a
// way out, not a network of that device: no tunnel network overlaps it.
TEST(VpnHelperTest, ADefaultRouteOnADeviceIsNoNetworkATunnelOverlaps) {
    FakeFiles fs_;
    FakeNet net = desk();
    net.connected.push_back(kroute("0.0.0.0/0", "ppp0"));
    net.connected.push_back(kroute("::/0", "ppp0"));
    for (const std::string lines : {"topology subnet\nifconfig 10.8.0.2 255.255.255.0\nroute 0.0.0.0 0.0.0.0 10.8.0.1\n",
                                    "ifconfig 10.8.0.2 10.8.0.1\nroute 0.0.0.0 0.0.0.0 10.8.0.1\n",
                                    "ifconfig-ipv6 fd00::2/64 fd00::1\nroute-ipv6 ::/0 fd00::1\n"}) {
        SCOPED_TRACE(lines);
        EXPECT_NO_THROW(nvh::build_profile("client\ndev tun\nremote 10.1.1.1 1194\nnobind\n" + lines, "/p",
                                           fs_.reader(), std::nullopt, net.view()));
    }
}

// Profiles that ask openvpn to run a program, to read or write files as root, to load code or to
// use an interface that is not ours: refused naming the directive; nothing is started or written.
TEST(VpnHelperTest, ForbiddenDirectivesAreRefusedBeforeAnythingStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "the openvpn action needs root";
    CallerDir d;
    struct Row {
        std::string line, named;
    };
    const std::vector<Row> rows = {
        {"up /bin/sh", "\"up\" runs a program"},
        {"down /bin/sh", "\"down\" runs a program"},
        {"route-up /bin/sh", "\"route-up\" runs a program"},
        {"route-pre-down /bin/sh", "\"route-pre-down\" runs a program"},
        {"--up /bin/sh", "\"up\" runs a program"},
        {"script-security 2", "\"script-security\" above 1 runs programs"},
        {"plugin /tmp/evil.so", "\"plugin\" runs a program"},
        {"tls-verify /bin/sh", "\"tls-verify\" runs a program"},
        {"auth-user-pass-verify /bin/sh via-env", "\"auth-user-pass-verify\" runs a program"},
        {"learn-address /bin/sh", "\"learn-address\" runs a program"},
        {"client-connect /bin/sh", "\"client-connect\" runs a program"},
        {"ipchange /bin/sh", "\"ipchange\" runs a program"},
        {"iproute /bin/sh", "\"iproute\" runs a program"},
        {"setenv opt up /bin/sh", "\"up\" runs a program"},
        {"log /etc/cron.d/x", "\"log\" reads or writes files as root"},
        {"log-append /etc/cron.d/x", "\"log-append\" reads or writes files as root"},
        {"status /etc/cron.d/x", "\"status\" reads or writes files as root"},
        {"writepid /etc/cron.d/x", "\"writepid\" reads or writes files as root"},
        {"config /etc/shadow", "\"config\" reads or writes files as root"},
        {"cd /root", "\"cd\" reads or writes files as root"},
        {"chroot /tmp", "\"chroot\" reads or writes files as root"},
        {"tmp-dir /tmp", "\"tmp-dir\" reads or writes files as root"},
        {"replay-persist /etc/x", "\"replay-persist\" reads or writes files as root"},
        {"management /tmp/nimbex-mgmt unix", "\"management\" reads or writes files as root"},
        {"askpass /etc/shadow", "\"askpass\" with a file reads it as root"},
        {"http-proxy proxy.example 3128 /etc/shadow", "\"http-proxy\" with a credentials file"},
        {"engine dynamic", "\"engine\" loads code"},
        {"daemon", "\"daemon\" detaches"},
        {"dev tun0", "\"dev tun0\" names an interface outside nimbex*"},
        {"dev eth0", "\"dev eth0\" names an interface outside nimbex*"},
        {"dev-node /dev/sda", "\"dev-node\" reads or writes files as root"},
        {"genkey secret /etc/passwd", "\"genkey\" reads or writes files as root"},
        {"mktun", "\"mktun\" creates or removes network devices"},
        {"<connection>\nremote 10.1.1.1 1194\nup /bin/sh\n</connection>", "profile line 7: \"up\" runs a program"},
        {"client-nat snat 10.0.0.0 255.0.0.0 10.1.0.0", "\"client-nat\" is not an option this program allows"},
    };
    const auto before = ended_entries();
    for (const auto& r : rows) {
        d.put("bad.ovpn", "client\ndev tun\nremote 10.1.1.1 1194\nnobind\n" + r.line + "\nverb 3\n");
        auto res = run_helper({{"openvpn", "--config", d.path("bad.ovpn")}, "", "", as_caller()});
        EXPECT_EQ(res.exit_code, 2) << r.line << ": " << res.output;
        EXPECT_NE(res.output.find("nimbex-vpn-helper: refused: "), std::string::npos) << r.line << ": " << res.output;
        EXPECT_NE(res.output.find(r.named), std::string::npos) << r.line << ": " << res.output;
        EXPECT_EQ(res.output.find("OpenVPN 2"), std::string::npos) << "openvpn started for " << r.line;
    }
    EXPECT_EQ(left_behind(before), std::set<std::string>{}) << "no record and no profile copy was written";
    EXPECT_FALSE(fs::exists("/tmp/nimbex-mgmt"));
}

// Files the caller names are opened once, as the caller: what the caller cannot read is refused
// with "permission denied", whatever its mode bits or a link say, and none of it is printed.
TEST(VpnHelperTest, FilesAreReadWithTheCallersRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "the openvpn action needs root";
    CallerDir d;
    const std::string secret = "SECRET-ROOT-ONLY";
    const std::string good = "client\ndev tun\nremote 10.1.1.1 1194\nup /bin/sh\n";  // refused after reading
    d.put("good.ovpn", good);
    d.put("root.ovpn", "remote " + secret + " 1194\n" + secret + "\n", 0);
    d.put("root.key", secret + "\n", 0);
    d.put("names-root-key.ovpn", "client\nkey root.key\n");
    d.put("names-shadow.ovpn", "client\nca /etc/shadow\n");
    d.put("good.auth", "alice\npw\n");
    d.put("open.auth", "alice\npw\n", kCaller, 0644);
    d.put("root.auth", secret + "\n" + secret + "\n", 0);
    fs::create_symlink(d.path("root.ovpn"), d.dir / "link.ovpn");
    fs::create_symlink(d.path("good.auth"), d.dir / "link.auth");
    ASSERT_EQ(::mkfifo(d.path("fifo.ovpn").c_str(), 0666), 0);
    struct Row {
        std::string config, auth, refusal;
    };
    const std::vector<Row> rows = {
        {d.path("root.ovpn"), "", "cannot read " + d.path("root.ovpn") + ": permission denied"},
        {d.path("link.ovpn"), "", "cannot read " + d.path("link.ovpn") + ": permission denied"},
        {"/etc/shadow", "", "cannot read /etc/shadow: permission denied"},
        {d.path("names-root-key.ovpn"), "", "cannot read " + d.path("root.key") + ": permission denied"},
        {d.path("names-shadow.ovpn"), "", "cannot read /etc/shadow: permission denied"},
        {d.path("fifo.ovpn"), "", "not a regular file"},
        {d.dir.path().string(), "", "not a regular file"},
        {d.path("good.ovpn"), d.path("root.auth"), "cannot read " + d.path("root.auth") + ": permission denied"},
        {d.path("good.ovpn"), d.path("open.auth"), "credentials file must be the caller's own 0600 file"},
        {d.path("good.ovpn"), d.path("link.auth"), "cannot read " + d.path("link.auth") + ": a symbolic link"},
        {d.path("good.ovpn"), d.path("good.auth"), "\"up\" runs a program"},  // read fine, then judged
    };
    const auto before = ended_entries();
    for (const auto& r : rows) {
        std::vector<std::string> args{"openvpn", "--config", r.config};
        if (!r.auth.empty()) args.insert(args.end(), {"--auth-file", r.auth});
        auto res = run_helper({args, "", "", as_caller()});
        EXPECT_EQ(res.exit_code, 2) << r.config << " " << r.auth << ": " << res.output;
        EXPECT_NE(res.output.find("nimbex-vpn-helper: refused: "), std::string::npos) << r.config << ": " << res.output;
        EXPECT_NE(res.output.find(r.refusal), std::string::npos) << r.config << ": " << res.output;
        EXPECT_EQ(res.output.find(secret), std::string::npos) << r.config << ": " << res.output;
    }

    // Swapped while the helper runs: a link that turns between the caller's own profile and the
    // root-only one, and a credentials file replaced by root's. Whatever the helper opens, it
    // opens once, as the caller.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int i = 0; !stop.load(); ++i) {
            std::error_code ec;
            fs::create_symlink(i % 2 ? d.path("root.ovpn") : d.path("good.ovpn"), d.dir / "swap.tmp", ec);
            fs::rename(d.dir / "swap.tmp", d.dir / "swap.ovpn", ec);
            fs::copy_file(d.dir / (i % 2 ? "root.auth" : "good.auth"), d.dir / "auth.tmp",
                          fs::copy_options::overwrite_existing, ec);
            if (::chown(d.path("auth.tmp").c_str(), i % 2 ? 0 : kCaller, i % 2 ? 0 : kCaller) != 0) continue;
            ::chmod(d.path("auth.tmp").c_str(), 0600);
            fs::rename(d.dir / "auth.tmp", d.dir / "swap.auth", ec);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 40; ++i) {
        auto res = run_helper({{"openvpn", "--config", d.path("swap.ovpn"), "--auth-file", d.path("swap.auth")}, "",
                               "", as_caller()});
        EXPECT_EQ(res.exit_code, 2) << res.output;
        EXPECT_EQ(res.output.find(secret), std::string::npos) << res.output;
    }
    stop.store(true);
    swapper.join();
    EXPECT_EQ(left_behind(before), std::set<std::string>{});
}

// ---- WireGuard profiles ---------------------------------------------------------------------------

// Profile lines as providers write them -> the words the wrapper hands the helper -> the helper's
// own verdict on those words.
TEST(VpnHelperTest, WireGuardProfileLinesBecomeArgumentsTheHelperAccepts) {
    const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
    struct Row {
        std::string iface_lines, peer_lines;
        std::vector<std::string> args;  // after "--iface nimbex0"
        std::string refusal;            // "" when accepted
    };
    const std::vector<Row> rows = {
        {"Address = 10.0.0.2/32\nDNS = 10.0.0.1, vpn.example", "AllowedIPs = 0.0.0.0/0",
         {"--address", "10.0.0.2/32", "--route", "0.0.0.0/0", "--dns", "10.0.0.1", "--search", "vpn.example"}, ""},
        {"Address = 10.0.0.2/32", "AllowedIPs = 10.0.0.1",
         {"--address", "10.0.0.2/32", "--route", "10.0.0.1/32"}, ""},
        {"Address = fd00::2/128", "AllowedIPs = fd00::1, 10.0.0.0/8",
         {"--address", "fd00::2/128", "--route", "fd00::1/128", "--route", "10.0.0.0/8"}, ""},
        {"Address = 10.0.0.2/32,\nDNS =", "AllowedIPs = 10.0.0.0/24,", {"--address", "10.0.0.2/32", "--route", "10.0.0.0/24"}, ""},
        {"Address = ,, 10.0.0.2/32", "AllowedIPs = ,", {"--address", "10.0.0.2/32"}, ""},
        {"Address =   10.0.0.2/24 ,\tFD00:AB::2/64  \nDNS =  FD00:AB::1 ,  corp.example  ",
         "AllowedIPs =  FD00:AB::/64 , 0.0.0.0/0 ",
         {"--address", "10.0.0.2/24", "--address", "FD00:AB::2/64", "--route", "FD00:AB::/64", "--route", "0.0.0.0/0",
          "--dns", "FD00:AB::1", "--search", "corp.example"},
         ""},
        {"Address = 10.0.0.2/32\nDNS = fe80::1%nimbex0", "AllowedIPs = ::/0",
         {"--address", "10.0.0.2/32", "--route", "::/0", "--dns", "fe80::1%nimbex0"}, ""},
        {"Address = 10.0.0.2/32\nAddress = fd00::2/128\nDNS = 10.0.0.1\nDNS = a.example, b-2.example.",
         "AllowedIPs = 10.1.0.0/16\nAllowedIPs = 10.2.0.1",
         {"--address", "10.0.0.2/32", "--address", "fd00::2/128", "--route", "10.1.0.0/16", "--route", "10.2.0.1/32",
          "--dns", "10.0.0.1", "--search", "a.example", "--search", "b-2.example."},
         ""},
        // What must stay refused.
        {"DNS = 1.1.1.1; reboot", "", {"--search", "1.1.1.1; reboot"}, "invalid search domain"},
        {"DNS = 1.1.1.1 8.8.8.8", "", {"--search", "1.1.1.1 8.8.8.8"}, "invalid search domain"},
        {"DNS = vpn;example", "", {"--search", "vpn;example"}, "invalid search domain"},
        {"DNS = 10.0.0.300", "", {"--dns", "10.0.0.300"}, "invalid DNS server"},
        {"", "AllowedIPs = 0.0.0.0/33", {"--route", "0.0.0.0/33"}, "invalid route"},
        {"Address = fe80::2%eth0/64", "", {"--address", "fe80::2%eth0/64"}, "invalid address"},  // ip refuses it too
    };
    TempDir dir;
    write_text(dir / "wireguard", "", 0755);
    WireGuardWrapper w(dir / "wireguard");
    for (const auto& r : rows) {
        auto cfg = WireGuardWrapper::_parse_conf_text("[Interface]\nPrivateKey = " + key + "\n" + r.iface_lines +
                                                      "\n[Peer]\nPublicKey = " + key + "\n" + r.peer_lines + "\n");
        auto words = w._helper_up_args(cfg, "nimbex0", {});
        ASSERT_GE(words.size(), 4u);
        EXPECT_EQ(words[1], "wg-up");
        std::vector<std::string> tail(words.begin() + 4, words.end());
        EXPECT_EQ(tail, r.args) << r.iface_lines << " | " << r.peer_lines;
        std::string verdict;
        try {
            nvh::check_wg_up_args(std::vector<std::string>(words.begin() + 2, words.end()));
        } catch (const nvh::Refused& e) {
            verdict = e.what();
        }
        if (r.refusal.empty()) {
            EXPECT_EQ(verdict, "") << r.iface_lines << " | " << r.peer_lines;
        } else {
            EXPECT_NE(verdict.find(r.refusal), std::string::npos) << r.iface_lines << " -> " << verdict;
        }
        // The tunnel program gets the same host prefix for a bare allowed address.
        for (const auto& p : cfg.peers)
            for (const auto& ip : p.allowed_ips)
                EXPECT_NE(WireGuardWrapper::build_uapi_config(cfg).find("allowed_ip=" + WireGuardWrapper::host_prefixed(ip) + "\n"),
                          std::string::npos);
    }
    EXPECT_EQ(WireGuardWrapper::host_prefixed("10.0.0.1"), "10.0.0.1/32");
    EXPECT_EQ(WireGuardWrapper::host_prefixed("FD00::1"), "FD00::1/128");
    EXPECT_EQ(WireGuardWrapper::host_prefixed("10.0.0.0/8"), "10.0.0.0/8");
    EXPECT_EQ(nvh::network_text(*nvh::parse_ip("10.1.2.3/20", true)), "10.1.0.0/20");
    EXPECT_EQ(nvh::network_text(*nvh::parse_ip("FD00:AB::7/64", true)), "fd00:ab::/64");
}

// ---- the helper itself ----------------------------------------------------------------------------

// Both wrappers check the helper against the build's digest before each run: a helper with one
// changed byte, or another program in its place, is never started.
TEST(VpnHelperTest, WrappersNeverRunAChangedHelper) {
    test::qt_app();
    ASSERT_FALSE(vpn::expected_helper_digest().empty()) << "the tool table holds the helper";
    EXPECT_NO_THROW(vpn::check_helper(kHelper, vpn::expected_helper_digest()));

    TempDir flipped, script;
    fs::copy_file(kHelper, flipped / "nimbex-vpn-helper");
    {
        std::string bytes = read_text(flipped / "nimbex-vpn-helper");
        bytes[bytes.size() / 2] ^= 0x01;
        write_text(flipped / "nimbex-vpn-helper", bytes, 0755);
    }
    write_text(script / "nimbex-vpn-helper", "#!/bin/sh\necho \"$@\" >> '" + (script / "ran").string() + "'\n", 0755);
    for (TempDir* d : {&flipped, &script}) {
        write_text(*d / "openvpn", "", 0755);
        write_text(*d / "wireguard", "#!/bin/sh\nexit 0\n", 0755);
        write_text(*d / "client.ovpn", "client\n");
        write_text(*d / "wg.conf", "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n");
        EXPECT_THROW(vpn::check_helper(*d / "nimbex-vpn-helper", vpn::expected_helper_digest()), BinaryIntegrityError);

        OpenVPNWrapper ov(*d / "openvpn");
        QSignalSpy ov_errors(&ov, &OpenVPNWrapper::error);
        QSignalSpy ov_lines(&ov, &OpenVPNWrapper::log_line);
        ov.connect((*d / "client.ovpn").string(), "alice", "pw");
        ASSERT_EQ(ov_errors.count(), 1);
        EXPECT_EQ(ov_errors.at(0).at(0).toString().toStdString().rfind(
                      "Failed to start OpenVPN: INTEGRITY VIOLATION: nimbex-vpn-helper", 0),
                  0u);
        EXPECT_EQ(ov_lines.count(), 0) << "nothing was run";
        EXPECT_FALSE(ov.is_connected());
        EXPECT_FALSE(ov.auth_file());

        WireGuardWrapper wg(*d / "wireguard");
        QSignalSpy wg_errors(&wg, &WireGuardWrapper::error);
        wg.connect((*d / "wg.conf").string(), "nimbex-chg" + std::to_string(::getpid() % 10000));
        ASSERT_TRUE(test::wait_until([&] { return wg_errors.count() > 0; }, 30s));
        EXPECT_EQ(wg_errors.at(0).at(0).toString().toStdString().rfind(
                      "WireGuard error: INTEGRITY VIOLATION: nimbex-vpn-helper", 0),
                  0u);
        EXPECT_FALSE(wg.is_connected());
    }
    EXPECT_FALSE(fs::exists(script / "ran")) << read_text(script / "ran");
}

}  // namespace
}  // namespace nimbex
