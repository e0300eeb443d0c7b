// Refresh timers that wake the window only while their view can be seen, and start-up work that
// waits for the window's first frame.
#include <QPaintEvent>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

#include <gtest/gtest.h>

#include "src/gui/first_frame.h"
#include "src/gui/shown_refresh.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/qt_wait.h"

namespace nimbex {
namespace {

using namespace std::chrono_literals;

// A window of two pages; the second refreshes on a fast timer.
struct TwoPages {
    QWidget window;
    QStackedWidget* stack = new QStackedWidget(&window);
    QWidget* first = new QWidget(stack);
    QWidget* second = new QWidget(stack);
    QTimer* timer = new QTimer(second);
    int refreshes = 0;

    TwoPages() {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(stack);
        stack->addWidget(first);
        stack->addWidget(second);
        refresh_while_shown(timer, second, [this] { ++refreshes; });
        timer->start(5);
        window.resize(200, 100);
    }
    // Waits (generously) until the timer has given up for want of anything to show.
    bool paused() {
        return testing::wait_until([&] { return !timer->isActive(); }, 30s);
    }
};

TEST(ShownRefresh, APageOutOfSightIsNotRefreshedAndCatchesUpWhenSeen) {
    testing::gui_app();
    TwoPages w;
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));

    // Behind the first page: the first tick stops the timer, nothing is refreshed.
    ASSERT_TRUE(w.paused());
    EXPECT_EQ(w.refreshes, 0);

    // Shown: refreshed at once, and the timer runs on.
    w.stack->setCurrentIndex(1);
    EXPECT_EQ(w.refreshes, 1);
    EXPECT_TRUE(w.timer->isActive());
    ASSERT_TRUE(testing::wait_until([&] { return w.refreshes >= 3; }, 30s));

    // Minimised, or hidden (as in the tray): its next tick stops; seen again, it refreshes at once.
    struct Away {
        const char* name;
        void (QWidget::*leave)();
        void (QWidget::*back)();
    };
    for (const Away& a : {Away{"minimised", &QWidget::showMinimized, &QWidget::showNormal},
                          Away{"hidden", &QWidget::hide, &QWidget::show}}) {
        SCOPED_TRACE(a.name);
        (w.window.*a.leave)();
        ASSERT_TRUE(w.paused());
        const int before = w.refreshes;
        (w.window.*a.back)();
        EXPECT_EQ(w.refreshes, before + 1);
        EXPECT_TRUE(w.timer->isActive());
    }
}

TEST(ShownRefresh, ATimerStoppedForGoodStaysStopped) {
    testing::gui_app();
    TwoPages w;
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    ASSERT_TRUE(w.paused());  // paused behind the first page
    stop_refresh_timer(w.timer);
    w.stack->setCurrentIndex(1);
    EXPECT_FALSE(w.timer->isActive());
    EXPECT_EQ(w.refreshes, 0);

    // Stopped while it runs: the same.
    TwoPages running;
    running.stack->setCurrentIndex(1);
    running.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&running.window));
    ASSERT_TRUE(testing::wait_until([&] { return running.refreshes >= 1; }, 30s));
    stop_refresh_timer(running.timer);
    running.window.hide();
    running.window.show();
    EXPECT_FALSE(running.timer->isActive());
}

// A window that counts the frames drawn of it.
class Counted : public QWidget {
public:
    int frames = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++frames; }
};

TEST(FirstFrame, WorkWaitsForTheFirstFrame) {
    testing::gui_app();
    Counted window;
    window.resize(200, 100);
    window.show();
    int frames_then = -1;
    when_first_drawn(&window, [&] { frames_then = window.frames; });
    EXPECT_EQ(frames_then, -1);  // not before the event loop runs
    ASSERT_TRUE(testing::wait_until([&] { return frames_then >= 0; }, 30s));
    EXPECT_GE(frames_then, 1);

    // A window kept hidden (in the tray) does not hold it back.
    Counted hidden;
    bool ran = false;
    when_first_drawn(&hidden, [&] { ran = true; });
    ASSERT_TRUE(testing::wait_until([&] { return ran; }, 30s));
    EXPECT_EQ(hidden.frames, 0);
}

}  // namespace
}  // namespace nimbex
