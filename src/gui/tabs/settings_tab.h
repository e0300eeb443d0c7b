#pragma once
// The upload settings sub-page: one scrolling form with every global option of the upload engine
// and, behind the expert switch, the 7-Zip, PAR2 and NNTP groups. Its form lives in
// settings_tab_form.cpp, loading, saving and the lists in settings_tab_binding.cpp, expert mode,
// factory reset and restart in settings_tab_expert.cpp; stored forms in settings_codec.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/gui/page.h"
#include "src/gui/tabs/settings_codec.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QGridLayout;
class QGroupBox;
class QLabel;
class QScrollArea;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QWidget;

namespace nimbex {

class ConfigManager;
class FlowLayout;
class Logger;

// The page's logger, "src.gui.tabs.settings_tab".
const Logger& settings_tab_log();

class SettingsTab : public Page {
    Q_OBJECT
public:
    explicit SettingsTab(const PageContext& ctx, QWidget* parent = nullptr);

    // Style sheets of the fields the mode handlers enable and disable.
    static const char* const _SPIN_ENABLED;
    static const char* const _SPIN_DISABLED;
    static const char* const _COMBO_ENABLED;
    static const char* const _COMBO_DISABLED;

    void save_all();
    // Tests: replaces the check that the program file can be started again (the running program's
    // own file in the program); it returns false with the reason when it cannot.
    void set_restart_check(std::function<bool(std::string*)> check) { _restart_check = std::move(check); }
    // How often each handler of the page has run (tests read it).
    const std::map<std::string, int>& handler_calls() const { return _handler_calls; }
    bool loading() const { return _loading; }

    // The widgets' values, and putting values into the widgets (codec form).
    settings_codec::FormValues form_values() const;
    void set_form_values(const settings_codec::FormValues& values);

    // Handlers (public for the tests that drive them).
    void _on_pw_mode_changed(int index);
    void _on_part_mode_changed(int index);
    void _on_pipeline_mode_changed(int index);
    void _toggle_email_field(int state);
    void _toggle_expert_mode(int state);
    void _add_newsgroup_tag();
    void _remove_newsgroup_tag(const QString& tag);
    void _add_include_file();
    void _remove_include_file(const QString& path);
    void _browse_dir(QLineEdit* line_edit);
    void _factory_reset();
    void _reload_app();
    void _save_all();

Q_SIGNALS:
    // A factory reset replaced every setting: the other sub-pages reload too.
    void factory_reset_done();

public:
    // ---- the form (member names as the settings vocabulary uses them)
    QCheckBox* _expert_cb = nullptr;
    QPushButton* _reset_btn = nullptr;
    QWidget* _expert_widget = nullptr;
    QGroupBox* _zip_group = nullptr;
    QGroupBox* _par_group = nullptr;
    QGroupBox* _nntp_group = nullptr;
    // General
    QComboBox* _lang_combo = nullptr;
    QPushButton* _reload_btn = nullptr;
    QCheckBox* _autostart_cb = nullptr;
    QCheckBox* _tray_cb = nullptr;
    QCheckBox* _start_min_cb = nullptr;
    QLineEdit* _nzb_dir_input = nullptr;
    QLineEdit* _mapping_dir_input = nullptr;
    QLineEdit* _tmp_dir_input = nullptr;
    // Processing
    QComboBox* _mode_combo = nullptr;
    QComboBox* _upload_order_combo = nullptr;
    QSpinBox* _concurrency_spin = nullptr;
    QCheckBox* _force_reupload_cb = nullptr;
    QPushButton* _include_file_btn = nullptr;
    QWidget* _include_tag_container = nullptr;
    FlowLayout* _include_tag_layout = nullptr;
    // Disk guard
    QCheckBox* _disk_guard_cb = nullptr;
    QDoubleSpinBox* _min_free_spin = nullptr;
    QSpinBox* _emergency_spin = nullptr;
    QCheckBox* _ram_mode_cb = nullptr;
    QCheckBox* _ram_only_cb = nullptr;
    QCheckBox* _io_protection_cb = nullptr;
    // Cleanup and resources
    QCheckBox* _cleanup_archives_cb = nullptr;
    QCheckBox* _cleanup_originals_cb = nullptr;
    QCheckBox* _auto_remove_ul_cb = nullptr;
    QSpinBox* _cleanup_days_spin = nullptr;
    QComboBox* _niceness_combo = nullptr;
    // Expert archive
    QComboBox* _pw_mode_combo = nullptr;
    QWidget* _pw_auto_widget = nullptr;
    QSpinBox* _pw_length_spin = nullptr;
    QCheckBox* _pw_letters_cb = nullptr;
    QCheckBox* _pw_digits_cb = nullptr;
    QCheckBox* _pw_special_cb = nullptr;
    QLineEdit* _manual_pw_input = nullptr;
    QWidget* _manual_pw_label = nullptr;
    QComboBox* _comp_method = nullptr;
    QSpinBox* _comp_level = nullptr;
    QComboBox* _dict_size = nullptr;
    QSpinBox* _word_size = nullptr;
    QCheckBox* _solid_cb = nullptr;
    QComboBox* _part_size_mode = nullptr;
    QSpinBox* _custom_part_size = nullptr;
    QSpinBox* _part_count_divider = nullptr;
    QCheckBox* _encrypt_headers_cb = nullptr;
    // Expert PAR2
    QSpinBox* _par_redundancy = nullptr;
    QComboBox* _par_block_size = nullptr;
    QComboBox* _par_distribution = nullptr;
    QSpinBox* _par_threads = nullptr;
    // Expert NNTP
    QSpinBox* _article_size = nullptr;
    QLineEdit* _newsgroups_input = nullptr;
    QWidget* _ng_tag_container = nullptr;
    FlowLayout* _ng_tag_layout = nullptr;
    QCheckBox* _header_obf_cb = nullptr;
    QSpinBox* _nntp_check_conns = nullptr;
    QCheckBox* _email_auto_cb = nullptr;
    QLineEdit* _email_input = nullptr;
    QLineEdit* _poster_name_input = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Form (settings_tab_form.cpp).
    void _setup_ui();
    // The five standard groups in three columns, or in two where the window is too narrow for
    // three (long translations): the page never needs a horizontal scroll bar.
    void _arrange_std_groups();
    QGroupBox* _build_general(QWidget* parent);
    QGroupBox* _build_processing(QWidget* parent);
    QGroupBox* _build_disk_guard(QWidget* parent);
    QGroupBox* _build_cleanup(QWidget* parent);
    QGroupBox* _build_resources(QWidget* parent);
    void _build_zip_group(QWidget* parent);
    void _build_par_group(QWidget* parent);
    void _build_nntp_group(QWidget* parent);
    // A row's field followed by its info button.
    QLayout* _with_info(QWidget* field, const char* tip_key);
    QWidget* _browse_button(QLineEdit* target);
    void _bind(const char* key, QWidget* widget);
    void _enter(const char* handler) { ++_handler_calls[handler]; }

    // Binding (settings_tab_binding.cpp).
    void _connect_auto_save();
    void _load_values();
    void _rebuild_ng_tags(const Json& ng_list);
    void _rebuild_include_tags(const Json& file_list);
    void _rebuild_tags(FlowLayout* layout, const Json& list, bool files);
    void _force_relayout(QWidget* container);
    Json _get_list(const char* key) const;
    // Removes the first `entry` from the stored list under `key` (stored when found); the list.
    Json _remove_from_list(const char* key, const QString& entry);

    ConfigManager* _config;
    QScrollArea* _scroll = nullptr;
    QGridLayout* _std_grid = nullptr;
    std::vector<QGroupBox*> _std_groups;
    int _std_columns = 0;
    bool _loading = false;
    std::map<std::string, QWidget*> _bindings;  // setting (codec key) -> its widget
    std::map<std::string, int> _handler_calls;
    std::function<bool(std::string*)> _restart_check;
};

}  // namespace nimbex
