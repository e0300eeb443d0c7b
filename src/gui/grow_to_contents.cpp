#include "src/gui/grow_to_contents.h"

#include <QEvent>
#include <QLayout>
#include <QWidget>

namespace nimbex {

namespace {

class Grower : public QObject {
public:
    Grower(QWidget* window, QSize least) : QObject(window), _window(window), _least(least) {
        window->setMinimumSize(least);
        window->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            fit();
            // Opens at its least size, not at the layout's wider wish for wrapped texts.
            _window->resize(_window->minimumSize());
        } else if (event->type() == QEvent::LayoutRequest) {
            fit();
        }
        return false;
    }

private:
    void fit() {
        QLayout* layout = _window->layout();
        if (!layout) return;
        QSize need = _least.expandedTo(layout->totalMinimumSize());
        if (layout->hasHeightForWidth()) need.setHeight(std::max(need.height(), layout->totalHeightForWidth(need.width())));
        // Raising the minimum also widens a window that is narrower.
        if (_window->minimumSize() != need) _window->setMinimumSize(need);
    }

    QWidget* _window;
    QSize _least;
};

}  // namespace

void grow_to_contents(QWidget* window, QSize least) {
    if (window) new Grower(window, least);
}

}  // namespace nimbex
