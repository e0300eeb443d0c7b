#include "src/gui/shown_refresh.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace nimbex {

namespace {

class ShownRefresh : public QObject {
    Q_OBJECT
public:
    ShownRefresh(QTimer* timer, QWidget* view, std::function<void()> refresh)
        : QObject(timer), _timer(timer), _view(view), _refresh(std::move(refresh)) {
        connect(timer, &QTimer::timeout, this, [this] { _tick(); });
        view->installEventFilter(this);
    }

    // Not paused any more: nothing restarts it.
    void stop_for_good() {
        _paused = false;
        _timer->stop();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool shown = watched == _view && event->type() == QEvent::Show;
        const bool restored = watched == _window && event->type() == QEvent::WindowStateChange;
        if ((shown || restored) && _paused) _resume();
        return false;
    }

private:
    bool _seen() const { return _view && _view->isVisible() && !_view->window()->isMinimized(); }

    void _tick() {
        if (!_view) return;
        if (!_seen()) {
            _timer->stop();
            _paused = true;
            _watch_window();
            return;
        }
        _refresh();
    }

    void _resume() {
        if (!_seen()) return;
        _paused = false;
        _timer->start();
        _refresh();
    }

    // A restored window tells only itself; its pages see no event of their own.
    void _watch_window() {
        QWidget* window = _view->window();
        if (window == _window) return;
        if (_window) _window->removeEventFilter(this);
        _window = window;
        if (window != _view) window->installEventFilter(this);
    }

    QTimer* _timer;
    QPointer<QWidget> _view;
    QPointer<QWidget> _window;
    std::function<void()> _refresh;
    bool _paused = false;
};

}  // namespace

void refresh_while_shown(QTimer* timer, QWidget* view, std::function<void()> refresh) {
    new ShownRefresh(timer, view, std::move(refresh));
}

void stop_refresh_timer(QTimer* timer) {
    if (!timer) return;
    for (auto* gate : timer->findChildren<ShownRefresh*>(QString(), Qt::FindDirectChildrenOnly)) gate->stop_for_good();
    timer->stop();
}

}  // namespace nimbex

#include "shown_refresh.moc"
