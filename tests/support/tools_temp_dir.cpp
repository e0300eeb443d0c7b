/*
 * Reads back file contents and permission bits for tests, and keeps a sleeping child process whose
 * pid they can use.
 */
#include "tests/support/tools_temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace nimbex::testing {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

SleepingChild::SleepingChild() {
    // The pipe closes at the child's exec: the end of the parent's read.
    int exec_seen[2];
    if (::pipe2(exec_seen, O_CLOEXEC) != 0) return;
    _pid = ::fork();
    if (_pid == 0) {
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    ::close(exec_seen[1]);
    // Nobody writes to the pipe, so read blocks until the child's end closes, at exec or exit, and
    // then returns 0. Just an interrupted read is repeated.
    char b;
    while (_pid > 0 && ::read(exec_seen[0], &b, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_seen[0]);
}

SleepingChild::~SleepingChild() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
}

}  // namespace nimbex::testing
