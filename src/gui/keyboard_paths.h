#pragma once
// Application-wide filter: Tab and Shift+Tab leave every table, list and text field (a table's arrows
// move between its cells; Ctrl+Tab goes to what holds it, a tab widget's next tab), and a page's
// scroll area is no Tab stop of its own: the keyboard goes from control to control, and the area
// scrolls to the one that takes the focus. A menu opened from the keyboard stands on its first entry.

#include <QList>
#include <QObject>

class QWidget;

namespace nimbex {

// The Tab stops of `widget`: itself if it is one, then those inside it, in the order they were made.
QList<QWidget*> tab_stops(QWidget* widget);

// Puts the Tab stops inside `moved` on the Tab path right before those of `next`, in the order they
// stand in `moved`: for controls made anew after the rest of their page, which Qt puts last.
void tab_before(QWidget* moved, QWidget* next);

class KeyboardPaths : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool eventFilter(QObject* obj, QEvent* event) override;
};

}  // namespace nimbex
