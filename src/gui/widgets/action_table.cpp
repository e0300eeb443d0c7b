#include "src/gui/widgets/action_table.h"

#include <algorithm>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>

#include "src/gui/accessible_names.h"
#include "src/gui/page_context.h"

namespace nimbex {

namespace {

// Draws a box cell's state as the program's check box, centred in the cell (a hidden check box
// lends the style sheet's look), and switches it on a click on the box. Keys reach the box through
// the table's own key, not the delegate.
class BoxDelegate : public QStyledItemDelegate {
public:
    explicit BoxDelegate(QTableWidget* table) : QStyledItemDelegate(table), _look(new QCheckBox(table)) {
        _look->setObjectName("feedSwitchLook");
        _look->hide();
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem cell(option);
        initStyleOption(&cell, index);
        cell.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        cell.text.clear();
        const QWidget* view = option.widget;
        (view ? view->style() : QApplication::style())->drawControl(QStyle::CE_ItemViewItem, &cell, p, view);
        if (!index.data(Qt::CheckStateRole).isValid()) return;
        QStyleOptionButton box;
        box.initFrom(_look);
        box.rect = box_rect(option.rect);
        box.state = QStyle::State_Enabled |
                    (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
        if (option.state & QStyle::State_MouseOver) box.state |= QStyle::State_MouseOver;
        _look->style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, p, _look);
    }

    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        if (!(index.flags() & Qt::ItemIsUserCheckable)) return false;
        if (event->type() != QEvent::MouseButtonRelease) return false;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || !box_rect(option.rect).contains(mouse->position().toPoint())) return false;
        const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        return model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }

private:
    QRect box_rect(const QRect& cell) const {
        const int w = _look->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, _look);
        const int h = _look->style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, _look);
        return {cell.x() + (cell.width() - w) / 2, cell.y() + (cell.height() - h) / 2, w, h};
    }

    QCheckBox* _look;
};

}  // namespace

ActionTable::ActionTable(const PageContext& ctx, int rows, int columns, QWidget* parent)
    : QTableWidget(rows, columns, parent), _ctx(&ctx), _actions(this, _ctx) {
    install_table_accessible();
}

void ActionTable::set_check_column(int column, const QString& check, const QString& uncheck) {
    _check_column = column;
    setItemDelegateForColumn(column, new BoxDelegate(this));
    // Space switches the focused row's box, whichever of its cells has the focus.
    RowAction toggle;
    toggle.id = QAccessibleActionInterface::toggleAction();
    toggle.key = QKeySequence(Qt::Key_Space);
    toggle.name = [this, check, uncheck](int row) {
        const QTableWidgetItem* box = _box(row);
        return box ? (box->checkState() == Qt::Checked ? uncheck : check) : QString();
    };
    toggle.act = [this](int row) { toggle_row(row); };
    _actions.add(std::move(toggle));
}

void ActionTable::add_row_action(RowAction action) {
    action.act = [this, act = std::move(action.act)](int row) {
        const int column = std::max(0, currentColumn());
        act(row);
        // An action that refilled the table leaves the keyboard at the same place (after a delete,
        // on the row that took the deleted one's), not on the first row Qt gives a refilled table.
        if (hasFocus() && currentRow() != row && rowCount() > 0) setCurrentCell(std::min(row, rowCount() - 1), column);
    };
    _actions.add(std::move(action));
}

void ActionTable::toggle_row(int row) {
    if (QTableWidgetItem* box = _box(row)) box->setCheckState(box->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

QTableWidgetItem* ActionTable::_box(int row) const {
    if (_check_column < 0 || row < 0 || row >= rowCount()) return nullptr;
    QTableWidgetItem* box = item(row, _check_column);
    return box && (box->flags() & Qt::ItemIsUserCheckable) ? box : nullptr;
}

void ActionTable::focusInEvent(QFocusEvent* event) {
    QTableWidget::focusInEvent(event);
    if (event->reason() == Qt::MouseFocusReason || !_select_on_entry) return;
    // The keyboard's row is shown selected, so that it is seen which row the keys act on; after
    // the table's own handling, which picks the first row the first time.
    QMetaObject::invokeMethod(this, [this] {
        if (hasFocus() && currentRow() >= 0 && !selectionModel()->hasSelection()) selectRow(currentRow());
    }, Qt::QueuedConnection);
}

QString ActionTable::reader_cell(int row, int column) const {
    if (const QTableWidgetItem* it = item(row, column)) {
        const QString own = it->data(Qt::AccessibleTextRole).toString();
        if (!own.isEmpty()) return own;
        // Without the sign that decorates a state ("✓ Safe").
        if (!it->text().isEmpty()) return spoken_text(it->text());
    }
    // A cell that shows a row's buttons is spoken by what they do and their keys.
    QStringList buttons;
    for (const RowAction& a : _actions.all()) {
        if (a.column != column) continue;
        const QString named = _actions.name_with_key(a.id, row);
        if (!named.isEmpty()) buttons << named;
    }
    return buttons.join(QStringLiteral(", "));
}

QString ActionTable::reader_header(int section) const {
    const QTableWidgetItem* head = horizontalHeaderItem(section);
    if (!head) return model()->headerData(section, Qt::Horizontal).toString();
    const QString own = head->data(Qt::AccessibleTextRole).toString();
    return own.isEmpty() ? head->text() : own;
}

bool ActionTable::reader_checkable(int row, int column) const { return column == _check_column && _box(row); }

bool ActionTable::reader_checked(int row, int column) const {
    const QTableWidgetItem* box = column == _check_column ? _box(row) : nullptr;
    return box && box->checkState() == Qt::Checked;
}

}  // namespace nimbex
