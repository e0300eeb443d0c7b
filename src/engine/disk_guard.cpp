/*
 * Turns the space figures of one path into a verdict on whether packing may start. check() takes a
 * Usage from read_usage(), compares it with the two thresholds, logs a breach and fills a
 * DiskStatus whose figures are rounded for display. Thresholds travel as GuardNumber, so log lines
 * show them as integer or float, whichever was stored. No reading is kept between calls, so two
 * calls in a row can disagree.
 */
#include "src/engine/disk_guard.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/system_info.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {
const Logger& log() {
    static const Logger logger("src.engine.disk_guard");
    return logger;
}

constexpr double GIB = 1073741824.0;

// Correctly rounded from the exact binary value (printf rounding), read back as a number.
double round_to(double value, int decimals) {
    return std::strtod(text::fixed(value, decimals).c_str(), nullptr);
}

struct Usage {
    double total, used, free, percent;
};

Usage read_usage(const std::filesystem::path& path) {
    if (auto u = system_info().disk_usage(path)) {
        double used = double(u->used), free = double(u->free);
        // This figure is rounded before check() compares it: 89.96 becomes 90.0 and already meets
        // a threshold of 90.
        double percent = (used + free) > 0 ? round_to(used / (used + free) * 100.0, 1) : 0.0;
        return {double(u->total), used, free, percent};
    }
    // The facility could not read it: read the statistics once more ourselves.
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) throw OsError::from_errno(path);
    double frsize = double(st.f_frsize);
    double total = double(st.f_blocks) * frsize;
    double used = double(st.f_blocks - st.f_bfree) * frsize;
    double free = double(st.f_bavail) * frsize;
    // Blocks reserved for root count in f_bfree but not in f_bavail, so used + free can be less
    // than total. With 100 blocks, 15 free and 10 available, used is 85 and the percentage is 85 /
    // 95, about 89.5.
    double effective = used + free;
    double percent = effective > 0 ? used / effective * 100.0 : 100.0;
    return {total, used, free, percent};
}
}  // namespace

GuardNumber GuardNumber::from_json(const Json& j, GuardNumber def) {
    // Only real JSON numbers count; the string "90" falls through to def.
    if (j.is_number_integer()) return GuardNumber(j.get<long long>());
    if (j.is_number_float()) return GuardNumber(j.get<double>());
    return def;
}

std::string GuardNumber::plain() const {
    if (integral) return fmt::format("{}", static_cast<long long>(value));
    return text::py_float(value);
}

Json DiskStatus::to_json() const {
    Json j = Json::object();
    j["free_gb"] = free_gb;
    j["total_gb"] = total_gb;
    j["used_percent"] = used_percent;
    j["can_pack"] = can_pack;
    j["emergency"] = emergency;
    j["status"] = status;
    j["message"] = message;
    return j;
}

DiskGuard::DiskGuard(std::filesystem::path target_path, GuardNumber min_free_gb, GuardNumber emergency_percent)
    : _target_path(std::move(target_path)), _min_free_gb(min_free_gb), _emergency_percent(emergency_percent) {}

void DiskGuard::set_min_free_gb(GuardNumber value) {
    _min_free_gb = value.value < 1.0 ? GuardNumber(1.0) : value;
}

void DiskGuard::set_emergency_percent(GuardNumber value) {
    // Both limits are themselves allowed. A clamped value becomes floating-point, so an integer
    // 100 is stored as 99.0.
    if (value.value < 50.0)
        _emergency_percent = GuardNumber(50.0);
    else if (value.value > 99.0)
        _emergency_percent = GuardNumber(99.0);
    else
        _emergency_percent = value;
}

DiskStatus DiskGuard::check() const {
    Usage u = read_usage(_target_path);
    double free_gb = u.free / GIB;
    double total_gb = u.total / GIB;
    double used_percent = u.percent;

    // The percentage can veto packing however much is free: 500 GB left on a 10000 GB disk is 95%
    // used, an emergency at a threshold of 90.
    bool emergency = used_percent >= _emergency_percent.value;
    if (emergency)
        log().critical("DISK EMERGENCY: {}% used (threshold: {}%). Free: {} GB", text::fixed(used_percent, 1),
                       _emergency_percent.plain(), text::fixed(free_gb, 1));
    bool can_pack = free_gb >= _min_free_gb.value && !emergency;
    // The guard states the shortfall; what follows from it (a wait, a failed task) is the
    // caller's to say.
    if (!can_pack && !emergency)
        log().warning("Disk Guard: low space. Free: {} GB < {} GB minimum.", text::fixed(free_gb, 1),
                      _min_free_gb.plain());

    DiskStatus s;
    // Rounding comes after the comparisons. 4.996 GB is shown as 5.0 yet still fails a minimum of
    // 5.
    s.free_gb = round_to(free_gb, 2);
    s.total_gb = round_to(total_gb, 2);
    s.used_percent = round_to(used_percent, 1);
    s.can_pack = can_pack;
    s.emergency = emergency;
    s.status = can_pack ? "ok" : (emergency ? "emergency" : "low");
    s.message = _format_message(free_gb, used_percent, can_pack, emergency);
    return s;
}

std::string DiskGuard::_format_message(double free_gb, double used_percent, bool can_pack, bool emergency) {
    // Emergency is tested first, so it decides the text whatever can_pack says.
    if (emergency)
        return "\u26D4 EMERGENCY: Disk " + text::fixed(used_percent, 1) + "% full! Free: " + text::fixed(free_gb, 1) +
               " GB";
    if (can_pack)
        return "\u2713 Disk OK: " + text::fixed(free_gb, 1) + " GB free (" + text::fixed(used_percent, 1) + "% used)";
    return "\u26A0 Low space: " + text::fixed(free_gb, 1) + " GB free.";
}

}  // namespace nimbex
