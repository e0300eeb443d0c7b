#pragma once
// Application-wide filter that shows where the keyboard is: a frame in the accent (the style
// sheet's QFocusFrame rule) around the control that has the focus, drawn just outside it so that
// nothing moves, on every control that shows no focus of its own (tables frame their current row,
// cards draw their own frame). Shown while the keyboard moves the focus, not after a click.

#include <QObject>
#include <QPointer>

class QFocusFrame;
class QWidget;

namespace nimbex {

class FocusRing : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject* obj, QEvent* event) override;

    // The control the frame is around, or null.
    QWidget* framed() const;

private:
    void _follow(QWidget* focus, int reason);

    QPointer<QFocusFrame> _frame;
    QPointer<QWidget> _framed;
    bool _by_keyboard = false;  // the last input was a key, not the mouse
};

}  // namespace nimbex
