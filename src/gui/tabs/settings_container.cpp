/*
 * Builds the settings page as a styled header above a tab widget and keeps a record of the folders
 * its settings name. Construction creates the sub-pages first and then hooks their line edits, so
 * an edit anywhere on the page leads, one event-loop turn later, to a comparison of the stored
 * folder settings with the values last seen. Only a difference is passed on to the data stores. A
 * factory reset announced by the upload page reloads the other three sub-pages and is then
 * signalled outwards.
 */
#include "src/gui/tabs/settings_container.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "src/core/config_manager.h"
#include "src/utils/data_stores.h"

#include "src/gui/tabs/download_settings_tab.h"
#include "src/gui/tabs/provider_tab.h"
#include "src/gui/tabs/settings_tab.h"
#include "src/gui/tabs/watchfolder_tab.h"
#include "src/gui/widgets/tab_container.h"

namespace nimbex {

namespace {

constexpr const char* TITLE_STYLE = "font-size: 22px; font-weight: bold; color: #00d4ff;";
constexpr const char* SUBTITLE_STYLE = "font-size: 13px; color: #8888aa;";
// The hover rule excludes the selected tab; as the later rule of equal weight it would otherwise
// override the selected colours under the mouse.
constexpr const char* TABS_STYLE =
    "QTabWidget::pane { border: none; background: transparent; }"
    "QTabWidget::tab-bar { background: #0d0d1a; border: none; }"
    "QTabBar::tab { background: #13132a; color: #8888aa; font-size: 12px; font-weight: bold; "
    "padding: 10px 24px; margin-right: 2px; border: 1px solid #1e2a44; border-bottom: none; "
    "border-top-left-radius: 6px; border-top-right-radius: 6px; }"
    "QTabBar::tab:selected { background: #1a1a2e; color: #00d4ff; border-color: #00d4ff; "
    "border-bottom: 2px solid #00d4ff; }"
    "QTabBar::tab:hover:!selected { color: #bbbbdd; background: #1a1a30; }";

}  // namespace

SettingsContainer::SettingsContainer(const PageContext& ctx, QWidget* parent) : Page(ctx, parent) {
    setObjectName("settingsContainer");
    _setup_ui();
    _watch_folder_settings();
}

void SettingsContainer::_watch_folder_settings() {
    // Any field's edit may store a folder setting (a typed one when it is done, a picked one at
    // once); its save runs first, so the store is read once the edit's handlers are through.
    auto later = [this] { QTimer::singleShot(0, this, &SettingsContainer::_note_chosen_folders); };
    // The search is recursive but sees only line edits that exist now, so it has to follow
    // _setup_ui; a field created later is not watched. The editors inside spin boxes are found
    // too, which costs only an extra comparison.
    for (QLineEdit* field : findChildren<QLineEdit*>()) {
        connect(field, &QLineEdit::editingFinished, this, later);
        // Text set by code does not emit editingFinished, so a picked folder is noticed through
        // this signal. It also fires on each keystroke, and each one queues its own check.
        connect(field, &QLineEdit::textChanged, this, later);
    }
}

void SettingsContainer::_note_chosen_folders() {
    ConfigManager* config = ctx().config;
    if (!config || ctx().data_dir.empty()) return;
    bool changed = false;
    for (const stores::Store* store : stores::ALL) {
        if (!*store->setting) continue;
        std::string value = config->get_str(store->setting, "");
        // A first lookup creates an empty entry, so an unset setting counts as unchanged, while a
        // folder already stored at the first check counts as new. With "" noted, "/a" sets the
        // flag; the next check finds "/a" again and does not.
        std::string& noted = _noted_folders[store->setting];
        if (value != noted) changed = true;
        noted = std::move(value);
    }
    // The loop runs to its end before this test, so several changed settings lead to one call.
    if (!changed) return;
    stores::Places places{ctx().data_dir, {}, [config](const char* key) { return config->get_str(key, ""); }};
    stores::note_chosen_folders(places);
}

void SettingsContainer::_setup_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 0);
    outer->setSpacing(0);

    // Each part is placed before it is filled: moving a styled part later styles it again.
    auto* header = new QWidget(this);
    outer->addWidget(header);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(0, 0, 0, 12);
    auto* column = new QVBoxLayout();
    auto* title = new QLabel(_t("sc.title"), header);
    title->setObjectName("settingsTitle");
    title->setStyleSheet(TITLE_STYLE);
    auto* subtitle = new QLabel(_t("sc.subtitle"), header);
    subtitle->setObjectName("settingsSubtitle");
    subtitle->setStyleSheet(SUBTITLE_STYLE);
    column->addWidget(title);
    column->addWidget(subtitle);
    header_row->addLayout(column);
    header_row->addStretch();

    _tabs = new QTabWidget(this);
    _tabs->setObjectName("settingsTabs");
    _tabs->setTabPosition(QTabWidget::North);
    _tabs->setStyleSheet(TABS_STYLE);
    outer->addWidget(_tabs);

    QWidget* tab_parent = tab_container::page_parent(_tabs);
    _settings_tab = new SettingsTab(ctx(), tab_parent);
    _watchfolder_tab = new WatchfolderTab(ctx(), tab_parent);
    _provider_tab = new ProviderTab(ctx(), tab_parent);
    // The reset covers every page's records: this page reloads its sub-pages, the window the others.
    connect(_settings_tab, &SettingsTab::factory_reset_done, this, [this] {
        // Runs before the signal, so these sub-pages already show the reset store when listeners
        // react.
        reload_after_reset();
        Q_EMIT store_reset();
    });
    _tabs->addTab(_provider_tab, _t("sc.tab_provider"));
    _tabs->addTab(_settings_tab, _t("sc.tab_upload"));
    // Adding the first tab makes it current, which happened before this connection, so building
    // the page does not trigger the handler.
    connect(_tabs, &QTabWidget::currentChanged, this, &SettingsContainer::_on_tab_changed);
    _download_settings = new DownloadSettingsTab(ctx(), tab_parent);
    _tabs->addTab(_download_settings, _t("sc.tab_download"));
    _tabs->addTab(_watchfolder_tab, _t("sc.tab_watch"));
}

void SettingsContainer::_on_tab_changed(int index) {
    QWidget* page = _tabs->widget(index);
    // Compares the page itself, not its position, so the tabs can be reordered freely; an index of
    // -1 yields a null page and is ignored.
    if (page && page == _watchfolder_tab) reload_watch_folders();
}

void SettingsContainer::save_all() { _settings_tab->save_all(); }

void SettingsContainer::reload_watch_folders() { _watchfolder_tab->_load_folders(); }

void SettingsContainer::set_controller(IAppController* ctrl) { _watchfolder_tab->set_controller(ctrl); }

void SettingsContainer::reload_after_reset() {
    _provider_tab->reload();
    _download_settings->reload();
    _watchfolder_tab->_load_folders();
}

}  // namespace nimbex
