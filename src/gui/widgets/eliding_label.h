#pragma once
// A one-line label that shortens a text too long for its width with "…" (at its end or in its
// middle) instead of cutting it mid-letter; text() keeps the whole text.

#include <QLabel>

namespace nimbex {

class ElidingLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidingLabel(Qt::TextElideMode mode = Qt::ElideRight, QWidget* parent = nullptr);
    // The text as drawn at the label's current width.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode _mode;
};

}  // namespace nimbex
