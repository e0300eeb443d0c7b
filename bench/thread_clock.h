#pragma once
// Processor time of the calling thread: the coders' rates are taken on it, so a busy machine does
// not count against them.
#include <ctime>

namespace bench {

inline double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace bench
