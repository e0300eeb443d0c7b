// The remote-input page's frame: header and sub-page tabs, loading the stored values, the
// auto-save of the FTP/SFTP form, the preview timer and the hand-over to the download page.
#include "src/gui/tabs/remote_input_tab.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "src/core/config_manager.h"
#include "src/app/i_download_queue_view.h"
#include "src/core/logging_manager.h"
#include "src/gui/dialog_service.h"
#include "src/gui/gui_worker.h"
#include "src/gui/widgets/tab_container.h"
#include "src/utils/remote_session.h"
#include "src/utils/secret_mask.h"

namespace nimbex {

namespace {

const Logger& log_() {
    static const Logger l("src.gui.tabs.remote_input_tab");
    return l;
}

// The stored records of a feed list; anything else in the list is left out.
Json feed_records(const ConfigManager& config, const char* key) {
    // A stored value that is no array gives an empty list. From an array of one object, the number
    // 5 and a null, only the object is kept. Since _save_all writes the page's lists back, an
    // entry left out here is gone from the store after the next save.
    Json out = Json::array();
    const Json list = config.get(key, Json::array());
    if (!list.is_array()) return out;
    for (const auto& f : list)
        if (f.is_object()) out.push_back(f);
    return out;
}

}  // namespace

RemoteInputTab::RemoteInputTab(const PageContext& ctx, QWidget* parent) : Page(ctx, parent) {
    setObjectName("remoteInputTab");
    // The order matters: _load_values fills widgets that _setup_ui makes, and the auto-save is
    // connected last so the first filling is not taken for an edit.
    _setup_ui();
    _load_values();
    _connect_auto_save();
    connect(this, &RemoteInputTab::_nzn_poll_result, this, &RemoteInputTab::_nzn_poll_done);
    connect(this, &RemoteInputTab::_rss_poll_result, this, &RemoteInputTab::_rss_poll_done);
    connect(this, &RemoteInputTab::_rss_poll_error, this,
            [this](const QString& text) { _rss_set_log(text, "#ff5252"); });
    connect(this, &RemoteInputTab::_rss_preview_ready, this, &RemoteInputTab::_rss_show_preview);
}

RemoteInputTab::~RemoteInputTab() {
    // Whatever still runs on the connection ends now; its worker closes it.
    if (_ftp_conn) _ftp_conn->abort();
}

QList<QTimer*> RemoteInputTab::pageTimers() const {
    QList<QTimer*> out;
    if (_rss_auto_timer) out.append(_rss_auto_timer);
    return out;
}

void RemoteInputTab::set_download_view(IDownloadQueueView* view) {
    _dl_view = view;
    _dl_view_object = dynamic_cast<QObject*>(view);
    // A null _dl_view_object alone would be ambiguous: the view may never have been a QObject, or
    // it was one and has been destroyed. This flag keeps the cases apart for
    // _feed_to_download_queue. A plain view cannot be watched, so it has to outlive its use here.
    _dl_view_is_qobject = _dl_view_object != nullptr;
}

std::filesystem::path RemoteInputTab::_data_dir() const {
    if (!ctx().data_dir.empty()) return ctx().data_dir;
    // The config's own folder is the fallback; with neither, the path is empty.
    return ctx().config ? ctx().config->config_dir() : std::filesystem::path();
}

void RemoteInputTab::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 0);
    layout->setSpacing(0);

    // The tabs stand in the page before their pages are made inside them: a styled part moved
    // later is styled again with all it holds.
    layout->addWidget(tab_container::header(_t("remote.title"), _t("remote.subtitle"), "remoteTitle", this));
    _tabs = tab_container::inner_tabs("remoteTabs", this);
    layout->addWidget(_tabs);
    QWidget* tab_parent = tab_container::page_parent(_tabs);
    // The three pages are built at once, not when first opened, because _load_stored fills their
    // widgets right after.
    _tabs->addTab(_build_rss_tab(tab_parent), QString::fromUtf8("\U0001F4E1  ") + _t("remote.tab_rss"));
    _tabs->addTab(_build_newznab_tab(tab_parent), QString::fromUtf8("\U0001F50D  Newznab"));
    _tabs->addTab(_build_ftp_tab(tab_parent), QString::fromUtf8("\U0001F4C2  FTP / SFTP"));
    _tabs->setCurrentIndex(0);
}

void RemoteInputTab::_load_stored(const ConfigManager& config) {
    _nzn_feeds = feed_records(config, "remote_nzn_feeds");
    // The flag is up only while the table is refilled, which tells changes made by the refill from
    // the user's own.
    _nzn_loading = true;
    _refresh_nzn_table();
    _nzn_loading = false;
    _rss_feeds = feed_records(config, "remote_rss_feeds");
    _rss_loading = true;
    _refresh_rss_table();
    _rss_loading = false;

    // Filling the form is no edit: nothing is saved by it.
    const QSignalBlocker block_sftp(_ftp_sftp), block_plain(_ftp_plain), block_port(_ftp_port);
    // Line edits need no blocker: the auto-save listens to editingFinished, which setText does not
    // emit.
    _ftp_host->setText(QString::fromStdString(config.get_str("remote_ftp_host", "")));
    // Clamped while still a long long, so a huge stored number cannot wrap in the cast: 0 becomes
    // 1 and 70000 becomes 65535.
    _ftp_port->setValue(int(std::clamp<long long>(config.get_int("remote_ftp_port", 22), 1, 65535)));
    _ftp_user->setText(QString::fromStdString(config.get_str("remote_ftp_user", "")));
    _ftp_pass->setText(QString::fromStdString(config.get_str("remote_ftp_pass", "")));
    _ftp_sftp->setChecked(config.get_bool("remote_ftp_sftp", true));
    _ftp_plain->setChecked(config.get_bool("remote_ftp_plain", false));
    // With its signals blocked the SFTP box triggers nothing, so the dependent box is set here by
    // hand: plain is open to choice only without SFTP.
    _ftp_plain->setEnabled(!_ftp_sftp->isChecked());
    _ftp_path->setText(QString::fromStdString(config.get_str("remote_ftp_path", "")));
    _ftp_local_dir->setText(QString::fromStdString(config.get_str("remote_ftp_local_dir", "")));
}

void RemoteInputTab::reload_stored() {
    ConfigManager* config = ctx().config;
    if (!config) return;
    // The page's lists are what the next edit writes: they must be the store's, not the old ones.
    _rss_selected = -1;
    // A selection kept from the old list could point at a different feed in the new one, so both
    // are cleared before loading.
    _nzn_selected = -1;
    _load_stored(*config);
    _rss_set_log(_t("remote.select_feed"));
    _nzn_set_log(_t("remote.select_feed"));
}

void RemoteInputTab::_load_values() {
    ConfigManager* config = ctx().config;
    if (!config) return;
    _load_stored(*config);

    _rss_auto_timer = new QTimer(this);
    _rss_auto_timer->setObjectName("rssAutoTimer");
    connect(_rss_auto_timer, &QTimer::timeout, this, &RemoteInputTab::_auto_poll_rss_preview);
    // The first enabled preview feed sets the period, whatever the feeds after it say.
    long long minutes = 5;
    // Disabled feeds and feeds with auto_dl are passed over. With a disabled feed, an auto_dl
    // feed, then enabled ones of 10 and 2 minutes, the period is 10. If no feed qualifies it stays
    // at 5.
    for (const Json& feed : _rss_feeds) {
        if (!json_truthy(feed.value("enabled", Json(false))) || json_truthy(feed.value("auto_dl", Json(false)))) continue;
        minutes = json_int(feed, "interval", 5);
        break;
    }
    // A hand-edited interval of 0 would poll without pause; the timer takes whole int milliseconds.
    minutes = std::clamp<long long>(minutes, 1, 35000);
    // At the upper limit 35000 * 60000 is 2,100,000,000, still below the int maximum of
    // 2,147,483,647.
    _rss_auto_timer->start(int(minutes * 60000));
    QTimer::singleShot(10000, this, &RemoteInputTab::_auto_poll_rss_preview);
}

void RemoteInputTab::_connect_auto_save() {
    // Boxes and port save at each change; the text fields wait for Enter or loss of focus, so
    // half-typed text does not write the file.
    connect(_ftp_sftp, &QCheckBox::stateChanged, this, [this] { _save_all(); });
    connect(_ftp_plain, &QCheckBox::stateChanged, this, [this] { _save_all(); });
    connect(_ftp_port, &QSpinBox::valueChanged, this, [this] { _save_all(); });
    for (QLineEdit* edit : {_ftp_host, _ftp_user, _ftp_pass, _ftp_path, _ftp_local_dir})
        connect(edit, &QLineEdit::editingFinished, this, [this] { _save_all(); });
}

void RemoteInputTab::_save_all() {
    ConfigManager* config = ctx().config;
    if (!config) return;
    Json values = Json::object();
    // The feed lists are written along with the form, so a change in one FTP field also stores the
    // lists as the page holds them.
    values["remote_nzn_feeds"] = _nzn_feeds;
    values["remote_rss_feeds"] = _rss_feeds;
    values["remote_ftp_host"] = _ftp_host->text().trimmed().toStdString();
    values["remote_ftp_port"] = _ftp_port->value();
    values["remote_ftp_user"] = _ftp_user->text().trimmed().toStdString();
    // Not trimmed like the other texts: blanks may belong to a password.
    values["remote_ftp_pass"] = _ftp_pass->text().toStdString();
    values["remote_ftp_sftp"] = _ftp_sftp->isChecked();
    values["remote_ftp_plain"] = _ftp_plain->isChecked();
    values["remote_ftp_path"] = _ftp_path->text().trimmed().toStdString();
    values["remote_ftp_local_dir"] = _ftp_local_dir->text().trimmed().toStdString();
    // One write of the settings file for all ten values.
    config->update(values);
}

// True is returned only when the view took the file. A missing or destroyed view, a refusal and an
// exception all give false, so the caller can tell that the file is still to be handed over.
bool RemoteInputTab::_feed_to_download_queue(const QString& nzb_path, const QString& output_dir) {
    if (!_dl_view || (_dl_view_is_qobject && _dl_view_object.isNull())) return false;
    try {
        const bool added = _dl_view->add_nzb_file(nzb_path, output_dir);
        if (added) log_().info("Newznab \u2192 Download queue: {}", secrets::mask_nzb_reference(nzb_path.toStdString()));
        else log_().warning("The download queue did not take {}; it is offered again at the next poll.",
                            secrets::mask_nzb_reference(nzb_path.toStdString()));
        return added;
    } catch (const std::exception& e) {
        log_().error("Newznab feed error: {}", e.what());
    } catch (...) {
        log_().error("Newznab feed error: unknown error");
    }
    return false;
}

bool RemoteInputTab::_confirm_delete(const std::string& name) {
    // No is the default button, so a hasty Enter keeps the feed.
    return dialogs().question(this, _t("remote.delete_feed"), _t("remote.delete_feed_confirm", {{"name", name}}),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void RemoteInputTab::_record_seen(const char* history_name, std::vector<std::string> guids) {
    if (guids.empty()) return;
    // The worker can run after this method has returned, so it gets its own values: the folder is
    // worked out here, the name becomes a std::string and the ids are moved in.
    GuiWorkers::start(
        this, "feed-mark-seen",
        [data_dir = _data_dir(), name = std::string(history_name), guids = std::move(guids)](const WorkerStop&) {
            remote_feeds::record_seen(data_dir, name, guids);
            return GuiWorkers::Completion{};
        },
        "src.gui.tabs.remote_input_tab");
}

}  // namespace nimbex
