#include "src/par2/worker_team.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <system_error>
#include <utility>

namespace nimbex::par2 {

namespace {
constexpr auto kTick = std::chrono::milliseconds(100);
}

HoldStops::HoldStops() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &_old);
}

HoldStops::~HoldStops() { pthread_sigmask(SIG_SETMASK, &_old, nullptr); }

WorkerTeam::WorkerTeam(unsigned size) {
    const unsigned helpers = std::max(size, 1u) - 1;
    _threads.reserve(helpers);
    // A thread starts with its maker's mask: made with the stops held back, a member can take
    // none even before it first runs (which on a busy machine may be after the caller's last step).
    const HoldStops held;
    for (unsigned m = 1; m <= helpers; ++m) {
        try {
            _threads.emplace_back([this, m] { serve(m); });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those made do the work
        }
    }
}

WorkerTeam::~WorkerTeam() {
    {
        std::lock_guard lk(_mu);
        _stop = true;
    }
    _wake.notify_all();
    for (std::thread& t : _threads) t.join();
}

void WorkerTeam::serve(unsigned member) {
    // Stops are the calling thread's to handle: a handler that runs while the caller does two
    // steps that must not be parted (see HoldStops) would come between them.
    // The member was made with them held back (see the constructor) and keeps them so.
    uint64_t seen = 0;
    bool gave_way = false;
    std::unique_lock lk(_mu);
    for (;;) {
        _wake.wait(lk, [&] { return _stop || _job != seen || background_ready(); });
        if (_stop) return;
        // A background task first: it gives way to a waiting job by itself where it should, and
        // the member then goes to the job.
        if (!gave_way && background_ready()) {
            gave_way = !run_background(lk, member);
            continue;
        }
        gave_way = false;
        if (_job != seen) {
            seen = _job;
            if (_open) {
                ++_working;
                lk.unlock();
                take_tasks(member, nullptr);
                lk.lock();
                if (--_working == 0) _idle.notify_all();
            }
        }
    }
}

bool WorkerTeam::background_ready() const {
    return _bg_fn && (!_bg_again.empty() || _bg_next < _bg_tasks) && !_bg_free.empty() &&
           !_bg_stop.load(std::memory_order_relaxed);
}

bool WorkerTeam::run_background(std::unique_lock<std::mutex>& lk, unsigned member) {
    size_t task;
    if (!_bg_again.empty()) {
        task = _bg_again.front();
        _bg_again.erase(_bg_again.begin());
    } else {
        task = _bg_next++;
    }
    const unsigned slot = _bg_free.back();
    _bg_free.pop_back();
    ++_bg_running;
    const BackgroundTask* fn = &_bg_fn;
    lk.unlock();
    std::exception_ptr error;
    bool done = true;
    try {
        done = (*fn)(task, slot, member);
    } catch (...) {
        error = std::current_exception();
    }
    lk.lock();
    if (error) {
        if (!_bg_error) _bg_error = error;
        _bg_stop = true;
    }
    if (!done && !error) _bg_again.push_back(task);
    _bg_free.push_back(slot);
    --_bg_running;
    _bg_idle.notify_all();
    // The slot is free again: a member waiting for one may take the next task.
    _wake.notify_all();
    return done || error;
}

void WorkerTeam::start_background(size_t tasks, unsigned slots, BackgroundTask fn) {
    {
        std::lock_guard lk(_mu);
        _bg_fn = std::move(fn);
        _bg_tasks = tasks;
        _bg_next = 0;
        _bg_again.clear();
        _bg_error = nullptr;
        _bg_stop = false;
        _bg_free.clear();
        _bg_slots = 0;
    }
    widen_background(std::max(slots, 1u));
}

void WorkerTeam::widen_background(unsigned slots) {
    {
        std::lock_guard lk(_mu);
        for (; _bg_slots < slots; ++_bg_slots) _bg_free.insert(_bg_free.begin(), _bg_slots);
    }
    _wake.notify_all();
}

void WorkerTeam::stop_background() {
    std::lock_guard lk(_mu);
    _bg_stop = true;
}

void WorkerTeam::finish_background(const std::function<void()>& tick) {
    std::unique_lock lk(_mu);
    if (!_bg_fn) return;
    bool ticking = static_cast<bool>(tick);
    for (;;) {
        if (background_ready()) {
            run_background(lk, 0);
            continue;
        }
        if (_bg_running == 0 && ((_bg_next >= _bg_tasks && _bg_again.empty()) || _bg_stop.load())) break;
        if (!ticking) {
            _bg_idle.wait(lk);
            continue;
        }
        _bg_idle.wait_for(lk, kTick);
        lk.unlock();
        try {
            tick();
        } catch (...) {
            lk.lock();
            if (!_bg_error) _bg_error = std::current_exception();
            _bg_stop = true;
            ticking = false;
            continue;
        }
        lk.lock();
    }
    _bg_fn = nullptr;
    std::exception_ptr error = std::exchange(_bg_error, nullptr);
    lk.unlock();
    if (error) std::rethrow_exception(error);
}

void WorkerTeam::failed(std::exception_ptr e) {
    std::lock_guard lk(_mu);
    if (!_error) _error = std::move(e);
    _next.store(_tasks);
}

void WorkerTeam::take_tasks(unsigned member, const std::function<void()>* tick) {
    for (size_t t; (t = _next.fetch_add(1)) < _tasks;) {
        try {
            (*_fn)(t, member);
            if (tick) (*tick)();
        } catch (...) {
            failed(std::current_exception());
        }
    }
    // Every task is taken.
    _job_waiting.store(false, std::memory_order_relaxed);
}

void WorkerTeam::for_each(size_t tasks, const Task& fn, const std::function<void()>& tick) {
    if (tasks == 0) return;
    const std::function<void()>* t = tick ? &tick : nullptr;
    {
        std::lock_guard lk(_mu);
        _fn = &fn;
        _tasks = tasks;
        _next.store(0);
        _error = nullptr;
        _working = 0;
        // One task is the caller's alone: the others are not woken for nothing.
        _open = tasks > 1;
        _job_waiting = _open;
        ++_job;
    }
    if (tasks > 1) _wake.notify_all();
    take_tasks(0, t);
    std::unique_lock lk(_mu);
    // Every task is taken: a member that comes to this job now finds nothing to do.
    _open = false;
    _job_waiting = false;
    while (_working > 0) {
        if (!t) {
            _idle.wait(lk);
            continue;
        }
        _idle.wait_for(lk, kTick);
        if (_working == 0) break;
        lk.unlock();
        try {
            tick();
        } catch (...) {
            failed(std::current_exception());
        }
        lk.lock();
    }
    _fn = nullptr;
    std::exception_ptr error = std::exchange(_error, nullptr);
    lk.unlock();
    if (error) std::rethrow_exception(error);
}

}  // namespace nimbex::par2
