#include "src/gui/accessible_names.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <map>
#include <mutex>

#include "src/gui/focus_ring.h"
#include "src/gui/keyboard_paths.h"
#include "src/gui/page_context.h"
#include "src/gui/widgets/accessible_face.h"
#include "src/gui/widgets/info_tooltip.h"

namespace nimbex {

namespace {

void select_current(QComboBox* box);

// What a drop-down list's value is heard as: its current text without a flag or sign before its
// words (an editable list: its editor's text).
QString value_of(const QComboBox* box) {
    return box->isEditable() && box->lineEdit() ? box->lineEdit()->text() : spoken_words(box->currentText());
}

// One entry of a drop-down list as a child of the list box itself. When the value changes by key,
// the entry that is now the value takes the reader's focus: Orca speaks it (its new value), as it
// does for the entries of an open list. Qt 6.4 gives a reader no other change of a closed list
// that it speaks: the list's name and selection changes that Qt sends are not read.
class ComboEntry final : public ChildFace {
public:
    ComboEntry(QComboBox* box, int row) : ChildFace(box), _box(box), _row(row) {}

    bool isValid() const override { return _box && _row < _box->count(); }
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name || !isValid()) return {};
        return spoken_words(_box->itemText(_row));
    }
    // Where the value shows: on the closed list.
    QRect rect() const override {
        return isValid() ? QRect(_box->mapToGlobal(QPoint(0, 0)), _box->size()) : QRect();
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const bool current = _box->currentIndex() == _row;
        s.selectable = true;
        s.focusable = true;
        s.selected = current;
        s.focused = current && _box->hasFocus();
        if (!current || !_box->isVisible()) s.invisible = true;
        return s;
    }

private:
    QPointer<QComboBox> _box;
    int _row;
};

// A screen reader on Linux speaks a drop-down list by its name, which is its current value (without
// a flag or sign before its words), and takes what the list is for from the label that labels it
// (its buddy). A list without such a label (one in a table row) is named by its own name. Either
// way the value is the list's text as well, which Orca reads after the label and the role
// ("Language: combo box. English"), and each change by key is heard as the new value (see
// ComboEntry). Otherwise as Qt's own: the popup list and the editor as children, a press that opens
// or closes the popup.
class NamedComboBox : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit NamedComboBox(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}
    ~NamedComboBox() override {
        for (const auto& [row, id] : _entries) QAccessible::deleteAccessibleInterface(id);
    }

    void* interface_cast(QAccessible::InterfaceType t) override {
        // An editable list's text is its editor's, which is its child.
        if (t == QAccessible::TextInterface && !box()->isEditable()) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    // The popup list, the editor of an editable list, then the entries.
    int childCount() const override { return fixed_children() + box()->count(); }
    QAccessibleInterface* child(int index) const override {
        if (index == 0) return QAccessible::queryAccessibleInterface(box()->view());
        if (index == 1 && box()->isEditable()) return QAccessible::queryAccessibleInterface(box()->lineEdit());
        const int row = index - fixed_children();
        return row >= 0 && row < box()->count() ? entry(row) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        if (child->object() == box()->view()) return 0;
        if (box()->isEditable() && child->object() == box()->lineEdit()) return 1;
        for (const auto& [row, id] : _entries)
            if (QAccessible::accessibleInterface(id) == child) return row < box()->count() ? fixed_children() + row : -1;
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
        // A page may set a value while the list's signals are blocked: its entry is selected when read.
        if (t == QAccessible::Name || t == QAccessible::Value) select_current(box());
        const QString value = value_of(box());
        if (t == QAccessible::Value) return value;
        if (t == QAccessible::Name) {
            if (!labelled() && !box()->accessibleName().isEmpty()) return box()->accessibleName();
            if (!value.isEmpty()) return value;
        }
        return QAccessibleWidget::text(t);
    }

    // A list that is off takes no value from a screen reader either.
    QStringList actionNames() const override {
        if (!box()->isEnabled()) return {};
        return {showMenuAction(), pressAction()};
    }
    void doAction(const QString& action) override {
        if (!box()->isEnabled() || (action != showMenuAction() && action != pressAction())) return;
        if (box()->view()->isVisible()) box()->hidePopup();
        else box()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // The value as read-only text, the caret at its start.
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override { return value_of(box()).mid(start, end - start); }
    int characterCount() const override { return int(value_of(box()).size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

    // The new value of a list the keyboard is on, heard as its entry taking the focus; an open
    // popup speaks its own entries.
    void value_changed() {
        QComboBox* b = box();
        if (!b->hasFocus() || b->view()->isVisible() || b->currentIndex() < 0 || b->isEditable()) return;
        QAccessibleEvent moved(b, QAccessible::Focus);
        moved.setChild(fixed_children() + b->currentIndex());
        QAccessible::updateAccessibility(&moved);
    }

private:
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
    int fixed_children() const { return box()->isEditable() ? 2 : 1; }

    QAccessibleInterface* entry(int row) const {
        if (const auto it = _entries.find(row); it != _entries.end())
            if (QAccessibleInterface* known = QAccessible::accessibleInterface(it->second)) return known;
        auto* made = new ComboEntry(box(), row);
        _entries[row] = QAccessible::registerAccessibleInterface(made);
        return made;
    }

    // Whether a label beside the list names it: what Qt reports as its labelling relation.
    bool labelled() const {
        const QWidget* parent = box()->parentWidget();
        if (!parent) return false;
        const auto labels = parent->findChildren<const QLabel*>(Qt::FindDirectChildrenOnly);
        return std::any_of(labels.begin(), labels.end(), [this](const QLabel* l) { return l->buddy() == box(); });
    }

    mutable std::map<int, QAccessible::Id> _entries;
};

// The list's entry for the current value stays selected, as the open popup shows it, so the value
// is found among the list's items too, also before the list was ever opened. Selected only: a new
// current entry of the closed list would be announced as the focus moving into it.
void select_current(QComboBox* box) {
    QItemSelectionModel* selection = box->view() ? box->view()->selectionModel() : nullptr;
    if (!selection) return;
    const QModelIndex current = box->model()->index(box->currentIndex(), box->modelColumn(), box->rootModelIndex());
    const QModelIndexList selected = selection->selectedIndexes();
    if (current.isValid()) {
        if (selected != QModelIndexList{current}) selection->select(current, QItemSelectionModel::ClearAndSelect);
    } else if (!selected.isEmpty()) {
        selection->clearSelection();
    }
}

// Rich text as the words it shows.
QString plain_text(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    QTextDocument doc;
    doc.setHtml(text);
    return doc.toPlainText();
}

// A control's description as Qt gives it (its own, else its tooltip), a rich tooltip as the words
// it shows: a screen reader would spell out the markup.
QString plain_description(const QWidget* w) {
    return w->accessibleDescription().isEmpty() ? plain_text(w->toolTip()) : w->accessibleDescription();
}

// A "&" in a button's text marks its mnemonic, "&&" is one "&".
QString without_mnemonic(QString text) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i] == QLatin1Char('&')) text.remove(i, 1);
    return text;
}

// A label as Qt describes it (its text, rich text as plain, a picture as a graphic, the field it
// labels), spoken without the emoji or sign that decorates it: one that is only a glyph says
// nothing.
class SpokenLabel : public QAccessibleWidget {
public:
    explicit SpokenLabel(QLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QAccessible::Role role() const override {
        return label()->pixmap().isNull() ? QAccessible::StaticText : QAccessible::Graphic;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Description) return plain_description(widget());
        if (t != QAccessible::Name || !widget()->accessibleName().isEmpty()) return QAccessibleWidget::text(t);
        QString text = label()->text();
        const Qt::TextFormat format = label()->textFormat();
        if (format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text))) text = plain_text(text);
        // A label with a buddy draws its "&" as the buddy's mnemonic.
        return spoken_words(label()->buddy() ? without_mnemonic(text) : text);
    }
    QList<std::pair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation match) const override {
        auto rels = QAccessibleWidget::relations(match);
        if ((match & QAccessible::Labelled) && label()->buddy())
            rels.emplace_back(QAccessible::queryAccessibleInterface(label()->buddy()), QAccessible::Labelled);
        return rels;
    }

private:
    QLabel* label() const { return static_cast<QLabel*>(widget()); }
};

// A push button as Qt describes it (a button, a check or radio box when it toggles, a menu button;
// pressed, checked and default; pressed, toggled or its menu shown by a screen reader), spoken by its
// text without the emoji or sign that decorates it.
class SpokenButton : public QAccessibleWidget {
public:
    explicit SpokenButton(QPushButton* button) : QAccessibleWidget(button, QAccessible::Button) {
        addControllingSignal(button->isCheckable() ? QStringLiteral("toggled(bool)") : QStringLiteral("clicked()"));
    }

    QAccessible::Role role() const override {
        if (button()->menu()) return QAccessible::ButtonMenu;
        if (!button()->isCheckable()) return QAccessible::Button;
        return button()->autoExclusive() ? QAccessible::RadioButton : QAccessible::CheckBox;
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = button()->isCheckable();
        s.checked = button()->isChecked();
        s.pressed = button()->isDown();
        s.defaultButton = button()->isDefault();
        s.hasPopup = button()->menu() != nullptr;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        QString text;
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            text = spoken_words(without_mnemonic(button()->text()));
        else if (t == QAccessible::Description)
            return plain_description(widget());
        else if (t == QAccessible::Accelerator)
            text = button()->isDefault() ? QKeySequence(Qt::Key_Enter).toString(QKeySequence::NativeText)
                                         : QKeySequence::mnemonic(button()->text()).toString(QKeySequence::NativeText);
        return text.isEmpty() ? QAccessibleWidget::text(t) : text;
    }
    QStringList actionNames() const override {
        QStringList names;
        if (widget()->isEnabled()) {
            if (button()->menu()) names << showMenuAction();
            else names << (button()->isCheckable() ? toggleAction() : pressAction());
        }
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (!widget()->isEnabled()) return;
        if (action == pressAction() || action == showMenuAction()) {
            if (button()->menu()) button()->showMenu();
            else button()->animateClick();
        } else if (action == toggleAction()) {
            button()->click();
        } else {
            QAccessibleWidget::doAction(action);
        }
    }
    QStringList keyBindingsForAction(const QString& action) const override {
        if (action == pressAction() && !button()->shortcut().isEmpty()) return {button()->shortcut().toString()};
        return {};
    }

private:
    QPushButton* button() const { return static_cast<QPushButton*>(widget()); }
};

// What announce() says: an object a screen reader hears as a notification when it appears, which
// draws nothing and takes no input.
class Announcer : public QWidget {
public:
    // Made without a parent and given its window after: Qt describes a widget the first time it is
    // asked, which a parent given to the constructor would do before this class exists.
    Announcer() {
        setObjectName(QStringLiteral("nimbexAnnouncer"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }
    QString words;

protected:
    void paintEvent(QPaintEvent*) override {}
};

class AnnouncerFace : public QAccessibleWidget {
public:
    explicit AnnouncerFace(Announcer* w) : QAccessibleWidget(w, QAccessible::Notification) {}
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name ? static_cast<Announcer*>(widget())->words : QString();
    }
};

// Entries shown with a flag or sign before their words are spoken by their words, as the list's value
// is.
void speak_entries(QComboBox* box, int first, int last) {
    QAbstractItemModel* model = box->model();
    for (int row = first; row <= last; ++row) {
        const QModelIndex entry = model->index(row, box->modelColumn(), box->rootModelIndex());
        const QString text = entry.data(Qt::DisplayRole).toString();
        const QString words = spoken_words(text);
        if (words != text && entry.data(Qt::AccessibleTextRole).toString() != words)
            model->setData(entry, words, Qt::AccessibleTextRole);
    }
}

QAccessibleInterface* factory(const QString& class_name, QObject* object) {
    if (auto* announcer = dynamic_cast<Announcer*>(object); announcer && class_name == QLatin1String("QWidget"))
        return new AnnouncerFace(announcer);
    if (class_name == QLatin1String("QLabel")) {
        auto* label = qobject_cast<QLabel*>(object);
        return label ? new SpokenLabel(label) : nullptr;
    }
    if (class_name == QLatin1String("QPushButton")) {
        auto* button = qobject_cast<QPushButton*>(object);
        return button ? new SpokenButton(button) : nullptr;
    }
    if (class_name != QLatin1String("QComboBox")) return nullptr;
    auto* box = qobject_cast<QComboBox*>(object);
    if (!box) return nullptr;
    // Made once per list: Qt keeps the description it made first.
    select_current(box);
    QObject::connect(box, &QComboBox::currentIndexChanged, box, [box] {
        select_current(box);
        if (auto* face = dynamic_cast<NamedComboBox*>(QAccessible::queryAccessibleInterface(box))) face->value_changed();
    });
    speak_entries(box, 0, box->count() - 1);
    QObject::connect(box->model(), &QAbstractItemModel::rowsInserted, box,
                     [box](const QModelIndex&, int first, int last) { speak_entries(box, first, last); });
    return new NamedComboBox(box);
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

void pair(QLabel* label, QWidget* field) {
    if (!label || !field) return;
    const QString words = spoken_words(label_name(label));
    // A dash between two fields or a sign alone labels nothing.
    if (std::none_of(words.begin(), words.end(), [](QChar c) { return c.isLetter(); })) return;
    // A check box or button names itself by its own text.
    auto* button = qobject_cast<QAbstractButton*>(field);
    if (button && !button->text().isEmpty()) return;
    // A field its page named keeps its name: the text before it (a drop hint, a caption over two
    // fields) would be read as its label in place of it.
    if (!field->accessibleName().isEmpty() && field->accessibleName() != words) return;
    // A label with a buddy would draw its "&" as a mnemonic underline; the name alone serves there.
    if (!label->buddy() && !label->text().contains(QLatin1Char('&'))) label->setBuddy(field);
    if (field->accessibleName().isEmpty()) field->setAccessibleName(words);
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
            if (!label_name(label).isEmpty()) return spoken_words(label_name(label));
        } else if (is_field(w)) {
            return spoken_words(own_name(w));
        }
    }
    return {};
}

// The first field in `layout` or the layouts inside it, whatever labels stand before it.
QWidget* any_field_in(QLayout* layout) {
    if (!layout) return nullptr;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* inner = any_field_in(item->layout())) return inner;
        QWidget* w = item->widget();
        if (w && !is_companion(w) && !qobject_cast<QLabel*>(w) && !qobject_cast<QGroupBox*>(w) && is_field(w)) return w;
    }
    return nullptr;
}

QLayout* holder_of(QWidget* w);

// The field a "?" explains: the first field of its row ("Port [563] ?", "Keep for [30] days ?"),
// else, for a "?" beside a heading over its field, the next field after it on the Tab path.
QWidget* field_explained(InfoTooltip* info) {
    if (QWidget* field = any_field_in(holder_of(info))) return field;
    QWidget* next = info;
    for (int step = 0; step < 12; ++step) {
        next = next->nextInFocusChain();
        if (!next || next == info) return nullptr;
        if (!(next->focusPolicy() & Qt::TabFocus) || is_companion(next)) continue;
        return is_field(next) && info->parentWidget() && info->parentWidget()->isAncestorOf(next) ? next : nullptr;
    }
    return nullptr;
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

void install_accessibility() {
    static std::once_flag once;
    std::call_once(once, [] {
        QAccessible::installFactory(factory);
        QCoreApplication::instance()->installEventFilter(new KeyboardPaths(QCoreApplication::instance()));
        QCoreApplication::instance()->installEventFilter(new FocusRing(QCoreApplication::instance()));
    });
}

QString spoken_words(const QString& text) {
    // By code point: an emoji is two UTF-16 units, and a flag or a sign with its variation
    // selector or joiner several.
    auto decoration = [](char32_t c) {
        switch (QChar::category(c)) {
            case QChar::Symbol_Math:
            case QChar::Symbol_Modifier:
            case QChar::Symbol_Other:
            case QChar::Mark_NonSpacing:
            case QChar::Mark_Enclosing:
            case QChar::Other_Format:
            case QChar::Separator_Space:
                return true;
            default:
                return QChar::isSpace(c);
        }
    };
    const QList<uint> points = text.toUcs4();
    qsizetype first = 0;
    qsizetype end = points.size();
    while (first < end && decoration(points[first])) ++first;
    while (end > first && decoration(points[end - 1])) --end;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData() + first), end - first);
}

QString spoken_text(const QString& text) {
    const QString words = spoken_words(text);
    if (words == text || words.isEmpty()) return text;
    const qsizetype at = text.indexOf(words);
    const QString around = text.left(at) + text.mid(at + words.size());
    const bool decoration = std::all_of(around.begin(), around.end(), [](QChar c) { return c.isSpace() || c.unicode() > 0x7f; });
    return decoration ? words : text;
}

void name_fields(QWidget* root, const PageContext& ctx) {
    if (!root) return;
    install_accessibility();
    for (QLayout* layout : root->findChildren<QLayout*>()) {
        if (auto* form = qobject_cast<QFormLayout*>(layout)) name_form(form);
        else if (auto* grid = qobject_cast<QGridLayout*>(layout)) name_grid(grid);
        else if (auto* box = qobject_cast<QBoxLayout*>(layout)) name_box(box);
    }
    for (InfoTooltip* info : root->findChildren<InfoTooltip*>()) {
        const QString tip = info->toolTip();
        info->setProperty(SERVES_FIELD, ctx._t("a11y.help"));
        info->setAccessibleDescription(tip);
        QWidget* field = field_explained(info);
        if (!field) continue;
        // Read by a screen reader as the field takes the focus: the "?" stays off the Tab path,
        // which would have a stop for each field twice.
        const QString own = field->accessibleDescription();
        if (own.isEmpty()) field->setAccessibleDescription(tip);
        else if (!own.contains(tip)) field->setAccessibleDescription(own + QLatin1Char('\n') + tip);
        if (field->toolTip().isEmpty()) field->setToolTip(tip);
    }
    // Qt describes a field by the hint it shows while empty: without the glyph that decorates it
    // ("🔍 Search the log…"); an ASCII sign in a hint is part of its example ("~/Downloads").
    for (QLineEdit* field : root->findChildren<QLineEdit*>()) {
        const QString hint = field->placeholderText();
        const QString words = spoken_text(hint);
        if (field->accessibleDescription().isEmpty() && words != hint) field->setAccessibleDescription(words);
    }
    // A tab is spoken by its title without the glyph before it.
    for (QTabBar* bar : root->findChildren<QTabBar*>()) {
        for (int i = 0; i < bar->count(); ++i) {
            const QString words = spoken_words(bar->tabText(i));
            if (bar->accessibleTabName(i).isEmpty() && words != bar->tabText(i)) bar->setAccessibleTabName(i, words);
        }
    }
    // Each glyph button beside a field says which field it serves ("Help: Port").
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!is_companion(button)) continue;
        const QString what = button->property(SERVES_FIELD).toString();
        const QString subject = row_subject(holder_of(button));
        button->setAccessibleName(subject.isEmpty() ? what : name_for(ctx, what, subject));
    }
}

void announce(QWidget* from, const QString& text) {
    if (!from || text.isEmpty()) return;
    QWidget* window = from->window();
    auto* announcer = window->findChild<Announcer*>(QStringLiteral("nimbexAnnouncer"), Qt::FindDirectChildrenOnly);
    if (!announcer) {
        announcer = new Announcer();
        announcer->setParent(window);
        announcer->setGeometry(0, 0, 1, 1);
    }
    // Heard as it appears: shown anew for each text.
    announcer->hide();
    announcer->words = spoken_words(text);
    announcer->show();
}

void serves_field(QAbstractButton* button, const QString& what) {
    button->setProperty(SERVES_FIELD, what);
    button->setAccessibleName(what);
}

QString name_for(const PageContext& ctx, const QString& what, const QString& item) {
    return ctx._t("a11y.for", {{"what", what.toStdString()}, {"item", item.toStdString()}});
}

}  // namespace nimbex
