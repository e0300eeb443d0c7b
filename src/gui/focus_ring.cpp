#include "src/gui/focus_ring.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QStyle>
#include <QWidget>

#include "src/gui/widgets/action_card.h"

namespace nimbex {

namespace {

// Qt's focus frame, drawn whole: Qt masks out all but a band as wide as the frame's margin, which
// cuts the rounded corners the style sheet gives it; the frame lets the mouse through and is no
// object a screen reader meets.
class Ring : public QFocusFrame {
public:
    using QFocusFrame::QFocusFrame;

    void frame(QWidget* control) {
        // A small square control (a round delete button, a glyph button) gets a round frame.
        const bool round = control && control->width() == control->height() && control->height() <= 32;
        if (property("round").toBool() != round) {
            setProperty("round", round);
            style()->unpolish(this);
            style()->polish(this);
        }
        setWidget(control);
        unmask();
    }
    bool eventFilter(QObject* obj, QEvent* event) override {
        const bool done = QFocusFrame::eventFilter(obj, event);
        unmask();
        return done;
    }

protected:
    bool event(QEvent* event) override {
        const bool done = QFocusFrame::event(event);
        unmask();
        return done;
    }

private:
    void unmask() {
        if (!mask().isEmpty()) clearMask();
    }
};

// The control whose focus `focus` is: a spin box or drop-down list for its editor. Null where the
// control shows its focus itself.
QWidget* control_of(QWidget* focus) {
    QWidget* w = focus;
    while (w->parentWidget() &&
           (qobject_cast<QAbstractSpinBox*>(w->parentWidget()) || qobject_cast<QComboBox*>(w->parentWidget())))
        w = w->parentWidget();
    if (w->isWindow() || qobject_cast<QAbstractItemView*>(w) || qobject_cast<ActionCard*>(w)) return nullptr;
    return w;
}

}  // namespace

bool FocusRing::eventFilter(QObject* obj, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress: _by_keyboard = true; break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: _by_keyboard = false; break;
        case QEvent::FocusIn:
            if (obj->isWidgetType()) _follow(static_cast<QWidget*>(obj), static_cast<QFocusEvent*>(event)->reason());
            break;
        default: break;
    }
    return false;
}

QWidget* FocusRing::framed() const { return _frame && _frame->isVisible() ? _framed.data() : nullptr; }

void FocusRing::_follow(QWidget* focus, int reason) {
    // A window or menu that gave the focus back: the frame stays as it was.
    if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) {
        if (focus == _framed || !_framed) return;
    }
    const bool keyboard = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                          reason == Qt::ShortcutFocusReason || (reason != Qt::MouseFocusReason && _by_keyboard);
    QWidget* target = keyboard ? control_of(focus) : nullptr;
    if (!target) {
        if (_frame) _frame->setWidget(nullptr);
        _framed = nullptr;
        return;
    }
    // The frame lives among the control's siblings; it goes with them.
    if (!_frame) _frame = new Ring(target);
    static_cast<Ring*>(_frame.data())->frame(target);
    _framed = target;
}

}  // namespace nimbex
