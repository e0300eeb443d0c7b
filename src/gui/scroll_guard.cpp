#include "src/gui/scroll_guard.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>

namespace nimbex {

namespace {

bool is_spin_box(QObject* obj) { return qobject_cast<QSpinBox*>(obj) || qobject_cast<QDoubleSpinBox*>(obj); }

// The select-all runs after the field has handled the release itself, and not at all once the
// field is gone.
void select_all_later(QLineEdit* edit) {
    QTimer::singleShot(0, edit, [edit] { edit->selectAll(); });
}

}  // namespace

bool ScrollGuard::eventFilter(QObject* obj, QEvent* event) {
    // Every event of the program passes here: non-widgets leave after one flag test.
    if (!obj->isWidgetType()) return false;
    const QEvent::Type type = event->type();
    if (is_spin_box(obj) || qobject_cast<QComboBox*>(obj)) {
        auto* widget = static_cast<QWidget*>(obj);
        // Focus by Tab and click only, so the wheel never gives them focus on its way past.
        if (widget->focusPolicy() != Qt::StrongFocus) widget->setFocusPolicy(Qt::StrongFocus);
        if (type == QEvent::Wheel && !widget->hasFocus()) {
            // Left unaccepted, the wheel goes on to the parents: the scroll area scrolls.
            event->ignore();
            return true;
        }
    }
    if (type == QEvent::MouseButtonRelease) {
        if (auto* edit = qobject_cast<QLineEdit*>(obj)) {
            select_all_later(edit);
        } else if (is_spin_box(obj)) {
            if (auto* edit = obj->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly)) select_all_later(edit);
        }
    }
    return QObject::eventFilter(obj, event);
}

}  // namespace nimbex
