/*
 * Gives a page inside a parent zero size hints until its first Show event, then calls
 * updateGeometry so the layout asks again and gets the real sizes.
 */
#include "src/gui/page.h"

#include <QEvent>

namespace nimbex {

Page::Page(const PageContext& ctx, QWidget* parent) : QWidget(parent), _ctx(ctx) {}

QSize Page::sizeHint() const { return _measured() ? QWidget::sizeHint() : QSize(0, 0); }

QSize Page::minimumSizeHint() const { return _measured() ? QWidget::minimumSizeHint() : QSize(0, 0); }

bool Page::event(QEvent* event) {
    if (event->type() == QEvent::Show && !_shown) {
        _shown = true;
        updateGeometry();
    }
    return QWidget::event(event);
}

}  // namespace nimbex
