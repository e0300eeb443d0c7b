#include "src/gui/widgets/progress_bar.h"

#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "src/utils/text_format.h"

namespace nimbex {

namespace {
const QColor TRACK("#2a2a44");
const QColor FILL_START("#0f3460");
const QColor FILL_END("#00d4ff");
const QColor TEXT("#e8e8f0");
constexpr qreal RADIUS = 4;
}  // namespace

NeonProgressBar::NeonProgressBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(20);
    setMinimumWidth(100);
}

void NeonProgressBar::setValue(double val) {
    // std::min keeps a NaN first argument and std::max(0.0, NaN) gives 0.0: NaN reads as empty.
    _value = std::max(0.0, std::min(val, _max));
    update();
}

void NeonProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();
    p.setBrush(TRACK);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(0, 0, w, h, RADIUS, RADIUS);
    if (_value > 0) {
        const int fill_w = static_cast<int>(w * (_value / _max));
        QLinearGradient gradient(0, 0, fill_w, 0);
        gradient.setColorAt(0.0, FILL_START);
        gradient.setColorAt(1.0, FILL_END);
        p.setBrush(gradient);
        p.drawRoundedRect(0, 0, fill_w, h, RADIUS, RADIUS);
    }
    p.setPen(TEXT);
    QFont font("Inter", 9);
    font.setWeight(QFont::Bold);
    p.setFont(font);
    p.drawText(QRectF(0, 0, w, h), Qt::AlignCenter, QString::fromStdString(text::fixed(_value, 1) + "%"));
}

}  // namespace nimbex
