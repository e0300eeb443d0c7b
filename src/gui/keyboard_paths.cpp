#include "src/gui/keyboard_paths.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextEdit>

namespace nimbex {

namespace {

void apply(QWidget* widget) {
    // A table moves from cell to cell on Tab by default and wraps inside itself; a text field types
    // a tab character.
    if (auto* view = qobject_cast<QAbstractItemView*>(widget)) view->setTabKeyNavigation(false);
    else if (auto* text = qobject_cast<QTextEdit*>(widget)) text->setTabChangesFocus(true);
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) plain->setTabChangesFocus(true);
    // Item views and text fields scroll themselves and keep their focus: only the area holding a
    // page's controls is no stop.
    else if (auto* area = qobject_cast<QScrollArea*>(widget)) area->setFocusPolicy(Qt::NoFocus);
}

}  // namespace

bool KeyboardPaths::eventFilter(QObject* obj, QEvent* event) {
    // Once per widget, before it is first shown, after its page has set it up.
    if (event->type() == QEvent::Polish && obj->isWidgetType()) apply(static_cast<QWidget*>(obj));
    return false;
}

}  // namespace nimbex
