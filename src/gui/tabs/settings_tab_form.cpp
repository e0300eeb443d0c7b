// The form of the upload settings page: the frame, the five standard groups and the three expert
// groups, with the connections that belong to the form itself.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

#include "src/constants.h"
#include "src/gui/accessible_names.h"
#include "src/gui/tabs/settings_tab.h"
#include "src/gui/widgets/flow_layout.h"
#include "src/gui/widgets/info_tooltip.h"
#include "src/gui/widgets/size_words.h"

namespace nimbex {

namespace sc = settings_codec;

// Builds the page's widget tree and ties settings keys to widgets. _setup_ui puts a scroll area in
// the page and fills its content with the top bar, a grid of five standard groups and a container
// of three expert groups that the expert tick box shows or hides. The group builders create fields
// with a range and a starting value and register them through _bind; loading and saving later go
// through that map. Connections made here serve buttons and dependent fields, not auto-save. Show
// and resize events choose again between two and three columns for the standard groups.
const char* const SettingsTab::_SPIN_ENABLED =
    "QSpinBox { background: #1a1a2e; color: #e0e0f0; border: 1px solid #2a2a44; border-radius: 4px; padding: 2px 4px; }";
// Each pair differs in colours alone, so a field keeps its size when the mode handlers swap one
// sheet for the other. Padding or border changed in one belongs in its partner too.
const char* const SettingsTab::_SPIN_DISABLED =
    "QSpinBox { background: #0d0d1a; color: #333355; border: 1px solid #1a1a2e; border-radius: 4px; padding: 2px 4px; }";
const char* const SettingsTab::_COMBO_ENABLED =
    "QComboBox { background: #1a1a2e; color: #e0e0f0; border: 1px solid #2a2a44; border-radius: 4px; padding: 2px 4px; }";
const char* const SettingsTab::_COMBO_DISABLED =
    "QComboBox { background: #0d0d1a; color: #333355; border: 1px solid #1a1a2e; border-radius: 4px; padding: 2px 4px; }";

namespace {

constexpr const char* EXPERT_CB_STYLE = "font-size: 13px; font-weight: bold; color: #00d4ff;";
// The selector matches the object name given in _setup_ui and keeps the border and background off
// the groups inside. Renaming one side alone loses the frame.
constexpr const char* EXPERT_CONTAINER_STYLE =
    "QWidget#expertContainer {  background-color: rgba(30, 20, 50, 0.6);  border: 1px solid #2a1a44;  "
    "border-radius: 10px;  padding: 8px;}";
constexpr const char* RELOAD_STYLE = "padding: 4px 14px;";
constexpr const char* INCLUDE_BTN_STYLE =
    "QPushButton {  background-color: #1a2a44; color: #00d4ff;  border: 1px solid #00d4ff40; border-radius: 4px;  "
    "font-size: 11px; padding: 2px 10px;}QPushButton:hover { background-color: #1e3050; border-color: #00d4ff; }";
constexpr const char* CHIP_AREA_STYLE = "background: transparent;";

// Hands back the same pointer with its concrete type, so a widget can be created, named and stored
// in a member in one expression without a cast.
template <class W>
W* named(W* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// Sets the range before a caller sets a value. A new QSpinBox holds 0 in a range of 0 to 99, and
// setRange pulls that into the new limits: with 1 to 20 the box starts at 1 even if no value is
// set.
QSpinBox* spin(const char* name, int lo, int hi) {
    auto* s = named(new QSpinBox(), name);
    s->setRange(lo, hi);
    return s;
}

}  // namespace

// The row has no parent yet. The caller must add it to a form or layout, which then takes
// ownership of it and gives its two widgets their parent.
QLayout* SettingsTab::_with_info(QWidget* field, const char* tip_key) {
    auto* row = new QHBoxLayout();
    row->addWidget(field);
    row->addWidget(new InfoTooltip(_t(tip_key)));
    return row;
}

// Needs a target that already has its object name, since the button's name is built from it:
// nzbDirInput gives nzbDirInputBrowse. The click handler keeps the pointer to the target, so the
// field must live as long as the button; both sit in the same row.
QWidget* SettingsTab::_browse_button(QLineEdit* target) {
    auto* button = new QPushButton();
    button->setObjectName(target->objectName() + "Browse");
    button->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    serves_field(button, _t("a11y.browse_folder"));
    button->setFixedWidth(36);
    connect(button, &QPushButton::clicked, this, [this, target](bool) { _browse_dir(target); });
    return button;
}

// Keys must match those in sc::fields(), and they must all be bound before the first load, because
// form_values looks each one up with at(). Binding a key a second time replaces the earlier
// widget.
void SettingsTab::_bind(const char* key, QWidget* widget) { _bindings[key] = widget; }

// Runs once, from the constructor, while _loading is up. The values set during building are
// starting points that the load which follows may replace; without a config store they are what
// the page shows.
void SettingsTab::_setup_ui() {
    // The scroll area and its content stand in the page before the groups are made inside them:
    // a styled group moved later is styled again with everything it holds.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = named(new QScrollArea(this), "settingsScroll");
    _scroll = scroll;
    // Lets the content follow the width of the viewport. Without it the content would keep its own
    // size, and a narrower window would scroll sideways before the columns could adapt.
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* container = named(new QWidget(scroll->viewport()), "settingsContent");
    auto* layout = new QVBoxLayout(container);
    layout->setSpacing(16);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* top_bar = new QHBoxLayout();
    _expert_cb = named(new QCheckBox(_t("settings.enable_expert")), "expertCb");
    _expert_cb->setStyleSheet(EXPERT_CB_STYLE);
    _bind("expert_mode", _expert_cb);
    top_bar->addWidget(_expert_cb);
    top_bar->addStretch();
    _reset_btn = named(new QPushButton(_t("set.btn_reset")), "dangerButton");
    connect(_reset_btn, &QPushButton::clicked, this, [this](bool) { _factory_reset(); });
    top_bar->addWidget(_reset_btn);
    layout->addLayout(top_bar);

    _std_grid = new QGridLayout();
    _std_grid->setSpacing(12);
    // The position in this list is the reading order, and _arrange_std_groups depends on it: it
    // expects exactly five groups and works out from the index which ones share a column.
    _std_groups = {_build_general(container), _build_processing(container), _build_disk_guard(container),
                   _build_cleanup(container), _build_resources(container)};
    // The page is not visible yet, so this first call places three columns without measuring;
    // showEvent decides again with real widths.
    _arrange_std_groups();
    layout->addLayout(_std_grid);

    _expert_widget = named(new QWidget(container), "expertContainer");
    _expert_widget->setStyleSheet(EXPERT_CONTAINER_STYLE);
    _expert_widget->setAttribute(Qt::WA_StyledBackground, true);
    auto* expert_grid = new QGridLayout(_expert_widget);
    expert_grid->setSpacing(12);
    expert_grid->setContentsMargins(12, 12, 12, 12);
    _build_zip_group(_expert_widget);
    expert_grid->addWidget(_zip_group, 0, 0);
    _build_par_group(_expert_widget);
    expert_grid->addWidget(_par_group, 0, 1);
    _build_nntp_group(_expert_widget);
    expert_grid->addWidget(_nntp_group, 0, 2);
    layout->addWidget(_expert_widget);

    // Connected after the container and its groups exist, because the handler shows or hides the
    // container straight away. The tick box starts unticked and loading an unticked value emits no
    // signal, so the direct call below is what hides the container at first. With _loading up,
    // that call changes visibility and nothing else.
    connect(_expert_cb, &QCheckBox::stateChanged, this, [this](int state) { _toggle_expert_mode(state); });
    _toggle_expert_mode(static_cast<int>(_expert_cb->checkState()));
    layout->addStretch();
    // Given to the scroll area once it is filled: the area sizes its scroll bars to it, and the
    // first choice of two or three columns reads the width they leave.
    scroll->setWidget(container);
}

namespace {

// A group's form: a label too long to stand beside its field goes above it, so a long translation
// never widens the page beyond the window.
QFormLayout* group_form(QGroupBox* group) {
    auto* form = new QFormLayout(group);
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    return form;
}

}  // namespace

void SettingsTab::_arrange_std_groups() {
    // The index arithmetic below holds for five groups and no other number, so anything else
    // leaves the grid untouched.
    if (!_std_grid || _std_groups.size() != 5) return;
    // Three columns (General, Processing, Disk guard over Cleanup, Resources) when their widest
    // groups fit beside each other; otherwise two, in the same reading order.
    int columns = 3;
    // A page not on screen has no width to measure: it keeps three columns until it is shown.
    if (_scroll && isVisible()) {
        // The grid is nested in the content's layout, whose left and right margins (20 each) take
        // width from the viewport that the columns cannot use.
        const QMargins m = _std_grid->parentWidget() ? _std_grid->parentWidget()->layout()->contentsMargins() : QMargins();
        const int available = _scroll->viewport()->width() - m.left() - m.right();
        auto min_w = [this](size_t i) { return _std_groups[i]->minimumSizeHint().width(); };
        // A column is as wide as its widest group, and groups 0 and 3 share one, as do 1 and 4.
        // With minimum widths of 300, 320, 280, 310 and 250 and a spacing of 12 this gives 310 +
        // 320 + 280 + 24 = 934. A viewport of 960 leaves 920 after the margins, so two columns are
        // used.
        const int three = std::max(min_w(0), min_w(3)) + std::max(min_w(1), min_w(4)) + min_w(2) + 2 * _std_grid->spacing();
        if (three > available) columns = 2;
    }
    // Most steps of a window resize keep the column count; they end here without taking the grid
    // apart.
    if (columns == _std_columns) return;
    _std_columns = columns;
    // The groups all leave the grid before any is placed again, or a group could share a cell with
    // one not yet moved. removeWidget leaves them alive with the same parent.
    for (QGroupBox* g : _std_groups) _std_grid->removeWidget(g);
    for (size_t i = 0; i < _std_groups.size(); ++i) {
        // Group 3 goes to row 1, column 0 with three columns and to row 1, column 1 with two.
        // Group 4 goes to row 1, column 1 or to row 2, column 0.
        const int row = columns == 3 ? static_cast<int>(i / 3) : static_cast<int>(i / 2);
        const int col = columns == 3 ? static_cast<int>(i % 3) : static_cast<int>(i % 2);
        _std_grid->addWidget(_std_groups[i], row, col);
    }
}

// The base class handles the event first. Resizes that arrive while the page is hidden do not
// measure anything, which is why showEvent repeats the call.
void SettingsTab::resizeEvent(QResizeEvent* event) {
    Page::resizeEvent(event);
    _arrange_std_groups();
}

// The first moment at which isVisible() holds and the viewport width counts, so a window too
// narrow for three columns switches to two here.
void SettingsTab::showEvent(QShowEvent* event) {
    Page::showEvent(event);
    _arrange_std_groups();
}

QGroupBox* SettingsTab::_build_general(QWidget* parent) {
    auto* group = named(new QGroupBox(_t("settings.general"), parent), "generalGroup");
    auto* form = group_form(group);

    // Items carry the language code as data, but form_values reads just the index, so the order of
    // SUPPORTED_LANGUAGES matters to the stored choice.
    _lang_combo = named(new QComboBox(), "langCombo");
    for (const auto& [code, name] : SUPPORTED_LANGUAGES)
        _lang_combo->addItem(QString::fromStdString(name), QString::fromStdString(code));
    // English until the load picks the stored language: a code no item carries leaves English.
    _lang_combo->setCurrentIndex(sc::LANGUAGE_DEFAULT_INDEX);
    _reload_btn = named(new QPushButton(_t("settings.reload_app")), "reloadBtn");
    _reload_btn->setStyleSheet(RELOAD_STYLE);
    // _reload_app saves the form before it asks for the restart, so a language picked just now is
    // in the store when the program comes back.
    connect(_reload_btn, &QPushButton::clicked, this, [this](bool) { _reload_app(); });
    auto* lang_row = new QHBoxLayout();
    lang_row->addWidget(_lang_combo);
    lang_row->addWidget(_reload_btn);
    form->addRow(_t("settings.language") + ":", lang_row);
    _bind("language", _lang_combo);

    _autostart_cb = named(new QCheckBox(_t("settings.autostart")), "autostartCb");
    _tray_cb = named(new QCheckBox(_t("settings.minimize_tray")), "trayCb");
    _start_min_cb = named(new QCheckBox(_t("settings.start_minimized")), "startMinCb");
    form->addRow(_autostart_cb);
    form->addRow(_tray_cb);
    form->addRow(_start_min_cb);
    _bind("autostart", _autostart_cb);
    _bind("minimize_to_tray", _tray_cb);
    _bind("start_minimized", _start_min_cb);

    // Takes the member pointer by reference, so the helper fills the member itself. The field is
    // named before _browse_button runs, which needs that name. The placeholder is display text: an
    // untouched field still yields an empty string, not the path shown.
    auto folder = [&](QLineEdit*& field, const char* name, const char* placeholder, const char* label_key,
                      const char* key) {
        field = named(new QLineEdit(), name);
        field->setPlaceholderText(placeholder);
        auto* row = new QHBoxLayout();
        row->addWidget(field);
        row->addWidget(_browse_button(field));
        form->addRow(_t(label_key), row);
        _bind(key, field);
    };
    folder(_nzb_dir_input, "nzbDirInput", "~/.nimbex-durudovo/nzb/", "set.nzb_output", "nzb_output_dir");
    folder(_mapping_dir_input, "mappingDirInput", "~/.nimbex-durudovo/mappings/", "set.mapping_output",
           "mapping_output_dir");
    folder(_tmp_dir_input, "tmpDirInput", "~/.nimbex-durudovo/tmp/", "set.temp_dir", "temp_dir");
    return group;
}

QGroupBox* SettingsTab::_build_processing(QWidget* parent) {
    auto* group = named(new QGroupBox(_t("settings.processing"), parent), "processingGroup");
    auto* form = group_form(group);

    _mode_combo = named(new QComboBox(), "modeCombo");
    _mode_combo->addItems({_t("set.mode_sequential"), _t("set.mode_pipelined")});
    // Connected after addItems on purpose. Filling an empty combo moves its index from -1 to 0 and
    // emits currentIndexChanged, and the handler uses the upload order combo and the concurrency
    // box, which are created further down.
    connect(_mode_combo, &QComboBox::currentIndexChanged, this, [this](int i) { _on_pipeline_mode_changed(i); });
    form->addRow(_t("settings.processing_mode_label"), _with_info(_mode_combo, "set.tip_mode"));
    _bind("processing_mode", _mode_combo);

    _upload_order_combo = named(new QComboBox(), "uploadOrderCombo");
    _upload_order_combo->addItems({_t("set.order_fifo"), _t("set.order_first_ready")});
    // Matches the mode combo's starting index 0, sequential, where the upload order has no effect
    // on offer. _load_values later applies the rule for the stored mode.
    _upload_order_combo->setEnabled(false);
    form->addRow(_t("set.upload_order"), _with_info(_upload_order_combo, "set.tip_order"));
    _bind("upload_order_mode", _upload_order_combo);

    _concurrency_spin = spin("concurrencySpin", 1, 20);
    form->addRow(_t("settings.concurrent_label"), _with_info(_concurrency_spin, "set.tip_concurrent"));
    _bind("concurrency", _concurrency_spin);

    _force_reupload_cb = named(new QCheckBox(_t("settings.force_reupload")), "forceReuploadCb");
    form->addRow(_with_info(_force_reupload_cb, "set.tip_reupload"));
    _bind("force_reupload", _force_reupload_cb);

    auto* include = new QVBoxLayout();
    auto* button_row = new QHBoxLayout();
    _include_file_btn = named(new QPushButton(_t("set.btn_add_file")), "includeFileBtn");
    _include_file_btn->setFixedHeight(28);
    _include_file_btn->setStyleSheet(INCLUDE_BTN_STYLE);
    connect(_include_file_btn, &QPushButton::clicked, this, [this](bool) { _add_include_file(); });
    button_row->addWidget(_include_file_btn);
    button_row->addWidget(new InfoTooltip(_t("set.tip_include")));
    button_row->addStretch();
    include->addLayout(button_row);
    // Starts empty and has no _bind: the include files live in the store as a list, and
    // _rebuild_include_tags fills this area from it after a load, an addition or a removal.
    _include_tag_container = named(new QWidget(), "includeTags");
    _include_tag_container->setStyleSheet(CHIP_AREA_STYLE);
    _include_tag_layout = new FlowLayout(_include_tag_container, 0, 6, 4);
    include->addWidget(_include_tag_container);
    form->addRow(_t("set.include_files"), include);
    return group;
}

QGroupBox* SettingsTab::_build_disk_guard(QWidget* parent) {
    auto* group = named(new QGroupBox(_t("settings.disk_guard_group"), parent), "diskGuardGroup");
    auto* form = group_form(group);
    _disk_guard_cb = named(new QCheckBox(_t("settings.enable_disk_guard")), "diskGuardCb");
    form->addRow(_disk_guard_cb);
    _bind("disk_guard_enabled", _disk_guard_cb);

    _min_free_spin = named(new QDoubleSpinBox(), "minFreeSpin");
    _min_free_spin->setRange(1, 500);
    // The suffix is display text. value() returns the bare number, so a translated unit does not
    // reach the stored setting.
    _min_free_spin->setSuffix(" " + unit_word(ctx().translator, SizeUnit::GB));
    form->addRow(_t("settings.min_free_space"), _with_info(_min_free_spin, "set.tip_disk_free"));
    _bind("disk_guard_min_free_gb", _min_free_spin);

    _emergency_spin = spin("emergencySpin", 50, 99);
    _emergency_spin->setSuffix(" %");
    form->addRow(_t("settings.emergency_threshold"), _with_info(_emergency_spin, "set.tip_emergency"));
    _bind("disk_emergency_percent", _emergency_spin);

    _ram_mode_cb = named(new QCheckBox(_t("settings.ram_mode")), "ramModeCb");
    form->addRow(_ram_mode_cb);
    _bind("ram_mode_enabled", _ram_mode_cb);
    _ram_only_cb = named(new QCheckBox(_t("set.ram_only")), "ramOnlyCb");
    _ram_only_cb->setToolTip(_t("set.tip_ram_only"));
    // toggled fires only on a change, so the starting state must be set by hand to agree with the
    // unticked RAM mode box.
    _ram_only_cb->setEnabled(false);
    // Follows the RAM mode box from here on. Disabling does not untick: the RAM-only choice keeps
    // its tick and is still part of the form values while it is greyed out.
    connect(_ram_mode_cb, &QCheckBox::toggled, _ram_only_cb, &QCheckBox::setEnabled);
    form->addRow(_ram_only_cb);
    _bind("ram_only_mode", _ram_only_cb);
    _io_protection_cb = named(new QCheckBox(_t("set.io_protection")), "ioProtectionCb");
    // A new check box is unticked, so an option that starts switched on has to be ticked here.
    _io_protection_cb->setChecked(true);
    form->addRow(_io_protection_cb);
    _bind("io_protection_enabled", _io_protection_cb);
    return group;
}

QGroupBox* SettingsTab::_build_cleanup(QWidget* parent) {
    auto* group = named(new QGroupBox(_t("settings.cleanup"), parent), "cleanupGroup");
    auto* form = group_form(group);
    _cleanup_archives_cb = named(new QCheckBox(_t("settings.delete_archives")), "cleanupArchivesCb");
    _cleanup_originals_cb = named(new QCheckBox(_t("settings.delete_originals")), "cleanupOriginalsCb");
    _auto_remove_ul_cb = named(new QCheckBox(_t("set.auto_remove")), "autoRemoveUlCb");
    form->addRow(_cleanup_archives_cb);
    form->addRow(_cleanup_originals_cb);
    form->addRow(_auto_remove_ul_cb);
    _bind("cleanup_archives", _cleanup_archives_cb);
    _bind("cleanup_originals", _cleanup_originals_cb);
    _bind("auto_remove_completed_uploads", _auto_remove_ul_cb);
    // The lower limit of 1 means the field cannot express 0 days; a stored 0 set into it shows as
    // 1.
    _cleanup_days_spin = spin("cleanupDaysSpin", 1, 365);
    _cleanup_days_spin->setSuffix(_t("set.suffix_days"));
    form->addRow(_t("settings.log_ttl"), _cleanup_days_spin);
    _bind("cleanup_logs_days", _cleanup_days_spin);
    return group;
}

QGroupBox* SettingsTab::_build_resources(QWidget* parent) {
    auto* group = named(new QGroupBox(_t("settings.resources"), parent), "resourcesGroup");
    auto* form = group_form(group);
    _niceness_combo = named(new QComboBox(), "nicenessCombo");
    _niceness_combo->addItems(
        {_t("set.priority_low"), _t("set.priority_normal"), _t("set.priority_high"), _t("set.priority_max")});
    // Picks the normal priority. Without this the combo would stay on its first item, the low one.
    // The index is the form value, so new items belong at the end of the list.
    _niceness_combo->setCurrentIndex(1);
    form->addRow(_t("set.lbl_priority"), _with_info(_niceness_combo, "set.tip_priority"));
    _bind("process_niceness", _niceness_combo);
    return group;
}

void SettingsTab::_build_zip_group(QWidget* parent) {
    _zip_group = named(new QGroupBox(_t("ex.zip_title"), parent), "zipGroup");
    auto* form = group_form(_zip_group);

    _pw_mode_combo = named(new QComboBox(), "pwModeCombo");
    _pw_mode_combo->addItems({_t("ex.pw_auto"), _t("ex.pw_manual")});
    // Connected after the items for the same reason as the mode combo: the handler uses the
    // automatic options and the manual field, which do not exist yet.
    connect(_pw_mode_combo, &QComboBox::currentIndexChanged, this, [this](int i) { _on_pw_mode_changed(i); });
    form->addRow(_t("ex.pw_mode"), _with_info(_pw_mode_combo, "ex.tip_pw_mode"));
    _bind("password_mode", _pw_mode_combo);

    // One widget holds the length and the character classes, so _on_pw_mode_changed can show or
    // hide them together with a single call.
    _pw_auto_widget = named(new QWidget(), "pwAutoWidget");
    auto* auto_lay = new QVBoxLayout(_pw_auto_widget);
    auto_lay->setContentsMargins(0, 0, 0, 0);
    auto_lay->setSpacing(6);
    auto* length_row = new QHBoxLayout();
    length_row->addWidget(new QLabel(_t("ex.pw_length")));
    _pw_length_spin = spin("pwLengthSpin", 4, 16);
    _pw_length_spin->setValue(16);
    length_row->addWidget(_pw_length_spin);
    length_row->addStretch();
    auto_lay->addLayout(length_row);
    auto* class_row = new QHBoxLayout();
    _pw_letters_cb = named(new QCheckBox(_t("ex.pw_letters")), "pwLettersCb");
    _pw_letters_cb->setChecked(true);
    _pw_digits_cb = named(new QCheckBox(_t("ex.pw_digits")), "pwDigitsCb");
    _pw_digits_cb->setChecked(true);
    _pw_special_cb = named(new QCheckBox(_t("ex.pw_special")), "pwSpecialCb");
    for (QCheckBox* box : {_pw_letters_cb, _pw_digits_cb, _pw_special_cb}) {
        class_row->addWidget(box);
        // The generator never gets an empty set: the last ticked class stays ticked.
        connect(box, &QCheckBox::toggled, this, [this, box](bool on) {
            // If only the digits box is ticked and the user unticks it, all three read false and
            // the box is ticked again. That emits toggled a second time with on set to true, which
            // fails the first test, so the handler does not loop.
            if (!on && !_pw_letters_cb->isChecked() && !_pw_digits_cb->isChecked() && !_pw_special_cb->isChecked())
                box->setChecked(true);
        });
    }
    class_row->addStretch();
    auto_lay->addLayout(class_row);
    // A row of its own across the form: beside an empty label it would keep the label column's
    // width and squeeze its tick boxes where the form wraps its long rows.
    form->addRow(_pw_auto_widget);
    _bind("pw_auto_length", _pw_length_spin);
    _bind("pw_auto_letters", _pw_letters_cb);
    _bind("pw_auto_digits", _pw_digits_cb);
    _bind("pw_auto_special", _pw_special_cb);

    _manual_pw_input = named(new QLineEdit(), "manualPwInput");
    _manual_pw_input->setPlaceholderText(_t("ex.pw_placeholder"));
    // Masks the display alone; text() still returns what was typed, and that is what form_values
    // reads.
    _manual_pw_input->setEchoMode(QLineEdit::Password);
    form->addRow(_t("ex.pw_label"), _manual_pw_input);
    // The form creates the label inside addRow, so it can be fetched only afterwards. It is kept
    // for _on_pw_mode_changed, which hides it with the field.
    _manual_pw_label = form->labelForField(_manual_pw_input);
    _bind("manual_password", _manual_pw_input);

    _comp_method = named(new QComboBox(), "compMethod");
    // Filled in the order of sc::COMP_METHODS, so the combo's index is also the position in that
    // list.
    for (const auto& m : sc::COMP_METHODS) _comp_method->addItem(QString::fromStdString(m));
    form->addRow(_t("ex.compression"), _with_info(_comp_method, "ex.tip_compression"));
    _bind("compression_method", _comp_method);
    _comp_level = spin("compLevel", 0, 9);
    form->addRow(_t("ex.level"), _with_info(_comp_level, "ex.tip_level"));
    _bind("compression_level", _comp_level);
    _dict_size = named(new QComboBox(), "dictSize");
    // The shown sizes are worded in the user's language, so the text cannot identify the choice;
    // the position in sc::DICT_SIZES does.
    for (const auto& d : sc::DICT_SIZES) _dict_size->addItem(size_words(ctx().translator, d));
    _dict_size->setCurrentIndex(sc::DICT_DEFAULT_INDEX);
    form->addRow(_t("ex.dictionary"), _with_info(_dict_size, "ex.tip_dictionary"));
    _bind("dictionary_size", _dict_size);
    _word_size = spin("wordSize", 8, 273);
    _word_size->setValue(32);
    form->addRow(_t("ex.word_size"), _with_info(_word_size, "ex.tip_word_size"));
    _bind("word_size", _word_size);
    _solid_cb = named(new QCheckBox(_t("ex.solid_archive")), "solidCb");
    _solid_cb->setChecked(true);
    form->addRow(_solid_cb);
    _bind("solid_archive", _solid_cb);

    _part_size_mode = named(new QComboBox(), "partSizeMode");
    _part_size_mode->addItems({_t("ex.part_auto"), _t("ex.part_custom"), _t("ex.part_divider")});
    // Connected after the items as well, since the handler reaches for the custom size and the
    // divider created below.
    connect(_part_size_mode, &QComboBox::currentIndexChanged, this, [this](int i) { _on_part_mode_changed(i); });
    form->addRow(_t("ex.part_size"), _with_info(_part_size_mode, "ex.tip_part"));
    _bind("part_size_mode", _part_size_mode);
    _custom_part_size = spin("customPartSize", 10, 4096);
    _custom_part_size->setValue(100);
    _custom_part_size->setSuffix(" " + unit_word(ctx().translator, SizeUnit::MB));
    // The part size mode starts at 0, the automatic size, where neither the custom size nor the
    // divider applies; both therefore start disabled.
    _custom_part_size->setEnabled(false);
    form->addRow(_t("ex.custom_size"), _with_info(_custom_part_size, "ex.tip_custom_size"));
    _bind("custom_part_size_mb", _custom_part_size);
    _part_count_divider = spin("partCountDivider", 2, 999);
    _part_count_divider->setValue(40);
    _part_count_divider->setSuffix(_t("set.suffix_parts"));
    _part_count_divider->setEnabled(false);
    form->addRow(_t("ex.divider"), _with_info(_part_count_divider, "ex.tip_divider"));
    _bind("part_count_divider", _part_count_divider);

    _encrypt_headers_cb = named(new QCheckBox(_t("ex.encrypt_headers")), "encryptHeadersCb");
    _encrypt_headers_cb->setChecked(true);
    // Shown as a fixed tick that the user cannot change. It has no _bind, so it is neither loaded
    // nor read into the form values.
    _encrypt_headers_cb->setEnabled(false);
    form->addRow(_encrypt_headers_cb);
}

void SettingsTab::_build_par_group(QWidget* parent) {
    _par_group = named(new QGroupBox(_t("ex.par_title"), parent), "parGroup");
    auto* form = group_form(_par_group);
    _par_redundancy = spin("parRedundancy", 1, 100);
    _par_redundancy->setValue(10);
    _par_redundancy->setSuffix(" %");
    form->addRow(_t("ex.redundancy"), _with_info(_par_redundancy, "ex.tip_redundancy"));
    _bind("par_redundancy", _par_redundancy);
    _par_block_size = named(new QComboBox(), "parBlockSize");
    // Items by position: the first, the automatic size, reads in the user's language.
    for (const auto& b : sc::PAR_BLOCK_SIZES)
        _par_block_size->addItem(b == sc::PAR_BLOCK_SIZES.front() ? _t("ex.auto_choice")
                                                                  : size_words(ctx().translator, b));
    form->addRow(_t("ex.block_size"), _with_info(_par_block_size, "ex.tip_block"));
    _bind("par_block_size", _par_block_size);
    _par_distribution = named(new QComboBox(), "parDistribution");
    for (const auto& d : sc::PAR_DISTRIBUTIONS) _par_distribution->addItem(QString::fromStdString(d));
    form->addRow(_t("ex.distribution"), _with_info(_par_distribution, "ex.tip_distribution"));
    _bind("par_distribution", _par_distribution);
    _par_threads = spin("parThreads", 0, 32);
    // Qt shows the special text in place of the number when the box stands at its minimum. The
    // minimum of 0 therefore reads as automatic while value() still returns 0; with a minimum of 1
    // the wording would cover one thread instead.
    _par_threads->setSpecialValueText(_t("ex.auto_choice"));
    form->addRow(_t("ex.threads"), _with_info(_par_threads, "ex.tip_threads"));
    _bind("par_threads", _par_threads);
}

void SettingsTab::_build_nntp_group(QWidget* parent) {
    _nntp_group = named(new QGroupBox(_t("ex.nntp_title"), parent), "nntpGroup");
    auto* form = group_form(_nntp_group);
    _article_size = spin("articleSize", 100000, 800000);
    // Works because spin() has already widened the range; under Qt's default maximum of 99 this
    // value would be cut down to 99.
    _article_size->setValue(768000);
    _article_size->setSuffix(_t("set.suffix_bytes"));
    form->addRow(_t("ex.article_size"), _with_info(_article_size, "ex.tip_article"));
    _bind("article_size", _article_size);

    auto* groups = new QVBoxLayout();
    // An entry field for one name at a time, not the setting itself, hence no _bind. Enter passes
    // the text to _add_newsgroup_tag, which stores the list and redraws the chips below.
    _newsgroups_input = named(new QLineEdit(), "newsgroupsInput");
    _newsgroups_input->setPlaceholderText(_t("ex.ng_placeholder"));
    connect(_newsgroups_input, &QLineEdit::returnPressed, this, [this] { _add_newsgroup_tag(); });
    groups->addLayout(_with_info(_newsgroups_input, "ex.tip_newsgroups"));
    _ng_tag_container = named(new QWidget(), "ngTags");
    _ng_tag_container->setStyleSheet(CHIP_AREA_STYLE);
    _ng_tag_layout = new FlowLayout(_ng_tag_container, 0, 6, 4);
    groups->addWidget(_ng_tag_container);
    form->addRow(_t("ex.newsgroups"), groups);

    _header_obf_cb = named(new QCheckBox(_t("ex.header_obf")), "headerObfCb");
    _header_obf_cb->setChecked(true);
    form->addRow(_header_obf_cb);
    _bind("header_obfuscation", _header_obf_cb);
    _nntp_check_conns = spin("nntpCheckConns", 0, 10);
    form->addRow(_t("ex.check_conns"), _with_info(_nntp_check_conns, "ex.tip_check"));
    _bind("durudovo_check_connections", _nntp_check_conns);

    auto* email = new QVBoxLayout();
    _email_auto_cb = named(new QCheckBox(_t("ex.random_email")), "emailAutoCb");
    _email_auto_cb->setChecked(true);
    // Connected after the starting tick is set: setChecked(true) emits stateChanged, and the
    // handler uses the address and poster name fields, which are made further down.
    connect(_email_auto_cb, &QCheckBox::stateChanged, this, [this](int state) { _toggle_email_field(state); });
    email->addWidget(_email_auto_cb);
    _email_input = named(new QLineEdit(), "emailInput");
    _email_input->setPlaceholderText("poster@example.com");
    // Starts disabled, as does the poster name, to agree with the ticked random address box;
    // unticking it frees both.
    _email_input->setEnabled(false);
    email->addLayout(_with_info(_email_input, "ex.tip_email"));
    form->addRow(_t("ex.email_from"), email);
    // The row's label names the address, not the tick box above it, which names itself.
    if (auto* label = qobject_cast<QLabel*>(form->labelForField(email))) label->setBuddy(_email_input);
    _bind("durudovo_random_email", _email_auto_cb);
    _bind("durudovo_from_email", _email_input);

    auto* poster = new QVBoxLayout();
    _poster_name_input = named(new QLineEdit(), "posterNameInput");
    _poster_name_input->setPlaceholderText(_t("ex.poster_placeholder"));
    _poster_name_input->setEnabled(false);
    poster->addLayout(_with_info(_poster_name_input, "ex.tip_poster"));
    form->addRow(_t("ex.poster_name"), poster);
    _bind("durudovo_poster_name", _poster_name_input);
}

}  // namespace nimbex
