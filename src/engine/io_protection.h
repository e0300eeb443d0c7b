#pragma once
// Makes sure a task's input is complete before it is packed: it exists, is not empty, is no
// longer growing and is not flock-locked by another process.
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "src/constants.h"

namespace nimbex {

class IOProtectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IOProtection {
public:
    IOProtection() = delete;

    // True, or throws IOProtectionError (other errors, e.g. OsError, pass through unchanged).
    static bool check_file_ready(const std::filesystem::path& file_path);
    static bool check_directory_ready(const std::filesystem::path& dir_path);

    static void _check_size_stability(const std::filesystem::path& file_path);
    static void _check_file_lock(const std::filesystem::path& file_path);
    static void _check_file_lock_unix(const std::filesystem::path& file_path);

    // Tests replace the wall clock (seconds since the epoch) and the one-second pause.
    // Passing empty functions restores the real ones.
    using NowFn = std::function<double()>;
    using SleepFn = std::function<void(double seconds)>;
    static void set_clock(NowFn now, SleepFn sleep);
};

}  // namespace nimbex
