// The cloud backup page's lists: source rows with their status, and the history table.
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/plain_text.h"
#include "src/gui/tabs/cloud_backup_style.h"
#include "src/gui/tabs/cloud_backup_tab.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"
#include "src/gui/widgets/action_table.h"
#include "src/gui/widgets/column_fit.h"
#include "src/gui/widgets/size_words.h"
#include "src/gui/plural.h"

namespace nimbex {

using namespace cloud_backup;

namespace {

// Turns a colour constant into a QString, so that style sheets can be put together with +.
QString c(const char* colour) { return QString::fromLatin1(colour); }
QString q(const std::string& s) { return QString::fromStdString(s); }

// One entry of a settings combo: the value is what the source stores, the key names the translated
// text the user sees. Keeping them apart lets the language change without touching stored
// settings.
struct Choice {
    const char* value;
    const char* key;
};
// The order here is the order in the combo, and the first entry is what shows when a stored value
// is not in the list.
constexpr Choice kSchedules[] = {{backup::SCHED_MANUAL, "backup.sched_manual"},
                                 {backup::SCHED_24H, "backup.sched_24h"},
                                 {backup::SCHED_WEEKLY, "backup.sched_weekly"},
                                 {backup::SCHED_MONTHLY, "backup.sched_monthly"}};
constexpr Choice kModes[] = {{backup::MODE_INDIVIDUAL, "backup.mode_individual"},
                             {backup::MODE_TOGETHER, "backup.mode_together"}};
constexpr Choice kTypes[] = {{backup::TYPE_FULL, "backup.type_full"},
                             {backup::TYPE_INCREMENTAL, "backup.type_incremental"}};
constexpr Choice kCompressions[] = {{backup::COMP_NONE, "backup.comp_none"},
                                    {backup::COMP_NORMAL, "backup.comp_normal"},
                                    {backup::COMP_ULTRA, "backup.comp_ultra"}};

const QString kOrangeStatus = "color: " + c(_ORANGE) + "; font-size: 11px; font-weight: bold;";
const QString kGreenStatus = "color: " + c(_GREEN) + "; font-size: 11px; font-weight: bold;";

}  // namespace

namespace {

// The status label of a source: changed (with or without subfolders), backed up, or ready.
void apply_status(QLabel* label, const backup::Source* rec,
                  const PageContext& ctx) {
    const auto t = [&ctx](const char* key, const Json& values) { return ctx._t(key, values); };
    // A null record, for a path no longer in the source list, is shown with the defaults of a new
    // source.
    const backup::Source defaults;
    const backup::Source& s = rec ? *rec : defaults;
    // Changes are tested before the backup date, so a source that was backed up and then changed
    // shows as changed. With 2 changed subfolders and 7 changed files the label counts 2 and the
    // tooltip gives the total of 7. The flag is tested as well as the list, since a finished
    // backup resets only the flag.
    if (s.has_changes && !s.changed_subs.empty()) {
        label->setText(t("bk.folder_count", {{"count", s.changed_subs.size()}}));
        QStringList lines;
        for (const auto& sub : s.changed_subs) lines << QStringLiteral("  • ") + q(sub);
        // Subfolder names are outside text: the tooltip shows them literally.
        set_plain_tooltip(label, t("backup.tooltip_changes_in", Json::object()) + "\n" + lines.join("\n") + "\n\n" +
                                     _tn(ctx, "backup.tooltip_files_total", s.change_count));
        label->setStyleSheet(kOrangeStatus);
    } else if (s.has_changes) {
        // Changed without a list of subfolders: the label itself counts files here, not folders.
        label->setText(t("bk.change_count", {{"count", s.change_count}}));
        label->setToolTip(_tn(ctx, "backup.tooltip_files_changed", s.change_count));
        label->setStyleSheet(kOrangeStatus);
    } else if (!s.last_backup.empty()) {
        label->setText(t("backup.status_backed_up", Json::object()));
        label->setToolTip(t("backup.tooltip_no_changes", Json::object()));
        label->setStyleSheet(kGreenStatus);
    } else {
        label->setText(t("backup.status_ready", Json::object()));
        label->setToolTip(t("backup.tooltip_no_backup_yet", Json::object()));
        label->setStyleSheet(kGreenStatus);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Source rows

void CloudBackupTab::_refresh_sources() {
    // takeAt hands over the layout item but not its widget, so both have to be released. Taking
    // index 0 each time empties the layout without skipping items as the rest move up.
    while (QLayoutItem* item = _sources_container->takeAt(0)) {
        // Deferred: this may run inside the click handler of a row's own button.
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // The hint sits in the same layout as the rows would. Code that walks this layout therefore
    // has to check that an item really is a SourceRow.
    if (_backup_sources.empty()) {
        auto* hint = new QLabel(_t("backup.no_sources"));
        hint->setAlignment(Qt::AlignCenter);
        hint->setStyleSheet("color: " + c(_TEXT_DIM) +
                            "; font-size: 13px; padding: 20px; background: transparent; border: none;");
        _sources_container->addWidget(hint);
        return;
    }
    // A row is given only the path and looks the record up itself, so no row holds a pointer into
    // the vector.
    for (const auto& s : _backup_sources) _sources_container->addWidget(_create_source_row(q(s.path)));
}

// Builds one row: a header with tick box, names, schedule, status and buttons, and below it a
// settings panel that starts hidden. The controls are filled from the record first and connected
// last; from then on handlers find the source by its path.
SourceRow* CloudBackupTab::_create_source_row(const QString& folder_path) {
    const backup::Source defaults;
    const backup::Source* found = _get_source_data(folder_path);
    // Valid only while the row is being built. The handlers below must not capture it, since the
    // source list may change during the row's life.
    const backup::Source& rec = found ? *found : defaults;

    auto* row = new SourceRow;
    // The row's link to its source: the status refresh and the selection both read it.
    row->_bk_path = folder_path;
    row->setStyleSheet("QFrame { background: #13132a; border: 1px solid " + c(_BORDER) +
                       "; border-radius: 8px; }QFrame > QLabel { border: none; background: transparent; }");
    auto* outer = new QVBoxLayout(row);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QWidget;
    header->setStyleSheet("background: transparent; border: none;");
    auto* hl = new QHBoxLayout(header);
    hl->setContentsMargins(12, 8, 12, 8);
    row->_bk_checkbox = new QCheckBox;
    row->_bk_checkbox->setObjectName("bkSourceCheck");
    // Each control of a row says which folder it belongs to.
    auto spoken = [this, &folder_path](const QString& what) { return name_for(ctx(), what, folder_path); };
    row->_bk_checkbox->setAccessibleName(spoken(_t("a11y.include_in_backup")));
    // The tick lives only in this widget and is not part of the stored source, so a newly built
    // row starts ticked.
    row->_bk_checkbox->setChecked(true);
    row->_bk_checkbox->setStyleSheet("QCheckBox { background: transparent; }");
    hl->addWidget(row->_bk_checkbox);
    auto* names = new QVBoxLayout;
    const std::string last = paths::name(folder_path.toStdString());
    auto* name_label = new QLabel;
    name_label->setObjectName("bkSourceName");
    // A path without a last part, as a root folder may be, is shown in full so the name is not
    // blank. Both labels are set as plain text because a folder name may contain characters that
    // QLabel would otherwise read as markup.
    set_plain_text(name_label, last.empty() ? folder_path : q(last));
    name_label->setStyleSheet("color: " + c(_TEXT) + "; font-size: 13px; font-weight: bold;");
    auto* path_label = new QLabel;
    path_label->setObjectName("bkSourcePath");
    set_plain_text(path_label, folder_path);
    path_label->setStyleSheet("color: " + c(_TEXT_DIM) + "; font-size: 11px;");
    names->addWidget(name_label);
    names->addWidget(path_label);
    hl->addLayout(names, 1);

    auto fill = [this](QComboBox* combo, const auto& choices, const std::string& value) {
        for (const auto& ch : choices) combo->addItem(_t(ch.key), QString::fromUtf8(ch.value));
        // A stored value that is not among the choices gives -1. The combo then stays on its first
        // entry, and the source keeps its own value until the user picks another.
        const int i = combo->findData(q(value));
        if (i >= 0) combo->setCurrentIndex(i);
    };
    row->_bk_schedule = _styled_combo({});
    row->_bk_schedule->setObjectName("bkSchedule");
    row->_bk_schedule->setAccessibleName(spoken(_t("a11y.schedule")));
    fill(row->_bk_schedule, kSchedules, rec.schedule);
    row->_bk_schedule->setFixedWidth(140);
    hl->addWidget(row->_bk_schedule);
    // Only a first text; apply_status replaces it before the row is returned.
    row->_bk_status = new QLabel(_t("backup.status_ready"));
    row->_bk_status->setObjectName("bkStatus");
    row->_bk_status->setMinimumWidth(120);  // a longer translation widens it
    hl->addWidget(row->_bk_status);
    auto* gear = new QPushButton("⚙");
    gear->setObjectName("bkGearBtn");
    gear->setFixedSize(24, 24);
    gear->setCursor(Qt::PointingHandCursor);
    gear->setToolTip(_t("backup.folder_settings"));
    gear->setAccessibleName(spoken(_t("backup.folder_settings")));
    gear->setStyleSheet(
        "QPushButton#bkGearBtn { background: transparent; color: #8888aa; border: none; font-size: 14px; padding: 0; "
        "min-width: 24px; max-width: 24px; min-height: 24px; max-height: 24px; }QPushButton#bkGearBtn:hover { "
        "color: #00d4ff; }");
    hl->addWidget(gear);
    auto* remove = new QPushButton("✕");
    remove->setObjectName("bkRemoveSource");
    remove->setAccessibleName(spoken(_t("a11y.remove")));
    remove->setFixedSize(24, 24);
    remove->setStyleSheet(
        "QPushButton#bkRemoveSource { background: transparent; color: #555577; border: 1px solid #2a2a44; "
        "border-radius: 12px; font-size: 11px; font-weight: bold; padding: 0; min-width: 24px; max-width: 24px; "
        "min-height: 24px; max-height: 24px; }QPushButton#bkRemoveSource:hover { background: #ff5252; color: "
        "white; border-color: #ff5252; }");
    hl->addWidget(remove);
    outer->addWidget(header);

    auto* panel = new QWidget;
    panel->setObjectName("bkSourcePanel");
    panel->setStyleSheet("background: #0f0f1e; border: none; border-top: 1px solid " + c(_BORDER) + ";");
    auto* pl = new QHBoxLayout(panel);
    pl->setContentsMargins(16, 8, 16, 10);
    pl->setSpacing(16);
    // Puts a caption above a control and uses the same words, with the folder, as the control's
    // spoken name, so the seen and the heard name cannot drift apart. The control must have been
    // created before the call.
    auto column = [&](const char* caption_key, QWidget* control) {
        auto* col = new QVBoxLayout;
        auto* caption = new QLabel(_t(caption_key));
        caption->setStyleSheet("color: " + c(_TEXT_DIM) + "; font-size: 11px; background: transparent; border: none;");
        col->addWidget(caption);
        col->addWidget(control);
        control->setAccessibleName(spoken(caption->text()));
        pl->addLayout(col);
    };
    row->_bk_mode = _styled_combo({});
    row->_bk_mode->setObjectName("bkMode");
    fill(row->_bk_mode, kModes, rec.mode);
    column("backup.backup_mode", row->_bk_mode);
    row->_bk_type = _styled_combo({});
    row->_bk_type->setObjectName("bkType");
    fill(row->_bk_type, kTypes, rec.type);
    row->_bk_type->setToolTip(_t("backup.tip_backup_type"));
    column("backup.backup_type", row->_bk_type);
    row->_bk_compression = _styled_combo({});
    row->_bk_compression->setObjectName("bkCompression");
    fill(row->_bk_compression, kCompressions, rec.compression);
    column("backup.compression", row->_bk_compression);
    row->_bk_volume = new QSpinBox;
    row->_bk_volume->setObjectName("bkVolume");
    row->_bk_volume->setRange(10, 2000);
    row->_bk_volume->setSuffix(" " + unit_word(ctx().translator, SizeUnit::MB));
    // Clamped while still a long long, so the cast to int cannot cut off a huge value. A stored
    // 5000 shows as 2000 and a stored 5 as 10. Nothing is connected yet, so the stored number
    // itself stays as it was.
    row->_bk_volume->setValue(static_cast<int>(std::clamp<long long>(rec.volume_mb, 10, 2000)));
    row->_bk_volume->setStyleSheet("QSpinBox { background: " + c(_BG_DARK) + "; color: " + c(_TEXT) +
                                   "; border: 1px solid " + c(_BORDER) + "; border-radius: 4px; padding: 4px; }");
    column("backup.volume_size", row->_bk_volume);
    panel->hide();
    row->_bk_panel = panel;
    outer->addWidget(panel);

    // Connected only now: filling the controls above fires no handler and saves nothing.
    const QString path = folder_path;
    // The schedule has its own handler because a change is also written to the log; the panel's
    // settings are saved without a message.
    connect(row->_bk_schedule, &QComboBox::currentIndexChanged, this, [this, path, combo = row->_bk_schedule] {
        _on_schedule_changed(path, combo->currentData().toString());
    });
    // The key has to be spelled as in _update_source_setting, which matches it as text. The value
    // passed on is the entry's stored data, not its translated caption.
    auto setting = [this, path](QComboBox* combo, const QString& key) {
        connect(combo, &QComboBox::currentIndexChanged, this,
                [this, path, combo, key] { _update_source_setting(path, key, combo->currentData()); });
    };
    setting(row->_bk_mode, "mode");
    setting(row->_bk_type, "type");
    setting(row->_bk_compression, "compression");
    connect(row->_bk_volume, &QSpinBox::valueChanged, this,
            [this, path](int v) { _update_source_setting(path, "volume_mb", v); });
    // This handler ends up rebuilding the list, which removes the row the button sits in. The
    // deferred deletion in _refresh_sources keeps the button alive until the click has been
    // handled.
    connect(remove, &QPushButton::clicked, this, [this, path] { _remove_source(path); });
    // isHidden tells whether the panel itself was hidden. isVisible would also be false while the
    // page around it is not showing, and the toggle would then go wrong. The panel is the context,
    // so the connection ends with it.
    connect(gear, &QPushButton::clicked, panel, [panel] { panel->setVisible(panel->isHidden()); });

    apply_status(row->_bk_status, found, ctx());
    return row;
}

// Changes the labels in place instead of rebuilding the rows, so ticks and open settings panels
// survive a finished backup or scan.
void CloudBackupTab::_update_source_status_labels() {
    for (int i = 0; i < _sources_container->count(); ++i) {
        QLayoutItem* item = _sources_container->itemAt(i);
        // The cast gives null for the hint that stands in for an empty list, and such items are
        // passed over.
        auto* row = item ? qobject_cast<SourceRow*>(item->widget()) : nullptr;
        if (!row || row->_bk_path.isEmpty() || !row->_bk_status) continue;
        apply_status(row->_bk_status, _get_source_data(row->_bk_path), ctx());
    }
}

// Returns the paths in the order of the rows. That order matters: _start_backup takes the settings
// of the first path for the whole run.
QStringList CloudBackupTab::_get_selected_sources() const {
    QStringList out;
    for (int i = 0; i < _sources_container->count(); ++i) {
        QLayoutItem* item = _sources_container->itemAt(i);
        auto* row = item ? qobject_cast<SourceRow*>(item->widget()) : nullptr;
        if (row && row->_bk_checkbox && row->_bk_checkbox->isChecked()) out << row->_bk_path;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Source list operations

void CloudBackupTab::_add_source_folder() {
    const QString path = dialogs().existing_folder(this, _t("backup.select_folder"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return;
    // Rows, lookups and removal all identify a source by its path, so a second entry with the same
    // path could not be told from the first. The comparison is on the exact text.
    if (_get_source_data(path)) {
        _log(_t("bk.folder_exists"));
        return;
    }
    // Everything but the path keeps its default, and there is no snapshot yet, so change scans
    // leave the folder out until a backup has given it one.
    backup::Source s;
    s.path = path.toStdString();
    // The vector may move its elements here, which invalidates pointers obtained from
    // _get_source_data before.
    _backup_sources.push_back(std::move(s));
    _refresh_sources();
    _save_config();
    _log(_t("bk.folder_added", {{"path", path.toStdString()}}));
}

void CloudBackupTab::_remove_source(const QString& path) {
    const std::string p = path.toStdString();
    // Only the source list is changed. Units already backed up from this folder stay in the
    // history and keep their retention warnings.
    std::erase_if(_backup_sources, [&](const backup::Source& s) { return s.path == p; });
    _refresh_sources();
    _save_config();
    _log(_t("bk.folder_removed", {{"path", p}}));
}

void CloudBackupTab::_on_schedule_changed(const QString& path, const QString& schedule) {
    if (backup::Source* s = _get_source_data(path)) s->schedule = schedule.toStdString();
    _save_config();
    // The manual setting is logged as disabled; any other is logged by its stored value, not by
    // the translated caption.
    const QString label = schedule == backup::SCHED_MANUAL ? _t("bk.sched_disabled") : schedule;
    _log(_t("bk.schedule_changed", {{"name", paths::name(path.toStdString())}, {"label", label.toStdString()}}));
}

void CloudBackupTab::_update_source_setting(const QString& path, const QString& key, const QVariant& value) {
    // Unknown keys change nothing, and neither does a path that has left the list. Combo values
    // arrive as text and the volume size as a number, so each branch converts the variant to the
    // type of its own field.
    if (backup::Source* s = _get_source_data(path)) {
        if (key == "mode") s->mode = value.toString().toStdString();
        else if (key == "type") s->type = value.toString().toStdString();
        else if (key == "compression") s->compression = value.toString().toStdString();
        else if (key == "volume_mb") s->volume_mb = value.toLongLong();
        else if (key == "schedule") s->schedule = value.toString().toStdString();
    }
    _save_config();
}

// ---------------------------------------------------------------------------------------------
// History table

void CloudBackupTab::_build_history_card(QVBoxLayout* parent_layout) {
    // Builds the empty table once; rows come later from _refresh_history_table. The column order
    // set here is relied on by number elsewhere: the name in column 0 is the key into the history,
    // and column 5 holds the buttons.
    auto [card, layout] = _card(_t("backup.history_title"), parent_layout->parentWidget());
    _bk_table = new ActionTable(ctx(), 0, 6);
    _bk_table->setObjectName("bkHistoryTable");
    _bk_table->setAccessibleName(_t("a11y.backup_history"));
    _add_history_actions();
    _bk_table->setHorizontalHeaderLabels({_t("backup.col_name"), _t("backup.col_size"), _t("backup.col_date"),
                                          _t("backup.col_status"), _t("backup.col_progress"),
                                          _t("backup.col_actions")});
    _bk_table->setAlternatingRowColors(true);
    _bk_table->verticalHeader()->setVisible(false);
    // 36 px leave room for the 30 px buttons, and five such rows take 180 of the table's 220 px,
    // which leaves 40 for the header and frame.
    _bk_table->verticalHeader()->setDefaultSectionSize(36);
    _bk_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    QHeaderView* h = _bk_table->horizontalHeader();
    h->setSectionResizeMode(0, QHeaderView::Stretch);
    // Widths of columns 1 to 5, so column 1 reads index 0 and column 5 reads index 4. Column 0 is
    // missing because it stretches over what is left. The last 80 px hold the two buttons: 2 + 30
    // + 2 + 30 + 2 = 66.
    const int widths[] = {80, 140, 120, 140, 80};
    for (int col = 1; col <= 5; ++col) {
        h->setSectionResizeMode(col, QHeaderView::Fixed);
        _bk_table->setColumnWidth(col, widths[col - 1]);
    }
    fit_columns(_bk_table);
    // The scrolling page gives each widget its minimum height: the table's full 220 px (a header
    // and five rows) is its minimum too, not three rows.
    _bk_table->setFixedHeight(220);
    layout->addWidget(_bk_table);
    parent_layout->addWidget(card);
}

// A row's two buttons are the mouse's; the keyboard has their keys on the focused row, a screen
// reader their actions on the row's cells, named as the buttons are.
void CloudBackupTab::_add_history_actions() {
    // Turns a row number into the unit's name, which is its key in the history. It reads the table
    // at the time of the call, so it stays right after a refresh has reordered the rows. A row
    // that is not there gives an empty name.
    auto unit = [this](int row) {
        const QTableWidgetItem* item = _bk_table->item(row, 0);
        return item ? item->text() : QString();
    };
    ActionTable::RowAction mute;
    mute.id = QStringLiteral("Mute");
    mute.key = QKeySequence(Qt::CTRL | Qt::Key_M);
    mute.column = 5;
    // Worked out on each call, so the name follows the entry's present state: a muted entry offers
    // to unmute. If no entry is found the name is empty.
    mute.name = [this, unit](int row) {
        const QString name = unit(row);
        const backup::HistoryEntry* e = name.isEmpty() ? nullptr : _backup_history.find(name.toStdString());
        if (!e) return QString();
        return name_for(ctx(), _t(e->muted ? "backup.unmute_warning" : "backup.mute_warning"), name);
    };
    // An empty name finds no entry in _toggle_mute, which then returns without doing anything.
    mute.act = [this, unit](int row) { _toggle_mute(unit(row)); };
    _bk_table->add_row_action(std::move(mute));
    ActionTable::RowAction remove;
    remove.id = QStringLiteral("Delete");
    remove.key = QKeySequence(Qt::Key_Delete);
    remove.column = 5;
    remove.name = [this, unit](int row) {
        const QString name = unit(row);
        return name.isEmpty() ? QString() : name_for(ctx(), _t("a11y.remove"), name);
    };
    remove.act = [this, unit](int row) { _remove_history_entry(unit(row)); };
    _bk_table->add_row_action(std::move(remove));
}

// Rebuilds the whole table from the history and the retention days in the spin box. Call it after
// either has changed; the cells are not updated one by one.
void CloudBackupTab::_refresh_history_table() {
    _bk_table->setRowCount(0);
    const long long retention = _bk_retention_days->value();
    // Taken once, so that all rows are judged against the same moment.
    const double now = _now();
    // Sorting pointers leaves the history in its own order and copies no entries. They are valid
    // only as long as the history is not changed, which holds for the loop below.
    std::vector<const backup::History::Item*> items;
    for (const auto& it : _backup_history.items()) items.push_back(&it);
    // Newest first. The dates are ISO text, which sorts as time does, so they need no parsing
    // here. Entries without a date compare as empty and come last, and entries with equal dates
    // keep their order from the history.
    std::stable_sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
        return a->second.date.value_or("") > b->second.date.value_or("");
    });
    for (const auto* item : items) {
        const QString name = q(item->first);
        const backup::HistoryEntry& e = item->second;
        const int r = _bk_table->rowCount();
        _bk_table->insertRow(r);
        _bk_table->setItem(r, 0, new QTableWidgetItem(name));

        // The size is that of the NZB file on disk, not of the data backed up. A file of 15360
        // bytes gives 15 KB. The dash stays if no path is recorded or the file cannot be read; the
        // error_code form reports that without throwing.
        QString size = QStringLiteral("—");
        std::error_code ec;
        if (e.nzb && !e.nzb->empty()) {
            const auto bytes = std::filesystem::file_size(*e.nzb, ec);
            if (!ec) size = size_words(ctx().translator, text::fixed(static_cast<double>(bytes) / 1024.0, 0) + " KB");
        }
        _bk_table->setItem(r, 1, new QTableWidgetItem(size));

        // A missing date and one that cannot be parsed both become NaN, so a single test decides
        // whether the date and status cells show a question mark.
        const double date = e.date ? text::parse_iso_naive(*e.date).value_or(NAN) : NAN;
        const bool dated = !std::isnan(date);
        _bk_table->setItem(r, 2, new QTableWidgetItem(dated ? q(text::strftime_naive("%d.%m.%Y %H:%M", date)) : "?"));
        QString status = "?";
        if (dated) {
            const long long left = backup::days_left(date, now, retention);
            // The tests run from low to high: 0 or less is expired, 1 to 30 shows the days that
            // remain, and from 31 on the plain status is shown.
            status = left <= 0    ? _t("backup.status_expired")
                     : left <= 30 ? _t("bk.days_left", {{"days", left}})
                                  : _t("backup.status_safe");
        }
        _bk_table->setItem(r, 3, new QTableWidgetItem(status));
        // A fixed text, because _on_backup_ok puts a unit into the history only once it has
        // finished.
        _bk_table->setItem(r, 4, new QTableWidgetItem("100%"));

        auto* cell = new QWidget;
        auto* cl = new QHBoxLayout(cell);
        cl->setContentsMargins(2, 0, 2, 0);
        cl->setSpacing(2);
        auto* mute = new QPushButton(e.muted ? "🔇" : "🔔");
        mute->setObjectName("bkMuteBtn");
        mute->setFixedSize(30, 30);
        mute->setCursor(Qt::PointingHandCursor);
        mute->setToolTip(e.muted ? _t("backup.unmute_warning") : _t("backup.mute_warning"));
        // Takes the words from the tooltip, so it has to come after setToolTip.
        mute->setAccessibleName(name_for(ctx(), mute->toolTip(), name));
        mute->setFocusPolicy(Qt::NoFocus);
        mute->setStyleSheet(
            "QPushButton#bkMuteBtn { background: transparent; border: none; font-size: 14px; min-width: 30px; "
            "max-width: 30px; min-height: 30px; max-height: 30px; padding: 0; }QPushButton#bkMuteBtn:hover { "
            "background: rgba(255,255,255,0.1); border-radius: 4px; }");
        auto* del = new QPushButton("🗑");
        del->setObjectName("bkDelHistBtn");
        del->setFixedSize(30, 30);
        del->setCursor(Qt::PointingHandCursor);
        del->setToolTip(_t("backup.del_entry_tooltip"));
        del->setAccessibleName(name_for(ctx(), _t("a11y.remove"), name));
        del->setFocusPolicy(Qt::NoFocus);
        del->setStyleSheet(
            "QPushButton#bkDelHistBtn { background: transparent; border: none; font-size: 14px; min-width: 30px; "
            "max-width: 30px; min-height: 30px; max-height: 30px; padding: 0; color: #ff5555; }"
            "QPushButton#bkDelHistBtn:hover { background: rgba(255,80,80,0.15); border-radius: 4px; }");
        // Each button carries its own unit's name; the refresh it triggers deletes the button later.
        connect(mute, &QPushButton::clicked, this, [this, name] { _toggle_mute(name); });
        connect(del, &QPushButton::clicked, this, [this, name] { _remove_history_entry(name); });
        cl->addWidget(mute);
        cl->addWidget(del);
        _bk_table->setCellWidget(r, 5, cell);
        // Named as its cell is heard: by the buttons' actions and keys.
        cell->setAccessibleName(_bk_table->reader_cell(r, 5));
    }
}

void CloudBackupTab::_toggle_mute(const QString& folder_name) {
    backup::HistoryEntry* e = _backup_history.find(folder_name.toStdString());
    if (!e) return;
    e->muted = !e->muted;
    // Copied so that the log line after the refresh depends on neither the pointer nor the table.
    const bool muted = e->muted;
    _save_config();
    _refresh_history_table();
    _log(_t(muted ? "bk.muted" : "bk.unmuted", {{"name", folder_name.toStdString()}}));
}

void CloudBackupTab::_remove_history_entry(const QString& folder_name) {
    // No is the default, so the Delete key followed by Enter removes nothing.
    const auto answer = dialogs().question(this, _t("backup.remove_entry"),
                                           _t("bk.remove_confirm_msg", {{"name", folder_name.toStdString()}}),
                                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    // Only the record goes; the NZB file on disk is not touched. With the record gone, the
    // retention check no longer covers this unit.
    _backup_history.erase(folder_name.toStdString());
    _save_config();
    _refresh_history_table();
    _log(_t("bk.entry_removed", {{"name", folder_name.toStdString()}}));
}

void CloudBackupTab::_mute_retention(const QString& folder_name) {
    backup::HistoryEntry* e = _backup_history.find(folder_name.toStdString());
    if (!e) return;
    // Set and not flipped as in _toggle_mute, so a second call leaves the entry muted.
    e->muted = true;
    _save_config();
    _log(_t("bk.mute_retention", {{"name", folder_name.toStdString()}}));
}

}  // namespace nimbex
