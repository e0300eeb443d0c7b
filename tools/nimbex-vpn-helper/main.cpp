// nimbex-vpn-helper: the fixed set of privileged steps the VPN wrappers need. It runs through pkexec
// (or directly when the caller is root) and never runs a shell or a program named by its caller:
// it only starts the `openvpn` and `wireguard` programs that lie beside it in the tool folder.
//
//   openvpn  --config PATH [--auth-file PATH]     runs openvpn on a checked copy of the profile
//   kill     --pid N --signal 15|9                 signals a process this helper started
//   list     --kind openvpn|wireguard              pids of live processes it started for the caller
//   wg-up    --iface NAME [--address IP[/N]]... [--mtu N] [--route IP/N]... [--endpoint IP]...
//            [--dns IP]... [--search DOMAIN]...    UAPI "set" text on standard input
//   wg-down  --iface NAME                          removes what this caller's wg-up recorded
//   dns-set  --iface NAME (--dns IP | --search DOMAIN)...
//   dns-restore --iface NAME
//
// Every argument is checked before anything is done. Exit status: 0 done, 1 failed, 2 refused
// argument, 3 the process or interface is not one this helper made for the caller (or nothing
// found, for list).
// Keys never arrive on the command line: the UAPI text comes on standard input, OpenVPN
// credentials in a 0600 file owned by the caller. Files the caller names are read with the
// caller's rights, never as root.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper_core.h"

namespace {

using nvh::Failed;
using nvh::IpNet;
using nvh::Options;
using nvh::Refused;

constexpr const char* kStateDir = "/run/nimbex-vpn";
constexpr const char* kSocketDir = "/var/run/wireguard";
constexpr const char* kChildPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int kDone = 0, kFailed = 1, kRefused = 2, kNotOurs = 3;
constexpr size_t kMaxProfile = 1 << 20, kMaxCredentials = 64 << 10;

// A refusal that is about ownership: exit status 3.
struct NotOurs : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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

std::optional<uid_t> parent_real_uid() {
    FILE* f = std::fopen(("/proc/" + std::to_string(getppid()) + "/status").c_str(), "r");
    if (!f) return std::nullopt;
    char line[256];
    std::optional<uid_t> uid;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long v = 0;
        if (std::sscanf(line, "Uid: %lu", &v) == 1) {
            uid = static_cast<uid_t>(v);
            break;
        }
    }
    std::fclose(f);
    return uid;
}

void close_fds_from(int first) {
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    for (int fd = first; fd < 1024; ++fd) close(fd);
}

bool write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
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

// The record folder, checked once per run (root-owned, 0700, not a link).
int state_dir() {
    static int fd = -1;
    if (fd < 0) fd = nvh::open_state_dir(kStateDir);
    return fd;
}

// What one run of ours made. First line: pid, start time, caller uid, interface ("-": none).
// Further lines: "child PID START" (the openvpn process), "ifindex N", "route -4|-6 WORDS..."
// (a host route as added, removed with the same words), "dns" (name servers registered).
struct Record {
    std::string kind;
    pid_t pid = 0;
    unsigned long long start = 0;
    uid_t uid = 0;
    std::string iface;
    pid_t child = 0;
    unsigned long long child_start = 0;
    unsigned ifindex = 0;
    std::vector<std::vector<std::string>> routes;
    bool dns = false;

    std::string name() const { return kind + "-" + std::to_string(pid); }
    bool alive() const {
        auto st = start_time(pid);
        return st && *st == start;
    }
    bool child_alive() const {
        auto st = start_time(child);
        return child > 0 && st && *st == child_start;
    }
};

void save_record(const Record& r) {
    std::string text = std::to_string(r.pid) + " " + std::to_string(r.start) + " " + std::to_string(r.uid) + " " +
                       (r.iface.empty() ? "-" : r.iface) + "\n";
    if (r.child) text += "child " + std::to_string(r.child) + " " + std::to_string(r.child_start) + "\n";
    if (r.ifindex) text += "ifindex " + std::to_string(r.ifindex) + "\n";
    for (auto& route : r.routes) {
        text += "route";
        for (auto& w : route) text += " " + w;
        text += "\n";
    }
    if (r.dns) text += "dns\n";
    std::string tmp = r.name() + ".tmp";
    int fd = openat(state_dir(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Failed(std::string("cannot write a record in ") + kStateDir);
    bool ok = write_all(fd, text.data(), text.size());
    close(fd);
    if (!ok || renameat(state_dir(), tmp.c_str(), state_dir(), r.name().c_str()) != 0) {
        unlinkat(state_dir(), tmp.c_str(), 0);
        throw Failed(std::string("cannot write a record in ") + kStateDir);
    }
}

Record new_record(const std::string& kind, pid_t pid, uid_t uid, const std::string& iface) {
    auto st = start_time(pid);
    if (!st) throw Failed("cannot read the start time of process " + std::to_string(pid));
    Record r;
    r.kind = kind;
    r.pid = pid;
    r.start = *st;
    r.uid = uid;
    r.iface = iface;
    save_record(r);
    return r;
}

void drop_record(const Record& r) { unlinkat(state_dir(), r.name().c_str(), 0); }

std::optional<Record> load_record(const std::string& kind, const std::string& name) {
    int fd = openat(state_dir(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    close(fd);
    std::istringstream in(text);
    Record r;
    r.kind = kind;
    long pid = 0;
    unsigned long uid = 0;
    std::string first;
    if (!std::getline(in, first)) return std::nullopt;
    std::istringstream head(first);
    if (!(head >> pid >> r.start >> uid >> r.iface) || pid <= 0) return std::nullopt;
    if (name != kind + "-" + std::to_string(pid)) return std::nullopt;
    r.pid = static_cast<pid_t>(pid);
    r.uid = static_cast<uid_t>(uid);
    if (r.iface == "-") r.iface.clear();
    if (!r.iface.empty()) {
        try {
            nvh::check_iface(r.iface);
        } catch (const Refused&) {
            return std::nullopt;
        }
    }
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "child") {
            long c = 0;
            ls >> c >> r.child_start;
            r.child = static_cast<pid_t>(c > 0 ? c : 0);
        } else if (key == "ifindex") {
            ls >> r.ifindex;
        } else if (key == "route") {
            std::vector<std::string> words;
            for (std::string w; ls >> w;) words.push_back(w);
            if (words.size() >= 2 && (words[0] == "-4" || words[0] == "-6") && nvh::parse_ip(words[1], true))
                r.routes.push_back(words);
        } else if (key == "dns") {
            r.dns = true;
        }
    }
    return r;
}

void remove_copy(pid_t pid);

// Every record of a kind, live or not. Records of ended openvpn runs (and their profile copies) are
// removed; those of WireGuard tunnels stay until wg-down or the next wg-up removes what they made.
std::vector<Record> read_records(const std::string& kind) {
    std::vector<Record> out;
    int dfd = dup(state_dir());
    DIR* d = dfd < 0 ? nullptr : fdopendir(dfd);
    if (!d) {
        if (dfd >= 0) close(dfd);
        return out;
    }
    rewinddir(d);  // the duplicate shares its position with the record folder's descriptor
    std::vector<std::string> names, copies;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        std::string pre = kind + "-";
        if (name.compare(0, pre.size(), pre) != 0) continue;
        std::string rest = name.substr(pre.size());
        if (rest.size() > 2 && rest.compare(rest.size() - 2, 2, ".d") == 0) {
            copies.push_back(rest.substr(0, rest.size() - 2));
        } else if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos) {
            names.push_back(name);
        }
    }
    closedir(d);
    std::vector<std::string> live_pids;
    for (auto& name : names) {
        auto r = load_record(kind, name);
        if (!r) continue;
        if (kind == "openvpn" && !r->alive()) {
            drop_record(*r);
            remove_copy(r->pid);
            continue;
        }
        live_pids.push_back(std::to_string(r->pid));
        out.push_back(*r);
    }
    for (auto& pid : copies) {
        bool used = false;
        for (auto& p : live_pids) used |= p == pid;
        if (!used && pid.find_first_not_of("0123456789") == std::string::npos)
            remove_copy(static_cast<pid_t>(std::stol(pid)));
    }
    return out;
}

std::optional<Record> find_live_record(pid_t pid) {
    for (const char* kind : {"openvpn", "wireguard"})
        for (auto& r : read_records(kind))
            if (r.pid == pid && r.alive()) return r;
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
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        char* env[] = {const_cast<char*>(kChildPath), nullptr};
        execve(args[0], args.data(), env);
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    if (!input.empty()) write_all(in[1], input.data(), input.size());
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

// Runs `ip ...`; throws with its message when `must` and it fails. Returns whether it succeeded.
bool ip(const std::vector<std::string>& args, bool must) {
    std::vector<std::string> argv{ip_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv);
    if (r.status != 0 && must) {
        std::string cmd = "ip";
        for (auto& a : args) cmd += " " + a;
        throw Failed("Command failed: " + cmd + ": " + trim(r.output));
    }
    return r.status == 0;
}

// ---- reading files with the caller's rights ----------------------------------------------------

// A child that has dropped to the caller's uid and groups opens and reads each file the caller
// names, once; root never opens them. The caller cannot trace it (it is not dumpable), and what it
// sends back is only ever judged, never trusted.
class CallerFiles {
public:
    explicit CallerFiles(uid_t uid) : _uid(uid) {
        gid_t gid = 65534;  // nogroup, for a uid without an account
        std::vector<gid_t> groups;
        std::vector<char> buf(16384);
        passwd pw{}, *found = nullptr;
        if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
            gid = pw.pw_gid;
            int n = 64;
            groups.resize(static_cast<size_t>(n));
            if (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
                groups.resize(static_cast<size_t>(n));
                if (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) n = 0;
            }
            groups.resize(static_cast<size_t>(n));
        }
        if (groups.empty()) groups.push_back(gid);
        int req[2], resp[2];
        if (pipe2(req, O_CLOEXEC) != 0) throw Failed("cannot make a pipe");
        if (pipe2(resp, O_CLOEXEC) != 0) {
            close(req[0]);
            close(req[1]);
            throw Failed("cannot make a pipe");
        }
        pid_t parent = getpid();
        _pid = fork();
        if (_pid < 0) {
            for (int fd : {req[0], req[1], resp[0], resp[1]}) close(fd);
            throw Failed("cannot start the file reader");
        }
        if (_pid == 0) {
            // Pipes to 3 and 4 (neither end can already sit there: 0-2 are taken), all else closed.
            int in = fcntl(req[0], F_DUPFD, 10), out = fcntl(resp[1], F_DUPFD, 10);
            if (in < 0 || out < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0) _exit(1);
            close_fds_from(5);
            int nul = open("/dev/null", O_RDWR);
            if (nul >= 0) {
                dup2(nul, 0);
                dup2(nul, 1);
                dup2(nul, 2);
                if (nul > 4) close(nul);
            }
            if (uid != 0) {
                if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
                    setresuid(uid, uid, uid) != 0 || setuid(0) == 0)
                    _exit(1);
            }
            // After the change of identity, which clears it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            prctl(PR_SET_DUMPABLE, 0);
            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
            serve(3, 4);
            _exit(0);
        }
        close(req[0]);
        close(resp[1]);
        _req = req[1];
        _resp = resp[0];
    }
    ~CallerFiles() {
        close(_req);
        close(_resp);
        int st = 0;
        for (int i = 0; i < 100 && waitpid(_pid, &st, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(_pid, &st, WNOHANG) == 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, &st, 0);
        }
    }
    CallerFiles(const CallerFiles&) = delete;
    CallerFiles& operator=(const CallerFiles&) = delete;

    // Opens `path` once as the caller and reads it. `no_link`: a symbolic link in the last place
    // is refused. Throws Refused naming the reason; never puts any of the file in a message.
    nvh::FileData read(const std::string& path, bool no_link, size_t max) {
        if (path.empty() || path[0] != '/' || !nvh::printable(path)) throw Refused("invalid path: " + path);
        uint32_t head[3] = {static_cast<uint32_t>(path.size()), no_link ? 1u : 0u, static_cast<uint32_t>(max)};
        if (!write_all(_req, head, sizeof head) || !write_all(_req, path.data(), path.size()))
            throw Failed("the file reader ended");
        int32_t status = 0;
        uint32_t meta[3] = {0, 0, 0};  // uid, mode, length
        take(&status, sizeof status);
        if (status != 0) {
            std::string why = status == -1   ? "not a regular file"
                              : status == -2 ? "larger than " + std::to_string(max) + " bytes"
                              : status == ELOOP ? "a symbolic link"
                              : status == EACCES || status == EPERM ? "permission denied"
                                                                    : std::strerror(status);
            throw Refused("cannot read " + path + ": " + why);
        }
        take(meta, sizeof meta);
        if (meta[2] > max) throw Failed("the file reader sent too much");
        nvh::FileData f;
        f.uid = meta[0];
        f.mode = meta[1];
        f.bytes.resize(meta[2]);
        if (meta[2]) take(f.bytes.data(), meta[2]);
        return f;
    }

private:
    void take(void* data, size_t n) {
        char* p = static_cast<char*>(data);
        while (n > 0) {
            pollfd pf{_resp, POLLIN, 0};
            if (poll(&pf, 1, 10000) <= 0) throw Failed("the file reader did not answer");
            ssize_t r = ::read(_resp, p, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) throw Failed("the file reader ended");
            p += r;
            n -= static_cast<size_t>(r);
        }
    }

    static bool take_fd(int fd, void* data, size_t n) {
        char* p = static_cast<char*>(data);
        while (n > 0) {
            ssize_t r = ::read(fd, p, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    [[noreturn]] static void serve(int in, int out) {
        for (;;) {
            uint32_t head[3];
            if (!take_fd(in, head, sizeof head) || head[0] == 0 || head[0] > 4096) _exit(0);
            std::string path(head[0], '\0');
            if (!take_fd(in, path.data(), path.size())) _exit(0);
            int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (head[1] ? O_NOFOLLOW : 0);
            int fd = open(path.c_str(), flags);
            int32_t status = fd < 0 ? errno : 0;
            struct stat st {};
            std::string data;
            if (fd >= 0) {
                if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                    status = -1;
                } else {
                    char buf[65536];
                    ssize_t n;
                    while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() <= head[2])
                        data.append(buf, static_cast<size_t>(n));
                    if (n < 0) status = errno;
                    if (data.size() > head[2]) status = -2;
                }
                close(fd);
            }
            if (!write_all(out, &status, sizeof status)) _exit(0);
            if (status != 0) continue;
            uint32_t meta[3] = {static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_mode),
                                static_cast<uint32_t>(data.size())};
            if (!write_all(out, meta, sizeof meta) || !write_all(out, data.data(), data.size())) _exit(0);
        }
    }

    uid_t _uid;
    pid_t _pid = -1;
    int _req = -1, _resp = -1;
};

// ---- signalling our own processes -----------------------------------------------------------

// Stops a recorded process: SIGTERM, up to 3 s, then SIGKILL, up to 2 s.
void stop_recorded(const Record& r) {
    if (!r.alive()) return;
    kill(r.pid, SIGTERM);
    for (int i = 0; i < 30 && r.alive(); ++i) usleep(100000);
    if (r.alive()) {
        kill(r.pid, SIGKILL);
        for (int i = 0; i < 20 && r.alive(); ++i) usleep(100000);
    }
}

// ---- actions ----------------------------------------------------------------------------------

std::string copy_dir_name(pid_t pid) { return "openvpn-" + std::to_string(pid) + ".d"; }

void remove_copy(pid_t pid) {
    std::string name = copy_dir_name(pid);
    int dfd = openat(state_dir(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) {
        unlinkat(dfd, "profile.ovpn", 0);
        close(dfd);
    }
    unlinkat(state_dir(), name.c_str(), AT_REMOVEDIR);
}

// Writes the profile copy into a root-owned 0700 folder of the record folder; returns its path.
std::string write_copy(pid_t pid, const std::string& text) {
    remove_copy(pid);  // a folder left by an earlier process with our pid
    std::string name = copy_dir_name(pid);
    if (mkdirat(state_dir(), name.c_str(), 0700) != 0) throw Failed("cannot create the profile folder");
    int dfd = openat(state_dir(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) throw Failed("cannot open the profile folder");
    int fd = openat(dfd, "profile.ovpn", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(dfd);
    bool ok = fd >= 0 && write_all(fd, text.data(), text.size());
    if (fd >= 0) close(fd);
    if (!ok) {
        remove_copy(pid);
        throw Failed("cannot write the profile copy");
    }
    return std::string(kStateDir) + "/" + name + "/profile.ovpn";
}

// Runs openvpn on the copy and stays beside it: signals reach it through us, and when it ends the
// copy (which holds the keys and credentials) and the record go.
int supervise_openvpn(const std::string& program, const std::string& copy, Record rec) {
    sigset_t set, old;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        drop_record(rec);
        remove_copy(rec.pid);
        throw Failed(std::string("cannot start openvpn: ") + std::strerror(errno));
    }
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        signal(SIGPIPE, SIG_DFL);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        // The profile's own script-security is overruled: openvpn may run `ip`, never a script.
        std::vector<std::string> args{program, "--config", copy, "--script-security", "1"};
        std::vector<char*> av;
        for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        char* env[] = {const_cast<char*>(kChildPath), nullptr};
        execve(program.c_str(), av.data(), env);
        std::fprintf(stderr, "nimbex-vpn-helper: cannot start openvpn: %s\n", std::strerror(errno));
        _exit(127);
    }
    rec.child = child;
    rec.child_start = start_time(child).value_or(0);
    try {
        save_record(rec);
    } catch (const std::exception&) {
        // The record of the helper itself is still there; the child is found through the group.
    }
    // When the program that started us is gone (our output pipe has no reader any more), nobody
    // can stop this tunnel: it ends with it.
    int code = kFailed;
    bool orphaned = false;
    timespec since{};
    for (;;) {
        siginfo_t info{};
        timespec tick{1, 0};
        int s = sigtimedwait(&set, &info, &tick);
        if (s < 0 && errno != EAGAIN && errno != EINTR) break;
        if (s == SIGCHLD || s < 0) {
            int st = 0;
            if (waitpid(child, &st, WNOHANG) == child) {
                code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
        } else {
            kill(child, s);
        }
        pollfd out{1, 0, 0};
        if (!orphaned && poll(&out, 1, 0) == 1 && (out.revents & POLLERR)) {
            orphaned = true;
            clock_gettime(CLOCK_MONOTONIC, &since);
            kill(child, SIGTERM);
        } else if (orphaned) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - since.tv_sec > 10) kill(child, SIGKILL);
        }
    }
    remove_copy(rec.pid);
    drop_record(rec);
    return code;
}

int act_openvpn(const Options& o, uid_t uid) {
    std::string config = o.need("config");
    auto auth = o.one("auth-file");
    if (config.front() != '/') throw Refused("config path must be absolute: " + config);
    if (auth && auth->front() != '/') throw Refused("credentials path must be absolute: " + *auth);
    need_root();
    std::string program = sibling_program("openvpn");

    nvh::Profile profile;
    {
        CallerFiles files(uid);
        nvh::FileData prof = files.read(config, false, kMaxProfile);
        std::optional<std::string> credentials;
        if (auth) {
            // Our wrapper's own file: not a link, owned by the caller, for nobody else's eyes.
            nvh::FileData a = files.read(*auth, true, kMaxCredentials);
            if (a.uid != uid || (a.mode & 077) != 0)
                throw Refused("credentials file must be the caller's own 0600 file: " + *auth);
            credentials = a.bytes;
        }
        std::string dir = config.substr(0, config.rfind('/'));
        if (dir.empty()) dir = "/";
        profile = nvh::build_profile(prof.bytes, dir, [&](const std::string& p) { return files.read(p, false, kMaxProfile); },
                                     credentials, nvh::kernel_network_view());
    }
    for (auto& n : profile.notes) std::fprintf(stderr, "nimbex-vpn-helper: note: %s\n", n.c_str());
    std::fflush(stderr);

    Record rec = new_record("openvpn", getpid(), uid, "");
    std::string copy;
    try {
        copy = write_copy(getpid(), profile.text);
    } catch (...) {
        drop_record(rec);
        throw;
    }
    return supervise_openvpn(program, copy, rec);
}

int act_kill(const Options& o, uid_t uid) {
    pid_t pid = static_cast<pid_t>(nvh::need_number("pid", o.need("pid"), 2, 4194304));
    long sig = nvh::need_number("signal", o.need("signal"), 1, 64);
    if (sig != SIGTERM && sig != SIGKILL) throw Refused("invalid signal: " + o.need("signal"));
    need_root();
    auto r = find_live_record(pid);
    if (!r || (uid != 0 && r->uid != uid)) {
        std::fprintf(stderr, "nimbex-vpn-helper: process %d was not started by this helper for you\n", pid);
        return kNotOurs;
    }
    if (kill(pid, static_cast<int>(sig)) != 0) throw Failed(std::string("kill failed: ") + std::strerror(errno));
    // SIGKILL leaves our openvpn supervisor no time to pass it on.
    if (sig == SIGKILL && r->child_alive()) kill(r->child, SIGKILL);
    return kDone;
}

int act_list(const Options& o, uid_t uid) {
    std::string kind = o.need("kind");
    if (kind != "openvpn" && kind != "wireguard") throw Refused("invalid kind: " + kind);
    if (geteuid() != 0) return kNotOurs;  // the records are root's; without rights nothing is ours
    int found = 0;
    for (auto& r : read_records(kind)) {
        if (!r.alive() || (uid != 0 && r.uid != uid)) continue;
        std::printf("%d\n", r.pid);
        ++found;
    }
    return found ? kDone : kNotOurs;
}

// Registers name servers and search domains; returns "set", or "unavailable"/"failed" with the reason.
std::string set_dns(const std::string& iface, const std::vector<IpNet>& servers, const std::vector<std::string>& search) {
    std::string rc = find_system_program("resolvconf");
    if (rc.empty()) return "unavailable resolvconf not found";
    std::string text;
    for (auto& s : servers) text += "nameserver " + s.text() + "\n";
    if (!search.empty()) {
        text += "search";
        for (auto& d : search) text += " " + d;
        text += "\n";
    }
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
        if (eq == std::string::npos || !keys.count(line.substr(0, eq)) || !nvh::printable(line))
            throw Refused("unexpected UAPI line: " + line.substr(0, line.find('=')));
        // The wireguard program runs as root: it never listens on a privileged port for the caller.
        if (line.compare(0, eq, "listen_port") == 0) nvh::need_unprivileged_port("ListenPort", line.substr(eq + 1));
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
        // wireguard-go answers within milliseconds when idle, but takes seconds on a busy machine.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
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
            if (!nvh::parse_ip(words[i + 1], false) && words[i] == "via") return {};
            if (!nvh::printable(words[i + 1])) return {};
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

// Removes what a recorded tunnel made, and nothing else: its program, its name servers, the host
// routes it added (deleted with the words they were added with), and its interface when that is
// still the one it made.
void teardown_record(const Record& r) {
    stop_recorded(r);
    if (r.dns) restore_dns(r.iface);
    for (auto& route : r.routes) {
        std::vector<std::string> args{route[0], "route", "del"};
        args.insert(args.end(), route.begin() + 1, route.end());
        ip(args, false);
    }
    if (r.ifindex && if_nametoindex(r.iface.c_str()) == r.ifindex) ip({"link", "del", "dev", r.iface}, false);
    drop_record(r);
}

std::vector<Record> tunnel_records(const std::string& iface) {
    std::vector<Record> out;
    for (auto& r : read_records("wireguard"))
        if (r.iface == iface) out.push_back(r);
    return out;
}

int act_wg_up(const std::vector<std::string>& args, uid_t uid) {
    nvh::WgArgs a = nvh::check_wg_up_args(args);
    std::string uapi = read_uapi_text();
    need_root();
    std::string program = sibling_program("wireguard");
    std::string sock = std::string(kSocketDir) + "/" + a.iface + ".sock";

    // A tunnel of the same name left behind: this caller's is removed with its program first, and
    // what an ended tunnel left is cleared; a running tunnel of someone else is never touched.
    auto earlier = tunnel_records(a.iface);
    for (auto& r : earlier)
        if (r.alive() && uid != 0 && r.uid != uid)
            throw NotOurs("interface " + a.iface + " belongs to another user's tunnel");
    for (auto& r : earlier) teardown_record(r);
    // A user-space interface goes a moment after its program.
    for (int i = 0; i < 20 && !earlier.empty() && if_nametoindex(a.iface.c_str()) != 0; ++i) usleep(50000);
    if (if_nametoindex(a.iface.c_str()) != 0)
        throw NotOurs("interface " + a.iface + " exists and was not made by this helper for you");
    if (mkdir(kSocketDir, 0755) != 0 && errno != EEXIST) throw Failed(std::string("cannot create ") + kSocketDir);

    pid_t pid = start_wireguard(program, a.iface);
    Record rec;
    try {
        rec = new_record("wireguard", pid, uid, a.iface);
    } catch (...) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw;
    }
    try {
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i) {  // up to 30 s
            struct stat st {};
            ready = stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
            if (!ready) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) break;
                usleep(300000);
            }
        }
        if (!ready) throw Failed("ERROR: WireGuard socket not created");
        rec.ifindex = if_nametoindex(a.iface.c_str());
        save_record(rec);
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
            std::vector<std::string> route{e.family == AF_INET6 ? "-6" : "-4",
                                           e.addr + (e.family == AF_INET6 ? "/128" : "/32")};
            route.insert(route.end(), via.begin(), via.end());
            std::vector<std::string> add{route[0], "route", "add"};
            add.insert(add.end(), route.begin() + 1, route.end());
            if (ip(add, false)) {
                rec.routes.push_back(route);
                save_record(rec);
            }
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
                ip({r.family == AF_INET6 ? "-6" : "-4", "route", "add", nvh::network_text(r), "dev", a.iface}, false);
            }
        }
        if (!a.dns.empty() || !a.search.empty()) {
            std::string state = set_dns(a.iface, a.dns, a.search);
            if (state == "set") {
                rec.dns = true;
                save_record(rec);
            }
            std::printf("DNS=%s\n", state.c_str());
        }
    } catch (...) {
        // Nothing half-built stays behind.
        teardown_record(rec);
        waitpid(pid, nullptr, WNOHANG);
        throw;
    }
    std::printf("PID=%d START=%llu\nOK\n", pid, rec.start);
    return kDone;
}

// The records of `iface` this caller may act on (root: any); refused when there are none.
std::vector<Record> own_records(const std::string& iface, uid_t uid, bool live_only) {
    std::vector<Record> out;
    for (auto& r : tunnel_records(iface))
        if ((uid == 0 || r.uid == uid) && (!live_only || r.alive())) out.push_back(r);
    if (out.empty()) throw NotOurs("interface " + iface + " was not brought up by this helper for you");
    return out;
}

int act_wg_down(const Options& o, uid_t uid) {
    nvh::WgArgs a = nvh::check_wg_args(o);
    need_root();
    auto all = tunnel_records(a.iface);
    bool nothing = all.empty() && if_nametoindex(a.iface.c_str()) == 0;
    if (!nothing)
        for (auto& r : own_records(a.iface, uid, false)) teardown_record(r);
    std::printf("OK\n");
    return kDone;
}

int act_dns_set(const Options& o, uid_t uid) {
    nvh::WgArgs a = nvh::check_wg_args(o);
    if (a.dns.empty() && a.search.empty()) throw Refused("missing --dns");
    need_root();
    Record r = own_records(a.iface, uid, true).front();
    std::string state = set_dns(a.iface, a.dns, a.search);
    if (state == "set" && !r.dns) {
        r.dns = true;
        save_record(r);
    }
    std::printf("DNS=%s\n", state.c_str());
    return state == "set" ? kDone : kFailed;
}

int act_dns_restore(const Options& o, uid_t uid) {
    nvh::WgArgs a = nvh::check_wg_args(o);
    need_root();
    for (auto r : own_records(a.iface, uid, false)) {
        restore_dns(a.iface);
        if (r.dns) {
            r.dns = false;
            save_record(r);
        }
    }
    return kDone;
}

int dispatch(const std::string& action, const std::vector<std::string>& args, uid_t uid) {
    auto opts = [&](const std::set<std::string>& single, const std::set<std::string>& repeated) {
        return nvh::parse_options(args, single, repeated);
    };
    if (action == "openvpn") return act_openvpn(opts({"config", "auth-file"}, {}), uid);
    if (action == "kill") return act_kill(opts({"pid", "signal"}, {}), uid);
    if (action == "list") return act_list(opts({"kind"}, {}), uid);
    if (action == "wg-up") return act_wg_up(args, uid);
    if (action == "wg-down") return act_wg_down(opts({"iface"}, {}), uid);
    if (action == "dns-set") return act_dns_set(opts({"iface"}, {"dns", "search"}), uid);
    if (action == "dns-restore") return act_dns_restore(opts({"iface"}, {}), uid);
    throw Refused("unknown action: " + action);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "nimbex-vpn-helper: refused: missing action\n");
        return kRefused;
    }
    std::string action = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    signal(SIGPIPE, SIG_IGN);
    if (chdir("/") != 0) return kFailed;
    // Messages of the openvpn action share the pipe with openvpn's own lines: ours are marked.
    const char* mark = action == "openvpn" ? "nimbex-vpn-helper: " : "";
    try {
        uid_t uid = nvh::caller_uid(getuid(), std::getenv("PKEXEC_UID"), parent_real_uid());
        return dispatch(action, args, uid);
    } catch (const Refused& e) {
        std::fprintf(stderr, "nimbex-vpn-helper: refused: %s\n", e.what());
        return kRefused;
    } catch (const NotOurs& e) {
        std::fprintf(stderr, "nimbex-vpn-helper: %s\n", e.what());
        return kNotOurs;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s%s\n", mark, e.what());
        return kFailed;
    }
}
