#pragma once
// What the window calls on particular pages. A page implements its interface beside `Page`; the
// window finds it with dynamic_cast, so a page that lacks it (a placeholder) is simply skipped.

#include <memory>

#include <QVariantMap>

#include "src/utils/json_util.h"
#include "src/utils/nzblnk_parser.h"

namespace nimbex {

class ConnectionBudget;
class DeliveryKeeper;
class IDownloadQueueView;
class SevenZipMutex;

// The dashboard: mirrors the download queue and reloads its watch-folder rows when shown.
class DashboardHooks {
public:
    virtual ~DashboardHooks() = default;
    virtual void set_download_tab(IDownloadQueueView* dl_tab) = 0;
    virtual void refresh_watch_folders() = 0;
};

// The settings container: saved when left and on close; its watch-folder rows reload when shown.
class SettingsHooks {
public:
    virtual ~SettingsHooks() = default;
    virtual void save_all() = 0;
    virtual void reload_watch_folders() = 0;
};

// The download page, besides its IDownloadQueueView: links and the limits it shares with uploads.
class DownloadHooks {
public:
    virtual ~DownloadHooks() = default;
    virtual void add_nzblnk(const NzbLink& link) = 0;
    // The processor's connection budget and 7-Zip lock; set once, before the first download.
    virtual void set_shared_limits(ConnectionBudget* budget, SevenZipMutex* sevenz_mutex) = 0;
    // The keeper of the download deliveries; set once, before the first download.
    virtual void set_delivery_keeper(std::shared_ptr<DeliveryKeeper> keeper) { (void)keeper; }
};

// The remote-input page: the download page its feeds hand NZB files to (null: none).
class RemoteInputHooks {
public:
    virtual ~RemoteInputHooks() = default;
    virtual void set_download_view(IDownloadQueueView* view) = 0;
};

// The poster sub-page's manual post queue.
class ForumPostQueue {
public:
    virtual ~ForumPostQueue() = default;
    virtual void add_to_queue(const Json& upload_data, const Json& profile) = 0;
};

// The auto-post page: its poster sub-page, or null while it has none.
class AutoPostHooks {
public:
    virtual ~AutoPostHooks() = default;
    virtual ForumPostQueue* poster_queue() = 0;
};

}  // namespace nimbex
