// The GUI worker kit: results reach the GUI thread only while their receiver lives, the stop flag
// ends waits, and a shutdown joins within its bound and refuses later work.
#include "src/gui/gui_worker.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "src/core/logging_manager.h"
#include "src/utils/sync.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/qt_wait.h"

namespace nimbex {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

class GuiWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::gui_app();
        GuiWorkers::reopen();
    }
    void TearDown() override {
        ASSERT_TRUE(wait_until([] { return GuiWorkers::running() == 0; }));
        GuiWorkers::reopen();
    }
};

TEST_F(GuiWorkerTest, ResultRunsOnTheGuiThreadWhileTheReceiverLives) {
    auto receiver = std::make_unique<QObject>();
    QThread* worker_thread = nullptr;
    QThread* result_thread = nullptr;
    int value = 0;
    ASSERT_TRUE(GuiWorkers::start(receiver.get(), "kit-test", [&](const WorkerStop&) -> GuiWorkers::Completion {
        worker_thread = QThread::currentThread();
        const int computed = 42;
        return [&, computed] {
            result_thread = QThread::currentThread();
            value = computed;
        };
    }));
    ASSERT_TRUE(wait_until([&] { return value == 42; }));
    EXPECT_NE(worker_thread, QCoreApplication::instance()->thread());
    EXPECT_EQ(result_thread, QCoreApplication::instance()->thread());

    // A receiver gone before the result: the result is dropped.
    Event release;
    bool delivered = false;
    auto gone = std::make_unique<QObject>();
    ASSERT_TRUE(GuiWorkers::start(gone.get(), "kit-test", [&](const WorkerStop&) -> GuiWorkers::Completion {
        release.wait_for(10s);
        return [&] { delivered = true; };
    }));
    gone.reset();
    release.set();
    ASSERT_TRUE(wait_until([] { return GuiWorkers::running() == 0; }));
    wait_until([] { return false; }, 50ms);
    EXPECT_FALSE(delivered);
}

TEST_F(GuiWorkerTest, AThrowingJobIsLoggedAndGivesNoResult) {
    QObject receiver;
    log_capture_start();
    ASSERT_TRUE(GuiWorkers::start(
        &receiver, "kit-test", [](const WorkerStop&) -> GuiWorkers::Completion { throw std::runtime_error("boom"); },
        "src.gui.kit_test"));
    ASSERT_TRUE(wait_until([] { return GuiWorkers::running() == 0; }));
    wait_until([] { return false; }, 50ms);
    const std::string log = log_capture_take();
    log_capture_stop();
    EXPECT_NE(log.find("src.gui.kit_test"), std::string::npos) << log;
    EXPECT_NE(log.find("boom"), std::string::npos) << log;
}

TEST_F(GuiWorkerTest, ShutdownStopsWaitsJoinsWithinItsBoundAndRefusesLaterWork) {
    QObject receiver;
    std::atomic<bool> sleeper_stopped{false};
    bool late_result = false;
    auto stubborn_release = std::make_shared<Event>();  // the detached job outlives this test's frame
    ASSERT_TRUE(GuiWorkers::start(&receiver, "kit-sleeper", [&](const WorkerStop& stop) -> GuiWorkers::Completion {
        sleeper_stopped = !stop.sleep_for(600);  // the stop flag ends a ten-minute wait
        return [&] { late_result = true; };
    }));
    // A job that does not look at the stop flag.
    ASSERT_TRUE(GuiWorkers::start(&receiver, "kit-stubborn", [stubborn_release](const WorkerStop&) -> GuiWorkers::Completion {
        stubborn_release->wait_for(30s);
        return [] { ADD_FAILURE() << "result delivered after shutdown"; };
    }));
    ASSERT_TRUE(wait_until([] { return GuiWorkers::running() == 2; }));

    log_capture_start();
    // Long enough for the sleeper to see the stop on a busy machine; the stubborn job uses it up.
    const auto bound = 2s;
    const auto t0 = std::chrono::steady_clock::now();
    GuiWorkers::shutdown(bound);
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string log = log_capture_take();
    log_capture_stop();
    EXPECT_TRUE(sleeper_stopped);
    EXPECT_LT(took, 5 * bound);
    EXPECT_NE(log.find("Worker 'kit-stubborn' still running at quit"), std::string::npos) << log;
    EXPECT_EQ(log.find("kit-sleeper"), std::string::npos) << log;

    EXPECT_FALSE(GuiWorkers::start(&receiver, "kit-late", [](const WorkerStop&) { return GuiWorkers::Completion(); }));
    stubborn_release->set();
    wait_until([] { return false; }, 100ms);
    EXPECT_FALSE(late_result);  // results after the shutdown are dropped
}

}  // namespace
}  // namespace nimbex
