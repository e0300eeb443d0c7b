#include "tests/support/qt_wait.h"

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
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    QCoreApplication::processEvents();
    return pred();
}

}  // namespace nimbex::testing
