#pragma once
// One Qt application object per test program, and bounded polling that lets queued signals arrive.
#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace nimbex::testing {

// Queued signals and timers need an application object; the first call makes it.
QCoreApplication& qt_app();

// Polls `pred` while processing events; false when `bound` passed without it holding. The default
// bound is generous: a busy machine may hold a thread or a child program for many seconds, and the
// wait ends as soon as the event is there.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace nimbex::testing
