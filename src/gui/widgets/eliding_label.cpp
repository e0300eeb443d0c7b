#include "src/gui/widgets/eliding_label.h"

#include <QPainter>
#include <QStyle>

namespace nimbex {

ElidingLabel::ElidingLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), _mode(mode) {
    setTextFormat(Qt::PlainText);
    // It takes the width its row gives it rather than widening the row to its text.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The layout checks know the "…" is meant.
    setProperty("elided", true);
}

QString ElidingLabel::shown_text() const { return fontMetrics().elidedText(text(), _mode, contentsRect().width()); }

void ElidingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(), shown_text(),
                          foregroundRole());
}

}  // namespace nimbex
