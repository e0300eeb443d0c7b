/*
 * Draws a percentage bar and describes it to screen readers. The drawing and the wording are
 * static functions, so the widget and other painters share one look and one text. setValue clamps
 * and stores the value, asks for a repaint and reports a change, while BarFace reads the stored
 * value back when asked.
 */
#include "src/gui/widgets/progress_bar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "src/utils/text_format.h"

#include "src/gui/widgets/accessible_face.h"

namespace nimbex {

namespace {
const QColor TRACK("#2a2a44");
const QColor FILL_START("#0f3460");
const QColor FILL_END("#00d4ff");
const QColor TEXT("#e8e8f0");
constexpr qreal RADIUS = 4;

// A screen reader hears the bar as Qt's own progress bars: its name and the percentage it shows.
class BarFace : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit BarFace(NeonProgressBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    // The value interface is a second base class, so callers reach it only through this cast;
    // without it the bar would offer no current, minimum or maximum value.
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return NeonProgressBar::value_text(bar()->value());
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return bar()->value(); }
    // The bar only reports progress, so a request to change the value from outside is dropped.
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 100.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 0.0; }

private:
    NeonProgressBar* bar() const { return static_cast<NeonProgressBar*>(widget()); }
};

}  // namespace

NeonProgressBar::NeonProgressBar(QWidget* parent) : QWidget(parent) {
    describe_as<NeonProgressBar, BarFace>();
    setFixedHeight(20);
    setMinimumWidth(100);
}

void NeonProgressBar::setValue(double val) {
    // std::min keeps a NaN first argument and std::max(0.0, NaN) gives 0.0: NaN reads as empty.
    const double was = _value;
    _value = std::max(0.0, std::min(val, _max));
    update();
    // Setting the same value again repaints but sends no event, so a reader is not told of a
    // change that did not happen.
    if (_value != was) {
        QAccessibleValueChangeEvent changed(this, _value);
        QAccessible::updateAccessibility(&changed);
    }
}

void NeonProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint_bar(p, QRectF(0, 0, width(), height()), _value);
}

// Clamps again because callers may pass a value that never went through setValue. The painter is
// saved and restored since it may belong to a whole table.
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
        // The gradient spans the filled part, not the track, so the bright end always sits at the
        // fill's edge: 42 in a bar 200 wide fills 84 pixels.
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
    p.drawText(rect, Qt::AlignCenter, value_text(value));
    p.restore();
}

QString NeonProgressBar::value_text(double value) {
    value = std::max(0.0, std::min(value, 100.0));
    return QString::fromStdString(text::fixed(value, 1) + "%");
}

}  // namespace nimbex
