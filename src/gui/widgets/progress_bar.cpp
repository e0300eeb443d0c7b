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
    paint_bar(p, QRectF(0, 0, width(), height()), _value);
}

void NeonProgressBar::paint_bar(QPainter& p, const QRectF& rect, double value) {
    constexpr double max = 100.0;
    value = std::max(0.0, std::min(value, max));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double w = rect.width();
    const double h = rect.height();
    p.setBrush(TRACK);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(rect.x(), rect.y(), static_cast<int>(w), static_cast<int>(h)), RADIUS, RADIUS);
    if (value > 0) {
        const int fill_w = static_cast<int>(w * (value / max));
        QLinearGradient gradient(rect.x(), 0, rect.x() + fill_w, 0);
        gradient.setColorAt(0.0, FILL_START);
        gradient.setColorAt(1.0, FILL_END);
        p.setBrush(gradient);
        p.drawRoundedRect(QRectF(rect.x(), rect.y(), fill_w, static_cast<int>(h)), RADIUS, RADIUS);
    }
    p.setPen(TEXT);
    QFont font("Inter", 9);
    font.setWeight(QFont::Bold);
    p.setFont(font);
    p.drawText(rect, Qt::AlignCenter, QString::fromStdString(text::fixed(value, 1) + "%"));
    p.restore();
}

}  // namespace nimbex
