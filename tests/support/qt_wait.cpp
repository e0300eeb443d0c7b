#include "tests/support/qt_wait.h"

#include <QThread>
#include <QTimer>

#include <thread>

namespace nimbex::testing {

QCoreApplication& qt_app() {
    static int argc = 1;
    static char name[] = "nimbex_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    // Sleeps in the event loop: a posted result wakes the wait at once, and the tick looks at
    // whatever changes without an event. Waking every few milliseconds instead can keep a child
    // process or a server on the same busy cores from running at all.
    constexpr auto tick = std::chrono::milliseconds(10);
    QCoreApplication* app = QCoreApplication::instance();
    const bool loop = app && QThread::currentThread() == app->thread();
    QTimer timer;
    if (loop) timer.start(tick);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        if (loop) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        } else {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(tick);
        }
    }
    QCoreApplication::processEvents();
    return pred();
}

}  // namespace nimbex::testing
