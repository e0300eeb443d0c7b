/*
 * Runs named background jobs on detached threads that are started on demand, up to a limit, and
 * end after 30 quiet seconds. submit() queues a job and adds a thread when the waiting ones cannot
 * cover the queue; worker() takes jobs in order and logs what they throw. Both sides share one
 * State under one mutex. After shutdown() no new job is accepted.
 */
#include "src/utils/task_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "src/core/logging_manager.h"
#include "src/utils/named_thread.h"

namespace nimbex {

// Held by shared_ptr from the pool and from each worker, so a job that outlasts shutdown's grace
// can still lock it after the TaskPool is gone.
struct TaskPool::State {
    std::string logger_name;
    size_t max_threads = 1;
    std::mutex m;
    std::condition_variable cv_work, cv_idle;
    std::deque<std::pair<std::string, std::function<void()>>> queue;
    size_t threads = 0;  // live worker threads
    size_t idle = 0;     // of them, waiting for work
    size_t running = 0;  // jobs running now
    size_t peak = 0;
    bool stopping = false;
};

namespace {

void worker(std::shared_ptr<TaskPool::State> s) {
    Logger log(s->logger_name);
    std::unique_lock lk(s->m);
    for (;;) {
        ++s->idle;
        // Idle workers end after a while so a quiet program holds no threads.
        bool got = s->cv_work.wait_for(lk, std::chrono::seconds(30), [&] { return s->stopping || !s->queue.empty(); });
        --s->idle;
        // The lock is held from the wake-up to the decrement of threads, so submit() never counts
        // a worker that has already decided to leave.
        if (s->stopping || !got) break;
        auto job = std::move(s->queue.front());
        s->queue.pop_front();
        ++s->running;
        if (s->running > s->peak) s->peak = s->running;
        // Jobs run unlocked, so they run in parallel and may themselves call submit().
        lk.unlock();
        set_current_thread_name(job.first);
        try {
            job.second();
        } catch (const std::exception& e) {
            log.error("Background job {} failed: {}", job.first, e.what());
        } catch (...) {
            log.error("Background job {} failed", job.first);
        }
        lk.lock();
        --s->running;
        if (s->queue.empty() && s->running == 0) s->cv_idle.notify_all();
    }
    --s->threads;
    s->cv_idle.notify_all();
}

}  // namespace

TaskPool::TaskPool(std::string logger_name, size_t max_threads) : _state(std::make_shared<State>()) {
    _state->logger_name = std::move(logger_name);
    _state->max_threads = max_threads ? max_threads : 1;
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::submit(std::string thread_name, std::function<void()> job) {
    auto s = _state;
    bool spawn = false;
    {
        std::lock_guard lk(s->m);
        if (s->stopping) return false;
        s->queue.emplace_back(std::move(thread_name), std::move(job));
        // A notified worker counts as idle until it wakes, so idle is compared with the queue
        // length: with one idle worker, a second quick submit sees 1 < 2 and adds a thread.
        if (s->idle < s->queue.size() && s->threads < s->max_threads) {
            // Counted under the lock, before the thread exists, so that concurrent submits cannot
            // pass max_threads.
            ++s->threads;
            spawn = true;
        }
    }
    if (spawn) {
        try {
            std::thread(worker, s).detach();
        } catch (const std::exception&) {
            std::lock_guard lk(s->m);
            --s->threads;
            if (s->threads > 0) return true;  // the others will take it
            s->queue.pop_back();
            return false;
        }
    }
    s->cv_work.notify_one();
    return true;
}

bool TaskPool::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lk(_state->m);
    return _state->cv_idle.wait_for(lk, timeout, [&] { return _state->queue.empty() && _state->running == 0; });
}

void TaskPool::shutdown(std::chrono::milliseconds grace) {
    std::unique_lock lk(_state->m);
    _state->stopping = true;
    // Jobs not yet started are dropped; running ones are not interrupted, only waited for up to
    // the grace time.
    _state->queue.clear();
    _state->cv_work.notify_all();
    _state->cv_idle.wait_for(lk, grace, [&] { return _state->threads == 0; });
}

size_t TaskPool::max_threads() const { return _state->max_threads; }

size_t TaskPool::peak_running() const {
    std::lock_guard lk(_state->m);
    return _state->peak;
}

}  // namespace nimbex
