#pragma once
// Custom progress bar with neon blue gradient fill: a percentage with one decimal over a dark track.

#include <QWidget>

class QPainter;
class QRectF;

namespace nimbex {

class NeonProgressBar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double value READ value WRITE setValue)
public:
    explicit NeonProgressBar(QWidget* parent = nullptr);

    double value() const { return _value; }
    // Clamped to 0..100 (a value that is not a number reads as 0); always repaints.
    void setValue(double val);

    // Draws the bar's look for `value` (0..100) into `rect`; table cells draw their bars with it.
    static void paint_bar(QPainter& p, const QRectF& rect, double value);
    // The percentage the bar shows for `value`, which a screen reader speaks as well: "42.0%".
    static QString value_text(double value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double _value = 0.0;
    double _max = 100.0;
};

}  // namespace nimbex
