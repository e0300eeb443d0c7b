#pragma once
// The threads of a run: made once, given one job after another, joined when the team goes out of
// scope, also when it is left by an exception. A job's tasks are handed out one at a time, and a
// job does not wait for members that had not come to it by the time its tasks were all taken, so
// a member the system holds back delays nobody but itself.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbex::par2 {

// Holds back SIGINT, SIGTERM and SIGHUP on this thread while it lives: a stop that comes meanwhile
// is handled once the steps in between are done. The team's members are made with them held back
// and never take them.
class HoldStops {
public:
    HoldStops();
    ~HoldStops();
    HoldStops(const HoldStops&) = delete;
    HoldStops& operator=(const HoldStops&) = delete;

private:
    sigset_t _old;
};

class WorkerTeam {
public:
    using Task = std::function<void(size_t task, unsigned member)>;

    // `size` members: the calling thread and up to size - 1 more (fewer if the system has no more).
    explicit WorkerTeam(unsigned size);
    ~WorkerTeam();
    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;

    // Members, the calling thread included; `member` in a task is below this.
    unsigned size() const { return static_cast<unsigned>(_threads.size()) + 1; }

    // Runs fn(task, member) for every task below `tasks`, the calling thread (member 0) taking its
    // share, and returns when all are done. `tick`, if given, is called on the calling thread after
    // each task it ran and about every 100 ms while it waits for the others: a progress report
    // that is cheap to look for. The first exception (of a task or of `tick`) stops the handing out
    // of tasks; once the tasks begun have ended it is thrown again here. Not for use inside a task.
    void for_each(size_t tasks, const Task& fn, const std::function<void()>& tick = nullptr);

    // Long tasks beside the jobs of for_each: fn(task, slot, member) for every task below
    // `tasks`, taken by members that are in no job, at most `slots` at a time (`slot` below it
    // and not shared by two tasks at once); a member that is free takes one before it joins a
    // job. A member joins no job while its task runs; the calling thread takes none until
    // finish_background(). A task that returns false is not done: it has given way (see
    // job_waiting()), its member goes to the job, and it is taken again later, before any task
    // not yet begun. One set of such tasks at a time.
    using BackgroundTask = std::function<bool(size_t task, unsigned slot, unsigned member)>;
    void start_background(size_t tasks, unsigned slots, BackgroundTask fn);
    // Waits until every background task has ended, the calling thread taking those not yet begun;
    // `tick` is called about every 100 ms while it waits. The first exception of a task (or of `tick`) stops the handing out
    // and is thrown here once the tasks begun have ended. Nothing to do when none were started.
    void finish_background(const std::function<void()>& tick = nullptr);
    // True once the background tasks should end early: a task failed, or stop_background() was
    // called. Tasks look at it between their steps.
    bool background_stopped() const { return _bg_stop.load(std::memory_order_relaxed); }
    // No further background task is begun, and those running are asked to end (see above).
    void stop_background();
    // Lets up to `slots` background tasks run at a time from now on (never fewer than before).
    void widen_background(unsigned slots);
    // True while a job of for_each has tasks that no member has taken: a background task may give
    // way to it.
    bool job_waiting() const { return _job_waiting.load(std::memory_order_relaxed); }

private:
    bool background_ready() const;
    // Runs the next background task; `lk` is held on entry and on return. False when it gave way.
    bool run_background(std::unique_lock<std::mutex>& lk, unsigned member);
    void serve(unsigned member);
    void take_tasks(unsigned member, const std::function<void()>* tick);
    void failed(std::exception_ptr e);

    std::vector<std::thread> _threads;
    std::mutex _mu;
    std::condition_variable _wake, _idle;
    bool _stop = false;
    uint64_t _job = 0;      // number of the current job: the members wake when it changes
    bool _open = false;     // members may still join the current job
    unsigned _working = 0;  // members other than the caller in the current job
    const Task* _fn = nullptr;
    size_t _tasks = 0;
    std::atomic<size_t> _next{0};
    std::exception_ptr _error;
    // Background tasks.
    BackgroundTask _bg_fn;
    size_t _bg_tasks = 0, _bg_next = 0;
    std::vector<size_t> _bg_again;  // tasks that gave way
    std::atomic<bool> _job_waiting{false};
    unsigned _bg_running = 0;
    std::vector<unsigned> _bg_free;  // slots not in use
    unsigned _bg_slots = 0;
    std::condition_variable _bg_idle;
    std::atomic<bool> _bg_stop{false};
    std::exception_ptr _bg_error;
};

}  // namespace nimbex::par2
