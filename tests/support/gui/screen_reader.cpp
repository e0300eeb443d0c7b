#include "tests/support/gui/screen_reader.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QWidget>

namespace nimbex::testing {

namespace {

QString without_colon(QString text) {
    text = text.trimmed();
    while (text.endsWith(QLatin1Char(':')) || text.endsWith(QChar(0xFF1A))) text.chop(1);
    return text.trimmed();
}

}  // namespace

QString spoken_label(QWidget* w) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    if (!face) return {};
    if (face->role() != QAccessible::ComboBox) return without_colon(face->text(QAccessible::Name));
    // Qt lists the labels beside a control first, then the group around it.
    const auto labels = face->relations(QAccessible::Label);
    if (!labels.isEmpty()) return without_colon(labels.front().first->text(QAccessible::Name));
    return without_colon(face->text(QAccessible::Description).section(QLatin1Char('\n'), 0, 0));
}

QString spoken_value(QWidget* w) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    if (!face || face->role() != QAccessible::ComboBox) return {};
    const QString name = face->text(QAccessible::Name);
    if (face->text(QAccessible::Value) != name) return {};
    // An editable list's value is what its editor holds, in the list or not.
    if (face->childCount() > 1) return name;
    QAccessibleInterface* list = face->childCount() > 0 ? face->child(0) : nullptr;
    if (!list) return {};
    QStringList selected;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface* item = list->child(i);
        if (item && item->state().selected) selected << item->text(QAccessible::Name);
    }
    return selected == QStringList{name} ? name : QString();
}

}  // namespace nimbex::testing
