#pragma once
// The settings page (page 7): a header over four sub-pages — providers, upload settings, download
// settings and watch folders. It forwards the window's save to the upload settings page and the
// controller to the watch-folder page, and reloads the watch-folder rows when that tab comes up.
#include <map>
#include <string>

#include "src/gui/page.h"
#include "src/gui/page_hooks.h"

class QTabWidget;

namespace nimbex {

class DownloadSettingsTab;
class ProviderTab;
class SettingsTab;
class WatchfolderTab;

// Container with internal tab bar for Settings, Watchfolders, Provider.
class SettingsContainer : public Page, public SettingsHooks {
    Q_OBJECT
public:
    explicit SettingsContainer(const PageContext& ctx, QWidget* parent = nullptr);

    SettingsTab* settings_tab() const { return _settings_tab; }
    WatchfolderTab* watchfolder_tab() const { return _watchfolder_tab; }
    ProviderTab* provider_tab() const { return _provider_tab; }
    DownloadSettingsTab* download_settings() const { return _download_settings; }
    QTabWidget* tabs() const { return _tabs; }

    // SettingsHooks
    // Forward save_all to the settings sub-tab.
    void save_all() override;
    void reload_watch_folders() override;
    // Wire controller to sub-tabs that need it.
    void set_controller(IAppController* ctrl) override;

    // After a factory reset: the provider and download sub-pages show the reset store, so none of
    // them writes old values back with its next edit.
    void reload_after_reset();
    void reload_stored() override { reload_after_reset(); }

    void _on_tab_changed(int index);

private:
    void _setup_ui();
    // Adds a folder that a folder setting names now, and did not before, to the record of
    // chosen folders (the factory reset reaches it after the setting has changed again).
    void _note_chosen_folders();
    void _watch_folder_settings();

    std::map<std::string, std::string> _noted_folders;

    QTabWidget* _tabs = nullptr;
    ProviderTab* _provider_tab = nullptr;
    SettingsTab* _settings_tab = nullptr;
    DownloadSettingsTab* _download_settings = nullptr;
    WatchfolderTab* _watchfolder_tab = nullptr;
};

}  // namespace nimbex
