#include "src/gui/first_frame.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace nimbex {

namespace {

// Watches the window's native surface: its first exposure paints the frame while the event is
// handled, so work posted from there runs once the frame is on the screen.
class FirstFrame : public QObject {
public:
    FirstFrame(QWidget* window, std::function<void()> then) : QObject(window), _then(std::move(then)) {}

    void fire_soon() {
        QTimer::singleShot(0, this, [this] { fire(); });
    }
    void fire() {
        if (_done) return;
        _done = true;
        if (_surface) _surface->removeEventFilter(this);
        const std::function<void()> then = std::move(_then);
        deleteLater();
        then();
    }
    void watch(QWindow* surface) {
        _surface = surface;
        surface->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && watched == _surface && _surface->isExposed()) fire_soon();
        return false;
    }

private:
    std::function<void()> _then;
    QPointer<QWindow> _surface;
    bool _done = false;
};

}  // namespace

void when_first_drawn(QWidget* window, std::function<void()> then, std::chrono::milliseconds bound) {
    auto* watcher = new FirstFrame(window, std::move(then));
    QWindow* surface = window->windowHandle();
    if (!window->isVisible() || !surface) {
        watcher->fire_soon();
        return;
    }
    if (surface->isExposed()) {
        watcher->fire_soon();
        return;
    }
    watcher->watch(surface);
    QTimer::singleShot(bound, watcher, [watcher] { watcher->fire(); });
}

}  // namespace nimbex
