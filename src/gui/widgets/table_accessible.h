#pragma once
// What a screen reader reads of a table whose boxes and buttons are drawn (or are widgets a screen
// reader walking the cells would not meet): a table of cells, as Qt describes any table, whose
// checkable cells report their tick and are ticked by the reader's toggle, and whose cells each
// offer the row's actions with their names and keys. A QTableView that also implements
// AccessibleRows is described so.

#include <QKeySequence>
#include <QString>
#include <QStringList>

namespace nimbex {

class AccessibleRows {
public:
    virtual ~AccessibleRows() = default;

    // What a screen reader calls a data cell and a column's header.
    virtual QString reader_cell(int row, int column) const = 0;
    virtual QString reader_header(int section) const = 0;
    // Whether a cell is a box with a tick, and its tick.
    virtual bool reader_checkable(int row, int column) const = 0;
    virtual bool reader_checked(int row, int column) const = 0;
    // The actions every cell of a row offers, by the ids a screen reader asks for them by (the
    // toggle action ticks the row's box); their names for the row as it stands, the names with
    // their keys, and the keys on the focused row.
    virtual QStringList reader_actions(int row) const = 0;
    virtual QString reader_action_name(const QString& id, int row) const = 0;
    virtual QString reader_action_description(const QString& id, int row) const = 0;
    virtual QKeySequence reader_action_key(const QString& id) const = 0;
    // Does what the mouse does; called once the screen reader's call has returned, for a row that
    // is still there (the page may remove the row, or ask something in a dialog).
    virtual void reader_do_action(const QString& id, int row) = 0;
};

// Once, before Qt first describes such a table (it keeps the first description it makes); the
// tables' constructors call it.
void install_table_accessible();

}  // namespace nimbex
