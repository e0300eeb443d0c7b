#pragma once
// A window whose size is given keeps that size as its least and grows to its texts: where a
// translated label or button needs more room than the given size, the layout's minimum wins, also
// when a hidden line (an error) shows later. The window opens at that least size.
#include <QSize>

class QWidget;

namespace nimbex {

// `least`: the given size (0 for a side that is not given). The window needs a layout.
void grow_to_contents(QWidget* window, QSize least);

}  // namespace nimbex
