/*
 * Turns a page id into a newly built widget. The factory is a single switch that passes the
 * caller's context and parent to a page class, so Qt's parent ownership applies: with a null
 * parent the caller has to delete the result. A value that matches no case falls out of the switch
 * and gets the placeholder, whose title is looked up through the navigation keys. No page is
 * cached, so asking twice for one id builds two widgets.
 */
#include "src/gui/pages.h"

#include <QLabel>
#include <QVBoxLayout>

// Page headers, one line per page (each page replaces its own comment line).

#include "src/gui/tabs/dashboard_tab.h"

#include "src/gui/tabs/queue_tab.h"

#include "src/gui/tabs/download_tab.h"

#include "src/gui/tabs/cloud_backup_tab.h"

#include "src/gui/tabs/stats_tab.h"

#include "src/gui/tabs/vpn_tab.h"

#include "src/gui/tabs/remote_input_tab.h"

#include "src/gui/tabs/settings_container.h"

#include "src/gui/tabs/auto_post_tab.h"

#include "src/gui/tabs/webhook_tab.h"

#include "src/gui/tabs/support_tab.h"

namespace nimbex {

namespace {

// Gives the translation key for an id; a value outside the enum gets the empty string after the
// switch. Without a default case, compilers that warn about unhandled enumerators can point here
// when a page is added.
const char* nav_key(PageId id) {
    switch (id) {
        case PageId::Dashboard: return "nav.dashboard";
        case PageId::Queue: return "nav.upload";
        case PageId::Download: return "nav.download";
        case PageId::CloudBackup: return "nav.backup";
        case PageId::Stats: return "nav.stats";
        case PageId::Vpn: return "nav.vpn";
        case PageId::RemoteInput: return "nav.remote";
        case PageId::Settings: return "nav.settings";
        case PageId::AutoPost: return "nav.autopost";
        case PageId::Webhooks: return "nav.webhooks";
        case PageId::Support: return "nav.support";
    }
    return "";
}

}  // namespace

// One factory line per page: a page replaces its `new PlaceholderPage(ctx, id)` with its own class.
Page* make_page(PageId id, const PageContext& ctx, QWidget* parent) {
    switch (id) {
        case PageId::Dashboard:
            return new DashboardTab(ctx, parent);

        case PageId::Queue:
            return new QueueTab(ctx, parent);

        case PageId::Download:
            return new DownloadTab(ctx, parent);

        case PageId::CloudBackup:
            return new CloudBackupTab(ctx, parent);

        case PageId::Stats:
            return new StatsTab(ctx, parent);

        case PageId::Vpn:
            return new VPNTab(ctx, {}, parent);

        case PageId::RemoteInput:
            return new RemoteInputTab(ctx, parent);

        case PageId::Settings:
            return new SettingsContainer(ctx, parent);

        case PageId::AutoPost:
            return new AutoPostTab(ctx, parent);

        case PageId::Webhooks:
            return new WebhookTab(ctx, parent);

        case PageId::Support:
            return new SupportTab(ctx, parent);
    }
    // Reached when the number behind `id` is no enumerator, for example 11 cast to PageId, so the
    // caller still gets a page and not null.
    return new PlaceholderPage(ctx, id, parent);
}

PlaceholderPage::PlaceholderPage(const PageContext& ctx, PageId id, QWidget* parent) : Page(ctx, parent), _id(id) {
    // The number makes the name distinct per page: Settings gives "placeholderPage7".
    setObjectName(QStringLiteral("placeholderPage%1").arg(static_cast<int>(id)));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(_t(nav_key(id)), this);
    title->setObjectName("placeholderTitle");
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet("color: #8888aa; font-size: 22px; font-weight: bold;");
    layout->addWidget(title);
}

}  // namespace nimbex
