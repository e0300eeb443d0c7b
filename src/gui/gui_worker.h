#pragma once
// Network work started from a page or dialog (a webhook test, a forum post, a login test) runs on
// a thread of its own with a stop flag. Its result comes back as a queued call on the GUI thread,
// dropped when the page or dialog that asked is gone. At quit every worker is told to stop and
// joined within a bound; one that does not end in time is left to finish on its own.
//
//   GuiWorkers::start(dialog, "webhook-test", [rec](const WorkerStop& stop) -> GuiWorkers::Completion {
//       auto result = send(rec, stop.check());            // worker thread
//       return [dialog, result] { dialog->show(result); };  // GUI thread, only while dialog exists
//   });
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <QPointer>

class QObject;

namespace nimbex {

// The stop flag of one worker, set at quit. Waits and requests that poll it end early.
class WorkerStop {
public:
    WorkerStop();
    bool requested() const;
    void request() const;
    // Sleeps up to `seconds`; false when the stop flag ended the wait.
    bool sleep_for(double seconds) const;
    // The flag as a poll function (HttpClient's abort hook, the forum engines' abort check).
    std::function<bool()> check() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

class GuiWorkers {
public:
    // Runs on the GUI thread after the job, while its receiver still exists.
    using Completion = std::function<void()>;
    using Job = std::function<Completion(const WorkerStop& stop)>;

    // Starts `job` on a thread named `name` (call on the GUI thread). Anything the job throws is
    // logged on `logger_name` and nothing comes back. False when workers are shut down.
    static bool start(QObject* receiver, std::string name, Job job, std::string logger_name = "src.gui.gui_worker");

    // Hands `done` to the GUI thread from a running job (a progress report, a question for the
    // user); it runs only while `receiver` exists. Callable from any thread. False when workers
    // are shut down and nothing was posted.
    static bool post(const QPointer<QObject>& receiver, Completion done, std::string logger_name = "src.gui.gui_worker");

    // Sets every stop flag and waits up to `timeout` for all workers together; one still running
    // then is logged and left to end on its own (a job owns what it uses). Later results are
    // dropped and later starts refused. Runs by itself when the application is about to quit.
    static void shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Workers whose job has not returned yet.
    static std::size_t running();
    // Tests: takes workers again after a shutdown.
    static void reopen();
};

}  // namespace nimbex
