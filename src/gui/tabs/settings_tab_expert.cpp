// The upload settings page's expert mode (snapshot on leaving, restore on entering), factory reset
// and restart.
#include <QCheckBox>
#include <QComboBox>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/gui/dialog_service.h"
#include "src/gui/tabs/settings_tab.h"
#include "src/utils/data_stores.h"
#include "src/utils/system_utils.h"

namespace nimbex {

namespace sc = settings_codec;

namespace {

const Logger& log() { return settings_tab_log(); }

// Raises a flag for a scope and lowers it on every way out, a thrown error included.
class FlagGuard {
public:
    explicit FlagGuard(bool& flag) : _flag(flag) { _flag = true; }
    ~FlagGuard() { _flag = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    bool& _flag;
};

}  // namespace

void SettingsTab::_toggle_expert_mode(int state) {
    const bool visible = state != 0;
    _enter(visible ? "_toggle_expert_mode show" : "_toggle_expert_mode hide");
    _expert_widget->setVisible(visible);
    if (_loading) return;
    if (!visible) {
        // The expert values wait in the snapshot; the store holds the standard ones meanwhile.
        const Json snap = sc::snapshot(form_values(), _get_list("newsgroups_list"));
        if (_config) _config->set("expert_snapshot", snap);
        set_form_values(sc::expert_off_values());
        const Json standard = Json::array({sc::DEFAULT_NEWSGROUP});
        if (_config) _config->set("newsgroups_list", standard);
        _rebuild_ng_tags(standard);
    } else {
        // A stored value that is not a mapping counts as no snapshot.
        const Json snap = _config ? _config->get("expert_snapshot", Json::object()) : Json::object();
        const sc::Restore back = sc::restore(snap, form_values());
        if (back.newsgroups) {
            set_form_values(back.values);
            _on_pw_mode_changed(_pw_mode_combo->currentIndex());
            _on_part_mode_changed(_part_size_mode->currentIndex());
            if (_config) _config->set("newsgroups_list", *back.newsgroups);
            _rebuild_ng_tags(*back.newsgroups);
        }
    }
    _save_all();
}

void SettingsTab::_factory_reset() {
    _enter("_factory_reset");
    // No is the default: one Enter must not clear providers, watch folders and feeds.
    const auto answer = dialogs().message(this, QMessageBox::Warning, _t("set.dlg_reset_title"),
                                          _t("set.dlg_reset_msg"), QMessageBox::Yes | QMessageBox::No,
                                          QMessageBox::No);
    if (answer != QMessageBox::Yes || !_config) return;
    // The folders it clears stay known: a later factory reset still finds their secrets.
    if (!ctx().data_dir.empty()) {
        ConfigManager* config = _config;
        stores::note_chosen_folders(
            stores::Places{ctx().data_dir, {}, [config](const char* key) { return config->get_str(key, ""); }});
    }
    _config->factory_reset();
    {
        FlagGuard loading(_loading);
        _load_values();
    }
    log().info("Factory reset completed.");
    Q_EMIT factory_reset_done();
}

void SettingsTab::_reload_app() {
    _enter("_reload_app");
    save_all();
    log().info("Reloading app to apply language change...");
    // Checked before anything stops: without a program file to start, the program keeps running.
    std::string reason;
    const bool startable = _restart_check ? _restart_check(&reason)
                                          : system_utils::restart_executable(&reason).has_value();
    if (!startable) {
        log().error("Restart not possible: {}", reason);
        dialogs().critical(this, _t("set.restart_failed_title"), _t("set.restart_failed_msg", {{"reason", reason}}));
        return;
    }
    if (!ctx().request_restart) {
        log().warning("Restart asked for, but no window can restart the program.");
        return;
    }
    ctx().request_restart();
}

}  // namespace nimbex
