#include "src/par2/worker_team.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace nimbex::par2 {

namespace {
constexpr auto kTick = std::chrono::milliseconds(100);
}

WorkerTeam::WorkerTeam(unsigned size) {
    const unsigned helpers = std::max(size, 1u) - 1;
    _threads.reserve(helpers);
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
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock lk(_mu);
            _wake.wait(lk, [&] { return _stop || _job != seen; });
            if (_stop) return;
            seen = _job;
            if (!_open) continue;
            ++_working;
        }
        take_tasks(member, nullptr);
        std::lock_guard lk(_mu);
        if (--_working == 0) _idle.notify_all();
    }
}

void WorkerTeam::failed(std::exception_ptr e) {
    std::lock_guard lk(_mu);
    if (!_error) _error = std::move(e);
    _next.store(_tasks);
}

void WorkerTeam::take_tasks(unsigned member, const std::function<void()>* tick) {
    auto last = std::chrono::steady_clock::now();
    for (size_t t; (t = _next.fetch_add(1)) < _tasks;) {
        try {
            (*_fn)(t, member);
            if (tick && std::chrono::steady_clock::now() - last >= kTick) {
                last = std::chrono::steady_clock::now();
                (*tick)();
            }
        } catch (...) {
            failed(std::current_exception());
        }
    }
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
        ++_job;
    }
    if (tasks > 1) _wake.notify_all();
    take_tasks(0, t);
    std::unique_lock lk(_mu);
    // Every task is taken: a member that comes to this job now finds nothing to do.
    _open = false;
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
