#pragma once
// A test's hold on a delivery in the middle of its move: the delivery step `at` (1 for the first
// entry staged) of whatever delivery runs waits until the test lets it go. Installs itself as the
// downloader's delivery hook for as long as it lives, and lets go when it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "src/engine/usenet_downloader.h"

namespace nimbex::test {

class HeldDeliveryStep {
public:
    // `each` runs at every step (under the hold's lock) before the hold.
    explicit HeldDeliveryStep(int at = 1, std::function<void()> each = nullptr) : _at(at), _each(std::move(each)) {
        UsenetDownloader::set_delivery_hook([this] {
            std::unique_lock lk(_m);
            if (_each) _each();
            if (++_steps != _at) return;
            _cv.notify_all();
            _cv.wait(lk, [this] { return _go_on; });
        });
    }
    ~HeldDeliveryStep() {
        let_go();
        UsenetDownloader::set_delivery_hook(nullptr);
    }
    HeldDeliveryStep(const HeldDeliveryStep&) = delete;
    HeldDeliveryStep& operator=(const HeldDeliveryStep&) = delete;

    // True once a delivery waits at the step.
    bool wait_held(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
        std::unique_lock lk(_m);
        return _cv.wait_for(lk, bound, [this] { return _steps >= _at; });
    }
    void let_go() {
        {
            std::lock_guard lk(_m);
            _go_on = true;
        }
        _cv.notify_all();
    }
    int steps() const {
        std::lock_guard lk(_m);
        return _steps;
    }
    // `stop` run on another thread does not return while the step is held, and returns once it
    // is let go.
    void expect_stop_waits(const std::function<void()>& stop) {
        std::atomic<bool> returned{false};
        std::thread stopper([&] {
            stop();
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(returned) << "the stop returned while a file was being moved";
        let_go();
        stopper.join();
        EXPECT_TRUE(returned);
    }

private:
    const int _at;
    std::function<void()> _each;
    mutable std::mutex _m;
    std::condition_variable _cv;
    int _steps = 0;
    bool _go_on = false;
};

}  // namespace nimbex::test
