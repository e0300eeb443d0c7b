#include "src/gui/accessible_names.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "src/gui/page_context.h"
#include "src/gui/widgets/info_tooltip.h"

namespace nimbex {

namespace {

bool is_field(const QWidget* w) {
    if (qobject_cast<const InfoTooltip*>(w)) return false;
    return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QTextEdit*>(w) ||
           qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
           qobject_cast<const QAbstractButton*>(w);
}

QWidget* first_field(QLayoutItem* item);

QWidget* first_field_in_layout(QLayout* layout) {
    if (!layout) return nullptr;
    for (int i = 0; i < layout->count(); ++i) {
        if (QWidget* w = first_field(layout->itemAt(i))) return w;
    }
    return nullptr;
}

// The field an item holds: the widget itself, or the first field of a plain box around it (a
// group box or a labelled row names its own fields).
QWidget* first_field(QLayoutItem* item) {
    if (!item) return nullptr;
    if (QLayout* sub = item->layout()) return first_field_in_layout(sub);
    QWidget* w = item->widget();
    if (!w) return nullptr;
    if (is_field(w)) return w;
    if (qobject_cast<QGroupBox*>(w) || qobject_cast<QLabel*>(w)) return nullptr;
    return first_field_in_layout(w->layout());
}

// Our texts carry no mnemonics: an "&" in a translated label is a character.
QString label_name(const QLabel* label) {
    QString text = label->text();
    if (Qt::mightBeRichText(text)) return {};
    text = text.trimmed();
    while (text.endsWith(QLatin1Char(':')) || text.endsWith(QChar(0xFF1A))) text.chop(1);
    return text.trimmed();
}

void pair(QLabel* label, QWidget* field) {
    if (!label || !field) return;
    const QString name = label_name(label);
    if (name.isEmpty()) return;
    // A check box or button names itself by its own text.
    auto* button = qobject_cast<QAbstractButton*>(field);
    if (button && !button->text().isEmpty()) return;
    // A label with a buddy would draw its "&" as a mnemonic underline; the name alone serves there.
    if (!label->buddy() && !label->text().contains(QLatin1Char('&'))) label->setBuddy(field);
    if (field->accessibleName().isEmpty()) field->setAccessibleName(name);
}

void name_form(QFormLayout* form) {
    for (int row = 0; row < form->rowCount(); ++row) {
        QLayoutItem* label_item = form->itemAt(row, QFormLayout::LabelRole);
        auto* label = label_item ? qobject_cast<QLabel*>(label_item->widget()) : nullptr;
        if (label) pair(label, first_field(form->itemAt(row, QFormLayout::FieldRole)));
    }
}

void name_grid(QGridLayout* grid) {
    for (int row = 0; row < grid->rowCount(); ++row) {
        for (int col = 0; col + 1 < grid->columnCount(); ++col) {
            QLayoutItem* item = grid->itemAtPosition(row, col);
            auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
            if (!label) continue;
            QLayoutItem* next = grid->itemAtPosition(row, col + 1);
            if (next && next != item) pair(label, first_field(next));
        }
    }
}

void name_box(QBoxLayout* box) {
    for (int i = 0; i + 1 < box->count(); ++i) {
        auto* label = qobject_cast<QLabel*>(box->itemAt(i)->widget());
        if (!label) continue;
        // Only the item right after the label: a field further along belongs to another label.
        QLayoutItem* next = box->itemAt(i + 1);
        if (next->spacerItem()) continue;
        pair(label, first_field(next));
    }
}

// The layout that holds `w` directly, searched from its parent's top layout.
QLayout* holder_of(QWidget* w) {
    QWidget* parent = w->parentWidget();
    if (!parent || !parent->layout()) return nullptr;
    QList<QLayout*> todo{parent->layout()};
    while (!todo.isEmpty()) {
        QLayout* l = todo.takeFirst();
        for (int i = 0; i < l->count(); ++i) {
            QLayoutItem* item = l->itemAt(i);
            if (item->widget() == w) return l;
            if (item->layout()) todo << item->layout();
        }
    }
    return nullptr;
}

}  // namespace

void name_fields(QWidget* root, const PageContext& ctx) {
    if (!root) return;
    for (QLayout* layout : root->findChildren<QLayout*>()) {
        if (auto* form = qobject_cast<QFormLayout*>(layout)) name_form(form);
        else if (auto* grid = qobject_cast<QGridLayout*>(layout)) name_grid(grid);
        else if (auto* box = qobject_cast<QBoxLayout*>(layout)) name_box(box);
    }
    const QString help = ctx._t("a11y.help");
    for (InfoTooltip* info : root->findChildren<InfoTooltip*>()) {
        const QString tip = info->toolTip();
        info->setAccessibleName(help);
        info->setAccessibleDescription(tip);
        QWidget* field = first_field_in_layout(holder_of(info));
        if (!field) continue;
        if (field->accessibleDescription().isEmpty()) field->setAccessibleDescription(tip);
        if (field->toolTip().isEmpty()) field->setToolTip(tip);
    }
}

}  // namespace nimbex
