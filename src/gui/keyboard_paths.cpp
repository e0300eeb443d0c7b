#include "src/gui/keyboard_paths.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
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

// A menu opened from the keyboard (a row's menu key, Space on a menu button) stands on its first
// entry, as a menu bar's does: the arrows start there, and a screen reader hears the menu with
// that entry. One opened by the mouse shows as it opens.
void open_on_first_entry(QMenu* menu) {
    if (QGuiApplication::mouseButtons() != Qt::NoButton || menu->activeAction()) return;
    // Once the menu is on the screen: its entry takes the reader's focus there.
    QMetaObject::invokeMethod(menu, [menu] {
        if (menu->activeAction() || !menu->isVisible()) return;
        for (QAction* entry : menu->actions()) {
            if (entry->isSeparator() || !entry->isVisible() || !entry->isEnabled()) continue;
            menu->setActiveAction(entry);
            return;
        }
    }, Qt::QueuedConnection);
}

}  // namespace

QList<QWidget*> tab_stops(QWidget* widget) {
    QList<QWidget*> out;
    if (widget->focusPolicy() & Qt::TabFocus) out << widget;
    for (QWidget* c : widget->findChildren<QWidget*>())
        if (c->focusPolicy() & Qt::TabFocus) out << c;
    return out;
}

void tab_before(QWidget* moved, QWidget* next) {
    const QList<QWidget*> stops = tab_stops(moved);
    const QList<QWidget*> after = tab_stops(next);
    if (stops.isEmpty() || after.isEmpty()) return;
    // What stands before `next` once `moved` is taken out of the way.
    QWidget* before = after.first()->previousInFocusChain();
    while (before != after.first() && (before == moved || moved->isAncestorOf(before))) before = before->previousInFocusChain();
    QWidget* last = before == after.first() ? nullptr : before;
    for (QWidget* w : stops) {
        if (last) QWidget::setTabOrder(last, w);
        last = w;
    }
    QWidget::setTabOrder(last, after.first());
}

bool KeyboardPaths::eventFilter(QObject* obj, QEvent* event) {
    // Once per widget, before it is first shown, after its page has set it up.
    if (event->type() == QEvent::Polish && obj->isWidgetType()) apply(static_cast<QWidget*>(obj));
    else if (event->type() == QEvent::Show)
        if (auto* menu = qobject_cast<QMenu*>(obj)) open_on_first_entry(menu);
    return false;
}

}  // namespace nimbex
