// The upload settings page's binding: construction, loading under the loading flag, the one-write
// save with autostart, the auto-save wiring, the dependent fields and the two chip lists.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/plain_text.h"
#include "src/gui/tabs/settings_tab.h"
#include "src/gui/widgets/flow_layout.h"
#include "src/utils/paths.h"
#include "src/utils/system_utils.h"

namespace nimbex {

namespace sc = settings_codec;

// Moves the upload settings between the form's widgets and the config store. The constructor
// builds the widgets and loads the stored values with _loading raised, then wires change signals
// to _save_all, which collects the form values and writes them as one update. Small handlers
// switch dependent fields on and off, and a load repeats their work so the form matches the stored
// modes. The newsgroup and include-file lists have no bound widget: a change goes to the store
// first, is redrawn as chips, and is followed by a normal save.
const Logger& settings_tab_log() {
    static const Logger l("src.gui.tabs.settings_tab");
    return l;
}

namespace {

const Logger& log() { return settings_tab_log(); }

constexpr const char* CHIP_STYLE = "QFrame { background: #1a2a44; border: 1px solid #00d4ff; border-radius: 4px; }";
constexpr const char* CHIP_LABEL_STYLE = "color: #00d4ff; font-size: 11px; background: transparent; border: none;";
// The 16 px limits agree with setFixedSize(16, 16) in _rebuild_tags; change both together.
constexpr const char* CHIP_BTN_STYLE =
    "QPushButton {  background-color: transparent;  color: #555577;  border: none;  font-size: 10px;  "
    "font-weight: bold;  padding: 0px;  min-width: 16px; max-width: 16px;  min-height: 16px; max-height: 16px;}"
    "QPushButton:hover {  color: #ff5252;}";

}  // namespace

// The order matters. _load_values needs the widgets from _setup_ui, and both change widgets whose
// signals are already connected to form handlers. With _loading raised, _toggle_expert_mode stops
// after showing or hiding the container, so a load neither takes nor restores a snapshot.
// Auto-save is wired last, so filling the form triggers no save.
SettingsTab::SettingsTab(const PageContext& ctx, QWidget* parent) : Page(ctx, parent), _config(ctx.config) {
    setObjectName("settingsTab");
    _loading = true;
    _setup_ui();
    _load_values();
    _loading = false;
    _connect_auto_save();
}

// ---- widget values

sc::FormValues SettingsTab::form_values() const {
    sc::FormValues v = Json::object();
    for (const sc::Field& f : sc::fields()) {
        // at() throws for a field that has no bound widget, so a new entry in sc::fields() needs a
        // _bind call in the form as well.
        QWidget* w = _bindings.at(f.key);
        // The widget's class decides the JSON type. A combo box yields its index, not its text, so
        // reordering its items changes what a stored value means.
        if (auto* cb = qobject_cast<QCheckBox*>(w)) v[f.key] = cb->isChecked();
        else if (auto* sp = qobject_cast<QSpinBox*>(w)) v[f.key] = sp->value();
        else if (auto* ds = qobject_cast<QDoubleSpinBox*>(w)) v[f.key] = ds->value();
        else if (auto* le = qobject_cast<QLineEdit*>(w)) v[f.key] = le->text().toStdString();
        else if (auto* co = qobject_cast<QComboBox*>(w)) v[f.key] = co->currentIndex();
    }
    return v;
}

void SettingsTab::set_form_values(const sc::FormValues& v) {
    for (const sc::Field& f : sc::fields()) {
        const auto it = v.find(f.key);
        // A key that is absent leaves its widget alone, so a partial set of values changes just
        // the fields it names.
        if (it == v.end()) continue;
        QWidget* w = _bindings.at(f.key);
        // A value of the wrong type becomes unticked, 0 or empty text. Spin boxes then clamp to
        // their range: 0 for the concurrency box (1 to 20) shows 1. Changed widgets emit their
        // signals here, so once auto-save is wired, a caller that wants no saves in between must
        // hold _loading up.
        if (auto* cb = qobject_cast<QCheckBox*>(w)) cb->setChecked(it->is_boolean() && it->get<bool>());
        else if (auto* sp = qobject_cast<QSpinBox*>(w)) sp->setValue(static_cast<int>(json_as_int(*it).value_or(0)));
        else if (auto* ds = qobject_cast<QDoubleSpinBox*>(w)) ds->setValue(it->is_number() ? it->get<double>() : 0.0);
        else if (auto* le = qobject_cast<QLineEdit*>(w))
            le->setText(QString::fromStdString(it->is_string() ? it->get<std::string>() : std::string()));
        else if (auto* co = qobject_cast<QComboBox*>(w))
            co->setCurrentIndex(static_cast<int>(json_as_int(*it).value_or(0)));
    }
}

// Turns a missing store, a missing key or a value that is not an array into an empty array, so
// callers can loop over the result and append to it without a check.
Json SettingsTab::_get_list(const char* key) const {
    if (!_config) return Json::array();
    const Json v = _config->get(key, Json::array());
    return v.is_array() ? v : Json::array();
}

// ---- loading and saving

void SettingsTab::_load_values() {
    if (!_config) return;
    set_form_values(sc::decode(*_config, form_values()));
    // Called directly because currentIndexChanged fires only on a real change. With a stored
    // password mode of 0 the combo already stands at 0, no signal comes, and the manual password
    // field would stay visible beside the automatic options.
    _on_pw_mode_changed(_pw_mode_combo->currentIndex());
    _on_part_mode_changed(_part_size_mode->currentIndex());
    _on_pipeline_mode_changed(_mode_combo->currentIndex());
    const bool fixed_sender = !_email_auto_cb->isChecked();
    _email_input->setEnabled(fixed_sender);
    _poster_name_input->setEnabled(fixed_sender);
    // The only write a load makes: an empty newsgroup list taken over from the older setting.
    const sc::Newsgroups groups = sc::load_newsgroups(*_config);
    if (groups.taken_over) _config->set("newsgroups_list", groups.list);
    _rebuild_ng_tags(groups.list);
    _rebuild_include_tags(_get_list("include_files"));
}

void SettingsTab::save_all() { _save_all(); }

void SettingsTab::_save_all() {
    // _loading matters after construction too: a factory reset reloads the form while the
    // auto-save connections exist, and this test keeps the half-filled form from being written
    // back.
    if (!_config || _loading) return;
    try {
        // The newsgroups come from the store, not from the chips. Code that changes the list has
        // to set it there before saving, or encode is handed the old list.
        const Json groups = _config->get("newsgroups_list", Json::array({sc::DEFAULT_NEWSGROUP}));
        const Json updates = sc::encode(form_values(), groups);
        _config->update(updates);
        try {
            // Has its own catch because the settings are already written at this point: a failing
            // autostart call is logged at debug level and does not turn the save into an error.
            system_utils::set_autostart(updates["autostart"].get<bool>());
        } catch (const std::exception& e) {
            log().debug("Autostart config: {}", e.what());
        }
        log().debug("Settings saved.");
    } catch (const std::exception& e) {
        log().error("Failed to save settings: {}", e.what());
    }
}

void SettingsTab::_connect_auto_save() {
    // Takes no arguments, so the same lambda fits signals that carry an int, a double or nothing.
    auto save = [this] { _save_all(); };
    for (QComboBox* c : {_lang_combo, _mode_combo, _pw_mode_combo, _comp_method, _dict_size, _part_size_mode,
                         _par_block_size, _par_distribution})
        connect(c, &QComboBox::currentIndexChanged, this, save);
    for (QCheckBox* c : {_autostart_cb, _tray_cb, _start_min_cb, _force_reupload_cb, _disk_guard_cb, _ram_mode_cb,
                         _cleanup_archives_cb, _cleanup_originals_cb, _auto_remove_ul_cb, _solid_cb,
                         _encrypt_headers_cb, _header_obf_cb})
        connect(c, &QCheckBox::stateChanged, this, save);
    for (QSpinBox* s : {_concurrency_spin, _emergency_spin, _cleanup_days_spin, _comp_level, _word_size,
                        _custom_part_size, _par_redundancy, _article_size, _nntp_check_conns, _par_threads})
        connect(s, &QSpinBox::valueChanged, this, save);
    connect(_min_free_spin, &QDoubleSpinBox::valueChanged, this, save);
    connect(_niceness_combo, &QComboBox::currentIndexChanged, this, save);
    // editingFinished comes on Enter or when the field loses focus, so typing does not save at
    // each key. Text set by code does not emit it.
    for (QLineEdit* e : {_nzb_dir_input, _tmp_dir_input, _mapping_dir_input, _manual_pw_input, _newsgroups_input,
                         _poster_name_input})
        connect(e, &QLineEdit::editingFinished, this, save);
}

// ---- dependent fields

void SettingsTab::_on_pw_mode_changed(int index) {
    _enter("_on_pw_mode_changed");
    // Index 0 is the automatic mode. The label is hidden along with its field, or it would stay
    // behind as an empty row.
    const bool automatic = index == 0;
    _pw_auto_widget->setVisible(automatic);
    _manual_pw_input->setVisible(!automatic);
    if (_manual_pw_label) _manual_pw_label->setVisible(!automatic);
}

void SettingsTab::_on_pipeline_mode_changed(int index) {
    _enter("_on_pipeline_mode_changed");
    // Index 0 is sequential and frees the concurrency box; index 1 is pipelined and frees the
    // upload order. The style is swapped together with the enabled state because the sheets have
    // no rule for disabled widgets.
    _upload_order_combo->setEnabled(index == 1);
    _upload_order_combo->setStyleSheet(index == 1 ? _COMBO_ENABLED : _COMBO_DISABLED);
    _concurrency_spin->setEnabled(index == 0);
    _concurrency_spin->setStyleSheet(index == 0 ? _SPIN_ENABLED : _SPIN_DISABLED);
}

void SettingsTab::_on_part_mode_changed(int index) {
    _enter("_on_part_mode_changed");
    // Index 1 frees the custom size and index 2 the divider. Index 0, the automatic size, locks
    // both.
    _custom_part_size->setEnabled(index == 1);
    _custom_part_size->setStyleSheet(index == 1 ? _SPIN_ENABLED : _SPIN_DISABLED);
    _part_count_divider->setEnabled(index == 2);
    _part_count_divider->setStyleSheet(index == 2 ? _SPIN_ENABLED : _SPIN_DISABLED);
}

void SettingsTab::_toggle_email_field(int state) {
    _enter("_toggle_email_field");
    // State 0 is unticked: address and poster name can be edited only while the random address is
    // off. _load_values sets the same two fields from isChecked().
    _email_input->setEnabled(state == 0);
    _poster_name_input->setEnabled(state == 0);
}

void SettingsTab::_browse_dir(QLineEdit* line_edit) {
    _enter("_browse_dir");
    const QString folder = dialogs().existing_folder(this, _t("set.dlg_select_dir"));
    if (!folder.isEmpty()) line_edit->setText(folder);  // no editingFinished: stored by the next save
}

// ---- chip lists

void SettingsTab::_add_newsgroup_tag() {
    _enter("_add_newsgroup_tag");
    const QString name = _newsgroups_input->text().trimmed();
    if (name.isEmpty()) return;
    Json list = _get_list("newsgroups_list");
    for (const Json& g : list) {
        // Compared exactly, case included: a name already listed just empties the input, while the
        // same name in other capitals becomes a second chip.
        if (g.is_string() && g.get<std::string>() == name.toStdString()) {
            _newsgroups_input->clear();
            return;
        }
    }
    list.push_back(name.toStdString());
    // Stored before _save_all, which reads the list back from the store.
    if (_config) _config->set("newsgroups_list", list);
    _newsgroups_input->clear();
    _rebuild_ng_tags(list);
    _save_all();
}

Json SettingsTab::_remove_from_list(const char* key, const QString& entry) {
    Json list = _get_list(key);
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->is_string() && it->get<std::string>() == entry.toStdString()) {
            // Erasing invalidates the iterator, so the loop must end here; only the first match
            // goes. Without a match nothing is written and the list returns unchanged for the
            // redraw.
            list.erase(it);
            if (_config) _config->set(key, list);
            break;
        }
    }
    return list;
}

void SettingsTab::_remove_newsgroup_tag(const QString& tag) {
    _enter("_remove_newsgroup_tag");
    _rebuild_ng_tags(_remove_from_list("newsgroups_list", tag));
    _save_all();
}

void SettingsTab::_add_include_file() {
    _enter("_add_include_file");
    const QStringList chosen =
        dialogs().open_files(this, _t("set.dlg_include_title"), QString(), _t("set.dlg_include_filter"));
    if (chosen.isEmpty()) return;
    Json list = _get_list("include_files");
    for (const QString& path : chosen) {
        bool listed = false;
        // The search covers paths appended earlier in this loop, so a path that occurs twice in
        // the selection is also added once.
        for (const Json& e : list) listed = listed || (e.is_string() && e.get<std::string>() == path.toStdString());
        if (!listed) list.push_back(path.toStdString());
    }
    if (_config) _config->set("include_files", list);
    _rebuild_include_tags(list);
    _save_all();
}

void SettingsTab::_remove_include_file(const QString& path) {
    _enter("_remove_include_file");
    _rebuild_include_tags(_remove_from_list("include_files", path));
    _save_all();
}

void SettingsTab::_rebuild_ng_tags(const Json& ng_list) { _rebuild_tags(_ng_tag_layout, ng_list, false); }

void SettingsTab::_rebuild_include_tags(const Json& file_list) { _rebuild_tags(_include_tag_layout, file_list, true); }

void SettingsTab::_rebuild_tags(FlowLayout* layout, const Json& list, bool files) {
    // Old chips go later: this may run inside the click handler of one of them.
    while (layout->count() != 0) {
        QLayoutItem* item = layout->takeAt(0);
        if (QWidget* w = item->widget()) {
            // Hidden at once because deleteLater waits for the event loop, and the old chip would
            // show among the new ones until then.
            w->hide();
            w->deleteLater();
        }
        // takeAt gives up ownership of the item. Deleting it frees the layout entry, not the
        // widget.
        delete item;
    }
    for (const Json& e : list.is_array() ? list : Json::array()) {
        // An entry that is not a string gets no chip but stays in the stored list.
        if (!e.is_string()) continue;
        const QString entry = QString::fromStdString(e.get<std::string>());
        auto* chip = new QFrame();
        chip->setObjectName(files ? "includeChip" : "ngChip");
        chip->setStyleSheet(CHIP_STYLE);
        auto* lay = new QHBoxLayout(chip);
        lay->setContentsMargins(8, 2, 4, 2);
        lay->setSpacing(4);
        auto* label = new QLabel();
        label->setObjectName("chipLabel");
        label->setStyleSheet(CHIP_LABEL_STYLE);
        // Names come from the file system or the user: shown as plain text.
        if (files) {
            set_plain_text(label, QStringLiteral("\U0001F4C4 ") + QString::fromStdString(paths::name(e.get<std::string>())));
            // The chip shows just the file name, so the tooltip with the full path tells two files
            // of the same name apart. Removal also goes by the full path.
            set_plain_tooltip(label, entry);
        } else {
            set_plain_text(label, entry);
        }
        auto* x = new QPushButton("x");
        x->setObjectName("chipRemove");
        const QString item = files ? QString::fromStdString(paths::name(e.get<std::string>())) : entry;
        // The buttons all read "x"; the accessible name adds which entry this one removes.
        x->setAccessibleName(name_for(ctx(), _t("a11y.remove"), item));
        x->setFixedSize(16, 16);
        x->setStyleSheet(CHIP_BTN_STYLE);
        // The handler holds its own copy of the entry, never the chip.
        if (files) connect(x, &QPushButton::clicked, this, [this, entry](bool) { _remove_include_file(entry); });
        else connect(x, &QPushButton::clicked, this, [this, entry](bool) { _remove_newsgroup_tag(entry); });
        lay->addWidget(label);
        lay->addWidget(x);
        layout->addWidget(chip);
    }
    QWidget* container = files ? _include_tag_container : _ng_tag_container;
    // Deferred to the next turn of the event loop, after the current handler has returned. With
    // this as context, the call is dropped if the page is destroyed first.
    QTimer::singleShot(0, this, [this, container] { _force_relayout(container); });
}

void SettingsTab::_force_relayout(QWidget* container) {
    // The chip lines decide the container's height: every layout up to the window follows now.
    if (QLayout* own = container->layout()) own->invalidate();
    container->updateGeometry();
    // Runs from the inside out, so a parent recomputes its size after the child it contains has
    // announced its new one.
    for (QWidget* w = container->parentWidget(); w; w = w->parentWidget()) {
        w->updateGeometry();
        if (QLayout* l = w->layout()) {
            l->invalidate();
            l->activate();
        }
    }
}

}  // namespace nimbex
