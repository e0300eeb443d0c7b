/*
 * Runs jobs on threads of their own and brings what they return back to the GUI thread as queued
 * calls. A start enters the worker in a registry and launches its thread; the thread runs the job
 * and posts the completion, and that queued call runs it if the receiver still lives, then joins
 * threads that have ended. One mutex guards the entries and the flag that says whether work is
 * taken. A shutdown clears that flag first, then sets the stop flags and joins against one shared
 * deadline.
 */
#include "src/gui/gui_worker.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "src/core/logging_manager.h"
#include "src/utils/named_thread.h"
#include "src/utils/sync.h"

namespace nimbex {

namespace {

const Logger& log_() {
    static const Logger l("src.gui.gui_worker");
    return l;
}

// Held by shared pointer, so that reaping and shutdown can take entries out of the map under the
// lock and join them after it is released.
struct Entry {
    std::string name;
    WorkerStop stop;
    NamedThread thread;  // touched on the GUI thread only
};

// `m` guards `accepting`, `next_id` and `entries`. `hooked` is used without it, because only start
// touches it, on the GUI thread.
struct Registry {
    std::mutex m;
    bool accepting = true;
    bool hooked = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries;
};

// Never destroyed: a worker left running at quit may still look at it.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// Joins the workers whose job has returned (GUI thread).
void reap_finished() {
    std::vector<std::shared_ptr<Entry>> done;
    {
        Registry& r = registry();
        std::lock_guard lk(r.m);
        for (auto it = r.entries.begin(); it != r.entries.end();) {
            if (!it->second->thread.running()) {
                done.push_back(it->second);
                it = r.entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock: a worker needs the same mutex to deliver its result.
    for (auto& e : done) e->thread.join();
}

// Hands the completion to the GUI thread (worker thread). After a shutdown nothing is posted.
bool deliver(const QPointer<QObject>& target, GuiWorkers::Completion done, const std::string& logger_name) {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    QCoreApplication* app = QCoreApplication::instance();
    // Checked and posted under one lock, so a shutdown cannot fall between the two: once it has
    // cleared `accepting`, no further completion is queued.
    if (!r.accepting || !app) return false;
    // The application is the context object, not the receiver: the call then still arrives when
    // the receiver is gone, and the reaping below takes place.
    QMetaObject::invokeMethod(
        app,
        [target, done = std::move(done), logger_name] {
            if (target && done) {
                // Nothing thrown here may reach the event loop.
                try {
                    done();
                } catch (const std::exception& e) {
                    Logger(logger_name).error("Worker result could not be shown: {}", e.what());
                } catch (...) {
                    Logger(logger_name).error("Worker result could not be shown.");
                }
            }
            // The worker that posted this may still be winding up; a later delivery or start joins
            // it then.
            reap_finished();
        },
        Qt::QueuedConnection);
    return true;
}

}  // namespace

// Shared by all copies of a WorkerStop, so a request on the registry's copy reaches the one the
// job holds.
struct WorkerStop::State {
    Event flag;
};

WorkerStop::WorkerStop() : _state(std::make_shared<State>()) {}

bool WorkerStop::requested() const { return _state->flag.is_set(); }

void WorkerStop::request() const { _state->flag.set(); }

bool WorkerStop::sleep_for(double seconds) const { return !_state->flag.wait_seconds(seconds); }

std::function<bool()> WorkerStop::check() const {
    // Captures the shared state, not `this`: the poll function may outlive the WorkerStop it came
    // from.
    return [state = _state] { return state->flag.is_set(); };
}

bool GuiWorkers::start(QObject* receiver, std::string name, Job job, std::string logger_name) {
    Registry& r = registry();
    reap_finished();
    // Connected once. Without an application object yet, the next start tries again.
    if (!r.hooked) {
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { GuiWorkers::shutdown(); });
            r.hooked = true;
        }
    }
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    {
        std::lock_guard lk(r.m);
        if (!r.accepting) return false;
        // Entered before the thread is made, so a refused start never launches one.
        r.entries.emplace(r.next_id++, entry);
    }
    QPointer<QObject> target(receiver);
    entry->thread = NamedThread(
        std::move(name),
        [job = std::move(job), stop = entry->stop, target, logger_name] {
            // Stays empty when the job throws. It is delivered all the same: the GUI thread skips
            // the empty call but still reaps.
            GuiWorkers::Completion done;
            try {
                done = job(stop);
            } catch (const std::exception& e) {
                Logger(logger_name).error("Worker ended by an unexpected error: {}", e.what());
            } catch (...) {
                Logger(logger_name).error("Worker ended by an unexpected error of unknown type.");
            }
            deliver(target, std::move(done), logger_name);
        },
        logger_name);
    return true;
}

bool GuiWorkers::post(const QPointer<QObject>& receiver, Completion done, std::string logger_name) {
    return deliver(receiver, std::move(done), logger_name);
}

void GuiWorkers::shutdown(std::chrono::milliseconds timeout) {
    std::vector<std::shared_ptr<Entry>> all;
    {
        Registry& r = registry();
        std::lock_guard lk(r.m);
        r.accepting = false;
        for (auto& [id, e] : r.entries) all.push_back(e);
        // Emptied here, so running() no longer counts a worker that is detached below.
        r.entries.clear();
    }
    // Every flag is set before the first join, so the workers wind down side by side.
    for (auto& e : all) e->stop.request();
    // One deadline for all: of 3000 ms, a first worker that takes 2000 leaves 1000 for the next.
    // Once it has passed, the rest are asked with a wait of 0.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& e : all) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!e->thread.join_for(std::max(left, std::chrono::milliseconds(0)))) {
            log_().warning("Worker '{}' still running at quit; left to end on its own.", e->name);
            e->thread.detach();
        }
    }
}

std::size_t GuiWorkers::running() {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    std::size_t n = 0;
    for (auto& [id, e] : r.entries) n += e->thread.running() ? 1 : 0;
    return n;
}

void GuiWorkers::reopen() {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    r.accepting = true;
}

}  // namespace nimbex
