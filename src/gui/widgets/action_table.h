#pragma once
// A table of a fixed, form-like list whose rows carry a box (an on/off switch, a tick) and buttons:
// the box column's items are checkable cells drawn as the program's check boxes, switched by a
// click on the box, by Space on the focused row and by a screen reader's toggle; each row action
// has a key on the focused row and is offered, named for the row, by every cell of the row to a
// screen reader. A button the mouse clicks may stay a widget in its cell: it is no Tab stop then
// (its key reaches it), and its cell is spoken by the action's name and key.

#include <functional>
#include <vector>

#include <QTableWidget>

#include "src/gui/widgets/table_accessible.h"

namespace nimbex {

struct PageContext;

class ActionTable : public QTableWidget, public AccessibleRows {
    Q_OBJECT
public:
    using RowAction = nimbex::RowAction;

    // The context gives the words for "an action (its key)"; it must outlive the table (it is the
    // page's own).
    ActionTable(const PageContext& ctx, int rows, int columns, QWidget* parent = nullptr);

    // The column whose items are the rows' boxes (an item there is a box once it is checkable), and
    // what ticking and unticking a row's box is called; Space on the focused row ticks it.
    void set_check_column(int column, const QString& check, const QString& uncheck);
    int check_column() const { return _check_column; }
    // An action of every row; after it, the keyboard stays at its place in a refilled table.
    void add_row_action(RowAction action);
    // Ticks or unticks the box of a row that has one, as a click on it does.
    void toggle_row(int row);
    // Whether the keyboard's row is selected when Tab enters the table, so that it is seen which
    // row the keys act on (on by default; off where the selection is what a page button acts on).
    void set_select_on_entry(bool on) { _select_on_entry = on; }

    QString reader_cell(int row, int column) const override;
    QString reader_header(int section) const override;
    bool reader_checkable(int row, int column) const override;
    bool reader_checked(int row, int column) const override;
    const RowActions& row_actions() const override { return _actions; }

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    QTableWidgetItem* _box(int row) const;

    const PageContext* _ctx;
    int _check_column = -1;
    RowActions _actions;
    bool _select_on_entry = true;
};

}  // namespace nimbex
