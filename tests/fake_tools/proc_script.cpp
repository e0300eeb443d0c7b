// A scriptable stand-in for a tool program: runs its arguments as a list of steps.
//   out TEXT      write TEXT to standard output (escapes \n \r \b \t \\ \e)
//   err TEXT      write TEXT to standard error
//   cat           copy standard input to standard output until end of input
//   stdin         print "stdin:eof" when standard input gives end of file at once, else "stdin:data"
//   sleep MS      sleep
//   exit CODE     exit with CODE
//   signal N      kill itself with signal N
//   nice          print "nice:<niceness>"
//   pgrp          print "pgrp:own" when it leads its own process group, else "pgrp:shared"
//   env NAME      print "env:NAME=<value>" or "env:NAME unset"
//   cwd           print "cwd:<folder>"
//   args          print every argument after "args" as "[arg]", then stop
//   flood BYTES   write BYTES bytes of "x"
//   fork-sleeper MS  leave a grandchild that sleeps MS with our output still open; print "child:<pid>"
//   fds           print "fds:<count of open descriptors above 2>"
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string unescape(const char* s) {
    std::string r;
    for (; *s; ++s) {
        if (*s != '\\' || !s[1]) {
            r += *s;
            continue;
        }
        ++s;
        switch (*s) {
            case 'n': r += '\n'; break;
            case 'r': r += '\r'; break;
            case 'b': r += '\b'; break;
            case 't': r += '\t'; break;
            case 'e': r += '\x1b'; break;
            default: r += *s; break;
        }
    }
    return r;
}

void put(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(99);
        off += size_t(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) std::exit(98);
            return argv[++i];
        };
        if (step == "out") {
            put(1, unescape(next()));
        } else if (step == "err") {
            put(2, unescape(next()));
        } else if (step == "cat") {
            char buf[4096];
            for (;;) {
                ssize_t n = read(0, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                put(1, std::string(buf, size_t(n)));
            }
        } else if (step == "stdin") {
            char c;
            ssize_t n = read(0, &c, 1);
            put(1, n == 0 ? "stdin:eof\n" : n > 0 ? "stdin:data\n" : "stdin:error\n");
        } else if (step == "sleep") {
            usleep(useconds_t(std::atol(next()) * 1000));
        } else if (step == "exit") {
            return std::atoi(next());
        } else if (step == "signal") {
            const int sig = std::atoi(next());
            signal(sig, SIG_DFL);
            raise(sig);
            return 97;
        } else if (step == "nice") {
            errno = 0;
            put(1, "nice:" + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n");
        } else if (step == "pgrp") {
            put(1, getpgrp() == getpid() ? "pgrp:own\n" : "pgrp:shared\n");
        } else if (step == "env") {
            const char* name = next();
            const char* value = getenv(name);
            put(1, value ? "env:" + std::string(name) + "=" + value + "\n" : "env:" + std::string(name) + " unset\n");
        } else if (step == "cwd") {
            char buf[4096];
            put(1, std::string("cwd:") + (getcwd(buf, sizeof buf) ? buf : "?") + "\n");
        } else if (step == "args") {
            for (++i; i < argc; ++i) put(1, std::string("[").append(argv[i]).append("]"));
            put(1, "\n");
        } else if (step == "flood") {
            long left = std::atol(next());
            const std::string chunk(65536, 'x');
            while (left > 0) {
                const long n = left < long(chunk.size()) ? left : long(chunk.size());
                put(1, chunk.substr(0, size_t(n)));
                left -= n;
            }
        } else if (step == "fork-sleeper") {
            const long ms = std::atol(next());
            const pid_t child = fork();
            if (child == 0) {
                usleep(useconds_t(ms * 1000));
                _exit(0);
            }
            put(1, "child:" + std::to_string(child) + "\n");
        } else if (step == "fds") {
            int count = 0;
            if (DIR* d = opendir("/proc/self/fd")) {
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.' && std::atoi(e->d_name) > 2) ++count;
                closedir(d);
                --count;  // the listing's own descriptor
            }
            put(1, "fds:" + std::to_string(count) + "\n");
        } else {
            put(2, "unknown step " + step + "\n");
            return 96;
        }
    }
    return 0;
}
