// Re-executes itself through the program's exec step, holding a socket, a file and a pipe that
// were opened without close-on-exec, and reports before and after: its pid, its open descriptors
// and its arguments. The restart test reads what it prints. NIMBEX_PROBE_REPLACE_SELF replaces
// its program file by a copy first, NIMBEX_PROBE_DELETE_SELF deletes it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "src/utils/system_utils.h"

namespace {

std::string open_fds() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return "?";
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::string out;
    for (int fd : fds) {
        if (!out.empty()) out += ',';
        out += std::to_string(fd);
    }
    return out;
}

void report(const char* stage, int argc, char** argv) {
    std::string args;
    for (int i = 0; i < argc; ++i) {
        if (i) args += '|';
        args += argv[i];
    }
    std::printf("%s pid=%d fds=%s args=%s\n", stage, static_cast<int>(::getpid()), open_fds().c_str(), args.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("NIMBEX_PROBE_AFTER")) {
        report("after", argc, argv);
        return 0;
    }
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    const int file = ::open("/proc/self/status", O_RDONLY);
    int pipe_fds[2];
    if (sock < 0 || file < 0 || ::pipe(pipe_fds) != 0) return 3;
    report("before", argc, argv);
    // Its own program file replaced by a copy (as an update does), or deleted.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (std::getenv("NIMBEX_PROBE_REPLACE_SELF")) {
        const std::filesystem::path copy = self.string() + ".new";
        std::filesystem::copy_file(self, copy, ec);
        std::filesystem::rename(copy, self, ec);
        if (ec) return 6;
    } else if (std::getenv("NIMBEX_PROBE_DELETE_SELF")) {
        std::filesystem::remove(self, ec);
    }
    std::string reason;
    const auto exe = nimbex::system_utils::restart_executable(&reason);
    if (!exe) {
        std::printf("no exe: %s\n", reason.c_str());
        return 4;
    }
    ::setenv("NIMBEX_PROBE_AFTER", "1", 1);
    const std::string error = nimbex::system_utils::replace_process(*exe, std::vector<std::string>(argv, argv + argc));
    std::printf("exec failed: %s\n", error.c_str());
    return 5;
}
