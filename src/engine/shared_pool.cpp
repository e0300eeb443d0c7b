/*
 * Lends open server connections to callers and takes them back through a queue of idle ones, with
 * a count beside it that also includes those on loan. Settings must be stored before the pool can
 * grow, as growing without them opens nothing. Shrinking and closing reach only the queue, so a
 * connection on loan stays open until its borrower deals with it. One mutex guards the count and
 * the last error, another the settings.
 */
#include "src/engine/shared_pool.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "src/core/logging_manager.h"

namespace nimbex {

namespace {
const Logger& logger() {
    static const Logger l("src.engine.native_durudovo");
    return l;
}
}  // namespace

nntp::ServerParams server_params(const std::string& host, int port, const std::string& username,
                                 const std::string& password, bool use_ssl) {
    return nntp::ServerParams{host, static_cast<uint16_t>(port), username, password, use_ssl};
}

SharedPool::SharedPool(Connector connector) : _connector(std::move(connector)) {}

void SharedPool::configure(const std::string& host, int port, const std::string& username, const std::string& password,
                           bool use_ssl) {
    nntp::ServerParams p = server_params(host, port, username, password, use_ssl);
    std::lock_guard lk(_params_lock);
    _server_params = std::move(p);
}

NntpConn SharedPool::get(std::optional<double> timeout) {
    if (timeout) {
        // A negative timeout is raised to 0, and a wait that ends empty-handed gives null.
        auto item = _connections.take_for(std::chrono::duration<double>(std::max(0.0, *timeout)));
        return item ? std::move(*item) : nullptr;
    }
    // Without a timeout an hour that yields nothing just starts the next wait, so this path
    // returns only with a connection.
    for (;;) {
        auto item = _connections.take_for(std::chrono::hours(1));
        if (item) return std::move(*item);
    }
}

void SharedPool::put(NntpConn conn) {
    if (conn) _connections.put_bypass(std::move(conn));
}

int SharedPool::available() const { return static_cast<int>(_connections.size()); }

int SharedPool::total() const {
    std::lock_guard lk(_lock);
    return _total;
}

std::exception_ptr SharedPool::last_error() const {
    std::lock_guard lk(_lock);
    return _last_error;
}

int SharedPool::grow(int target, bool log_failures) {
    int need;
    {
        std::lock_guard lk(_lock);
        need = target - _total;
    }
    // With 5 counted, a target of 8 opens 3 more; a target of 5 or less opens none and closes
    // none.
    if (need <= 0) return 0;
    std::optional<nntp::ServerParams> params;
    {
        std::lock_guard lk(_params_lock);
        // The copy lets the threads connect without holding the lock, and a configure() meanwhile
        // does not change this batch.
        params = _server_params;
    }
    if (!params) return 0;

    std::mutex created_lock;
    int created = 0;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(need));
    for (int i = 0; i < need; ++i) {
        threads.emplace_back([this, i, log_failures, &params, &created, &created_lock] {
            NntpConn conn;
            // An exception that left the thread function would end the whole process, so it is
            // stored instead.
            try {
                conn = _connector(*params);
            } catch (...) {
                const std::exception_ptr e = std::current_exception();
                if (log_failures) logger().warning("Connection #{} failed: {}", i + 1, nntp::error_text(e));
                std::lock_guard lk(_lock);
                _last_error = e;
                return;
            }
            if (!conn) return;
            _connections.put_bypass(std::move(conn));
            {
                std::lock_guard lk(_lock);
                ++_total;
            }
            std::lock_guard lk(created_lock);
            ++created;
        });
    }
    // The threads use this call's locals by reference, so all must end before it returns; after
    // that the counter needs no lock.
    for (auto& t : threads) t.join();
    return created;
}

int SharedPool::shrink(int count) {
    int closed = 0;
    for (int i = 0; i < count; ++i) {
        auto item = _connections.try_take();
        // Lent connections are out of reach: a count of 5 with 2 idle closes 2.
        if (!item) break;
        if (*item) (*item)->quit();
        {
            // A connection that came back after close_all was not counted: never below 0.
            std::lock_guard lk(_lock);
            if (_total > 0) --_total;
        }
        ++closed;
    }
    return closed;
}

void SharedPool::close_all() {
    for (;;) {
        auto item = _connections.try_take();
        if (!item) break;
        if (*item) (*item)->quit();
    }
    std::lock_guard lk(_lock);
    _total = 0;
}

void SharedPool::forget_one() {
    std::lock_guard lk(_lock);
    if (_total > 0) --_total;
}

}  // namespace nimbex
