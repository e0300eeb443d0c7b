/*
 * Holds the task rows in a vector and a map from task id to row number, and serves them to views
 * through Qt's model interface. Callers look up a row by id, then change one field through a
 * setter that stores the value and announces the cell with dataChanged, upon which views read it
 * again through data(). The map must match the vector's order, so adding and removing rows update
 * both.
 */
#include "src/gui/widgets/queue_table_model.h"

#include <algorithm>
#include <array>

#include "src/gui/plain_text.h"

namespace nimbex {

namespace {
// Indexed by section number, so the order must follow the column enum.
const std::array<const char*, QueueTableModel::ColumnCount> HEADER_LABELS = {
    "", "Name", "Size", "Status", "Progress", "Speed", "Actions"};
}  // namespace

// The table is flat: a valid parent is a cell, and cells have no children.
int QueueTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : size(); }

int QueueTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant QueueTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= size()) return {};
    const QueueRow& r = at(index.row());
    // Answered before the column switch, so a cell in any column yields its task's id.
    if (role == TaskIdRole) return r.id;
    switch (index.column()) {
        case Select:
            if (role == Qt::CheckStateRole) return r.checked ? Qt::Checked : Qt::Unchecked;
            break;
        case Name:
            if (role == Qt::DisplayRole) return r.name;
            if (role == Qt::ToolTipRole) return plain_as_rich(r.name);
            break;
        case Size:
            if (role == Qt::DisplayRole) return r.size;
            break;
        case Status: {
            // Translation happens only on reading; the row keeps the raw status, which set_status
            // compares against.
            const QString shown = _status_display ? _status_display(r.status) : r.status;
            if (role == Qt::DisplayRole) return shown;
            if (role == Qt::ToolTipRole) return plain_as_rich(shown);
            break;
        }
            break;
        case Progress:
            if (role == ProgressRole) return r.progress;
            break;
        case Speed:
            if (role == Qt::DisplayRole) return r.speed;
            break;
        case Actions:
            if (role == PlayLookRole) return static_cast<int>(r.play);
            if (role == PauseLookRole) return static_cast<int>(r.pause);
            break;
        default: break;
    }
    return {};
}

bool QueueTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != Select || role != Qt::CheckStateRole) return false;
    // Only Qt::Checked ticks the row; a partially checked value unticks it.
    set_checked(index.row(), value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags QueueTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Text cells are read-only: an edited status would mislead every reader of the row.
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == Select) f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant QueueTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount) return {};
    // A label list shorter than the column count falls back to the English labels for the
    // remaining sections.
    if (section < _headers.size()) return _headers[section];
    return QString::fromUtf8(HEADER_LABELS[static_cast<size_t>(section)]);
}

void QueueTableModel::set_status_display(std::function<QString(const QString&)> display) {
    _status_display = std::move(display);
    // Stored statuses have not changed, but their shown words may have, so the whole column is
    // announced. An empty table has no last row to build an index from.
    if (!_rows.empty()) Q_EMIT dataChanged(index(0, Status), index(size() - 1, Status));
}

void QueueTableModel::set_header_labels(const QStringList& labels) {
    _headers = labels;
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
}

// Returns -1 for an unknown id. The setters below index the vector unchecked, so callers must rule
// that out first.
int QueueTableModel::row_of(int id) const {
    const auto it = _index.find(id);
    return it == _index.end() ? -1 : it->second;
}

int QueueTableModel::add(int id, const QString& name, const QString& size_text) {
    QueueRow fresh;
    fresh.id = id;
    fresh.name = name;
    fresh.size = size_text;
    fresh.status = QStringLiteral("Pending");
    fresh.speed = QStringLiteral("\u2014");
    if (const int row = row_of(id); row >= 0) {
        // A known id keeps its position, but everything else, including tick, progress and button
        // looks, returns to the values of a fresh row.
        _rows[static_cast<size_t>(row)] = fresh;
        Q_EMIT dataChanged(index(row, 0), index(row, ColumnCount - 1));
        return row;
    }
    const int row = size();
    // Qt requires the insertion to be announced before the data changes; the vector and the map
    // are both filled before endInsertRows lets views read the new row.
    beginInsertRows({}, row, row);
    _rows.push_back(fresh);
    _index[id] = row;
    endInsertRows();
    return row;
}

void QueueTableModel::cell_changed(int row, int column) {
    const QModelIndex i = index(row, column);
    Q_EMIT dataChanged(i, i);
}

void QueueTableModel::set_status(int row, const QString& status) {
    QueueRow& r = _rows[static_cast<size_t>(row)];
    // An unchanged value emits nothing, so repeated updates cost no repaint.
    if (r.status == status) return;
    r.status = status;
    cell_changed(row, Status);
}

void QueueTableModel::set_progress(int row, double progress) {
    // The bar's own clamp: a NaN reads as empty.
    const double v = std::max(0.0, std::min(progress, 100.0));
    QueueRow& r = _rows[static_cast<size_t>(row)];
    if (r.progress == v) return;
    r.progress = v;
    cell_changed(row, Progress);
}

void QueueTableModel::set_speed(int row, const QString& speed) {
    QueueRow& r = _rows[static_cast<size_t>(row)];
    if (r.speed == speed) return;
    r.speed = speed;
    cell_changed(row, Speed);
}

void QueueTableModel::set_looks(int row, ButtonLook play, ButtonLook pause) {
    QueueRow& r = _rows[static_cast<size_t>(row)];
    if (r.play == play && r.pause == pause) return;
    r.play = play;
    r.pause = pause;
    cell_changed(row, Actions);
}

void QueueTableModel::set_checked(int row, bool checked) {
    QueueRow& r = _rows[static_cast<size_t>(row)];
    if (r.checked == checked) return;
    r.checked = checked;
    cell_changed(row, Select);
}

void QueueTableModel::set_all_checked(bool checked) {
    if (_rows.empty()) return;
    for (QueueRow& r : _rows) r.checked = checked;
    // One signal spans the column instead of one for each row.
    Q_EMIT dataChanged(index(0, Select), index(size() - 1, Select));
}

// Unknown ids are skipped. Example with seven rows, removing rows 5, 1 and 2: sorted they are 1,
// 2, 5; row 5 goes first, then the range 1 to 2, and old rows 3, 4 and 6 are renumbered 1, 2 and
// 3.
void QueueTableModel::remove_ids(const std::vector<int>& ids) {
    std::vector<int> rows;
    rows.reserve(ids.size());
    for (int id : ids) {
        if (const int row = row_of(id); row >= 0) rows.push_back(row);
    }
    if (rows.empty()) return;
    std::sort(rows.begin(), rows.end());
    // A repeated id would otherwise have its row number removed twice, taking a neighbouring row
    // with it.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // From the bottom up, one contiguous range at a time, so the rows above keep their indices.
    size_t end = rows.size();
    while (end > 0) {
        size_t begin = end - 1;
        while (begin > 0 && rows[begin - 1] == rows[begin] - 1) --begin;
        const int first = rows[begin];
        const int last = rows[end - 1];
        beginRemoveRows({}, first, last);
        // The ids are read from the rows themselves, so this must come before the erase.
        for (int r = first; r <= last; ++r) _index.erase(_rows[static_cast<size_t>(r)].id);
        _rows.erase(_rows.begin() + first, _rows.begin() + last + 1);
        endRemoveRows();
        end = begin;
    }
    // One renumbering pass for all ranges: the rows below the first removed one moved up.
    for (size_t r = static_cast<size_t>(rows.front()); r < _rows.size(); ++r) _index[_rows[r].id] = static_cast<int>(r);
}

}  // namespace nimbex
