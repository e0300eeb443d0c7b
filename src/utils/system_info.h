#pragma once
// Memory and disk figures. Code asks `system_info()`; tests install their own figures with
// `set_system_info` (nullptr restores the real one).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace nimbex {

struct MemoryInfo {
    uint64_t total = 0;      // bytes
    uint64_t available = 0;  // bytes ("MemAvailable")
    double percent_used() const { return total ? 100.0 * double(total - available) / double(total) : 0.0; }
};

struct DiskUsage {
    uint64_t total = 0;
    uint64_t used = 0;
    uint64_t free = 0;  // available to an unprivileged user
    double percent_used() const;
};

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    virtual MemoryInfo memory() const;
    // Usage of the file system holding `path` (statvfs); std::nullopt when it cannot be read.
    virtual std::optional<DiskUsage> disk_usage(const std::filesystem::path& path) const;
    // Resident memory of this process in bytes.
    virtual uint64_t process_rss() const;
    // CPU time (user + system) of this process in seconds.
    virtual double process_cpu_seconds() const;
    virtual unsigned cpu_count() const;
};

// Reads the text of /proc/meminfo ("MemTotal:  16318412 kB" lines). Without "MemAvailable" (old
// kernels) the available figure is MemFree + Buffers + Cached.
MemoryInfo parse_meminfo(std::string_view text);

SystemInfo& system_info();
void set_system_info(std::shared_ptr<SystemInfo> info);

}  // namespace nimbex
