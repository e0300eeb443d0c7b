#include "src/gui/accessible_names.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <mutex>

#include "src/gui/page_context.h"
#include "src/gui/widgets/info_tooltip.h"

namespace nimbex {

namespace {

// Qt names a drop-down list on Linux by its current value, so a screen reader announces the value
// twice and never what the list is for. This one speaks the name the list was given (its value
// where it has none) and otherwise behaves as Qt's own: the popup list and the editor as children,
// and a press that opens or closes the popup.
class NamedComboBox : public QAccessibleWidget {
public:
    explicit NamedComboBox(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    int childCount() const override { return box()->isEditable() ? 2 : 1; }
    QAccessibleInterface* child(int index) const override {
        if (index == 0) return QAccessible::queryAccessibleInterface(box()->view());
        if (index == 1 && box()->isEditable()) return QAccessible::queryAccessibleInterface(box()->lineEdit());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        if (child->object() == box()->view()) return 0;
        if (box()->isEditable() && child->object() == box()->lineEdit()) return 1;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        QLineEdit* edit = box()->isEditable() ? box()->lineEdit() : nullptr;
        if (edit && edit->rect().contains(edit->mapFromGlobal(QPoint(x, y)))) return child(1);
        return nullptr;
    }
    // An editable list hands its focus to its editor, which is then the focused part.
    QAccessibleInterface* focusChild() const override { return box()->isEditable() ? child(1) : nullptr; }

    QString text(QAccessible::Text t) const override {
        const QString value = box()->isEditable() ? box()->lineEdit()->text() : box()->currentText();
        if (t == QAccessible::Name) return box()->accessibleName().isEmpty() ? value : box()->accessibleName();
        if (t == QAccessible::Value) return value;
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& action) override {
        if (action != showMenuAction() && action != pressAction()) return;
        if (box()->view()->isVisible()) box()->hidePopup();
        else box()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* combo_factory(const QString& class_name, QObject* object) {
    if (class_name != QLatin1String("QComboBox")) return nullptr;
    auto* box = qobject_cast<QComboBox*>(object);
    return box ? new NamedComboBox(box) : nullptr;
}

bool is_field(const QWidget* w) {
    if (qobject_cast<const InfoTooltip*>(w)) return false;
    return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QTextEdit*>(w) ||
           qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
           qobject_cast<const QAbstractButton*>(w);
}

// Our texts carry no mnemonics: an "&" in a translated label is a character.
QString label_name(const QLabel* label) {
    QString text = label->text();
    if (Qt::mightBeRichText(text)) return {};
    text = text.trimmed();
    while (text.endsWith(QLatin1Char(':')) || text.endsWith(QChar(0xFF1A))) text.chop(1);
    return text.trimmed();
}

const char* const SERVES_FIELD = "nimbexServesField";

// A glyph button that serves the field of its row: a "?" help or a button marked by serves_field.
bool is_companion(const QWidget* w) {
    return qobject_cast<const InfoTooltip*>(w) || w->property(SERVES_FIELD).isValid();
}

bool find_in_layout(QLayout* layout, QWidget*& found);

// Looks for the first field under `item`; true once the search is over: a field was found, or a
// label came first (a labelled row names its own fields). Group boxes name their own fields too.
bool find_field(QLayoutItem* item, QWidget*& found) {
    if (!item) return false;
    if (QLayout* sub = item->layout()) return find_in_layout(sub, found);
    QWidget* w = item->widget();
    if (!w || qobject_cast<QGroupBox*>(w)) return false;
    if (auto* label = qobject_cast<QLabel*>(w)) return !label_name(label).isEmpty();
    if (is_field(w)) {
        found = w;
        return true;
    }
    return find_in_layout(w->layout(), found);
}

bool find_in_layout(QLayout* layout, QWidget*& found) {
    if (!layout) return false;
    for (int i = 0; i < layout->count(); ++i)
        if (find_field(layout->itemAt(i), found)) return true;
    return false;
}

QWidget* first_field(QLayoutItem* item) {
    QWidget* found = nullptr;
    find_field(item, found);
    return found;
}

QWidget* first_field_in_layout(QLayout* layout) {
    QWidget* found = nullptr;
    find_in_layout(layout, found);
    return found;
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

// The name a field carries itself: the one it was given, else a button's own text, else the label
// a page made its buddy (which Qt reads as its name).
QString own_name(const QWidget* w) {
    if (!w->accessibleName().isEmpty()) return w->accessibleName();
    if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text().trimmed();
    if (const QWidget* parent = w->parentWidget()) {
        for (const QLabel* label : parent->findChildren<const QLabel*>(Qt::FindDirectChildrenOnly))
            if (label->buddy() == w) return label_name(label);
    }
    return {};
}

// A name without the sign or emoji in front of its words ("+ Add files", "📥 Import").
QString words_of(QString name) {
    while (!name.isEmpty() && !name.front().isLetterOrNumber()) name.remove(0, 1);
    return name;
}

// What a row is about, for the glyph buttons in it: the name of its first field, else its label.
QString row_subject(QLayout* layout) {
    if (!layout) return {};
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->layout()) {
            const QString inner = row_subject(item->layout());
            if (!inner.isEmpty()) return inner;
            continue;
        }
        QWidget* w = item->widget();
        if (!w || is_companion(w)) continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            if (!label_name(label).isEmpty()) return words_of(label_name(label));
        } else if (is_field(w)) {
            return words_of(own_name(w));
        }
    }
    return {};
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

void install_accessible_names() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(combo_factory); });
}

void name_fields(QWidget* root, const PageContext& ctx) {
    if (!root) return;
    install_accessible_names();
    for (QLayout* layout : root->findChildren<QLayout*>()) {
        if (auto* form = qobject_cast<QFormLayout*>(layout)) name_form(form);
        else if (auto* grid = qobject_cast<QGridLayout*>(layout)) name_grid(grid);
        else if (auto* box = qobject_cast<QBoxLayout*>(layout)) name_box(box);
    }
    for (InfoTooltip* info : root->findChildren<InfoTooltip*>()) {
        const QString tip = info->toolTip();
        info->setProperty(SERVES_FIELD, ctx._t("a11y.help"));
        info->setAccessibleDescription(tip);
        QWidget* field = first_field_in_layout(holder_of(info));
        if (!field || is_companion(field)) continue;
        if (field->accessibleDescription().isEmpty()) field->setAccessibleDescription(tip);
        if (field->toolTip().isEmpty()) field->setToolTip(tip);
    }
    // Each glyph button beside a field says which field it serves ("Help: Port").
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!is_companion(button)) continue;
        const QString what = button->property(SERVES_FIELD).toString();
        const QString subject = row_subject(holder_of(button));
        button->setAccessibleName(subject.isEmpty() ? what : name_for(ctx, what, subject));
    }
}

void serves_field(QAbstractButton* button, const QString& what) {
    button->setProperty(SERVES_FIELD, what);
    button->setAccessibleName(what);
}

QString name_for(const PageContext& ctx, const QString& what, const QString& item) {
    return ctx._t("a11y.for", {{"what", what.toStdString()}, {"item", item.toStdString()}});
}

}  // namespace nimbex
