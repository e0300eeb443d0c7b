/*
 * Builds the settings page for downloads and keeps its widgets and the configuration in step. The
 * constructor creates the widgets, fills them from the configuration and only then connects their
 * change signals to saving. From there on, a change to one widget collects the values of the whole
 * page and writes them in a single update. Loading and collecting use the same configuration keys,
 * so a new setting has to be added to both and its widget connected to the saving. A reload from
 * outside blocks the widgets' signals, so that filling them does not write back.
 */
#include "src/gui/tabs/download_settings_tab.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

#include <vector>

#include "src/core/config_manager.h"
#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/widgets/card_page.h"
#include "src/gui/widgets/info_tooltip.h"
#include "src/gui/widgets/size_words.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

// Spaces around a typed path are dropped and a leading ~ becomes the home folder, so the stored
// path can be used without either step.
std::string folder_text(const QLineEdit* field) {
    return paths::expand_home(text::trim(field->text().toStdString()));
}

// The box is made without a parent and gets one when its row goes into a group's form. The range
// also binds loaded values: a spin box moves a value outside it to the nearest end.
QSpinBox* spin(const char* name, int lo, int hi) {
    auto* s = new QSpinBox();
    s->setObjectName(name);
    s->setRange(lo, hi);
    return s;
}

// Like spin, it leaves the parent to the layout the box is added to. The object name identifies
// the box for lookups and style sheets.
QCheckBox* check(const char* name, const QString& text) {
    auto* c = new QCheckBox(text);
    c->setObjectName(name);
    return c;
}

}  // namespace

DownloadSettingsTab::DownloadSettingsTab(const PageContext& ctx, QWidget* parent) : Page(ctx, parent), _config(ctx.config) {
    setObjectName("downloadSettings");
    // The widgets must exist before _load, which sets them without checking their pointers.
    _setup_ui();
    _load();
    // After loading: loading writes nothing.
    _connect_saves();
}

void DownloadSettingsTab::_setup_ui() {
    // On a small screen the page scrolls rather than squeezing its fields.
    QVBoxLayout* outer = card_page::scrolling_column(this);
    auto* grid = new QGridLayout();
    grid->setSpacing(12);

    // Each group is made inside the column it stays in: one moved later would be styled again.
    auto group = [this, content = outer->parentWidget()](const char* title_key) {
        auto* box = new QGroupBox(_t(title_key), content);
        auto* form = new QFormLayout(box);
        form->setSpacing(10);
        return std::pair{box, form};
    };
    // Builds a path field with its browse button and tooltip. The field is passed as a reference
    // to the member pointer, so the new widget is stored in the tab right here.
    auto folder_row = [this](QLineEdit*& field, const char* name, const QString& placeholder, const char* tip_key,
                             void (DownloadSettingsTab::*browse)()) {
        field = new QLineEdit();
        field->setObjectName(name);
        field->setPlaceholderText(placeholder);
        auto* button = new QPushButton();
        button->setObjectName(QString(name) + "Browse");
        button->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
        serves_field(button, _t("a11y.browse_folder"));
        button->setFixedWidth(36);
        // The member function pointer is captured by value, because the click comes long after
        // this helper has returned.
        connect(button, &QPushButton::clicked, this, [this, browse] { (this->*browse)(); });
        auto* row = new QHBoxLayout();
        row->addWidget(field);
        row->addWidget(button);
        row->addWidget(new InfoTooltip(_t(tip_key)));
        return row;
    };
    auto help_check = [this](QCheckBox* box, const char* tip_key) {
        auto* row = new QHBoxLayout();
        row->addWidget(box);
        // The stretch takes up the spare width, so the box stays at the left and its tooltip at
        // the right edge.
        row->addStretch();
        row->addWidget(new InfoTooltip(_t(tip_key)));
        return row;
    };
    // The unit is optional. Boxes that show their unit as a suffix, or have none, leave it out and
    // get no extra label.
    auto number_row = [this](QSpinBox* box, const char* tip_key, const QString& unit = {}) {
        auto* row = new QHBoxLayout();
        row->addWidget(box);
        if (!unit.isEmpty()) row->addWidget(new QLabel(unit));
        row->addWidget(new InfoTooltip(_t(tip_key)));
        return row;
    };

    // Folders and NZB files.
    auto [dirs, dirs_form] = group("dl.grp_dirs");
    dirs_form->addRow(_t("dl.lbl_target"), folder_row(_dl_dir_input, "dlDirInput", "~/Downloads/", "dl.tip_dir",
                                                      &DownloadSettingsTab::_browse_dl_dir));
    dirs_form->addRow(_t("dl.lbl_temp"), folder_row(_dl_temp_dir_input, "dlTempDirInput", _t("dl.ph_temp"),
                                                    "dl.tip_temp", &DownloadSettingsTab::_browse_dl_temp_dir));
    _dl_cleanup_archives_cb = check("dlCleanupArchives", _t("dl.cleanup_archives"));
    dirs_form->addRow(_dl_cleanup_archives_cb);
    _dl_delete_nzb_cb = check("dlDeleteNzb", _t("dl.delete_nzb"));
    dirs_form->addRow(_dl_delete_nzb_cb);
    dirs_form->addRow(_t("dl.lbl_nzb_dir"), folder_row(_dl_nzb_dir_input, "dlNzbDirInput", _t("dl.ph_nzb"),
                                                       "dl.tip_nzb_dir", &DownloadSettingsTab::_browse_dl_nzb_dir));
    _dl_rename_nzb_cb = check("dlRenameNzb", _t("dl.rename_nzb"));
    dirs_form->addRow(help_check(_dl_rename_nzb_cb, "dl.tip_rename"));
    _dl_nzb_password_cb = check("dlNzbPassword", _t("dl.pw_append"));
    dirs_form->addRow(help_check(_dl_nzb_password_cb, "dl.tip_pw"));
    _dl_clipboard_cb = check("dlClipboard", _t("dl.clipboard"));
    dirs_form->addRow(help_check(_dl_clipboard_cb, "dl.tip_clipboard"));
    grid->addWidget(dirs, 0, 0);

    // Post-processing.
    auto [proc, proc_form] = group("dl.grp_processing");
    _dl_auto_extract_cb = check("dlAutoExtract", _t("dl.auto_extract"));
    _dl_par_repair_cb = check("dlParRepair", _t("dl.par_repair"));
    _dl_crc_check_cb = check("dlCrcCheck", _t("dl.crc_check"));
    _auto_remove_dl_cb = check("dlAutoRemove", _t("dl.auto_remove"));
    _dl_delete_junk_cb = check("dlDeleteJunk", _t("dl.delete_junk"));
    for (QCheckBox* box : {_dl_auto_extract_cb, _dl_par_repair_cb, _dl_crc_check_cb, _auto_remove_dl_cb,
                           _dl_delete_junk_cb})
        proc_form->addRow(box);
    auto* junk_row = new QHBoxLayout();
    junk_row->setSpacing(12);
    // One box for each known extension, kept in a map under the extension itself, so loading and
    // saving can walk the same list and find them through _junk_box.
    for (const char* ext : JUNK_EXTENSIONS) {
        auto* box = new QCheckBox(ext);
        box->setObjectName(QString("junk") + ext);
        // The box shows the bare extension; a screen reader hears what ticking it does.
        box->setAccessibleName(_t("dl.delete_ext", {{"ext", ext}}));
        _junk_ext_cbs[ext] = box;
        junk_row->addWidget(box);
    }
    junk_row->addStretch();
    proc_form->addRow(QString(), junk_row);
    // The extensions matter only while junk is deleted at all. A disabled box keeps its tick, and
    // values() still stores it, so switching the option off and on again loses no choice.
    connect(_dl_delete_junk_cb, &QCheckBox::stateChanged, this, [this](int state) {
        for (auto& [ext, box] : _junk_ext_cbs) box->setEnabled(state != 0);
    });
    grid->addWidget(proc, 0, 1);

    // Connection.
    auto [conn, conn_form] = group("dl.grp_connection");
    _dl_max_conns = spin("dlMaxConns", 0, 100);
    // Qt shows this text in place of the number when the box is at its minimum. The range must
    // therefore begin at 0, the value that is stored for it; the speed limit and the retry count
    // work the same way.
    _dl_max_conns->setSpecialValueText(_t("dl.conns_auto"));
    conn_form->addRow(_t("dl.lbl_conns"), number_row(_dl_max_conns, "dl.tip_conns"));
    _dl_speed_limit = spin("dlSpeedLimit", 0, 10000);
    _dl_speed_limit->setSpecialValueText(_t("dl.unlimited"));
    conn_form->addRow(_t("dl.lbl_speed"),
                      number_row(_dl_speed_limit, "dl.tip_speed", unit_word(ctx().translator, SizeUnit::MB, true)));
    _dl_retry_count = spin("dlRetryCount", 0, 20);
    _dl_retry_count->setSpecialValueText(_t("dl.none"));
    conn_form->addRow(_t("dl.lbl_retry"), number_row(_dl_retry_count, "dl.tip_retry"));
    grid->addWidget(conn, 1, 0);

    // Disk guard.
    auto [guard, guard_form] = group("dl.grp_diskguard");
    _dl_disk_guard_cb = check("dlDiskGuard", _t("dl.enable_diskguard"));
    guard_form->addRow(_dl_disk_guard_cb);
    // Only 50 to 99 percent can be chosen. A stored 30 would appear as 50, and the next save of
    // any setting would write that 50.
    _dl_disk_emergency_spin = spin("dlDiskEmergency", 50, 99);
    _dl_disk_emergency_spin->setSuffix(" %");
    guard_form->addRow(_t("dl.lbl_emergency"), number_row(_dl_disk_emergency_spin, "dl.tip_emergency"));
    _dl_min_free_spin = spin("dlMinFree", 1, 500);
    _dl_min_free_spin->setSuffix(" " + unit_word(ctx().translator, SizeUnit::GB));
    guard_form->addRow(_t("dl.lbl_free"), number_row(_dl_min_free_spin, "dl.tip_free"));
    // Both limits are greyed out while the guard is off. The signal fires only on a change, so
    // _load sets the same state once more by hand.
    connect(_dl_disk_guard_cb, &QCheckBox::stateChanged, this, [this](int state) {
        _dl_disk_emergency_spin->setEnabled(state != 0);
        _dl_min_free_spin->setEnabled(state != 0);
    });
    grid->addWidget(guard, 1, 1);

    // Mirror mode.
    auto [mirror, mirror_form] = group("dl.grp_mirror");
    _dl_mirror_mode_cb = check("dlMirrorMode", _t("dl.enable_mirror"));
    _dl_mirror_mode_cb->setToolTip(_t("dl.tip_mirror"));
    mirror_form->addRow(_dl_mirror_mode_cb);
    // The last group spans both columns of the grid.
    grid->addWidget(mirror, 2, 0, 1, 2);

    outer->addLayout(grid);
    outer->addStretch();
}

// Throws for an extension without a box, so it may be called only after _setup_ui, and only with
// entries of JUNK_EXTENSIONS.
QCheckBox* DownloadSettingsTab::_junk_box(const std::string& ext) const { return _junk_ext_cbs.at(ext); }

// Fills the widgets from the configuration, with a default for each key that is missing. Without a
// configuration they keep the state they were built with.
void DownloadSettingsTab::_load() {
    if (!_config) return;
    const ConfigManager& c = *_config;
    _dl_dir_input->setText(
        QString::fromStdString(c.get_str("download_dir", (paths::home_dir() / "Downloads").string())));
    _dl_temp_dir_input->setText(QString::fromStdString(c.get_str("dl_temp_dir", "")));
    _dl_nzb_dir_input->setText(QString::fromStdString(c.get_str("dl_nzb_dir", "")));
    _dl_cleanup_archives_cb->setChecked(c.get_bool("dl_cleanup_archives", true));
    _dl_delete_nzb_cb->setChecked(c.get_bool("dl_delete_nzb", false));
    _dl_rename_nzb_cb->setChecked(c.get_bool("dl_rename_nzb", true));
    _dl_nzb_password_cb->setChecked(c.get_bool("dl_nzb_password", true));
    _dl_clipboard_cb->setChecked(c.get_bool("dl_clipboard_monitor", true));
    _dl_auto_extract_cb->setChecked(c.get_bool("dl_auto_extract", true));
    _dl_par_repair_cb->setChecked(c.get_bool("dl_par_repair", true));
    _dl_crc_check_cb->setChecked(c.get_bool("dl_crc_check", true));
    _auto_remove_dl_cb->setChecked(c.get_bool("auto_remove_completed_downloads", false));
    _dl_delete_junk_cb->setChecked(c.get_bool("dl_delete_junk", false));
    _dl_max_conns->setValue(static_cast<int>(c.get_int("dl_max_connections", 0)));
    _dl_speed_limit->setValue(static_cast<int>(c.get_int("dl_speed_limit", 0)));
    _dl_retry_count->setValue(static_cast<int>(c.get_int("dl_retry_count", 3)));
    // The defaults of the guard, on with 80 percent and 10 GB, are the ones the download queue
    // uses when the keys are missing. They must be changed together, or the page would show other
    // limits than those in force.
    _dl_disk_guard_cb->setChecked(c.get_bool("dl_disk_guard_enabled", true));
    _dl_disk_emergency_spin->setValue(static_cast<int>(c.get_int("dl_disk_emergency_percent", 80)));
    _dl_min_free_spin->setValue(static_cast<int>(c.get_int("dl_min_free_gb", 10)));
    _dl_mirror_mode_cb->setChecked(c.get_bool("dl_mirror_mode", false));

    Json junk = c.get("dl_junk_extensions", Json::array());
    // Any other type than a list is treated as an empty one, so the loop below has something to
    // walk over.
    if (!junk.is_array()) junk = Json::array();
    for (const char* ext : JUNK_EXTENSIONS) {
        bool listed = false;
        // Entries that are not text are passed over, so a damaged list costs only those entries.
        for (const Json& e : junk) listed = listed || (e.is_string() && e.get<std::string>() == ext);
        // A missing list and an empty one differ: with no list stored every box is ticked, while a
        // stored empty list means the user unticked them all.
        if (!c.get("dl_junk_extensions").is_array()) listed = true;  // missing: all five
        _junk_box(ext)->setChecked(listed);
        // Set here as well as by the signal, because reload() blocks the signals that would
        // otherwise do it.
        _junk_box(ext)->setEnabled(_dl_delete_junk_cb->isChecked());
    }
    // A box whose state loading left unchanged emitted nothing.
    _dl_disk_emergency_spin->setEnabled(_dl_disk_guard_cb->isChecked());
    _dl_min_free_spin->setEnabled(_dl_disk_guard_cb->isChecked());
}

void DownloadSettingsTab::reload() {
    std::vector<QSignalBlocker> blockers;
    // Without the blockers the first widget to change would save the page while the others still
    // hold their old values, and overwrite the configuration being loaded. They lift the block
    // when the vector goes out of scope at the end.
    for (QWidget* w : findChildren<QWidget*>()) blockers.emplace_back(w);
    _load();
}

void DownloadSettingsTab::_connect_saves() {
    auto save = [this] { _save_dl_settings(); };
    // The folder fields save on editingFinished, that is on Enter or when the field loses focus,
    // so a half-typed path is not stored with each key.
    for (QLineEdit* field : {_dl_dir_input, _dl_temp_dir_input, _dl_nzb_dir_input})
        connect(field, &QLineEdit::editingFinished, this, save);
    std::vector<QCheckBox*> boxes = {_dl_auto_extract_cb, _dl_par_repair_cb, _dl_cleanup_archives_cb, _dl_delete_nzb_cb,
                                     _dl_rename_nzb_cb,   _dl_nzb_password_cb, _dl_clipboard_cb, _dl_crc_check_cb,
                                     _auto_remove_dl_cb,  _dl_delete_junk_cb, _dl_disk_guard_cb, _dl_mirror_mode_cb};
    // The extension boxes save like the others. A box left out of this list would still be stored,
    // but only when some other widget changes.
    for (const char* ext : JUNK_EXTENSIONS) boxes.push_back(_junk_box(ext));
    for (QCheckBox* box : boxes) connect(box, &QCheckBox::stateChanged, this, save);
    for (QSpinBox* box : {_dl_max_conns, _dl_speed_limit, _dl_retry_count, _dl_disk_emergency_spin, _dl_min_free_spin})
        connect(box, &QSpinBox::valueChanged, this, save);
}

// The state of the whole page under the configuration's keys, read straight from the widgets. It
// is the counterpart of _load.
Json DownloadSettingsTab::values() const {
    Json v = Json::object();
    v["download_dir"] = folder_text(_dl_dir_input);
    v["dl_temp_dir"] = folder_text(_dl_temp_dir_input);
    v["dl_nzb_dir"] = folder_text(_dl_nzb_dir_input);
    v["dl_auto_extract"] = _dl_auto_extract_cb->isChecked();
    v["dl_par_repair"] = _dl_par_repair_cb->isChecked();
    v["dl_cleanup_archives"] = _dl_cleanup_archives_cb->isChecked();
    v["dl_delete_nzb"] = _dl_delete_nzb_cb->isChecked();
    v["dl_rename_nzb"] = _dl_rename_nzb_cb->isChecked();
    v["dl_nzb_password"] = _dl_nzb_password_cb->isChecked();
    v["dl_clipboard_monitor"] = _dl_clipboard_cb->isChecked();
    v["dl_crc_check"] = _dl_crc_check_cb->isChecked();
    v["auto_remove_completed_downloads"] = _auto_remove_dl_cb->isChecked();
    v["dl_delete_junk"] = _dl_delete_junk_cb->isChecked();
    // The list is written even when it is empty. With no box ticked the stored value is an empty
    // list, and the next _load shows none ticked instead of falling back to all.
    Json junk = Json::array();
    for (const char* ext : JUNK_EXTENSIONS)
        if (_junk_box(ext)->isChecked()) junk.push_back(ext);
    v["dl_junk_extensions"] = junk;
    v["dl_max_connections"] = _dl_max_conns->value();
    v["dl_speed_limit"] = _dl_speed_limit->value();
    v["dl_retry_count"] = _dl_retry_count->value();
    v["dl_disk_guard_enabled"] = _dl_disk_guard_cb->isChecked();
    v["dl_disk_emergency_percent"] = _dl_disk_emergency_spin->value();
    v["dl_min_free_gb"] = _dl_min_free_spin->value();
    v["dl_mirror_mode"] = _dl_mirror_mode_cb->isChecked();
    return v;
}

void DownloadSettingsTab::_save_dl_settings() {
    // All 21 settings in one write, whichever widget changed.
    if (_config) _config->update(values());
}

void DownloadSettingsTab::_browse(QLineEdit* field, const char* title_key) {
    const QString folder = dialogs().existing_folder(this, _t(title_key));
    // An empty answer means that no folder was chosen; the field and the stored setting stay as
    // they are.
    if (folder.isEmpty()) return;
    field->setText(folder);  // emits no editingFinished
    _save_dl_settings();
}

// These three bind a field to its dialog title, since folder_row takes a member function without
// arguments for its button.
void DownloadSettingsTab::_browse_dl_dir() { _browse(_dl_dir_input, "dl.dlg_target"); }
void DownloadSettingsTab::_browse_dl_temp_dir() { _browse(_dl_temp_dir_input, "dl.dlg_temp"); }
void DownloadSettingsTab::_browse_dl_nzb_dir() { _browse(_dl_nzb_dir_input, "dl.dlg_nzb"); }

}  // namespace nimbex
