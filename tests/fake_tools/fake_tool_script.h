// Shared body of the fake tools (fake_7zz, fake_parpar, fake_par2). The test names a script folder in
// an environment variable; the fake records what it was given and plays back what it is told:
//   writes  argv   (each argument followed by NUL), nice (its niceness), stdin (when read_stdin exists)
//   reads   output (bytes written to standard output as they are), moves ("<from>\t<to>" per line:
//           renamed, before the creates), create (one path per line to create empty), ticks
//           ("<count> <seconds>": that many lines "Repairing: <n>%", one every so many seconds, after
//           the output), sleep (seconds to wait before exiting, after writing `argv`), spin (seconds
//           to keep a processor busy, after the sleep), exit (exit code; a negative number -N ends the
//           fake by signal N)
#pragma once
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace fake_tool {

inline std::string read_all(const std::string& path, bool* found = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (found) *found = bool(in);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int run(const char* env_name, int argc, char** argv) {
    const char* dir_env = std::getenv(env_name);
    if (!dir_env) {
        std::fprintf(stderr, "%s is not set\n", env_name);
        return 99;
    }
    const std::string dir = dir_env;
    {
        std::ofstream out(dir + "/argv", std::ios::binary);
        for (int i = 0; i < argc; ++i) out << argv[i] << '\0';
    }
    {
        errno = 0;
        const int prio = getpriority(PRIO_PROCESS, 0);
        std::ofstream(dir + "/nice") << prio;
    }
    bool want_stdin = false;
    read_all(dir + "/read_stdin", &want_stdin);
    if (want_stdin) {
        std::string data;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
        std::ofstream(dir + "/stdin", std::ios::binary) << data;
    }
    std::istringstream moves(read_all(dir + "/moves"));
    for (std::string line; std::getline(moves, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) std::rename(line.substr(0, tab).c_str(), line.substr(tab + 1).c_str());
    }
    bool has_create = false;
    std::istringstream creates(read_all(dir + "/create", &has_create));
    for (std::string line; std::getline(creates, line);) {
        if (!line.empty()) std::ofstream(line, std::ios::binary);
    }
    const std::string output = read_all(dir + "/output");
    for (size_t done = 0; done < output.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, output.data() + done, output.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool has_ticks = false;
    std::istringstream ticks(read_all(dir + "/ticks", &has_ticks));
    int tick_count = 0;
    double tick_every = 0;
    if (has_ticks && ticks >> tick_count >> tick_every) {
        for (int i = 1; i <= tick_count; ++i) {
            ::usleep(static_cast<useconds_t>(tick_every * 1e6));
            const std::string line = "Repairing: " + std::to_string(i * 100 / tick_count) + "%\n";
            if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) break;
        }
    }
    bool has_sleep = false;
    const std::string sleep_text = read_all(dir + "/sleep", &has_sleep);
    if (has_sleep) ::usleep(static_cast<useconds_t>(std::atof(sleep_text.c_str()) * 1e6));
    bool has_spin = false;
    const std::string spin_text = read_all(dir + "/spin", &has_spin);
    if (has_spin) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(spin_text.c_str()));
        volatile unsigned long work = 0;
        while (std::chrono::steady_clock::now() < until) work = work + 1;
    }
    bool has_exit = false;
    const std::string code_text = read_all(dir + "/exit", &has_exit);
    const int code = has_exit ? std::atoi(code_text.c_str()) : 0;
    if (code < 0) {
        std::signal(-code, SIG_DFL);
        ::raise(-code);
    }
    return code;
}

}  // namespace fake_tool
