#pragma once
// What a screen reader reads of a control, through the control's accessibility interface.
#include <QString>

#include <filesystem>

class QAccessibleInterface;
class QWidget;

namespace nimbex::testing {

// What a control is announced as, as Orca reads it: a drop-down list by the label that labels it (a
// label beside it, else its own name), any other control by its name. Without a closing colon.
QString spoken_label(QWidget* w);

// A drop-down list's value as Orca reads it after the label: the list's text (an editable list: its
// editor's text). A labelled list's name must be that value as well (Qt's own way); empty where it
// is not.
QString spoken_value(QWidget* w);

// What the window of `w` last said to a screen reader as a notification (announce()); empty when
// it said nothing.
QString announced(QWidget* w);

// One line of what a screen reader learns of an object: its role, name, value, description, the
// states it reports, its actions and the objects that label it.
QString describe_face(QAccessibleInterface* face);

// The tree under `root` as a screen reader walks it, one object a line (describe_face), indented by
// depth; objects that report themselves invisible are left out with what they hold.
QString describe_tree(QAccessibleInterface* root);

// Saves describe_tree of `root` to <build>/screenshots/<name>.a11y.txt, beside the pictures; returns
// the file's path.
std::filesystem::path save_tree(QWidget* root, const QString& name);

}  // namespace nimbex::testing
