/*
 * Shows the stored providers as table rows and writes the list back when a row is edited, with a
 * form beneath for adding a provider or testing a connection. Row r is matched with record r of
 * the stored list, since the table shows no user name or password and has to take them from there.
 * While code fills rows, _loading holds back the saves that cell signals would trigger. A test
 * runs on its own thread with copies of the form's values, and its result is posted to the GUI
 * thread, where a shared flag tells whether the page still exists.
 */
#include "src/gui/tabs/provider_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/tabs/provider_records.h"
#include "src/gui/tabs/provider_test.h"
#include "src/gui/widgets/card_page.h"
#include "src/gui/widgets/info_tooltip.h"
#include "src/gui/widgets/size_words.h"
#include "src/gui/widgets/column_fit.h"

namespace nimbex {

namespace pr = provider_records;

namespace {

// The logger is created at the first call, not during static initialisation.
const Logger& log() {
    static const Logger l("src.gui.tabs.provider_tab");
    return l;
}

// Palette of the page.
constexpr const char* DEL_BTN_STYLE =
    "QPushButton { color: #ff4444; border: 1px solid #ff4444; background: #2a1a1a; border-radius: 3px; "
    "padding: 2px 6px; font-weight: bold; font-size: 11px; }"
    "QPushButton:hover { background: #ff4444; color: white; }";
constexpr const char* SSL_CELL_STYLE = "background: transparent;";
// Narrow fixed columns: the header keeps its text inside them.
constexpr const char* TABLE_STYLE = "QHeaderView::section { padding: 6px 2px; }";
// Row combos sit in a 110 px column: little padding and a narrow arrow.
constexpr const char* ROW_COMBO_STYLE =
    "QComboBox { padding: 1px 2px 1px 6px; } QComboBox::drop-down { width: 14px; }";
// Also counts in the table's minimum height, where three rows take 102 pixels.
constexpr int ROW_HEIGHT = 34;

// The order is shared with the header labels and, from COL_PORT on, with the width list in
// _setup_ui; a column that is moved or added has to change in all three.
enum Col { COL_NAME = 0, COL_HOST, COL_PORT, COL_SSL, COL_CONNS, COL_SPEED, COL_USAGE, COL_ACTIONS, COL_COUNT };

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

// Port and connection cells are edited with spin boxes in the form's ranges.
class RangeDelegate : public QStyledItemDelegate {
public:
    RangeDelegate(int lo, int hi, QObject* parent) : QStyledItemDelegate(parent), _lo(lo), _hi(hi) {}
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
        auto* spin = new QSpinBox(parent);
        spin->setRange(_lo, _hi);
        spin->setFrame(false);
        return spin;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        auto* spin = static_cast<QSpinBox*>(editor);
        const auto v = pr::parse_whole(ss(index.data(Qt::EditRole).toString()));
        // A cell without a whole number opens at the lower bound. The spin box clamps a number
        // outside its range, so a port cell of "70000" opens at 65535.
        spin->setValue(v ? static_cast<int>(*v) : _lo);
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        auto* spin = static_cast<QSpinBox*>(editor);
        // Typed digits that the spin box has not yet taken over are read now, so value() returns
        // what the user sees.
        spin->interpretText();
        model->setData(index, QString::number(spin->value()), Qt::EditRole);
    }

private:
    int _lo, _hi;
};

// The row of `widget` in column `col`, or -1 once its row is gone.
int row_of(const QTableWidget* table, int col, const QWidget* widget) {
    // Rows shift when one above them is removed, so the signal handlers keep the widget and look
    // up its present row here instead of remembering a number.
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->cellWidget(r, col) == widget) return r;
    return -1;
}

// The table's own cell under a row's tick box, list or button reads what the control shows: a
// screen reader walking the row with the arrows reads the cells, not the controls on them. The
// item only stands in for the control: nothing to draw, edit or store.
void speak_cell(QTableWidget* table, int row, int col, const QString& words) {
    // No edit of the provider's record: the table's cell signals stay quiet.
    const QSignalBlocker quiet(table);
    // These items lie under cell widgets. Without the blocker, setting one would emit cellChanged,
    // and _on_cell_changed would store the list an extra time for a change of spoken text.
    QTableWidgetItem* item = table->item(row, col);
    if (!item) {
        item = new QTableWidgetItem();
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table->setItem(row, col, item);
    }
    if (item->data(Qt::AccessibleTextRole).toString() != words) item->setData(Qt::AccessibleTextRole, words);
}

// Copies the present state of the three controls into the cells beneath them. It has to run again
// after each change of a control; a row of -1 from row_of is ignored, and so is a control that is
// not there yet.
void speak_cells(QTableWidget* table, int row, const PageContext& ctx) {
    if (row < 0) return;
    QWidget* ssl_cell = table->cellWidget(row, COL_SSL);
    if (auto* cb = ssl_cell ? ssl_cell->findChild<QCheckBox*>() : nullptr)
        speak_cell(table, row, COL_SSL, ctx._t(cb->isChecked() ? "a11y.on" : "a11y.off"));
    if (auto* usage = qobject_cast<QComboBox*>(table->cellWidget(row, COL_USAGE)))
        speak_cell(table, row, COL_USAGE, usage->currentText());
    if (auto* del = qobject_cast<QPushButton*>(table->cellWidget(row, COL_ACTIONS)))
        speak_cell(table, row, COL_ACTIONS, spoken_words(del->text()));
}

// The returned layout has no parent yet; the form row it is added to takes it over together with
// both widgets.
QHBoxLayout* with_info(QWidget* field, const QString& tip) {
    auto* row = new QHBoxLayout();
    row->addWidget(field);
    row->addWidget(new InfoTooltip(tip));
    return row;
}

}  // namespace

ProviderTab::ProviderTab(const PageContext& ctx, QWidget* parent)
    : Page(ctx, parent), _config(ctx.config), _tr(ctx.translator), _alive(std::make_shared<bool>(true)) {
    setObjectName("providerTab");
    _setup_ui();
    // Comes after _setup_ui because loading inserts rows into the table made there.
    _load_providers();
}

ProviderTab::~ProviderTab() {
    *_alive = false;
    // A test still waiting on its server owns what it uses; it is not waited for.
    if (_test_thread.joinable() && !_test_thread.join_for(std::chrono::milliseconds(0))) _test_thread.detach();
}

void ProviderTab::_setup_ui() {
    // On a small screen the page scrolls rather than squeezing the table to a row or two.
    QVBoxLayout* layout = card_page::scrolling_column(this);
    // Made where they stay (the column's widget): placing a styled part later styles it again.
    QWidget* column = layout->parentWidget();

    _table = new QTableWidget(0, COL_COUNT, column);
    _table->setObjectName("providerTable");
    _table->setAccessibleName(_t("a11y.providers"));
    _table->setStyleSheet(TABLE_STYLE);
    _table->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
    _table->setHorizontalHeaderLabels({_t("prov.col_name"), _t("prov.col_host"), _t("prov.col_port"),
                                       _t("prov.col_ssl"), _t("prov.col_connections"), _t("prov.col_speed"),
                                       _t("prov.col_usage"), _t("prov.col_actions")});
    QHeaderView* header = _table->horizontalHeader();
    header->setSectionResizeMode(COL_NAME, QHeaderView::Stretch);
    header->setSectionResizeMode(COL_HOST, QHeaderView::Stretch);
    const int widths[] = {60, 60, 100, 110, 110, 70};
    // The list starts at the port column, hence the subtraction: COL_SPEED is 5 and COL_PORT 2, so
    // the speed column gets widths[3], which is 110.
    for (int col = COL_PORT; col < COL_COUNT; ++col) {
        header->setSectionResizeMode(col, QHeaderView::Fixed);
        _table->setColumnWidth(col, widths[col - COL_PORT]);
    }
    // The widths are minimums: "Действия" and "Удалить" need more than 70 pixels.
    fit_columns(_table, {COL_SPEED});
    // A view does not take ownership of its delegates, so the table is passed as the parent and
    // deletes them with itself.
    _table->setItemDelegateForColumn(COL_PORT, new RangeDelegate(pr::PORT_MIN, pr::PORT_MAX, _table));
    _table->setItemDelegateForColumn(COL_CONNS, new RangeDelegate(pr::CONNECTIONS_MIN, pr::CONNECTIONS_MAX, _table));
    // Rows loaded after this connection do emit cellChanged; it is _loading, not the order of
    // setup, that keeps them from being stored.
    connect(_table, &QTableWidget::cellChanged, this, &ProviderTab::_on_cell_changed);
    // Room for the header and three providers.
    _table->setMinimumHeight(_table->horizontalHeader()->sizeHint().height() + 3 * ROW_HEIGHT + 2 * _table->frameWidth());
    layout->addWidget(_table);

    auto* group = new QGroupBox(_t("prov.form_title"), column);
    auto* form = new QFormLayout(group);
    _name_input = new QLineEdit();
    _name_input->setObjectName("provName");
    _name_input->setPlaceholderText(_t("prov.ph_name"));
    form->addRow(_t("prov.lbl_name"), _name_input);
    _host_input = new QLineEdit();
    _host_input->setObjectName("provHost");
    _host_input->setPlaceholderText("news.example.com");
    form->addRow(_t("prov.lbl_host"), _host_input);
    _port_spin = new QSpinBox();
    _port_spin->setObjectName("provPort");
    _port_spin->setRange(pr::PORT_MIN, pr::PORT_MAX);
    _port_spin->setValue(pr::DEFAULT_PORT);
    form->addRow(_t("prov.lbl_port"), _port_spin);
    _user_input = new QLineEdit();
    _user_input->setObjectName("provUser");
    form->addRow(_t("prov.lbl_username"), _user_input);
    _pass_input = new QLineEdit();
    _pass_input->setObjectName("provPass");
    _pass_input->setEchoMode(QLineEdit::Password);
    form->addRow(_t("prov.lbl_password"), _pass_input);
    _ssl_cb = new QCheckBox(_t("prov.use_ssl"));
    _ssl_cb->setObjectName("provSsl");
    _ssl_cb->setChecked(true);
    form->addRow(_ssl_cb);
    _conn_spin = new QSpinBox();
    _conn_spin->setObjectName("provConns");
    _conn_spin->setRange(pr::CONNECTIONS_MIN, pr::CONNECTIONS_MAX);
    _conn_spin->setValue(pr::DEFAULT_CONNECTIONS);
    form->addRow(_t("prov.lbl_connections"), with_info(_conn_spin, _t("prov.tip_connections")));
    _speed_spin = new QSpinBox();
    _speed_spin->setObjectName("provSpeed");
    _speed_spin->setRange(pr::SPEED_MIN, pr::SPEED_MAX);
    _speed_spin->setSuffix(" " + unit_word(ctx().translator, SizeUnit::KB, true));
    // A spin box shows this text in place of its minimum. SPEED_MIN is 0, so a limit of 0 reads as
    // unlimited.
    _speed_spin->setSpecialValueText(_t("prov.unlimited"));
    _speed_spin->setValue(0);
    form->addRow(_t("prov.lbl_speed"), with_info(_speed_spin, _t("prov.tip_speed")));
    _usage_combo = new QComboBox();
    _usage_combo->setObjectName("provUsage");
    // The visible text is translated while the item data holds the plain usage value. Records are
    // made from the data, so the interface language does not reach the store.
    for (const char* usage : pr::USAGE_KEYS) _usage_combo->addItem(_t(pr::usage_i18n(usage)), QString(usage));
    _usage_combo->setCurrentIndex(0);
    form->addRow(_t("prov.lbl_usage"), with_info(_usage_combo, _t("prov.tip_usage")));
    layout->addWidget(group);

    auto* buttons = new QHBoxLayout();
    _add_btn = new QPushButton(_t("prov.btn_add"));
    _add_btn->setObjectName("primaryButton");
    connect(_add_btn, &QPushButton::clicked, this, [this] { _add_provider(); });
    _test_btn = new QPushButton(_t("prov.btn_test"));
    _test_btn->setObjectName("providerTestBtn");
    connect(_test_btn, &QPushButton::clicked, this, [this] { _test_connection(); });
    buttons->addWidget(_add_btn);
    buttons->addWidget(_test_btn);
    buttons->addStretch();
    layout->addLayout(buttons);
}

// ---- rows

void ProviderTab::_fill_row(int row, const QString& name, const QString& host, long long port, bool ssl,
                            long long connections, long long speed, const std::string& usage) {
    // Setting this item emits cellChanged, and _on_cell_changed names the row's controls before a
    // new row has any. That early call finds nothing to name, which is why _name_row_controls is
    // called again at the end.
    _table->setItem(row, COL_NAME, new QTableWidgetItem(name));
    _table->setItem(row, COL_HOST, new QTableWidgetItem(host));
    _table->setItem(row, COL_PORT, new QTableWidgetItem(QString::number(port)));
    _set_ssl_checkbox(row, ssl);
    _table->setItem(row, COL_CONNS, new QTableWidgetItem(QString::number(connections)));
    // Zero is shown as a word and any other limit as a bare number. parse_speed turns both back
    // when the row is stored: "500" gives 500, and the word gives 0.
    _table->setItem(row, COL_SPEED, new QTableWidgetItem(speed == 0 ? _t("prov.unlimited") : QString::number(speed)));
    _set_usage_combo(row, usage);
    _set_del_btn(row);
    _name_row_controls(row);
}

// A row's tick box, list and button, for a screen reader: their column (or action) and the
// provider's name.
void ProviderTab::_name_row_controls(int row) {
    QTableWidgetItem* name_item = _table->item(row, COL_NAME);
    // The name item can be missing, in which case the controls are named with an empty provider
    // name.
    const QString name = name_item ? name_item->text() : QString();
    auto column = [this](int col) {
        QTableWidgetItem* header = _table->horizontalHeaderItem(col);
        return header ? header->text() : QString();
    };
    // The tick box sits centred in a cell of its own, which a screen reader meets on its way to it.
    if (QWidget* ssl_cell = _table->cellWidget(row, COL_SSL)) {
        ssl_cell->setAccessibleName(name_for(ctx(), column(COL_SSL), name));
        if (auto* cb = ssl_cell->findChild<QCheckBox*>()) cb->setAccessibleName(ssl_cell->accessibleName());
    }
    if (QWidget* usage = _table->cellWidget(row, COL_USAGE))
        usage->setAccessibleName(name_for(ctx(), column(COL_USAGE), name));
    if (auto* del = qobject_cast<QPushButton*>(_table->cellWidget(row, COL_ACTIONS)))
        del->setAccessibleName(name_for(ctx(), del->text(), name));
    // Called from here, the spoken cell texts and the focus order are renewed together with the
    // names, so a caller that has replaced a control needs just this one method.
    speak_cells(_table, row, ctx());
    _order_row_controls(row);
}

// Tab meets a row's controls where they stand: right after the row above (the table for the first
// row), not after the form below, where controls made later would fall in the focus chain.
void ProviderTab::_order_row_controls(int row) {
    // The widget that takes the keyboard focus in a cell: for the SSL column it is the tick box
    // inside the container, for the others the cell widget itself. A cell without a control gives
    // null and is passed over.
    auto stop = [this](int r, int col) -> QWidget* {
        QWidget* cell = _table->cellWidget(r, col);
        if (!cell) return nullptr;
        if (col == COL_SSL) return cell->findChild<QCheckBox*>();
        return cell;
    };
    QWidget* before = _table;
    // Searches upwards for the nearest row that has a control and takes its rightmost one. For row
    // 2 that is normally the delete button of row 1; if no row above has a control, the table
    // stays the anchor.
    for (int r = row - 1; r >= 0 && before == _table; --r)
        for (int col : {COL_ACTIONS, COL_USAGE, COL_SSL})
            if (QWidget* w = stop(r, col)) {
                before = w;
                break;
            }
    for (int col : {COL_SSL, COL_USAGE, COL_ACTIONS})
        if (QWidget* w = stop(row, col)) {
            // setTabOrder places w directly behind before, so moving before along chains tick box,
            // list and button from left to right. The rows above should be in order already, as
            // this row is hung onto them.
            QWidget::setTabOrder(before, w);
            before = w;
        }
}

void ProviderTab::_set_ssl_checkbox(int row, bool checked) {
    // The container is there to centre the tick box between two stretches. It has no parent until
    // setCellWidget hands it to the table, which then owns it.
    auto* cell = new QWidget();
    cell->setStyleSheet(SSL_CELL_STYLE);
    auto* lay = new QHBoxLayout(cell);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    auto* cb = new QCheckBox();
    cb->setObjectName("sslCheckbox");
    cb->setChecked(checked);  // before the connection: building a row stores nothing
    lay->addStretch();
    lay->addWidget(cb);
    lay->addStretch();
    // The handler keeps the container because that is what cellWidget returns for this column; the
    // tick box itself would not be found by row_of.
    connect(cb, &QCheckBox::toggled, this, [this, cell](bool) {
        // Refreshes the spoken text before the list is stored, using the row the control stands in
        // now.
        speak_cells(_table, row_of(_table, COL_SSL, cell), ctx());
        _save_providers();
    });
    _table->setCellWidget(row, COL_SSL, cell);
}

bool ProviderTab::_get_ssl_checked(int row) const {
    QWidget* cell = _table->cellWidget(row, COL_SSL);
    // A row without its tick box counts as using SSL, the same default that loading applies to a
    // record without the key.
    if (!cell) return true;
    auto* cb = cell->findChild<QCheckBox*>();
    return cb ? cb->isChecked() : true;
}

void ProviderTab::_set_usage_combo(int row, const std::string& value) {
    auto* combo = new QComboBox();
    combo->setObjectName("usageCombo");
    combo->setStyleSheet(ROW_COMBO_STYLE);
    for (const char* usage : pr::USAGE_KEYS) combo->addItem(_t(pr::usage_i18n(usage)), QString(usage));
    // Set before the signal is connected, so choosing the initial entry stores nothing.
    // usage_index also accepts older labels: "Beides" selects entry 0, and the next save writes
    // "both" for it.
    combo->setCurrentIndex(pr::usage_index(value));
    connect(combo, &QComboBox::currentTextChanged, this, [this, combo](const QString&) {
        speak_cells(_table, row_of(_table, COL_USAGE, combo), ctx());
        _save_providers();
    });
    _table->setCellWidget(row, COL_USAGE, combo);
}

std::string ProviderTab::_get_usage(int row) const {
    auto* combo = qobject_cast<QComboBox*>(_table->cellWidget(row, COL_USAGE));
    if (!combo) return "both";
    const QString data = combo->currentData().toString();
    // Reads the item data, not the translated text; an entry without data counts as "both".
    return data.isEmpty() ? "both" : ss(data);
}

void ProviderTab::_set_del_btn(int row) {
    auto* btn = new QPushButton(_t("prov.btn_del"));
    btn->setObjectName("providerDelBtn");
    btn->setStyleSheet(DEL_BTN_STYLE);
    connect(btn, &QPushButton::clicked, this, [this, btn](bool) { _on_del_clicked(btn); });
    _table->setCellWidget(row, COL_ACTIONS, btn);
}

void ProviderTab::_on_del_clicked(QPushButton* button) {
    // The row goes after the click has been handled: the button is deleted with its row. Its row
    // is found again then, by the button itself, so two quick clicks never take two rows.
    QTimer::singleShot(0, this, [this, button = QPointer<QPushButton>(button)] {
        // A second quick click queues a second call. By then the first has removed the row and
        // replaced the buttons, so the pointer is either empty or names a button that no row
        // holds, and nothing more is removed.
        if (!button) return;
        for (int r = 0; r < _table->rowCount(); ++r) {
            if (_table->cellWidget(r, COL_ACTIONS) == button) {
                _remove_provider(r);
                return;
            }
        }
    });
}

void ProviderTab::_remove_provider(int row) {
    // Callers may pass any number, so a row outside the table is ignored before anything is
    // touched.
    if (row < 0 || row >= _table->rowCount()) return;
    _table->removeRow(row);
    // The stored record leaves with its row, so every other row keeps its own log-in.
    if (_config && !_loading) {
        Json stored = _config->get("providers", Json::array());
        // The copied list loses the same index as the table before the two are joined again. With
        // rows A, B and C and row 1 removed, C moves to row 1 and has to meet its own record
        // there; with B's record still in place it would be stored with B's user name and
        // password.
        if (stored.is_array() && row < static_cast<int>(stored.size())) stored.erase(stored.begin() + row);
        _store_rows(stored);
    }
    // The new buttons are named after their rows' providers again.
    for (int r = 0; r < _table->rowCount(); ++r) {
        // A replaced button is a new widget that falls in the focus chain behind the form. Going
        // from the top row down lets _name_row_controls hang each row onto one that is already in
        // order.
        _set_del_btn(r);
        _name_row_controls(r);
    }
    log().info("Provider removed at row {}", row);
}

void ProviderTab::_on_cell_changed(int row, int col) {
    // Runs even while rows are being loaded, because the names of the controls depend on the cell
    // text and not on whether anything is stored.
    if (col == COL_NAME) _name_row_controls(row);
    // Cells written by loading or adding stop here. Otherwise the first cell of a half-built row
    // would store the list with that row incomplete.
    if (_loading) return;
    log().info("Provider table cell [{},{}] changed \u2014 saving.", row, col);
    _save_providers();
}

// ---- records

void ProviderTab::_load_providers() {
    if (!_config) return;
    // Filling the rows emits cellChanged for their cells. A save at that point would see just the
    // rows inserted so far and write a shortened list over the full one.
    _loading = true;
    const Json list = _config->get("providers", Json::array());
    if (list.is_array()) {
        for (const Json& rec : list) {
            if (!rec.is_object()) continue;
            const int row = _table->rowCount();
            _table->insertRow(row);
            // Missing keys take defaults: port 563, SSL on, 10 connections, no speed limit and
            // both usages. They reach the store when the list is next saved, since rebuild writes
            // each of these keys.
            _fill_row(row, qs(json_str(rec, "name")), qs(json_str(rec, "host")),
                      json_int(rec, "port", pr::DEFAULT_PORT), json_bool(rec, "ssl", true),
                      json_int(rec, "connections", pr::DEFAULT_CONNECTIONS), json_int(rec, "speed_limit_kbps", 0),
                      json_str(rec, "usage", "both"));
        }
    }
    _loading = false;
}

void ProviderTab::reload() {
    _loading = true;
    _table->setRowCount(0);
    // Reset here as well, because _load_providers returns before it touches the flag when there is
    // no configuration.
    _loading = false;
    _load_providers();
}

void ProviderTab::_add_provider() {
    const QString name = _name_input->text().trimmed();
    const QString host = _host_input->text().trimmed();
    // Spaces alone do not count, as both texts were trimmed above. Nothing has been changed yet,
    // so the form keeps its input for another try.
    if (name.isEmpty() || host.isEmpty()) {
        dialogs().warning(this, _t("prov.form_title"), _t("prov.err_required"));
        return;
    }
    const int speed = _speed_spin->value();
    const std::string usage = ss(_usage_combo->currentData().toString());
    // The new row must not be saved from its cell signals: the user name and password are still in
    // the form alone, and _store_rows would write a record without them.
    _loading = true;
    const int row = _table->rowCount();
    _table->insertRow(row);
    _fill_row(row, name, host, _port_spin->value(), _ssl_cb->isChecked(), _conn_spin->value(), speed, usage);
    _loading = false;

    const Json record = pr::from_form(ss(name), ss(host), _port_spin->value(), _ssl_cb->isChecked(),
                                      _conn_spin->value(), ss(_user_input->text().trimmed()), ss(_pass_input->text()),
                                      speed, usage);
    if (_config) {
        // Appends the finished record directly instead of rebuilding the list from the table,
        // which has no column for the log-in. Row and record both go to the end, so later saves
        // can pair them by position. A stored value that is not an array is replaced by a new
        // list.
        _config->modify("providers", [&record](Json& list) {
            if (!list.is_array()) list = Json::array();
            list.push_back(record);
        });
    }
    // The fields are emptied after the record has been built from them, so the password no longer
    // stands in the form.
    _name_input->clear();
    _host_input->clear();
    _user_input->clear();
    _pass_input->clear();
    _port_spin->setValue(pr::DEFAULT_PORT);
    _conn_spin->setValue(pr::DEFAULT_CONNECTIONS);
    _speed_spin->setValue(0);
    _usage_combo->setCurrentIndex(0);
    log().info("Provider added: {} ({})", ss(name), ss(host));
}

void ProviderTab::_save_providers() {
    if (!_config || _loading) return;
    // The list is read afresh for each save, so the log-ins and the keys the table does not show
    // come from the present store.
    _store_rows(_config->get("providers", Json::array()));
}

// Uses _config without a check; both callers test it first. The table decides how many records are
// written, so stored entries beyond the last row are dropped, and a caller that removes a row must
// remove its record from `stored` as well.
void ProviderTab::_store_rows(const Json& stored) {
    Json list = Json::array();
    for (int r = 0; r < _table->rowCount(); ++r) {
        pr::RowValues row;
        // A cell without an item is kept apart from an empty one: for port and connections,
        // rebuild gives the first the default and lets the second fall back on the stored value.
        auto text = [&](int col) -> std::optional<std::string> {
            QTableWidgetItem* item = _table->item(r, col);
            if (!item) return std::nullopt;
            return ss(item->text());
        };
        row.name = text(COL_NAME).value_or("");
        row.host = text(COL_HOST).value_or("");
        row.port_text = text(COL_PORT);
        row.connections_text = text(COL_CONNS);
        row.ssl = _get_ssl_checked(r);
        row.speed_text = text(COL_SPEED).value_or("0");
        row.usage = _get_usage(r);
        // A row past the end of the stored list gets no earlier record and so no user name or
        // password. The pointer leads into `stored`, which outlives the loop, and rebuild copies
        // what it needs.
        const Json* before = (stored.is_array() && r < static_cast<int>(stored.size())) ? &stored[r] : nullptr;
        list.push_back(pr::rebuild(row, before));
    }
    _config->set("providers", std::move(list));
}

// ---- connection test

bool ProviderTab::test_running() const { return !_test_btn->isEnabled(); }

void ProviderTab::_test_connection() {
    ProviderTestInput input;
    input.host = ss(_host_input->text().trimmed());
    input.port = _port_spin->value();
    input.username = ss(_user_input->text().trimmed());
    input.password = ss(_pass_input->text());  // as typed: as the record keeps it and the engine sends it
    input.tls = _ssl_cb->isChecked();
    // Checked before the button is disabled and the thread started, so leaving here has nothing to
    // undo.
    if (input.host.empty()) {
        dialogs().warning(this, _t("prov.btn_test"), _t("prov.err_no_host"));
        return;
    }
    // A thread left from an earlier test is joined before its handle is used again.
    if (_test_thread.joinable()) _test_thread.join();
    log().info("Testing NNTP connection to {}:{} (SSL={})", input.host, input.port, input.tls ? "True" : "False");
    if (!input.tls && !input.username.empty())
        log().warning("NNTP test to {}:{} logs in over a plain connection: the password travels unencrypted.",
                      input.host, input.port);
    // Disabled before the thread starts. This is also the state test_running reads, so no second
    // flag has to be kept in step.
    _test_btn->setEnabled(false);
    // The thread works on copies and does not read the page's members, since the page may be
    // destroyed while the server is still awaited.
    QPointer<ProviderTab> self(this);
    std::shared_ptr<bool> alive = _alive;
    const auto timeout = _test_timeout;
    _test_thread = NamedThread(
        "ProviderTest",
        [self, alive, input, timeout] {
            // Blocks on the worker thread, so the window stays responsive during the test.
            const ProviderTestResult result = run_provider_test(input, timeout);
            QCoreApplication* app = QCoreApplication::instance();
            // Without an application object there is no event loop to deliver to, and the result
            // is dropped.
            if (!app) return;
            // Queued to the application's thread because widgets may be used there and nowhere
            // else. The application serves as context instead of the page, which may be gone by
            // then.
            QMetaObject::invokeMethod(app, [self, alive, input, result] {
                // The destructor clears the flag on the same thread that runs this check, so the
                // plain bool needs no lock.
                if (!*alive || !self) return;
                self->_show_test_result(input.host, input.port, result.ok, result.ms, result.welcome, result.error);
            });
        },
        "src.gui.tabs.provider_tab");
}

void ProviderTab::_show_test_result(const std::string& host, int port, bool ok, const std::string& ms,
                                    const std::string& welcome, const std::string& error) {
    // The worker posts its result as its last step, so this join has next to nothing to wait for.
    if (_test_thread.joinable()) _test_thread.join();
    if (ok) {
        dialogs().information(this, _t("prov.test_ok_title"),
                              _t("prov.test_ok_msg", {{"host", host}, {"port", port}, {"ms", ms}, {"welcome", welcome}}));
        log().info("NNTP test OK: {}:{} ({}ms)", host, port, ms);
    } else {
        dialogs().critical(this, _t("prov.test_fail_title"),
                           _t("prov.test_fail_msg", {{"host", host}, {"port", port}, {"err", error}}));
        log().error("NNTP test FAILED: {}:{} \u2014 {}", host, port, error);
    }
    // Enabled again after the dialog call has returned, so test_running stays true until then.
    _test_btn->setEnabled(true);
}

}  // namespace nimbex
