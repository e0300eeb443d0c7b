// nimbex-vpn-helper: the fixed set of privileged steps the VPN wrappers need. It runs through pkexec
// (or directly when the caller is root) and never runs a shell or a program named by its caller:
// it only starts the `openvpn` and `wireguard` programs that lie beside it in the tool folder.
//
//   openvpn  --config PATH [--auth-file PATH]     becomes the openvpn process (same pid)
//   kill     --pid N --signal 15|9                 signals a process this helper started
//   list     --kind openvpn|wireguard              pids of live processes it started for the caller
//   wg-up    --iface NAME [--address IP[/N]]... [--mtu N] [--route IP/N]... [--endpoint IP]...
//            [--dns IP]...                         UAPI "set" text on standard input
//   wg-down  --iface NAME [--endpoint IP]...
//   dns-set  --iface NAME --dns IP...
//   dns-restore --iface NAME
//
// Every argument is checked before anything is done. Exit status: 0 done, 1 failed, 2 refused
// argument, 3 the pid is not one this helper started (kill) or nothing found (list).
// Keys never arrive on the command line: the UAPI text comes on standard input, OpenVPN
// credentials in a 0600 file owned by the caller.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kStateDir = "/run/nimbex-vpn";
constexpr const char* kSocketDir = "/var/run/wireguard";
constexpr const char* kIfacePrefix = "nimbex";
constexpr const char* kChildPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int kDone = 0, kFailed = 1, kRefused = 2, kNotOurs = 3;

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- checks ---------------------------------------------------------------------------------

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

struct IpNet {
    int family = AF_INET;
    std::string addr;
    int prefix = -1;  // -1: none given
    std::string text() const { return prefix < 0 ? addr : addr + "/" + std::to_string(prefix); }
    int max_prefix() const { return family == AF_INET ? 32 : 128; }
};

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

IpNet need_ip(const std::string& what, const std::string& s, bool allow_prefix, bool need_prefix = false) {
    auto n = parse_ip(s, allow_prefix);
    if (!n || (need_prefix && n->prefix < 0)) throw Refused("invalid " + what + ": " + s);
    return *n;
}

long need_number(const std::string& what, const std::string& s, long lo, long hi) {
    if (s.empty() || s.size() > 10) throw Refused("invalid " + what + ": " + s);
    for (char c : s)
        if (c < '0' || c > '9') throw Refused("invalid " + what + ": " + s);
    long v = std::stol(s);
    if (v < lo || v > hi) throw Refused("invalid " + what + ": " + s);
    return v;
}

// The user who asked: pkexec passes the caller's uid in PKEXEC_UID; run directly it is our own.
uid_t requester_uid() {
    if (getuid() == 0) {
        if (const char* e = std::getenv("PKEXEC_UID")) {
            char* end = nullptr;
            long v = std::strtol(e, &end, 10);
            if (end && *end == '\0' && v >= 0) return static_cast<uid_t>(v);
        }
        return 0;
    }
    return getuid();
}

void need_root() {
    if (geteuid() != 0) throw Failed("root rights are needed for this action");
}

std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw Failed("cannot find the helper's own folder");
    buf[n] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

std::string sibling_program(const char* name) {
    std::string p = self_dir() + "/" + name;
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Failed(std::string(name) + " program not found: " + p);
    return p;
}

// ---- process records --------------------------------------------------------------------------

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), to tell a
// process from a later one that reuses its pid.
std::optional<unsigned long long> start_time(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return std::nullopt;
    char buf[2048];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');
    if (!p) return std::nullopt;
    p += 2;  // state field
    for (int field = 3; field < 22 && *p; ++p)
        if (*p == ' ') ++field;
    if (!*p) return std::nullopt;
    return std::strtoull(p, nullptr, 10);
}

struct Record {
    std::string kind;
    pid_t pid = 0;
    unsigned long long start = 0;
    uid_t uid = 0;
    std::string iface;
    std::string file;
};

void write_record(const std::string& kind, pid_t pid, uid_t uid, const std::string& iface) {
    auto st = start_time(pid);
    if (!st) throw Failed("cannot read the start time of process " + std::to_string(pid));
    if (mkdir(kStateDir, 0755) != 0 && errno != EEXIST) throw Failed(std::string("cannot create ") + kStateDir);
    struct stat dst {};
    if (lstat(kStateDir, &dst) != 0 || !S_ISDIR(dst.st_mode) || dst.st_uid != 0)
        throw Failed(std::string(kStateDir) + " is not a root-owned folder");
    std::string path = std::string(kStateDir) + "/" + kind + "-" + std::to_string(pid);
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw Failed("cannot write " + tmp);
    std::string line = std::to_string(pid) + " " + std::to_string(*st) + " " + std::to_string(uid) + " " +
                       (iface.empty() ? "-" : iface) + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        throw Failed("cannot write " + path);
    }
}

bool record_alive(const Record& r) {
    auto st = start_time(r.pid);
    return st && *st == r.start;
}

// Records of live processes; records of ended ones are removed when we may.
std::vector<Record> read_records(const std::string& kind) {
    std::vector<Record> out;
    DIR* d = opendir(kStateDir);
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        std::string pre = kind + "-";
        if (name.compare(0, pre.size(), pre) != 0 || name.find('.') != std::string::npos) continue;
        std::string path = std::string(kStateDir) + "/" + name;
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) continue;
        char iface[64] = {0};
        long pid = 0;
        unsigned long long start = 0;
        unsigned long uid = 0;
        int got = std::fscanf(f, "%ld %llu %lu %63s", &pid, &start, &uid, iface);
        std::fclose(f);
        if (got != 4 || pid <= 0) continue;
        Record r{kind, static_cast<pid_t>(pid), start, static_cast<uid_t>(uid), iface, path};
        if (record_alive(r)) {
            out.push_back(r);
        } else if (geteuid() == 0) {
            unlink(path.c_str());
        }
    }
    closedir(d);
    return out;
}

std::optional<Record> find_record(pid_t pid) {
    for (const char* kind : {"openvpn", "wireguard"})
        for (auto& r : read_records(kind))
            if (r.pid == pid) return r;
    return std::nullopt;
}

// ---- running commands -------------------------------------------------------------------------

std::string find_system_program(const std::string& name) {
    for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

struct RunResult {
    int status = -1;  // exit status; -1 when it did not end in time or could not start
    std::string output;
};

void close_fds_from(int first) {
    for (int fd = first; fd < 1024; ++fd) close(fd);
}

RunResult run(const std::vector<std::string>& argv, const std::string& input = {}, int timeout_ms = 10000) {
    RunResult res;
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return res;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return res;
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], in[0], in[1]}) close(fd);
        return res;
    }
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close_fds_from(3);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        char* env[] = {const_cast<char*>(kChildPath), nullptr};
        execve(args[0], args.data(), env);
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t w = write(in[1], input.data(), input.size());
        (void)w;
    }
    close(in[1]);
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    auto elapsed_ms = [&] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
    };
    char buf[4096];
    for (;;) {
        long left = timeout_ms - elapsed_ms();
        if (left <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        res.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int st = 0;
    for (;;) {
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return res;
        }
        if (elapsed_ms() >= timeout_ms) break;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    res.status = -1;
    return res;
}

std::string ip_program() {
    std::string p = find_system_program("ip");
    if (p.empty()) throw Failed("the ip program is missing");
    return p;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Runs `ip ...`; throws with its message when `must` and it fails.
void ip(const std::vector<std::string>& args, bool must) {
    std::vector<std::string> argv{ip_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv);
    if (r.status != 0 && must) {
        std::string cmd = "ip";
        for (auto& a : args) cmd += " " + a;
        throw Failed("Command failed: " + cmd + ": " + trim(r.output));
    }
}

// ---- signalling our own processes -----------------------------------------------------------

// Stops a recorded process: SIGTERM, up to 3 s, then SIGKILL, up to 2 s.
void stop_recorded(const Record& r) {
    kill(r.pid, SIGTERM);
    for (int i = 0; i < 30 && record_alive(r); ++i) usleep(100000);
    if (record_alive(r)) {
        kill(r.pid, SIGKILL);
        for (int i = 0; i < 20 && record_alive(r); ++i) usleep(100000);
    }
    if (!record_alive(r)) unlink(r.file.c_str());
}

// ---- options ----------------------------------------------------------------------------------

struct Options {
    std::map<std::string, std::vector<std::string>> values;
    const std::vector<std::string>& all(const std::string& k) const {
        static const std::vector<std::string> none;
        auto it = values.find(k);
        return it == values.end() ? none : it->second;
    }
    std::optional<std::string> one(const std::string& k) const {
        auto& v = all(k);
        if (v.empty()) return std::nullopt;
        return v.front();
    }
    std::string need(const std::string& k) const {
        auto v = one(k);
        if (!v) throw Refused("missing --" + k);
        return *v;
    }
};

Options parse_options(int argc, char** argv, const std::set<std::string>& single,
                      const std::set<std::string>& repeated) {
    Options o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) throw Refused("unexpected argument: " + a);
        std::string key = a.substr(2);
        bool is_single = single.count(key) > 0;
        if (!is_single && !repeated.count(key)) throw Refused("unknown option: " + a);
        if (i + 1 >= argc) throw Refused("missing value for " + a);
        std::string value = argv[++i];
        if (!printable(value) || value.empty()) throw Refused("invalid value for " + a);
        if (is_single && !o.all(key).empty()) throw Refused("option given twice: " + a);
        o.values[key].push_back(value);
    }
    return o;
}

// ---- actions ----------------------------------------------------------------------------------

int act_openvpn(const Options& o) {
    std::string config = o.need("config");
    auto auth = o.one("auth-file");
    uid_t uid = requester_uid();
    if (config.front() != '/') throw Refused("config path must be absolute: " + config);
    struct stat st {};
    if (stat(config.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Refused("config is not a file: " + config);
    // openvpn echoes lines of a file it cannot parse: only files the caller may read anyway.
    bool readable = (st.st_uid == uid && (st.st_mode & S_IRUSR)) || (st.st_mode & S_IROTH) || uid == 0;
    if (!readable) throw Refused("config is not readable by the caller: " + config);
    if (auth) {
        if (auth->front() != '/') throw Refused("credentials path must be absolute: " + *auth);
        struct stat ast {};
        if (lstat(auth->c_str(), &ast) != 0 || !S_ISREG(ast.st_mode) || ast.st_uid != uid ||
            (ast.st_mode & 077) != 0)
            throw Refused("credentials file must be the caller's own 0600 file: " + *auth);
    }
    need_root();
    std::string program = sibling_program("openvpn");
    write_record("openvpn", getpid(), uid, "");
    std::vector<std::string> args{program, "--config", config};
    if (auth) {
        args.push_back("--auth-user-pass");
        args.push_back(*auth);
    }
    std::vector<char*> av;
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(program.c_str(), av.data());
    unlink((std::string(kStateDir) + "/openvpn-" + std::to_string(getpid())).c_str());
    throw Failed(std::string("cannot start openvpn: ") + std::strerror(errno));
}

int act_kill(const Options& o) {
    pid_t pid = static_cast<pid_t>(need_number("pid", o.need("pid"), 2, 4194304));
    long sig = need_number("signal", o.need("signal"), 1, 64);
    if (sig != SIGTERM && sig != SIGKILL) throw Refused("invalid signal: " + o.need("signal"));
    uid_t uid = requester_uid();
    auto r = find_record(pid);
    if (!r || (uid != 0 && r->uid != uid)) {
        std::fprintf(stderr, "nimbex-vpn-helper: process %d was not started by this helper for you\n", pid);
        return kNotOurs;
    }
    need_root();
    if (kill(pid, static_cast<int>(sig)) != 0) throw Failed(std::string("kill failed: ") + std::strerror(errno));
    return kDone;
}

int act_list(const Options& o) {
    std::string kind = o.need("kind");
    if (kind != "openvpn" && kind != "wireguard") throw Refused("invalid kind: " + kind);
    uid_t uid = requester_uid();
    int found = 0;
    for (auto& r : read_records(kind)) {
        if (uid != 0 && r.uid != uid) continue;
        std::printf("%d\n", r.pid);
        ++found;
    }
    return found ? kDone : kNotOurs;
}

// Registers the name servers; returns "set", or "unavailable"/"failed" with the reason.
std::string set_dns(const std::string& iface, const std::vector<IpNet>& servers) {
    std::string rc = find_system_program("resolvconf");
    if (rc.empty()) return "unavailable resolvconf not found";
    std::string text;
    for (auto& s : servers) text += "nameserver " + s.addr + "\n";
    RunResult r = run({rc, "-a", iface + ".wg", "-m", "0", "-x"}, text, 5000);
    if (r.status != 0) {
        std::string why = trim(r.output);
        if (r.status < 0) why = "resolvconf did not finish within 5 s";
        return "failed " + (why.empty() ? "resolvconf exit status " + std::to_string(r.status) : why);
    }
    return "set";
}

void restore_dns(const std::string& iface) {
    std::string rc = find_system_program("resolvconf");
    if (!rc.empty()) run({rc, "-d", iface + ".wg", "-f"}, {}, 5000);
}

// The UAPI "set" text: only the keys the wrappers write, checked line by line.
std::string read_uapi_text() {
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > 65536) throw Refused("UAPI text too long");
    }
    static const std::set<std::string> keys{"private_key", "listen_port", "replace_peers", "public_key",
                                            "preshared_key", "endpoint", "persistent_keepalive_interval",
                                            "replace_allowed_ips", "allowed_ip"};
    if (text.compare(0, 6, "set=1\n") != 0) throw Refused("UAPI text must begin with set=1");
    if (text.size() < 8 || text.compare(text.size() - 2, 2, "\n\n") != 0)
        throw Refused("UAPI text must end with an empty line");
    size_t pos = 6;
    while (pos < text.size() - 1) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        auto eq = line.find('=');
        if (eq == std::string::npos || !keys.count(line.substr(0, eq)) || !printable(line))
            throw Refused("unexpected UAPI line: " + line.substr(0, line.find('=')));
    }
    return text;
}

std::string send_uapi(const std::string& sock_path, const std::string& text) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Failed("UAPI error: cannot make a socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw Failed("UAPI error: cannot connect to " + sock_path);
    }
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (w <= 0) {
            close(fd);
            throw Failed("UAPI error: write failed");
        }
        off += static_cast<size_t>(w);
    }
    std::string reply;
    char buf[4096];
    while (reply.size() < 4096 && reply.find("\n\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf - reply.size());
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return trim(reply);
}

bool is_catch_all(const IpNet& n) { return n.prefix == 0; }

// The route the kernel uses now for `host` ("via X dev Y" or "dev Y"), read before the tunnel
// routes replace it, so the encrypted traffic keeps its way out.
std::vector<std::string> current_route(const IpNet& host) {
    RunResult r = run({ip_program(), host.family == AF_INET6 ? "-6" : "-4", "route", "get", host.addr});
    if (r.status != 0) return {};
    std::vector<std::string> words;
    std::string w;
    for (char c : r.output) {
        if (c == ' ' || c == '\n' || c == '\t') {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) words.push_back(w);
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "via" || words[i] == "dev") {
            if (!parse_ip(words[i + 1], false) && words[i] == "via") return {};
            out.push_back(words[i]);
            out.push_back(words[i + 1]);
        }
    }
    bool has_dev = false;
    for (size_t i = 0; i < out.size(); i += 2) has_dev |= out[i] == "dev";
    return has_dev ? out : std::vector<std::string>{};
}

pid_t start_wireguard(const std::string& program, const std::string& iface) {
    pid_t pid = fork();
    if (pid < 0) throw Failed("cannot start the wireguard program");
    if (pid == 0) {
        // Its own session and /dev/null for its channels: it outlives us and must not hold the
        // caller's pipe open.
        setsid();
        int nul = open("/dev/null", O_RDWR);
        if (nul >= 0) {
            dup2(nul, 0);
            dup2(nul, 1);
            dup2(nul, 2);
        }
        close_fds_from(3);
        signal(SIGPIPE, SIG_DFL);
        char* env[] = {const_cast<char*>(kChildPath),
                       const_cast<char*>("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"), nullptr};
        char* av[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-f"), const_cast<char*>(iface.c_str()),
                      nullptr};
        execve(program.c_str(), av, env);
        _exit(127);
    }
    return pid;
}

struct WgArgs {
    std::string iface;
    std::vector<IpNet> addresses, routes, endpoints, dns;
    long mtu = 0;
};

WgArgs check_wg_args(const Options& o) {
    WgArgs a;
    a.iface = o.need("iface");
    check_iface(a.iface);
    for (auto& s : o.all("address")) a.addresses.push_back(need_ip("address", s, true));
    for (auto& s : o.all("route")) a.routes.push_back(need_ip("route", s, true, true));
    for (auto& s : o.all("endpoint")) a.endpoints.push_back(need_ip("endpoint", s, false));
    for (auto& s : o.all("dns")) a.dns.push_back(need_ip("DNS server", s, false));
    if (auto m = o.one("mtu")) a.mtu = need_number("MTU", *m, 576, 65535);
    return a;
}

void wg_teardown(const std::string& iface, const std::vector<IpNet>& endpoints, uid_t uid) {
    for (auto& r : read_records("wireguard"))
        if (r.iface == iface && (uid == 0 || r.uid == uid)) stop_recorded(r);
    ip({"link", "del", "dev", iface}, false);
    restore_dns(iface);
    for (auto& e : endpoints)
        ip({e.family == AF_INET6 ? "-6" : "-4", "route", "del", e.addr + (e.family == AF_INET6 ? "/128" : "/32")},
           false);
}

int act_wg_up(const Options& o) {
    WgArgs a = check_wg_args(o);
    std::string uapi = read_uapi_text();
    need_root();
    uid_t uid = requester_uid();
    std::string program = sibling_program("wireguard");
    std::string sock = std::string(kSocketDir) + "/" + a.iface + ".sock";

    // A tunnel of the same name left behind: remove it with its program first.
    wg_teardown(a.iface, {}, uid);
    if (mkdir(kSocketDir, 0755) != 0 && errno != EEXIST) throw Failed(std::string("cannot create ") + kSocketDir);

    pid_t pid = start_wireguard(program, a.iface);
    try {
        write_record("wireguard", pid, uid, a.iface);
    } catch (...) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw;
    }
    try {
        bool ready = false;
        for (int i = 0; i < 30 && !ready; ++i) {
            struct stat st {};
            ready = stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
            if (!ready) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) break;
                usleep(300000);
            }
        }
        if (!ready) throw Failed("ERROR: WireGuard socket not created");
        std::string reply = send_uapi(sock, uapi);
        if (reply.compare(0, 7, "errno=0") != 0)
            throw Failed("UAPI error: " + (reply.empty() ? std::string("no reply") : reply));
        for (auto& addr : a.addresses) ip({"address", "add", addr.text(), "dev", a.iface}, true);
        if (a.mtu) ip({"link", "set", "mtu", std::to_string(a.mtu), "dev", a.iface}, true);
        ip({"link", "set", a.iface, "up"}, true);

        bool full4 = false, full6 = false;
        for (auto& r : a.routes) {
            if (is_catch_all(r)) (r.family == AF_INET ? full4 : full6) = true;
        }
        // Endpoint host routes through the old way out, before the tunnel takes the default.
        std::vector<std::pair<IpNet, std::vector<std::string>>> host_routes;
        for (auto& e : a.endpoints)
            if ((e.family == AF_INET && full4) || (e.family == AF_INET6 && full6))
                host_routes.emplace_back(e, current_route(e));
        for (auto& [e, via] : host_routes) {
            if (via.empty()) continue;
            std::vector<std::string> args{e.family == AF_INET6 ? "-6" : "-4", "route", "add",
                                          e.addr + (e.family == AF_INET6 ? "/128" : "/32")};
            args.insert(args.end(), via.begin(), via.end());
            ip(args, false);
        }
        for (auto& r : a.routes) {
            if (is_catch_all(r) && r.family == AF_INET) {
                ip({"-4", "route", "add", "0.0.0.0/1", "dev", a.iface}, false);
                ip({"-4", "route", "add", "128.0.0.0/1", "dev", a.iface}, false);
            } else if (is_catch_all(r)) {
                // IPv6 goes through the tunnel too; without an IPv6 address there it goes nowhere,
                // which still keeps it from leaving outside the tunnel.
                ip({"-6", "route", "add", "::/1", "dev", a.iface}, false);
                ip({"-6", "route", "add", "8000::/1", "dev", a.iface}, false);
            } else {
                ip({r.family == AF_INET6 ? "-6" : "-4", "route", "add", r.text(), "dev", a.iface}, false);
            }
        }
        if (!a.dns.empty()) std::printf("DNS=%s\n", set_dns(a.iface, a.dns).c_str());
    } catch (...) {
        // Nothing half-built stays behind.
        Record r{"wireguard", pid, start_time(pid).value_or(0), uid, a.iface,
                 std::string(kStateDir) + "/wireguard-" + std::to_string(pid)};
        if (r.start) stop_recorded(r);
        waitpid(pid, nullptr, WNOHANG);
        unlink(r.file.c_str());
        ip({"link", "del", "dev", a.iface}, false);
        throw;
    }
    std::printf("PID=%d START=%llu\nOK\n", pid, start_time(pid).value_or(0));
    return kDone;
}

int act_wg_down(const Options& o) {
    WgArgs a = check_wg_args(o);
    if (!a.addresses.empty() || !a.routes.empty() || !a.dns.empty() || a.mtu)
        throw Refused("wg-down takes only --iface and --endpoint");
    need_root();
    wg_teardown(a.iface, a.endpoints, requester_uid());
    std::printf("OK\n");
    return kDone;
}

int act_dns_set(const Options& o) {
    WgArgs a = check_wg_args(o);
    if (a.dns.empty()) throw Refused("missing --dns");
    need_root();
    std::string state = set_dns(a.iface, a.dns);
    std::printf("DNS=%s\n", state.c_str());
    return state == "set" ? kDone : kFailed;
}

int act_dns_restore(const Options& o) {
    WgArgs a = check_wg_args(o);
    need_root();
    restore_dns(a.iface);
    return kDone;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "nimbex-vpn-helper: refused: missing action\n");
        return kRefused;
    }
    std::string action = argv[1];
    try {
        if (action == "openvpn") return act_openvpn(parse_options(argc, argv, {"config", "auth-file"}, {}));
        if (action == "kill") return act_kill(parse_options(argc, argv, {"pid", "signal"}, {}));
        if (action == "list") return act_list(parse_options(argc, argv, {"kind"}, {}));
        if (action == "wg-up")
            return act_wg_up(parse_options(argc, argv, {"iface", "mtu"}, {"address", "route", "endpoint", "dns"}));
        if (action == "wg-down") return act_wg_down(parse_options(argc, argv, {"iface"}, {"endpoint"}));
        if (action == "dns-set") return act_dns_set(parse_options(argc, argv, {"iface"}, {"dns"}));
        if (action == "dns-restore") return act_dns_restore(parse_options(argc, argv, {"iface"}, {}));
        throw Refused("unknown action: " + action);
    } catch (const Refused& e) {
        std::fprintf(stderr, "nimbex-vpn-helper: refused: %s\n", e.what());
        return kRefused;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return kFailed;
    }
}
