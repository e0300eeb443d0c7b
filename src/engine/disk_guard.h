#pragma once
// Judges the free space of the file system that holds a folder before packing starts.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "src/utils/json_util.h"
#include "src/constants.h"

namespace nimbex {

// Declared for callers that want to raise on a breach; the guard itself never raises it.
class DiskGuardAlert : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A threshold as stored: an integer setting prints as "90", a floating-point one as "90.0".
struct GuardNumber {
    double value = 0.0;
    bool integral = true;
    GuardNumber(int v) : value(v), integral(true) {}
    GuardNumber(long long v) : value(double(v)), integral(true) {}
    GuardNumber(double v) : value(v), integral(false) {}
    // A number from the settings store, keeping integer or float; `def` for anything else.
    static GuardNumber from_json(const Json& j, GuardNumber def);
    std::string plain() const;
};

struct DiskStatus {
    double free_gb = 0.0;       // GiB, 2 decimals
    double total_gb = 0.0;      // GiB, 2 decimals
    double used_percent = 0.0;  // 1 decimal
    bool can_pack = false;
    bool emergency = false;
    std::string status;   // "ok", "low", "emergency"
    std::string message;  // one line for the user
    Json to_json() const;  // the keys above, in this order
};

class DiskGuard {
public:
    explicit DiskGuard(std::filesystem::path target_path, GuardNumber min_free_gb = DISK_GUARD_DEFAULT_FREE_GB,
                       GuardNumber emergency_percent = DISK_EMERGENCY_PERCENT);

    GuardNumber min_free_gb() const { return _min_free_gb; }
    void set_min_free_gb(GuardNumber value);
    GuardNumber emergency_percent() const { return _emergency_percent; }
    void set_emergency_percent(GuardNumber value);

    // Reads the disk afresh. Throws OsError when the usage cannot be read at all.
    DiskStatus check() const;
    bool can_pack() const { return check().can_pack; }
    bool is_emergency() const { return check().emergency; }

    static std::string _format_message(double free_gb, double used_percent, bool can_pack, bool emergency);

private:
    std::filesystem::path _target_path;
    GuardNumber _min_free_gb;
    GuardNumber _emergency_percent;
};

}  // namespace nimbex
