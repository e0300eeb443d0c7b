/*
 * Puts into plain text what Qt's accessibility interfaces report for widgets, so tests can compare
 * it or keep it. One group of functions answers what a reader would say about a single widget: its
 * label, a list's value, or the window's current announcement, with an empty string where there is
 * nothing to say. The other group dumps structure: describe_face() writes one line per element,
 * describe_tree() indents those lines by depth, and save_tree() stores the result. Widgets are
 * only queried, not changed.
 */
#include "tests/support/gui/screen_reader.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QMetaEnum>
#include <QStringList>
#include <QWidget>

#include <fstream>
#include <functional>

namespace nimbex::testing {

namespace {

// Strips ASCII and full-width colons from the end only: " Size : " becomes "Size", while "Ratio
// 4:3" keeps its colon. The second trim removes the space that stood before the colon.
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
    // A label beside the list is read in place of its name; Qt lists those labels first, then the
    // group around it.
    const auto labels = face->relations(QAccessible::Label);
    // Each relation pairs an interface with a relation flag; first is the labelling element, whose
    // name is the text wanted.
    if (!labels.isEmpty()) return without_colon(labels.front().first->text(QAccessible::Name));
    return without_colon(face->text(QAccessible::Name));
}

QString spoken_value(QWidget* w) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    if (!face || face->role() != QAccessible::ComboBox) return {};
    // Read after the label and the role: the list's text, an editable list's its editor's.
    QAccessibleInterface* text = face->textInterface() ? face : nullptr;
    // An editable list may expose its text through the editor inside it, which it reports as its
    // focus child.
    if (!text && face->focusChild() && face->focusChild()->textInterface()) text = face->focusChild();
    if (!text) return {};
    QAccessibleTextInterface* t = text->textInterface();
    const QString value = t->text(0, t->characterCount());
    // A labelled list keeps Qt's own name, its value, for readers that take it from there.
    if (!face->relations(QAccessible::Label).isEmpty() && face->text(QAccessible::Name) != value) return {};
    // With a label, this is reached only if the name equals the value: "German" named "German" is
    // returned, but "German" named "Language" gives an empty string. Without a label the name does
    // not matter.
    return value;
}

QString announced(QWidget* w) {
    auto* announcer = w ? w->window()->findChild<QWidget*>(QStringLiteral("nimbexAnnouncer")) : nullptr;
    // isHidden() is true only for a widget hidden itself, so an announcer inside a window that is
    // not yet shown still counts.
    if (!announcer || announcer->isHidden()) return {};
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(announcer);
    return face && face->role() == QAccessible::Notification ? face->text(QAccessible::Name) : QString();
}

// Parts follow a fixed order and empty ones are left out, so a checked box without value or
// description starts as: CheckBox "Sound" [focusable,checkable,checked].
QString describe_face(QAccessibleInterface* face) {
    if (!face || !face->isValid()) return QStringLiteral("(gone)");
    const QString role = QString::fromLatin1(QMetaEnum::fromType<QAccessible::Role>().valueToKey(face->role()));
    // A role value without a key in Qt's enum is written as its number.
    QStringList parts{role.isEmpty() ? QString::number(face->role()) : role};
    auto quoted = [](const QString& t) {
        // Line breaks become a visible \n, which keeps every element on the single line
        // describe_tree() counts on.
        return QLatin1Char('"') + QString(t).replace(QLatin1Char('\n'), QLatin1String("\\n")) + QLatin1Char('"');
    };
    parts << quoted(face->text(QAccessible::Name));
    if (const QString value = face->text(QAccessible::Value); !value.isEmpty()) parts << "value=" + quoted(value);
    if (const QString desc = face->text(QAccessible::Description); !desc.isEmpty()) parts << "desc=" + quoted(desc);
    const QAccessible::State s = face->state();
    QStringList states;
    // The order here is the order in the output, so moving an entry changes the text of every dump
    // that has both states.
    const std::pair<bool, const char*> flags[] = {
        {bool(s.focusable), "focusable"}, {bool(s.focused), "focused"}, {bool(s.disabled), "disabled"},
        {bool(s.checkable), "checkable"}, {bool(s.checked), "checked"}, {bool(s.pressed), "pressed"},
        {bool(s.selectable), "selectable"}, {bool(s.selected), "selected"}, {bool(s.expandable), "expandable"},
        {bool(s.expanded), "expanded"}, {bool(s.editable), "editable"}, {bool(s.readOnly), "read-only"},
        {bool(s.passwordEdit), "password"}, {bool(s.hasPopup), "popup"}, {bool(s.defaultButton), "default"},
        {bool(s.offscreen), "offscreen"}};
    for (const auto& [on, name] : flags)
        if (on) states << QString::fromLatin1(name);
    if (!states.isEmpty()) parts << "[" + states.join(QLatin1Char(',')) + "]";
    if (QAccessibleActionInterface* actions = face->actionInterface(); actions && !actions->actionNames().isEmpty())
        parts << "actions=" + actions->actionNames().join(QLatin1Char(','));
    QStringList labels;
    for (const auto& [label, relation] : face->relations(QAccessible::Label))
        if (label) labels << quoted(label->text(QAccessible::Name));
    if (!labels.isEmpty()) parts << "labelled-by=" + labels.join(QLatin1Char(','));
    return parts.join(QLatin1Char(' '));
}

QString describe_tree(QAccessibleInterface* root) {
    QStringList lines;
    // A std::function held by reference lets the lambda call itself. An invisible element ends its
    // whole branch, children included, while offscreen ones stay and are marked. The depth limit
    // stops runaway nesting: the root is depth 0, so at most 41 levels are written.
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* face, int depth) {
        if (!face || depth > 40 || face->state().invisible) return;
        lines << QString(2 * depth, QLatin1Char(' ')) + describe_face(face);
        for (int i = 0; i < face->childCount(); ++i) walk(face->child(i), depth + 1);
    };
    walk(root, 0);
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

std::filesystem::path save_tree(QWidget* root, const QString& name) {
    const std::filesystem::path dir = std::filesystem::path(NIMBEX_TEST_APP_ROOT) / "screenshots";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / (name.toStdString() + ".a11y.txt");
    const QString tree = describe_tree(QAccessible::queryAccessibleInterface(root));
    // Binary mode writes the line breaks unchanged on every platform. The temporary stream closes
    // at the end of this statement, so the file is complete before its path is returned.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << tree.toStdString();
    return file;
}

}  // namespace nimbex::testing
