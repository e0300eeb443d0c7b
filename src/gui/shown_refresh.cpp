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
    // A window restored from minimised sends its pages a Show event too (as Qt does on every
    // platform), so the view's own Show event covers pages, tray and minimised windows alike.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _view && event->type() == QEvent::Show && _paused) _resume();
        return false;
    }

private:
    bool _seen() const { return _view && _view->isVisible() && !_view->window()->isMinimized(); }

    void _tick() {
        if (!_view) return;
        if (!_seen()) {
            _timer->stop();
            _paused = true;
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

    QTimer* _timer;
    QPointer<QWidget> _view;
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
