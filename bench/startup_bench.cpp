// Start-up of the real program under a virtual X display (an Xvfb this bench starts): processor
// time from the start command until its window is first drawn, against a bare Qt main window
// (startup_bench_bare) started the same way in the same run, and their ratio; the processor time
// when the window was mapped and once start-up has settled; peak resident memory; and processor
// time per minute while the program sits idle with its window open. Every start gets an empty
// HOME whose data folder holds a fresh update check on record, so start-up asks no outside host.
//
// Processor time is that of every thread of the process (the kernel's per-thread run time, in
// nanoseconds); "drawn" is the moment the window's centre pixel is no longer the black of the
// root window (Xvfb -br), polled every millisecond over the X protocol.
//
// NIMBEX_STARTUP_BENCH_RUNS (default 5) starts of each; NIMBEX_STARTUP_BENCH_IDLE_S (default 30)
// seconds of idle measured after the last start has settled; NIMBEX_STARTUP_BENCH_PROGRAM another
// build of the program to measure (an earlier one, for a comparison).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/utils/secure_fs.h"
#include "tests/support/tools_temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous bounds: the machine may be busy.
constexpr auto kWindowBound = 120s;
constexpr auto kQuitBound = 60s;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Processor time of every live thread of `pid`, in seconds.
double process_cpu_seconds(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (in >> ns) total += static_cast<double>(ns) * 1e-9;
    }
    return total;
}

// Peak resident memory of `pid` so far, in MiB.
double peak_rss_mib(pid_t pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
    std::string key;
    while (in >> key) {
        if (key == "VmHWM:") {
            double kib = 0;
            in >> kib;
            return kib / 1024.0;
        }
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

// A process this bench started; signalled only while it has not been reaped.
struct Child {
    pid_t pid = -1;
    bool reaped = false;

    bool alive() {
        if (pid <= 0 || reaped) return false;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) reaped = true;
        return !reaped;
    }
    // SIGTERM, then SIGKILL after the bound.
    void end() {
        if (!alive()) return;
        ::kill(pid, SIGTERM);
        const auto until = Clock::now() + kQuitBound;
        while (Clock::now() < until) {
            if (!alive()) return;
            sleep_ms(20);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        reaped = true;
    }
};

// Standard input and output go nowhere; the environment is `env` (empty: this process's).
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Child child;
    const int rc =
        posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) child.pid = -1;
    return child;
}

// An Xvfb of our own on a free display, with a black root window, and a connection to it that
// sees every top-level window being mapped.
class Display {
public:
    bool start(std::string* error) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return *error = "pipe failed", false;
        ::fcntl(fds[1], F_SETFD, 0);  // only the write end goes to Xvfb
        _server = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1200x24", "-br",
                         "-nolisten", "tcp", "-noreset"},
                        {});
        ::close(fds[1]);
        if (_server.pid < 0) {
            ::close(fds[0]);
            return *error = "Xvfb cannot be started (Debian package xvfb)", false;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        const auto until = Clock::now() + 60s;
        while (Clock::now() < until && number.find('\n') == std::string::npos) {
            if (::poll(&p, 1, 200) > 0) {
                char buf[32];
                const ssize_t n = ::read(fds[0], buf, sizeof buf);
                if (n <= 0) break;
                number.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) return *error = "Xvfb did not report its display", false;
        _name = ":" + number.substr(0, number.find('\n'));
        _conn = xcb_connect(_name.c_str(), nullptr);
        if (!_conn || xcb_connection_has_error(_conn)) return *error = "cannot connect to Xvfb " + _name, false;
        ::fcntl(xcb_get_file_descriptor(_conn), F_SETFD, FD_CLOEXEC);  // the programs get no copy
        _root = xcb_setup_roots_iterator(xcb_get_setup(_conn)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(_conn, _root, XCB_CW_EVENT_MASK, &mask);
        _pid_atom = atom("_NET_WM_PID");
        xcb_flush(_conn);
        return true;
    }
    ~Display() {
        if (_conn) xcb_disconnect(_conn);
        _server.end();
    }

    const std::string& name() const { return _name; }

    // The first window of `pid` mapped since the last call, at least `min_width` wide.
    std::optional<xcb_window_t> mapped_window_of(pid_t pid, int min_width) {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(_conn)) {
            std::optional<xcb_window_t> found;
            if ((ev->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(ev);
                if (owner(map->window) == pid && width(map->window) >= min_width) found = map->window;
            }
            std::free(ev);
            if (found) return found;
        }
        return std::nullopt;
    }

    // Whether the window's centre pixel has been drawn (it is no longer the root's black).
    bool drawn(xcb_window_t window) {
        auto* geo = xcb_get_geometry_reply(_conn, xcb_get_geometry(_conn, window), nullptr);
        if (!geo) return false;
        const int x = geo->width / 2, y = geo->height / 2;
        std::free(geo);
        auto* img = xcb_get_image_reply(
            _conn, xcb_get_image(_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, window, int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
        if (!img) return false;
        bool painted = false;
        if (xcb_get_image_data_length(img) >= 3) {
            const uint8_t* px = xcb_get_image_data(img);
            painted = px[0] || px[1] || px[2];
        }
        std::free(img);
        return painted;
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(_conn, xcb_intern_atom(_conn, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    pid_t owner(xcb_window_t w) {
        auto* r = xcb_get_property_reply(_conn, xcb_get_property(_conn, 0, w, _pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t pid = -1;
        if (r && xcb_get_property_value_length(r) >= 4) pid = pid_t(*static_cast<uint32_t*>(xcb_get_property_value(r)));
        std::free(r);
        return pid;
    }
    int width(xcb_window_t w) {
        auto* geo = xcb_get_geometry_reply(_conn, xcb_get_geometry(_conn, w), nullptr);
        const int wd = geo ? geo->width : 0;
        std::free(geo);
        return wd;
    }

    Child _server;
    std::string _name;
    xcb_connection_t* _conn = nullptr;
    xcb_window_t _root = 0;
    xcb_atom_t _pid_atom = XCB_ATOM_NONE;
};

struct Start {
    double cpu_at_map = 0;     // s, when the window was mapped
    double cpu_at_window = 0;  // s, when it was first drawn
    double wall_to_window = 0; // s
    double cpu_settled = 0;    // s, once start-up has settled
    double peak_rss = 0;       // MiB, once settled
    double idle_per_min = -1;  // s per minute, when measured
};

// A fresh HOME: private runtime folder, data folder with an update check on record.
std::vector<std::string> environment(const fs::path& home, const std::string& display) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path data = home / ".nimbex-durudovo";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    nimbex::atomic_write_file(data / "update_cache.json", "{\n  \"last_check\": " + std::to_string(now.count()) + "\n}");
    const char* path = std::getenv("PATH");
    return {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(), "DISPLAY=" + display,
            "QT_QPA_PLATFORM=xcb", "LANG=C.UTF-8", "NO_AT_BRIDGE=1", std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
}

// Starts `program`, waits for its window to be drawn; with `settle`, also until start-up has
// settled, and then `idle_s` seconds of idle (0: none). Ends the program.
std::optional<Start> start_once(Display& display, const std::string& program, bool settle, int idle_s,
                                std::string* error) {
    nimbex::testing::ToolsTempDir home;
    const auto env = environment(home.path(), display.name());
    Start s;
    const auto t0 = Clock::now();
    Child child = spawn({program}, env);
    const pid_t pid = child.pid;
    if (pid < 0) return *error = "cannot start " + program, std::nullopt;
    std::optional<xcb_window_t> window;
    bool drawn = false;
    while (Clock::now() - t0 < kWindowBound && child.alive()) {
        if (!window) {
            window = display.mapped_window_of(pid, 400);
            if (window) s.cpu_at_map = process_cpu_seconds(pid);
        }
        if (window && display.drawn(*window)) {
            s.cpu_at_window = process_cpu_seconds(pid);
            s.wall_to_window = std::chrono::duration<double>(Clock::now() - t0).count();
            drawn = true;
            break;
        }
        sleep_ms(1);
    }
    if (!drawn) {
        child.end();
        return *error = program + ": no window was drawn", std::nullopt;
    }
    if (settle) {
        // Settled: at least 5 s after the window, and less than 10 ms of processor time in a second.
        const auto drawn_at = Clock::now();
        double last = process_cpu_seconds(pid);
        while (Clock::now() - drawn_at < 30s) {
            sleep_ms(1000);
            const double now = process_cpu_seconds(pid);
            if (Clock::now() - drawn_at >= 5s && now - last < 0.010) break;
            last = now;
        }
        s.cpu_settled = process_cpu_seconds(pid);
        s.peak_rss = peak_rss_mib(pid);
        if (idle_s > 0) {
            const double before = process_cpu_seconds(pid);
            sleep_ms(idle_s * 1000);
            s.idle_per_min = (process_cpu_seconds(pid) - before) * 60.0 / idle_s;
        }
    } else {
        s.peak_rss = peak_rss_mib(pid);
    }
    child.end();
    return s;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_StartupToFirstWindow(benchmark::State& state) {
    Display display;
    std::string error;
    if (!display.start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int runs = static_cast<int>(state.max_iterations);
    const int idle_s = env_int("NIMBEX_STARTUP_BENCH_IDLE_S", 30);
    const char* other = std::getenv("NIMBEX_STARTUP_BENCH_PROGRAM");
    const std::string program = other && *other ? other : NIMBEX_BENCH_PROGRAM;
    std::vector<double> app_cpu, bare_cpu, map_cpu, settled, rss, bare_rss, wall, bare_wall;
    double idle = -1;
    int run = 0;
    for (auto _ : state) {
        const bool last = ++run == runs;
        const auto bare = start_once(display, NIMBEX_BENCH_BARE_WINDOW, false, 0, &error);
        const auto app = bare ? start_once(display, program, true, last ? idle_s : 0, &error) : std::nullopt;
        if (!app) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(app->wall_to_window);
        app_cpu.push_back(app->cpu_at_window);
        bare_cpu.push_back(bare->cpu_at_window);
        map_cpu.push_back(app->cpu_at_map);
        settled.push_back(app->cpu_settled);
        rss.push_back(app->peak_rss);
        bare_rss.push_back(bare->peak_rss);
        wall.push_back(app->wall_to_window);
        bare_wall.push_back(bare->wall_to_window);
        if (app->idle_per_min >= 0) idle = app->idle_per_min;
        std::fprintf(stderr, "run %d: program %.3f s to its window (%.3f s when mapped, %.3f s settled, %.0f MiB), "
                             "bare window %.3f s: %.1fx\n",
                     run, app->cpu_at_window, app->cpu_at_map, app->cpu_settled, app->peak_rss, bare->cpu_at_window,
                     app->cpu_at_window / std::max(bare->cpu_at_window, 1e-6));
    }
    const double app_median = median(app_cpu), bare_median = median(bare_cpu);
    state.counters["cpu_to_window_s"] = app_median;
    state.counters["cpu_to_window_min_s"] = *std::min_element(app_cpu.begin(), app_cpu.end());
    state.counters["bare_cpu_to_window_s"] = bare_median;
    state.counters["vs_bare"] = app_median / std::max(bare_median, 1e-6);
    state.counters["cpu_at_map_s"] = median(map_cpu);
    state.counters["cpu_settled_s"] = median(settled);
    state.counters["wall_to_window_s"] = median(wall);
    state.counters["bare_wall_to_window_s"] = median(bare_wall);
    state.counters["peak_rss_MiB"] = median(rss);
    state.counters["bare_peak_rss_MiB"] = median(bare_rss);
    state.counters["idle_cpu_s_per_min"] = idle;
}

}  // namespace

BENCHMARK(BM_StartupToFirstWindow)
    ->Iterations(env_int("NIMBEX_STARTUP_BENCH_RUNS", 5))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
