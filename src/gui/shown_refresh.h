#pragma once
// Page refresh timers that wake the window only while there is something to see.
#include <functional>

class QTimer;
class QWidget;

namespace nimbex {

// `timer` runs `refresh` while `view` can be seen. A page behind another page, or in a window that
// is minimised or hidden in the tray, shows nothing new: the first tick that finds `view` out of
// sight stops the timer, and once `view` is seen again it refreshes at once and the timer runs on.
void refresh_while_shown(QTimer* timer, QWidget* view, std::function<void()> refresh);

// Stops `timer` for good (the window really closes): seeing its view again does not restart it.
void stop_refresh_timer(QTimer* timer);

}  // namespace nimbex
