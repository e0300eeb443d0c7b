// Qt describes a QTableView to screen readers through classes of its own that are private to Qt
// Widgets (QAccessibleTable, QAccessibleTableCell): no header declares them, so they can be neither
// subclassed nor asked to change. Their cells take role, name and state from the model alone: a
// drawn box is a plain cell whose tick Qt reports as "checkable", which the AT-SPI bridge of Qt 6.4
// does not carry, so a screen reader never hears it as a tick box; a cell offers no actions but
// Qt's own, so the row's buttons (painted by a delegate) have no way in for the reader. The classes
// below are therefore made anew on Qt's public accessibility interfaces, laid out as Qt's own
// (header cells first, rows after, a hidden header counted as Qt counts it), because the view's
// own focus and selection events name cells by Qt's numbering and must land on the same cell.
#include "src/gui/widgets/table_accessible.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QWindow>

#include <map>
#include <mutex>
#include <tuple>

#include "src/gui/page_context.h"
#include "src/gui/widgets/accessible_face.h"

namespace nimbex {

RowActions::RowActions(QAbstractItemView* view, const PageContext* const& ctx) : _view(view), _ctx(ctx) {}

void RowActions::add(RowAction action) {
    auto* key = new QAction(_view);
    key->setShortcut(action.key);
    key->setShortcutContext(Qt::WidgetShortcut);
    key->setAutoRepeat(false);
    QObject::connect(key, &QAction::triggered, _view, [this, id = action.id] {
        const int row = _view->currentIndex().row();
        if (row >= 0) act(id, row);
    });
    _view->addAction(key);
    _actions.push_back(std::move(action));
}

const RowAction* RowActions::_find(const QString& id) const {
    for (const RowAction& a : _actions)
        if (a.id == id) return &a;
    return nullptr;
}

QStringList RowActions::ids(int row) const {
    QStringList out;
    for (const RowAction& a : _actions)
        if (a.name && !a.name(row).isEmpty()) out << a.id;
    return out;
}

QString RowActions::name(const QString& id, int row) const {
    const RowAction* a = _find(id);
    return a && a->name ? a->name(row) : QString();
}

QString RowActions::name_with_key(const QString& id, int row) const {
    const QString words = name(id, row);
    if (words.isEmpty()) return {};
    static const PageContext none;
    return (_ctx ? *_ctx : none)
        ._t("queue_table.with_key",
            {{"action", words.toStdString()}, {"key", key(id).toString(QKeySequence::NativeText).toStdString()}});
}

QKeySequence RowActions::key(const QString& id) const {
    const RowAction* a = _find(id);
    return a ? a->key : QKeySequence();
}

void RowActions::act(const QString& id, int row) const {
    const RowAction* a = _find(id);
    if (!a || !a->act || name(id, row).isEmpty()) return;
    // A copy: the action may refill the table, and a page may add actions meanwhile.
    const std::function<void(int)> act = a->act;
    act(row);
}

namespace {

// Qt's views number the cells of their accessibility events (focus, selection) as Qt's own tables
// lay out their children; whether a hidden header keeps its cells there differs between Qt
// versions, so it is read off one of Qt's own tables.
bool counts_hidden_headers() {
    static const bool counted = [] {
        QStandardItemModel model(1, 1);
        QTableView probe;
        probe.setModel(&model);
        probe.horizontalHeader()->hide();
        probe.verticalHeader()->hide();
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&probe);
        return face && face->childCount() > 1;
    }();
    return counted;
}

enum class Kind { Corner, ColumnHeader, RowHeader, Data };
using Key = std::tuple<int, int, int>;  // kind, row, column

class TableFace;

// One cell of the table, a header cell or the corner. A data cell follows its row when rows above
// it go; it is invalid once its row has gone.
class TableCell final : public ChildFace, public QAccessibleTableCellInterface, public QAccessibleActionInterface {
public:
    TableCell(QTableView* view, AccessibleRows* rows, Kind kind, int row, int column)
        : ChildFace(view), _view(view), _rows(rows), _kind(kind), _section(column) {
        if (kind == Kind::Data || kind == Kind::RowHeader)
            _index = view->model()->index(row, kind == Kind::Data ? column : 0);
    }

    QTableView* view() const { return _view; }
    Kind kind() const { return _kind; }
    Key key() const {
        switch (_kind) {
            case Kind::Corner: return {int(_kind), 0, 0};
            case Kind::ColumnHeader: return {int(_kind), 0, _section};
            case Kind::RowHeader: return {int(_kind), _index.row(), 0};
            case Kind::Data: break;
        }
        return {int(_kind), _index.row(), _index.column()};
    }

    bool isValid() const override {
        if (!_view) return false;
        if (_kind == Kind::Corner) return true;
        if (_kind == Kind::ColumnHeader) return _section < _view->model()->columnCount();
        return _index.isValid();
    }
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name || !isValid()) return {};
        switch (_kind) {
            case Kind::Corner: return {};
            case Kind::ColumnHeader: return _rows->reader_header(_section);
            case Kind::RowHeader: return QString::number(_index.row() + 1);
            case Kind::Data: break;
        }
        return _rows->reader_cell(_index.row(), _index.column());
    }

    QRect rect() const override {
        if (!isValid()) return {};
        switch (_kind) {
            case Kind::Corner: return {};
            case Kind::ColumnHeader: {
                QHeaderView* h = _view->horizontalHeader();
                if (h->isHidden()) return {};
                return {h->mapToGlobal(QPoint(h->sectionViewportPosition(_section), 0)),
                        QSize(h->sectionSize(_section), h->height())};
            }
            case Kind::RowHeader: {
                QHeaderView* h = _view->verticalHeader();
                if (h->isHidden()) return {};
                const int row = _index.row();
                return {h->mapToGlobal(QPoint(0, h->sectionViewportPosition(row))), QSize(h->width(), h->sectionSize(row))};
            }
            case Kind::Data: break;
        }
        const QRect r = _view->visualRect(_index);
        return r.isValid() ? QRect(_view->viewport()->mapToGlobal(r.topLeft()), r.size()) : QRect();
    }

    QAccessible::Role role() const override {
        switch (_kind) {
            case Kind::Corner: return QAccessible::Pane;
            case Kind::ColumnHeader: return QAccessible::ColumnHeader;
            case Kind::RowHeader: return QAccessible::RowHeader;
            case Kind::Data: break;
        }
        // A box cell is a tick box: its checked state is what the AT-SPI bridge carries.
        return _rows->reader_checkable(_index.row(), _index.column()) ? QAccessible::CheckBox : QAccessible::Cell;
    }

    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const QRect shown(_view->mapToGlobal(QPoint(0, 0)), _view->size());
        const QRect r = rect();
        if (r.isEmpty() || !shown.intersects(r)) s.invisible = true;
        if (_kind != Kind::Data) return s;
        s.selectable = true;
        s.focusable = true;
        s.selected = isSelected();
        s.focused = _view->hasFocus() && _view->currentIndex() == _index;
        if (_rows->reader_checkable(_index.row(), _index.column())) {
            s.checkable = true;
            s.checked = _rows->reader_checked(_index.row(), _index.column());
        }
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (_kind != Kind::Data) return nullptr;
        if (t == QAccessible::TableCellInterface) return static_cast<QAccessibleTableCellInterface*>(this);
        if (t == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    bool isSelected() const override {
        return isValid() && _kind == Kind::Data && _view->selectionModel()->isSelected(_index);
    }
    QList<QAccessibleInterface*> columnHeaderCells() const override;
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return _index.column(); }
    int rowIndex() const override { return _index.row(); }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return parent(); }

    // Every cell of a row offers the row's actions: the focused cell may be any of them.
    QStringList actionNames() const override {
        if (!isValid() || _kind != Kind::Data) return {};
        return _rows->row_actions().ids(_index.row());
    }
    QString localizedActionName(const QString& name) const override {
        if (!offers(name)) return QAccessibleActionInterface::localizedActionName(name);
        return _rows->row_actions().name(name, _index.row());
    }
    QString localizedActionDescription(const QString& name) const override {
        if (!offers(name)) return QAccessibleActionInterface::localizedActionDescription(name);
        return _rows->row_actions().name_with_key(name, _index.row());
    }
    // As the mouse's click, once the screen reader's call has returned, on the row the cell was
    // in if it is still there.
    void doAction(const QString& name) override {
        if (!offers(name)) return;
        QTimer::singleShot(0, _view, [view = _view, rows = _rows, index = _index, name] {
            if (view && index.isValid()) rows->row_actions().act(name, index.row());
        });
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        if (!offers(name)) return {};
        const QKeySequence key = _rows->row_actions().key(name);
        return key.isEmpty() ? QStringList() : QStringList{key.toString(QKeySequence::PortableText)};
    }

private:
    bool offers(const QString& name) const { return actionNames().contains(name); }

    QPointer<QTableView> _view;
    AccessibleRows* _rows;  // the view's own
    Kind _kind;
    QPersistentModelIndex _index;  // data and row header cells
    int _section = -1;             // column header cells
};

// The table: its cells row by row, the header cells first, laid out as Qt's own tables are.
class TableFace final : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    TableFace(QTableView* view, AccessibleRows* rows) : QAccessibleWidget(view, QAccessible::Table), _rows(rows) {}
    ~TableFace() override {
        for (const auto& [key, id] : _cells) QAccessible::deleteAccessibleInterface(id);
    }

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    int childCount() const override { return (rowCount() + header_rows()) * width(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        const int row = index / width() - header_rows();
        const int column = index % width() - header_columns();
        if (row < 0 && column < 0) return cell(Kind::Corner, 0, 0);
        if (row < 0) return cell(Kind::ColumnHeader, 0, column);
        if (column < 0) return cell(Kind::RowHeader, row, 0);
        return cell(Kind::Data, row, column);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* c = dynamic_cast<const TableCell*>(child);
        if (!c || c->view() != view() || !c->isValid()) return -1;
        const auto [kind, row, column] = c->key();
        switch (static_cast<Kind>(kind)) {
            case Kind::Corner: return header_rows() && header_columns() ? 0 : -1;
            case Kind::ColumnHeader: return header_rows() ? column + header_columns() : -1;
            case Kind::RowHeader: return header_columns() ? (row + header_rows()) * width() : -1;
            case Kind::Data: break;
        }
        return (row + header_rows()) * width() + column + header_columns();
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint at(x, y);
        QWidget* port = view()->viewport();
        if (const QPoint p = port->mapFromGlobal(at); port->rect().contains(p)) {
            const QModelIndex index = view()->indexAt(p);
            return index.isValid() ? cell(Kind::Data, index.row(), index.column()) : nullptr;
        }
        QHeaderView* h = view()->horizontalHeader();
        if (const QPoint p = h->mapFromGlobal(at); header_rows() && h->isVisible() && h->rect().contains(p)) {
            const int section = h->logicalIndexAt(p);
            return section >= 0 ? cell(Kind::ColumnHeader, 0, section) : nullptr;
        }
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        const QModelIndex current = view()->currentIndex();
        return current.isValid() ? cell(Kind::Data, current.row(), current.column()) : nullptr;
    }

    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override {
        if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return nullptr;
        return cell(Kind::Data, row, column);
    }
    QAccessibleInterface* header_cell(int section) const {
        return header_rows() && !view()->horizontalHeader()->isHidden() ? cell(Kind::ColumnHeader, 0, section) : nullptr;
    }
    int selectedCellCount() const override { return int(view()->selectionModel()->selectedIndexes().size()); }
    QList<QAccessibleInterface*> selectedCells() const override {
        QList<QAccessibleInterface*> out;
        for (const QModelIndex& i : view()->selectionModel()->selectedIndexes()) out << cell(Kind::Data, i.row(), i.column());
        return out;
    }
    QString columnDescription(int column) const override { return _rows->reader_header(column); }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return int(selectedColumns().size()); }
    int selectedRowCount() const override { return int(selectedRows().size()); }
    int columnCount() const override { return view()->model()->columnCount(); }
    int rowCount() const override { return view()->model()->rowCount(); }
    QList<int> selectedColumns() const override {
        QList<int> out;
        for (const QModelIndex& i : view()->selectionModel()->selectedColumns()) out << i.column();
        return out;
    }
    QList<int> selectedRows() const override {
        QList<int> out;
        for (const QModelIndex& i : view()->selectionModel()->selectedRows()) out << i.row();
        return out;
    }
    bool isColumnSelected(int column) const override { return view()->selectionModel()->isColumnSelected(column, {}); }
    bool isRowSelected(int row) const override { return view()->selectionModel()->isRowSelected(row, {}); }
    // The table selects whole rows.
    bool selectRow(int row) override { return select(row, QItemSelectionModel::Select); }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int row) override { return select(row, QItemSelectionModel::Deselect); }
    bool unselectColumn(int) override { return false; }

    // Qt calls this only while a screen reader listens; the cells are put in order on every lookup
    // as well.
    void modelChange(QAccessibleTableModelChangeEvent* event) override {
        rekey();
        if (event->modelChangeType() != QAccessibleTableModelChangeEvent::DataChanged) return;
        // A tick is heard as the box's new state.
        for (const auto& [key, id] : _cells) {
            const auto [kind, row, column] = key;
            if (kind != int(Kind::Data) || row < event->firstRow() || row > event->lastRow() ||
                column < event->firstColumn() || column > event->lastColumn() || !_rows->reader_checkable(row, column))
                continue;
            QAccessible::State changed;
            changed.checked = true;
            QAccessibleStateChangeEvent tick(QAccessible::accessibleInterface(id), changed);
            QAccessible::updateAccessibility(&tick);
        }
    }

private:
    QTableView* view() const { return static_cast<QTableView*>(widget()); }
    int header_rows() const { return counts_hidden_headers() || !view()->horizontalHeader()->isHidden() ? 1 : 0; }
    int header_columns() const { return counts_hidden_headers() || !view()->verticalHeader()->isHidden() ? 1 : 0; }
    int width() const { return columnCount() + header_columns(); }

    bool select(int row, QItemSelectionModel::SelectionFlags how) {
        if (row < 0 || row >= rowCount() || view()->selectionMode() == QAbstractItemView::NoSelection) return false;
        view()->selectionModel()->select(view()->model()->index(row, 0), how | QItemSelectionModel::Rows);
        return true;
    }

    // The cell at a place, made and registered the first time a screen reader asks for it.
    QAccessibleInterface* cell(Kind kind, int row, int column) const {
        const Key key{int(kind), row, column};
        if (QAccessibleInterface* known = cached(key)) return known;
        auto* made = new TableCell(view(), _rows, kind, row, column);
        _cells[key] = QAccessible::registerAccessibleInterface(made);
        return made;
    }
    QAccessibleInterface* cached(const Key& key) const {
        for (int pass = 0; pass < 2; ++pass) {
            const auto it = _cells.find(key);
            if (it == _cells.end()) return nullptr;
            auto* c = static_cast<TableCell*>(QAccessible::accessibleInterface(it->second));
            if (c && c->isValid() && c->key() == key) return c;
            // Rows came or went since: every cell moves to where its row is now.
            rekey();
        }
        return nullptr;
    }
    void rekey() const {
        std::map<Key, QAccessible::Id> now;
        for (const auto& [key, id] : _cells) {
            auto* c = static_cast<TableCell*>(QAccessible::accessibleInterface(id));
            if (!c) continue;
            if (!c->isValid() || !now.emplace(c->key(), id).second) QAccessible::deleteAccessibleInterface(id);
        }
        _cells.swap(now);
    }

    AccessibleRows* _rows;  // the view's own
    mutable std::map<Key, QAccessible::Id> _cells;
};

QList<QAccessibleInterface*> TableCell::columnHeaderCells() const {
    if (!isValid() || _kind != Kind::Data) return {};
    auto* face = dynamic_cast<TableFace*>(parent());
    QAccessibleInterface* header = face ? face->header_cell(_index.column()) : nullptr;
    return header ? QList<QAccessibleInterface*>{header} : QList<QAccessibleInterface*>{};
}

QAccessibleInterface* factory(const QString& class_name, QObject* object) {
    // Asked once for each class the object's class derives from: answered for its own.
    if (!object || class_name != QLatin1String(object->metaObject()->className())) return nullptr;
    auto* view = qobject_cast<QTableView*>(object);
    auto* rows = dynamic_cast<AccessibleRows*>(object);
    return view && rows ? new TableFace(view, rows) : nullptr;
}

}  // namespace

void install_table_accessible() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(factory); });
}

void say_current_cell(QTableView* view) {
    const QModelIndex current = view->currentIndex();
    if (!view->hasFocus() || !current.isValid()) return;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(view);
    QAccessibleTableInterface* table = face ? face->tableInterface() : nullptr;
    QAccessibleInterface* cell = table ? table->cellAt(current.row(), current.column()) : nullptr;
    if (!cell) return;
    QAccessibleEvent focus(view, QAccessible::Focus);
    focus.setChild(face->indexOfChild(cell));
    QAccessible::updateAccessibility(&focus);
}

}  // namespace nimbex
