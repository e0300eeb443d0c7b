#pragma once
// A small pool of worker threads for fire-and-forget jobs: at most `max_threads` run at once, the
// rest wait in an unbounded queue. Submitting never blocks. Each job may name its thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace nimbex {

class TaskPool {
public:
    TaskPool(std::string logger_name, size_t max_threads);
    // Stops taking jobs, drops queued ones and waits up to two seconds for running ones; jobs
    // still running then finish on their own (they own what they use).
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues a job; `thread_name` is shown as the worker's name while the job runs.
    // Returns false after shutdown.
    bool submit(std::string thread_name, std::function<void()> job);
    // Waits until every queued and running job is done, or the time-out passes.
    bool wait_idle(std::chrono::milliseconds timeout);
    void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

    size_t max_threads() const;
    size_t peak_running() const;  // highest number of jobs that ran at once

    struct State;

private:
    std::shared_ptr<State> _state;
};

}  // namespace nimbex
