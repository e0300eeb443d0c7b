/*
 * Wraps layout items into lines with one routine that both measures and places them.
 * heightForWidth runs it without moving anything and setGeometry runs it for real, so the height
 * promised for a width matches the lines laid out at that width. The items are owned by the layout
 * until takeAt hands them out.
 */
#include "src/gui/widgets/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace nimbex {

FlowLayout::FlowLayout(QWidget* parent, int margin, int hspacing, int vspacing)
    : QLayout(parent), _hspacing(hspacing), _vspacing(vspacing) {
    setContentsMargins(margin, margin, margin, margin);
}

FlowLayout::~FlowLayout() {
    // The layout owns the items it still holds.
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { _items.append(item); }

int FlowLayout::count() const { return static_cast<int>(_items.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

// The null for an index out of range is what ends the destructor's loop once the list is empty.
QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const { return _do_layout(QRect(0, 0, width, 0), true); }

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    _do_layout(rect, false);
}

QSize FlowLayout::sizeHint() const { return minimumSize(); }

// Room for the largest single item plus the margins, width and height taken separately: items of
// 100 x 20 and 60 x 30 give 100 x 30.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : _items) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int FlowLayout::_do_layout(const QRect& rect, bool test_only) const {
    const QMargins m = contentsMargins();
    const QRect effective = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    int x = effective.x();
    int y = effective.y();
    int line_height = 0;
    for (QLayoutItem* item : _items) {
        // A hidden widget takes no room. isHidden, not isVisible: a chip added to a shown container
        // has the layout run while it is being shown and not yet visible, and would never be placed.
        if (QWidget* w = item->widget(); w && w->isHidden()) continue;
        const QSize item_size = item->sizeHint();
        int next_x = x + item_size.width() + _hspacing;
        // next_x already includes the gap after the item, so it is taken off for the test. An item
        // that opens a line never wraps, however wide, or it would leave an empty line above it.
        if (next_x - _hspacing > effective.right() && line_height > 0) {
            x = effective.x();
            y = y + line_height + _vspacing;
            next_x = x + item_size.width() + _hspacing;
            line_height = 0;
        }
        if (!test_only) item->setGeometry(QRect(QPoint(x, y), item_size));
        x = next_x;
        line_height = std::max(line_height, item_size.height());
    }
    return y + line_height - rect.y() + m.bottom();
}

}  // namespace nimbex
