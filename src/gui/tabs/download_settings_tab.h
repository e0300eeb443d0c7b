#pragma once
// The download settings sub-page of the settings container: target, temporary and NZB folders,
// post-processing, connection limits, the download disk guard and mirror mode. Every edit stores
// all 21 download settings in one write.
#include <map>
#include <string>

#include "src/gui/page.h"
#include "src/utils/json_util.h"

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace nimbex {

class ConfigManager;

class DownloadSettingsTab : public Page {
    Q_OBJECT
public:
    explicit DownloadSettingsTab(const PageContext& ctx, QWidget* parent = nullptr);

    // Shows the stored values again (after a factory reset); stores nothing.
    void reload();
    // The 21 settings as the widgets hold them, in their stored forms and order.
    Json values() const;

    void _save_dl_settings();
    void _browse_dl_dir();
    void _browse_dl_temp_dir();
    void _browse_dl_nzb_dir();

    // The widgets (tests read them by these names too).
    QLineEdit* _dl_dir_input = nullptr;
    QLineEdit* _dl_temp_dir_input = nullptr;
    QLineEdit* _dl_nzb_dir_input = nullptr;
    QCheckBox* _dl_cleanup_archives_cb = nullptr;
    QCheckBox* _dl_delete_nzb_cb = nullptr;
    QCheckBox* _dl_rename_nzb_cb = nullptr;
    QCheckBox* _dl_nzb_password_cb = nullptr;
    QCheckBox* _dl_clipboard_cb = nullptr;
    QCheckBox* _dl_auto_extract_cb = nullptr;
    QCheckBox* _dl_par_repair_cb = nullptr;
    QCheckBox* _dl_crc_check_cb = nullptr;
    QCheckBox* _auto_remove_dl_cb = nullptr;
    QCheckBox* _dl_delete_junk_cb = nullptr;
    std::map<std::string, QCheckBox*> _junk_ext_cbs;
    QSpinBox* _dl_max_conns = nullptr;
    QSpinBox* _dl_speed_limit = nullptr;
    QSpinBox* _dl_retry_count = nullptr;
    QCheckBox* _dl_disk_guard_cb = nullptr;
    QSpinBox* _dl_disk_emergency_spin = nullptr;
    QSpinBox* _dl_min_free_spin = nullptr;
    QCheckBox* _dl_mirror_mode_cb = nullptr;

private:
    void _setup_ui();
    void _load();
    void _connect_saves();
    void _browse(QLineEdit* field, const char* title_key);
    QCheckBox* _junk_box(const std::string& ext) const;

    ConfigManager* _config;
};

// The junk extensions in their order (also the order of the stored list).
inline constexpr const char* JUNK_EXTENSIONS[] = {".txt", ".html", ".url", ".nfo", ".info"};

}  // namespace nimbex
