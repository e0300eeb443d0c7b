#pragma once
// Finds texts that do not fit their widgets: labels, buttons, check boxes, radio buttons, group
// box titles, the hints of empty line edits and header sections whose text advance is wider (or
// taller) than the contents rectangle, widgets cut off by a parent that is no scroll area, and scroll areas that need a
// horizontal scroll bar. Word-wrapped labels are left out; so is a widget marked elided on purpose
// with the dynamic property "elided" (true).
#include <QString>

#include <vector>

class QWidget;

namespace nimbex::testing {

struct CutText {
    QString where;  // object name (or class) and the names of its ancestors
    QString text;
    int need = 0;
    int have = 0;
};

// Every cut text among the visible widgets under `root` (and `root` itself).
std::vector<CutText> find_cut_texts(QWidget* root);

// A text a visible widget shows: label and button texts, group and tab titles, header sections,
// hints of empty fields, combo box entries and the cells of item views.
struct ShownText {
    QString where;
    QString text;
};
std::vector<ShownText> shown_texts(QWidget* root);

// One line per cut text, for a test's failure message.
QString describe(const std::vector<CutText>& cuts);

}  // namespace nimbex::testing
