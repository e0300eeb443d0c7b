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

const QKeySequence TOGGLE_KEY(Qt::Key_Space);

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
    : QTableWidget(rows, columns, parent), _ctx(ctx) {
    install_table_accessible();
}

void ActionTable::set_check_column(int column, const QString& check, const QString& uncheck) {
    _check_column = column;
    _check = check;
    _uncheck = uncheck;
    setItemDelegateForColumn(column, new BoxDelegate(this));
    // Space switches the focused row's box, whichever of its cells has the focus; held down, once.
    auto* key = new QAction(this);
    key->setShortcut(TOGGLE_KEY);
    key->setShortcutContext(Qt::WidgetShortcut);
    key->setAutoRepeat(false);
    connect(key, &QAction::triggered, this, [this] { toggle_row(currentRow()); });
    addAction(key);
}

void ActionTable::add_row_action(RowAction action) {
    auto* key = new QAction(this);
    key->setShortcut(action.key);
    key->setShortcutContext(Qt::WidgetShortcut);
    key->setAutoRepeat(false);
    connect(key, &QAction::triggered, this, [this, id = action.id] {
        const int row = currentRow();
        if (row >= 0 && reader_actions(row).contains(id)) reader_do_action(id, row);
    });
    addAction(key);
    _actions.push_back(std::move(action));
}

void ActionTable::toggle_row(int row) {
    if (QTableWidgetItem* box = _box(row)) box->setCheckState(box->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

QTableWidgetItem* ActionTable::_box(int row) const {
    if (_check_column < 0 || row < 0 || row >= rowCount()) return nullptr;
    QTableWidgetItem* box = item(row, _check_column);
    return box && (box->flags() & Qt::ItemIsUserCheckable) ? box : nullptr;
}

const ActionTable::RowAction* ActionTable::_action(const QString& id) const {
    for (const RowAction& a : _actions)
        if (a.id == id) return &a;
    return nullptr;
}

QString ActionTable::_with_key(const QString& name, const QKeySequence& key) const {
    return _ctx._t("queue_table.with_key",
                   {{"action", name.toStdString()}, {"key", key.toString(QKeySequence::NativeText).toStdString()}});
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
    for (const RowAction& a : _actions) {
        if (a.column != column) continue;
        const QString name = a.name ? a.name(row) : QString();
        if (!name.isEmpty()) buttons << _with_key(name, a.key);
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

QStringList ActionTable::reader_actions(int row) const {
    QStringList ids;
    if (_box(row)) ids << QAccessibleActionInterface::toggleAction();
    for (const RowAction& a : _actions)
        if (a.name && !a.name(row).isEmpty()) ids << a.id;
    return ids;
}

QString ActionTable::reader_action_name(const QString& id, int row) const {
    if (id == QAccessibleActionInterface::toggleAction()) {
        const QTableWidgetItem* box = _box(row);
        return box ? (box->checkState() == Qt::Checked ? _uncheck : _check) : QString();
    }
    const RowAction* a = _action(id);
    return a && a->name ? a->name(row) : QString();
}

QString ActionTable::reader_action_description(const QString& id, int row) const {
    const QString name = reader_action_name(id, row);
    return name.isEmpty() ? QString() : _with_key(name, reader_action_key(id));
}

QKeySequence ActionTable::reader_action_key(const QString& id) const {
    if (id == QAccessibleActionInterface::toggleAction()) return _check_column >= 0 ? TOGGLE_KEY : QKeySequence();
    const RowAction* a = _action(id);
    return a ? a->key : QKeySequence();
}

void ActionTable::reader_do_action(const QString& id, int row) {
    if (id == QAccessibleActionInterface::toggleAction()) {
        toggle_row(row);
        return;
    }
    const RowAction* a = _action(id);
    if (!a || !a->act) return;
    // A copy: a page may add actions meanwhile.
    const std::function<void(int)> act = a->act;
    const int column = std::max(0, currentColumn());
    act(row);
    // An action that refilled the table leaves the keyboard at the same place (after a delete,
    // on the row that took the deleted one's), not on the first row Qt gives a refilled table.
    if (hasFocus() && currentRow() != row && rowCount() > 0) setCurrentCell(std::min(row, rowCount() - 1), column);
}

}  // namespace nimbex
