/*
 * Repaints the pop-up frame of combo boxes on Show events, by two routes: a combo box being shown
 * leads to its pop-up through its view, and a pop-up window being shown is recognised by its combo
 * box parent. Both end in one patch, which may run repeatedly because it sets fixed values.
 */
#include "src/gui/combo_popup_fix.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QPalette>

namespace nimbex {

namespace {
const char* const _POPUP_BG = "#1a1a2e";
const char* const _POPUP_BORDER = "#2a2a44";
}  // namespace

bool ComboPopupFix::eventFilter(QObject* obj, QEvent* event) {
    if (event->type() != QEvent::Show || !obj->isWidgetType()) return false;
    if (auto* combo = qobject_cast<QComboBox*>(obj)) {
        _patch_popup(combo);
    } else if (auto* widget = static_cast<QWidget*>(obj);
               widget->isWindow() && qobject_cast<QComboBox*>(widget->parent())) {
        // Only the pop-up window: the line edit of an editable combo box is a child too.
        _patch_container(widget);
    }
    // False lets the Show event go on to its widget; true would swallow it.
    return false;
}

void ComboPopupFix::_patch_popup(QComboBox* combo) {
    QAbstractItemView* view = combo->view();
    if (!view) return;
    QWidget* container = view->window();
    // When the view's window is the combo box itself, styling it would put the frame on the box.
    if (container && container != combo) _patch_container(container);
}

void ComboPopupFix::_patch_container(QWidget* container) {
    container->setStyleSheet(QStringLiteral("background-color: ") + _POPUP_BG + ";border: 1px solid " + _POPUP_BORDER +
                             ";border-radius: 6px;padding: 0px;");
    QPalette palette = container->palette();
    palette.setColor(QPalette::Window, QColor(_POPUP_BG));
    palette.setColor(QPalette::Base, QColor(_POPUP_BG));
    container->setPalette(palette);
    container->setAttribute(Qt::WA_TranslucentBackground, false);
}

}  // namespace nimbex
