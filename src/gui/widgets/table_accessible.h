#pragma once
// What a screen reader reads of a table whose boxes and buttons are drawn (or are widgets a screen
// reader walking the cells would not meet): a table of cells, as Qt describes any table, whose
// box cells are check boxes that report their tick and are ticked by the reader's toggle, and whose
// cells each offer the row's actions with their names and keys. A QTableView that also implements
// AccessibleRows is described so.
//
// The actions of a row are declared once, in RowActions: each with the id a screen reader asks for
// it by, its key on the focused row, its name for a row as the row stands and what the mouse's
// button does. The key, the reader's action, the row's menu and the tooltips all read that one
// declaration.

#include <functional>
#include <vector>

#include <QKeySequence>
#include <QString>
#include <QStringList>

class QAbstractItemView;
class QTableView;

namespace nimbex {

struct PageContext;

struct RowAction {
    QString id;                             // what a screen reader asks for it by
    QKeySequence key;                       // on the focused row
    std::function<QString(int row)> name;   // "Remove: Series feed"; empty where the row has none
    std::function<void(int row)> act;       // what the mouse's button does for the row
    int column = -1;                        // the column of the row's button, if it has one
};

// The row actions of one table. Each declared action gets its key on the focused row (held down,
// it acts once); the names with their keys read "Pause (Ctrl+P)" in the page's words.
class RowActions {
public:
    // The context gives the words; it must outlive the table (it is the page's own).
    RowActions(QAbstractItemView* view, const PageContext* const& ctx);

    void add(RowAction action);
    const std::vector<RowAction>& all() const { return _actions; }

    // The ids a row offers (those with a name for it), in the order they were declared.
    QStringList ids(int row) const;
    QString name(const QString& id, int row) const;
    // The name with its key, as tooltips and a screen reader's list of the row's buttons give it.
    QString name_with_key(const QString& id, int row) const;
    QKeySequence key(const QString& id) const;
    // Does what the mouse does, for a row that offers the action.
    void act(const QString& id, int row) const;

private:
    const RowAction* _find(const QString& id) const;

    QAbstractItemView* _view;
    const PageContext* const& _ctx;
    std::vector<RowAction> _actions;
};

class AccessibleRows {
public:
    virtual ~AccessibleRows() = default;

    // What a screen reader calls a data cell and a column's header.
    virtual QString reader_cell(int row, int column) const = 0;
    virtual QString reader_header(int section) const = 0;
    // Whether a cell is a box with a tick, and its tick.
    virtual bool reader_checkable(int row, int column) const = 0;
    virtual bool reader_checked(int row, int column) const = 0;
    // The actions every cell of a row offers (the toggle action ticks the row's box).
    virtual const RowActions& row_actions() const = 0;
};

// Once, before Qt first describes such a table (it keeps the first description it makes); the
// tables' constructors call it.
void install_table_accessible();

// Tells a screen reader that the table's current cell has the focus, where rows went from under it:
// Qt names the new cell while the old row is still counted, and the reader loses it.
void say_current_cell(QTableView* view);

}  // namespace nimbex
