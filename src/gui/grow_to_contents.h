#pragma once
// A window whose size is given keeps that size as its least and grows to its texts: where a
// translated label or button needs more room than the given size, the layout's minimum wins, also
// when a hidden line (an error) shows later.
#include <QSize>

class QWidget;

namespace nimbex {

// `least`: the given size (0 for a side that is not given). The window needs a layout. A window
// whose size was fixed opens at that least size (`open_at_least`); others open at their wish.
void grow_to_contents(QWidget* window, QSize least, bool open_at_least = true);

// Every line edit under `root` is at least as wide as its hint (placeholder) needs: an empty
// field's hint is all it shows, and a cut one reads as something else.
void hold_field_hints(QWidget* root);

}  // namespace nimbex
