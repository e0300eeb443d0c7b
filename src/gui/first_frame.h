#pragma once
// Start-up work that the window's first frame does not need waits until that frame is drawn.
#include <chrono>
#include <functional>

class QWidget;

namespace nimbex {

// Runs `then` once, on the GUI thread: after the first frame of `window` has been drawn, at once
// (from the event loop) when the window is not shown, and at the latest after `bound` whatever
// the window does.
void when_first_drawn(QWidget* window, std::function<void()> then,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(1000));

}  // namespace nimbex
