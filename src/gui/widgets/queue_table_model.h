#pragma once
// The rows behind a QueueTable: one record per task id in the order the ids were added, with an
// id-to-row index so every update finds its row without a scan. Rows own no widgets; the table's
// delegates draw the check box, the progress bar and the row buttons.

#include <functional>
#include <unordered_map>
#include <vector>

#include <QAbstractTableModel>
#include <QString>

namespace nimbex {

// How a row's pause or play button is drawn.
enum class ButtonLook { Default, PlayGlow, PauseGlow };

struct QueueRow {
    int id = 0;
    QString name;
    QString size;
    QString status;
    QString speed;
    double progress = 0.0;
    bool checked = false;
    ButtonLook play = ButtonLook::Default;
    ButtonLook pause = ButtonLook::Default;
};

class QueueTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Select = 0, Name, Size, Status, Progress, Speed, Actions, ColumnCount };
    // Extra roles the delegates read.
    enum Role { ProgressRole = Qt::UserRole + 1, PlayLookRole, PauseLookRole, TaskIdRole };

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // What the Status column shows for a stored status (the stored word stays what pages compare),
    // and the header labels; both unchanged until a page gives its texts.
    void set_status_display(std::function<QString(const QString&)> display);
    void set_header_labels(const QStringList& labels);

    // Row of a task id, or -1.
    int row_of(int id) const;
    const QueueRow& at(int row) const { return _rows[static_cast<size_t>(row)]; }
    int size() const { return static_cast<int>(_rows.size()); }

    // Appends a fresh row, or resets the row an id already has (a reused id never leaves a
    // second, unreachable row behind). Returns the row.
    int add(int id, const QString& name, const QString& size);
    void set_status(int row, const QString& status);
    void set_progress(int row, double progress);
    void set_speed(int row, const QString& speed);
    void set_looks(int row, ButtonLook play, ButtonLook pause);
    void set_checked(int row, bool checked);
    void set_all_checked(bool checked);
    // Removes the rows of these ids (unknown ids are skipped); the rows below move up.
    void remove_ids(const std::vector<int>& ids);

private:
    void cell_changed(int row, int column);

    std::vector<QueueRow> _rows;
    std::function<QString(const QString&)> _status_display;
    QStringList _headers;
    std::unordered_map<int, int> _index;  // task id -> row
};

}  // namespace nimbex
