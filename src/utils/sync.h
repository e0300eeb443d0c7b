#pragma once
// Small synchronisation pieces shared by the engine threads.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace nimbex {

// A flag threads can wait on (set / clear / timed wait).
class Event {
public:
    void set() {
        { std::lock_guard lk(_m); _flag = true; }
        _cv.notify_all();
    }
    void clear() { std::lock_guard lk(_m); _flag = false; }
    bool is_set() const { std::lock_guard lk(_m); return _flag; }
    // Waits until set or the time-out passes; returns the flag.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lk(_m);
        return _cv.wait_for(lk, timeout, [&] { return _flag; });
    }
    // Negative waits return at once; very long ones are capped (a year) so the deadline cannot overflow.
    bool wait_seconds(double seconds) const {
        if (!(seconds > 0)) seconds = 0;
        if (seconds > 31536000.0) seconds = 31536000.0;
        return wait_for(std::chrono::duration<double>(seconds));
    }
    void wait() const {
        std::unique_lock lk(_m);
        _cv.wait(lk, [&] { return _flag; });
    }

private:
    mutable std::mutex _m;
    mutable std::condition_variable _cv;
    bool _flag = false;
};

// FIFO queue with an optional bound (capacity <= 0: unbounded).
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(long capacity = 0) : _capacity(capacity) {}

    // Blocks while full; false when the time-out passed first.
    template <class Rep, class Period>
    bool put_for(T item, std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(_m);
        if (!_not_full.wait_for(lk, timeout, [&] { return !full_locked(); })) return false;
        _items.push_back(std::move(item));
        lk.unlock();
        _not_empty.notify_one();
        return true;
    }
    void put(T item) {
        std::unique_lock lk(_m);
        _not_full.wait(lk, [&] { return !full_locked(); });
        _items.push_back(std::move(item));
        lk.unlock();
        _not_empty.notify_one();
    }
    // Ignores the bound: for putting a taken item back, which must never block.
    void put_bypass(T item) {
        { std::lock_guard lk(_m); _items.push_back(std::move(item)); }
        _not_empty.notify_one();
    }
    // Waits up to the time-out for an item.
    template <class Rep, class Period>
    std::optional<T> take_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(_m);
        if (!_not_empty.wait_for(lk, timeout, [&] { return !_items.empty() || _no_wait; }) || _items.empty())
            return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        lk.unlock();
        _not_full.notify_one();
        return item;
    }
    // The producer is done: from now on a take on an empty queue returns at once, and takers
    // waiting now wake up.
    void end_waits() {
        { std::lock_guard lk(_m); _no_wait = true; }
        _not_empty.notify_all();
    }
    std::optional<T> try_take() { return take_for(std::chrono::seconds(0)); }
    size_t size() const { std::lock_guard lk(_m); return _items.size(); }
    bool empty() const { return size() == 0; }
    long capacity() const { return _capacity; }
    void clear() {
        { std::lock_guard lk(_m); _items.clear(); }
        _not_full.notify_all();
    }

private:
    bool full_locked() const { return _capacity > 0 && static_cast<long>(_items.size()) >= _capacity; }
    mutable std::mutex _m;
    std::condition_variable _not_empty, _not_full;
    std::deque<T> _items;
    long _capacity;
    bool _no_wait = false;
};

}  // namespace nimbex
