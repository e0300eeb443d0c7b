/*
 * Splits a host's connections between two transfer modes and lets one 7-Zip run go at a time.
 * request_budget records a mode in _active and applies the rule of _calculate_budget;
 * release_budget takes the mode out, calls the other mode's callback and then wakes
 * wait_for_budget_release. _lock guards both maps and is let go before a callback runs.
 * SevenZipMutex keeps its held flag and owner name under a mutex of its own, with a condition
 * variable for those who wait.
 */
#include "src/engine/connection_budget.h"

#include <chrono>
#include <exception>

#include "src/core/logging_manager.h"

namespace nimbex {

namespace {
const Logger& logger() {
    static const Logger l("src.engine.connection_budget");
    return l;
}
}  // namespace

// Whatever is not "upload" counts as download, so its other mode is "upload".
std::string ConnectionBudget::other_mode(const std::string& mode) { return mode == "upload" ? "download" : "upload"; }

int ConnectionBudget::_calculate_budget(const std::string& host, int max_conns, const std::string& mode,
                                        const std::string& usage) const {
    if (usage != "Beides" && usage != "both") return max_conns;
    auto it = _active.find(host);
    if (it == _active.end() || !it->second.count(other_mode(mode))) return max_conns;
    // Floor division, as the count may in theory be negative.
    int half = max_conns >= 0 ? max_conns / 2 : -((-max_conns + 1) / 2);
    // Of 9 connections a mode gets 4; of 1 the half is 0 and is raised to 1, so the mode can still
    // work.
    return half < 1 ? 1 : half;
}

int ConnectionBudget::request_budget(const std::string& host, int max_conns, const std::string& mode,
                                     const std::string& usage) {
    int granted;
    {
        std::lock_guard lk(_lock);
        // Recorded whatever the usage is. The rule looks at the other mode alone, so the first to
        // ask for 20 gets 20 and the second gets 10.
        _active[host][mode] = max_conns;
        granted = _calculate_budget(host, max_conns, mode, usage);
    }
    logger().info("ConnectionBudget: {} requested {} conns on {} (usage={}) \u2192 granted {}", mode, max_conns, host,
                  usage, granted);
    return granted;
}

void ConnectionBudget::release_budget(const std::string& host, const std::string& mode) {
    {
        std::lock_guard lk(_lock);
        auto it = _active.find(host);
        if (it != _active.end()) {
            it->second.erase(mode);
            if (it->second.empty()) _active.erase(it);
        }
        auto cb = _callbacks.find(host);
        if (cb != _callbacks.end()) cb->second.erase(mode);
    }
    // The mode has left _active by now, so a callback that asks get_current_budget is given the
    // full count. The call stays outside the block because _notify_budget_change takes _lock
    // itself.
    _notify_budget_change(host, other_mode(mode));
    _budget_released.set();
    logger().info("ConnectionBudget: {} released budget on {}", mode, host);
}

int ConnectionBudget::get_current_budget(const std::string& host, int max_conns, const std::string& mode,
                                         const std::string& usage) {
    std::lock_guard lk(_lock);
    return _calculate_budget(host, max_conns, mode, usage);
}

bool ConnectionBudget::is_other_mode_active(const std::string& host, const std::string& mode) {
    std::lock_guard lk(_lock);
    auto it = _active.find(host);
    return it != _active.end() && it->second.count(other_mode(mode)) > 0;
}

void ConnectionBudget::register_callback(const std::string& host, const std::string& mode, Callback callback) {
    std::lock_guard lk(_lock);
    _callbacks[host][mode] = std::move(callback);
}

bool ConnectionBudget::wait_for_budget_release(double timeout) {
    _budget_released.clear();
    return _budget_released.wait_seconds(timeout);
}

void ConnectionBudget::_notify_budget_change(const std::string& host, const std::string& mode) {
    // Copied under the lock and called without it, so the callback may use this class again: _lock
    // is not recursive. What it throws ends here, and release_budget still sets its event.
    Callback cb;
    {
        std::lock_guard lk(_lock);
        auto it = _callbacks.find(host);
        if (it != _callbacks.end()) {
            auto m = it->second.find(mode);
            if (m != it->second.end()) cb = m->second;
        }
    }
    if (!cb) return;
    try {
        cb();
    } catch (const std::exception& e) {
        logger().warning("Budget change callback error: {}", e.what());
    } catch (...) {
        logger().warning("Budget change callback error: unknown error");
    }
}

// ---- SevenZipMutex -------------------------------------------------------------------------

bool SevenZipMutex::acquire(const std::string& owner, double timeout) {
    std::optional<std::string> holder;
    {
        std::unique_lock lk(_m);
        // A time-out of 0 or less makes a single try: wait_for tests the condition before it
        // sleeps, so a free lock is still taken.
        auto limit = std::chrono::duration<double>(timeout < 0 ? 0 : timeout);
        if (_cv.wait_for(lk, limit, [&] { return !_held; })) {
            _held = true;
            _owner = owner;
            lk.unlock();
            logger().debug("7zip mutex acquired by {}", owner);
            return true;
        }
        holder = _owner;
    }
    logger().warning("7zip mutex timeout for {} (held by {})", owner, holder.value_or("None"));
    return false;
}

void SevenZipMutex::release() {
    std::optional<std::string> was;
    {
        std::lock_guard lk(_m);
        was = std::move(_owner);
        _owner.reset();
        if (!_held) return;
        _held = false;
    }
    // One waiter is enough, since just one can take the lock.
    _cv.notify_one();
    logger().debug("7zip mutex released by {}", was.value_or("None"));
}

bool SevenZipMutex::is_locked() const {
    std::lock_guard lk(_m);
    return _held;
}

std::optional<std::string> SevenZipMutex::owner() const {
    std::lock_guard lk(_m);
    return _owner;
}

}  // namespace nimbex
