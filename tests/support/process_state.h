#pragma once
// Whether a process runs, as /proc tells it.
#include <sys/types.h>

#include <fstream>
#include <string>

namespace nimbex::test {

// True while `pid` runs: neither gone nor a zombie (an unreaped orphan in a container without a
// reaping init counts as gone).
inline bool process_running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');  // the name in parentheses may hold anything
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace nimbex::test
