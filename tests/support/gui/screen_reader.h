#pragma once
// What a screen reader reads of a control, through the control's accessibility interface.
#include <QString>

class QWidget;

namespace nimbex::testing {

// What a control is announced as: a drop-down list by the label that labels it (a label beside it,
// else its description), any other control by its name. Without a closing colon.
QString spoken_label(QWidget* w);

// A drop-down list's value as announced: its name, which must be its value as well, and its list's
// selected entry (an editable list: its editor's text); empty where these disagree or nothing is
// selected.
QString spoken_value(QWidget* w);

}  // namespace nimbex::testing
