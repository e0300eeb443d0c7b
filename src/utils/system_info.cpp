/*
 * Reads memory, disk, CPU and process figures from /proc, statvfs, sysconf and the process clock,
 * and hands them out through one replaceable object. Nothing is cached: each call asks the system
 * again. Callers go through system_info(), which follows an atomic pointer to either the built-in
 * reader or the object last given to set_system_info(). A source that cannot be read gives zeros,
 * a fallback figure or nullopt.
 */
#include "src/utils/system_info.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace nimbex {

double DiskUsage::percent_used() const {
    // Share of the space an unprivileged user can fill, as `df` shows it.
    const uint64_t usable = used + free;
    // Blocks reserved for root count in neither term: with total 100, used 57, free 38 and 5
    // reserved, this is 57 / 95 = 60 %. The test avoids 0 / 0.
    return usable ? 100.0 * double(used) / double(usable) : 0.0;
}

MemoryInfo parse_meminfo(std::string_view text) {
    std::optional<uint64_t> total, available, free_kb, buffers, cached;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        std::string_view rest = line.substr(colon + 1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc{}) continue;
        std::string_view unit(ptr, static_cast<size_t>(rest.data() + rest.size() - ptr));
        while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
        // "16318412 kB" becomes 16710053888 bytes; a figure without this unit is kept as it
        // stands.
        if (unit.substr(0, 2) == "kB") value *= 1024;
        if (key == "MemTotal") total = value;
        else if (key == "MemAvailable") available = value;
        else if (key == "MemFree") free_kb = value;
        else if (key == "Buffers") buffers = value;
        else if (key == "Cached") cached = value;
    }
    MemoryInfo info;
    info.total = total.value_or(0);
    if (available) {
        info.available = *available;
    } else {
        // free_kb is in bytes by now, like the others; a missing line counts as 0.
        info.available = free_kb.value_or(0) + buffers.value_or(0) + cached.value_or(0);
    }
    // Keeps the unsigned total - available in MemoryInfo::percent_used from wrapping round.
    // Without a MemTotal line both figures end at 0.
    if (info.available > info.total) info.available = info.total;
    return info;
}

MemoryInfo SystemInfo::memory() const {
    std::ifstream in("/proc/meminfo");
    if (!in) return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_meminfo(text);
}

std::optional<DiskUsage> SystemInfo::disk_usage(const std::filesystem::path& path) const {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // The block counts are in f_frsize units; f_bsize stands in when that is 0.
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    DiskUsage usage;
    usage.total = uint64_t(st.f_blocks) * unit;
    usage.free = uint64_t(st.f_bavail) * unit;
    // Uses f_bfree, which includes the root reserve, while free uses f_bavail, so used + free can
    // be less than total. The comparison prevents an unsigned wrap.
    usage.used = st.f_blocks >= st.f_bfree ? uint64_t(st.f_blocks - st.f_bfree) * unit : 0;
    return usage;
}

uint64_t SystemInfo::process_rss() const {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    // statm counts in pages, so the resident field needs the page size to become bytes.
    const long page = ::sysconf(_SC_PAGESIZE);
    return resident * uint64_t(page > 0 ? page : 4096);
}

double SystemInfo::process_cpu_seconds() const {
    struct timespec ts {};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0) return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

unsigned SystemInfo::cpu_count() const {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1u;
}

namespace {

SystemInfo g_real_info;
std::atomic<SystemInfo*> g_current{&g_real_info};
std::mutex g_installed_mutex;
// Installed objects are kept to the end of the process: a caller may still hold the reference
// system_info() gave it when a test swaps the figures.
std::vector<std::shared_ptr<SystemInfo>> g_installed;

}  // namespace

SystemInfo& system_info() { return *g_current.load(std::memory_order_acquire); }

void set_system_info(std::shared_ptr<SystemInfo> info) {
    std::lock_guard lk(g_installed_mutex);
    if (!info) {
        g_current.store(&g_real_info, std::memory_order_release);
        return;
    }
    // Stored first, so that the object has a lasting owner before another thread can load the raw
    // pointer.
    g_installed.push_back(info);
    g_current.store(info.get(), std::memory_order_release);
}

}  // namespace nimbex
