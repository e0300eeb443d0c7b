#pragma once
// Shares the NNTP connections of one provider host between upload and download, and serialises
// 7-Zip runs across the process. One instance of each serves the whole process.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "src/utils/sync.h"

namespace nimbex {

class ConnectionBudget {
public:
    using Callback = std::function<void()>;

    ConnectionBudget() = default;

    // Registers `mode` on `host` and returns how many connections it may use: the full count,
    // or half of it (at least 1) when the usage is shared ("both"/"Beides") and the other mode
    // is registered on the same host.
    int request_budget(const std::string& host, int max_conns, const std::string& mode,
                       const std::string& usage = "both");
    // Unregisters the mode and its callback, calls the other mode's callback, sets the release
    // event.
    void release_budget(const std::string& host, const std::string& mode);
    // The rule alone, without registering.
    int get_current_budget(const std::string& host, int max_conns, const std::string& mode,
                           const std::string& usage = "both");
    bool is_other_mode_active(const std::string& host, const std::string& mode);
    void register_callback(const std::string& host, const std::string& mode, Callback callback);
    // Waits for the next release; true when one came within the time-out.
    bool wait_for_budget_release(double timeout = 30.0);

private:
    static std::string other_mode(const std::string& mode);
    int _calculate_budget(const std::string& host, int max_conns, const std::string& mode,
                          const std::string& usage) const;  // caller holds _lock
    void _notify_budget_change(const std::string& host, const std::string& mode);  // caller must not hold _lock

    std::mutex _lock;
    std::map<std::string, std::map<std::string, int>> _active;
    std::map<std::string, std::map<std::string, Callback>> _callbacks;
    Event _budget_released;
};

// One 7-Zip run at a time. Not tied to a thread: any thread may release it.
class SevenZipMutex {
public:
    SevenZipMutex() = default;

    // Waits up to `timeout` seconds; true when taken (the owner is then recorded).
    bool acquire(const std::string& owner, double timeout = 600.0);
    // Frees the lock whoever holds it; nothing happens when it is free.
    void release();
    bool is_locked() const;
    std::optional<std::string> owner() const;

private:
    mutable std::mutex _m;
    std::condition_variable _cv;
    bool _held = false;
    std::optional<std::string> _owner;
};

}  // namespace nimbex
