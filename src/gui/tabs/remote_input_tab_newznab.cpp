// The Newznab sub-page: the feed table and editor, the indexer connection test and the manual
// poll, whose NZB files go to the download page.
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "src/core/config_manager.h"
#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/gui_worker.h"
#include "src/gui/tabs/remote_input_tab.h"
#include "src/gui/tabs/remote_input_tab_ui.h"
#include "src/gui/widgets/info_tooltip.h"
#include "src/gui/widgets/size_words.h"
#include "src/utils/secret_mask.h"

namespace nimbex {

using namespace remote_ui;
using remote_feeds::QueuedNzb;

namespace {

// Logger name handed to both background jobs of this page.
constexpr const char* LOGGER = "src.gui.tabs.remote_input_tab";

// The selector matches by object name, so "nznAddBtn" here must stay the same as the name given to
// styled_button, or the button loses its look.
constexpr const char* NZN_ADD_STYLE =
    "QPushButton#nznAddBtn { font-size: 11px; font-weight: bold; background: #1a1a2e; color: #00d4ff;"
    " border: 1px solid #00d4ff; border-radius: 5px; padding: 4px 14px; }"
    " QPushButton#nznAddBtn:hover { background: #00d4ff; color: #0d0d14; }";
// Tied to the object name "nznSaveBtn" in the same way.
constexpr const char* NZN_SAVE_STYLE =
    "QPushButton#nznSaveBtn { font-size: 12px; font-weight: bold;"
    " background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #00b4d8, stop:1 #0077b6); color: white;"
    " border: none; border-radius: 6px; padding: 6px 16px; }"
    " QPushButton#nznSaveBtn:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #00d4ff,"
    " stop:1 #0099e6); }";

// The test and poll buttons share this look. The name is put into both selectors, so it must be
// the object name of the button that gets the style.
QString secondary_style(const char* name) {
    const QString n = QString::fromLatin1(name);
    return "QPushButton#" + n +
           " { font-size: 12px; font-weight: bold; background: #1a1a2e; color: #aaaacc; border: 1px solid #2a2a44;"
           " border-radius: 6px; padding: 6px 16px; } QPushButton#" + n +
           ":hover { background: #2a2a44; color: #00d4ff; border-color: #00d4ff; }";
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Clamped before the narrowing to int, so a huge stored number cannot wrap round. An interval of
// 5000000000 becomes 1000000, and the spin box then limits it to its own maximum.
int spin_value(const Json& feed, const char* key, long long def) {
    return int(std::clamp<long long>(json_int(feed, key, def), -1000000, 1000000));
}

}  // namespace

// Builds the page and connects its signals, leaving the feed list empty and nothing selected. The
// form edits one feed at a time; the table shows all of them, one row for each record of
// _nzn_feeds in the same order, so a row number is also an index into that list.
QWidget* RemoteInputTab::_build_newznab_tab(QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName("nznPage");
    // _refresh_nzn_table fills these five columns by number: 0 switch, 1 name, 2 address, 3 target
    // folder, 4 delete button. Moving a column means changing both places.
    _nzn_table = new ActionTable(ctx(), 0, 5);
    _nzn_table->setObjectName("nznTable");
    _nzn_table->setAccessibleName(_t("a11y.newznab_feeds"));
    setup_feed_table(_nzn_table, {{_t("remote.table_active"), QHeaderView::Fixed, 50},
                                  {_t("remote.table_name"), QHeaderView::Interactive, 140},
                                  {_t("remote.table_api_url"), QHeaderView::Stretch, 0},
                                  {_t("remote.table_target"), QHeaderView::Interactive, 200},
                                  {QString(), QHeaderView::Fixed, 50}});
    // Follows the current cell, so selecting a row from code fills the form just as a click does.
    connect(_nzn_table, &QTableWidget::currentCellChanged, this, &RemoteInputTab::_on_nzn_select);
    switch_column(_nzn_table, ctx(), [this](int row, bool on) { _toggle_nzn_feed(row, on); });
    delete_column(_nzn_table, 4, ctx(), [this](int row) { _delete_nzn_feed(row); });
    _nzn_add_btn = styled_button(_t("remote.add_feed"), "nznAddBtn", NZN_ADD_STYLE, 30);
    connect(_nzn_add_btn, &QPushButton::clicked, this, &RemoteInputTab::_add_nzn_feed);
    QVBoxLayout* content_layout =
        feed_page(page, QString::fromUtf8("\U0001F4E1  ") + _t("remote.nzn_feeds_title"), CYAN, _nzn_table, _nzn_add_btn);

    // Made in the column it stays in: moved there later, it would be styled again.
    auto* group = new QGroupBox(_t("remote.feed_settings"), content_layout->parentWidget());
    auto* form = new QFormLayout(group);
    form->setSpacing(8);
    _nzn_name = new QLineEdit();
    _nzn_name->setObjectName("nznName");
    _nzn_name->setPlaceholderText("NZBgeek, DrunkenSlug, NZBPlanet\u2026");
    form->addRow(_t("remote.name"), form_row({_nzn_name, new InfoTooltip(_t("remote.tip_feed_name"))}));
    _nzn_url = new QLineEdit();
    _nzn_url->setObjectName("nznUrl");
    _nzn_url->setPlaceholderText("https://api.indexer.example");
    form->addRow(_t("remote.api_url"), form_row({_nzn_url, new InfoTooltip(_t("remote.tip_api_url"))}));
    _nzn_api_key = new QLineEdit();
    _nzn_api_key->setObjectName("nznApiKey");
    _nzn_api_key->setPlaceholderText(_t("remote.ph_api_key"));
    // Only the display is hidden; text() still returns the key for saving, testing and polling.
    _nzn_api_key->setEchoMode(QLineEdit::Password);
    form->addRow(_t("remote.api_key"), form_row({_nzn_api_key, new InfoTooltip(_t("remote.tip_api_key"))}));
    _nzn_categories = new QLineEdit();
    _nzn_categories->setObjectName("nznCategories");
    _nzn_categories->setPlaceholderText("2000,5000,7000");
    form->addRow(_t("remote.categories"), form_row({_nzn_categories, new InfoTooltip(_t("remote.tip_categories"))}));
    _nzn_dl_dir = new QLineEdit();
    _nzn_dl_dir->setObjectName("nznDlDir");
    _nzn_dl_dir->setPlaceholderText("~/Downloads/Newznab/");
    QPushButton* browse = folder_button(_t("a11y.browse_folder"));
    connect(browse, &QPushButton::clicked, this, &RemoteInputTab::_browse_nzn_dir);
    form->addRow(_t("remote.target_dir"),
                 form_row({_nzn_dl_dir, browse, new InfoTooltip(_t("remote.tip_target_dir"))}));
    // Five minutes to one day (1440 minutes). The starting values of 30 here and 100 below are
    // repeated in _add_nzn_feed and as fallbacks in _on_nzn_select, so they must be changed
    // together.
    _nzn_interval = make_spin(5, 1440, 30, _t("remote.suffix_minutes"));
    _nzn_interval->setObjectName("nznInterval");
    _nzn_limit = make_spin(10, 500, 100);
    _nzn_limit->setObjectName("nznLimit");
    form->addRow(_t("remote.interval_limit"), form_row({_nzn_interval, new QLabel(QStringLiteral("  ") + _t("remote.max_items")), _nzn_limit}));
    _nzn_name_filter = new QLineEdit();
    _nzn_name_filter->setObjectName("nznNameFilter");
    _nzn_name_filter->setPlaceholderText(".*1080p.*BluRay.*");
    form->addRow(_t("remote.title_filter"), form_row({_nzn_name_filter, new InfoTooltip(_t("remote.tip_regex"))}));
    const QString mb = " " + unit_word(ctx().translator, SizeUnit::MB);
    // At 0 the box shows the words for no lower limit instead of a number; the upper one works the
    // same way.
    _nzn_min_size = make_spin(0, 100000, 0, mb, _t("remote.no_min"));
    _nzn_min_size->setObjectName("nznMinSize");
    _nzn_max_size = make_spin(0, 100000, 0, mb, _t("remote.no_max"));
    _nzn_max_size->setObjectName("nznMaxSize");
    _nzn_min_size->setAccessibleName(_t("a11y.min_size"));
    _nzn_max_size->setAccessibleName(_t("a11y.max_size"));
    form->addRow(_t("remote.size"), form_row({_nzn_min_size, new QLabel(QStringLiteral("\u2013")), _nzn_max_size}));
    _nzn_auto_dl = new QCheckBox(_t("remote.auto_download"));
    _nzn_auto_dl->setObjectName("nznAutoDl");
    form->addRow(_nzn_auto_dl);
    _nzn_auto_start = new QCheckBox(_t("remote.auto_queue"));
    _nzn_auto_start->setObjectName("nznAutoStart");
    // On by default, matching new feeds and records that lack "auto_start".
    _nzn_auto_start->setChecked(true);
    form->addRow(_nzn_auto_start);
    content_layout->addWidget(group);

    _nzn_save_btn = styled_button(_t("remote.save_feed"), "nznSaveBtn", NZN_SAVE_STYLE, 34);
    connect(_nzn_save_btn, &QPushButton::clicked, this, &RemoteInputTab::_save_nzn_feed);
    _nzn_test_btn = styled_button(_t("remote.test"), "nznTestBtn", secondary_style("nznTestBtn"), 34);
    connect(_nzn_test_btn, &QPushButton::clicked, this, &RemoteInputTab::_test_newznab);
    _nzn_poll_btn = styled_button(_t("remote.poll_now"), "nznPollBtn", secondary_style("nznPollBtn"), 34);
    connect(_nzn_poll_btn, &QPushButton::clicked, this, &RemoteInputTab::_poll_newznab_now);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addWidget(_nzn_save_btn);
    buttons->addWidget(_nzn_test_btn);
    buttons->addWidget(_nzn_poll_btn);
    buttons->addStretch();
    content_layout->addLayout(buttons);

    _nzn_log = make_status(_t("remote.select_feed"));
    _nzn_log->setObjectName("nznLog");
    content_layout->addWidget(_nzn_log);
    content_layout->addStretch();

    // Must be a JSON array even when empty, since the code below counts, appends and erases by
    // position.
    _nzn_feeds = Json::array();
    // -1 means that the form belongs to no stored feed.
    _nzn_selected = -1;
    _nzn_loading = false;
    return page;
}

void RemoteInputTab::_nzn_set_log(const QString& text, const QString& color) { set_status(_nzn_log, text, color); }

void RemoteInputTab::_browse_nzn_dir() {
    const QString folder = dialogs().existing_folder(this, _t("remote.choose_nzn_dir"));
    // An empty result means that no folder was chosen, and the typed path stays.
    if (!folder.isEmpty()) _nzn_dl_dir->setText(folder);
}

// ---- feed list

void RemoteInputTab::_refresh_nzn_table() {
    // The table is rebuilt from nothing, which also drops the current row. Callers that want a row
    // selected must select it again afterwards.
    _nzn_table->setRowCount(0);
    for (int i = 0; i < int(_nzn_feeds.size()); ++i) {
        const Json& feed = _nzn_feeds[size_t(i)];
        _nzn_table->insertRow(i);
        const QString name = qs(json_str(feed, "name"));
        // A record without "enabled" counts as switched on.
        set_switch(_nzn_table, i, name_for(ctx(), _t("a11y.on_off"), name), json_truthy(feed.value("enabled", Json(true))));
        _nzn_table->setItem(i, 1, new QTableWidgetItem(name));
        // The table shows the masked address; the full one appears only in the form.
        _nzn_table->setItem(i, 2, new QTableWidgetItem(qs(secrets::mask_url(json_str(feed, "url")))));
        _nzn_table->setItem(i, 3, new QTableWidgetItem(feed.contains("dl_dir") ? qs(json_str(feed, "dl_dir")) : _t("remote.default_target")));
        // The index is captured as it is now and holds only while the list keeps its order.
        // Adding, saving and deleting therefore each rebuild the table.
        auto remove = [this, i] { _delete_nzn_feed(i); };
        _nzn_table->setCellWidget(i, 4, delete_button(name_for(ctx(), _t("a11y.remove"), name), remove));
    }
    // Done last, because the items of the text columns must exist before they can be locked.
    lock_items(_nzn_table, {1, 2, 3});
}

void RemoteInputTab::_on_nzn_select(int row, int, int, int) {
    // Row -1 arrives when no cell is current. The form then keeps its text, and _nzn_selected
    // keeps its value.
    if (row < 0 || row >= int(_nzn_feeds.size()) || _nzn_loading) return;
    // Remembers which record the next save refers to.
    _nzn_selected = row;
    const Json& feed = _nzn_feeds[size_t(row)];
    _nzn_name->setText(qs(json_str(feed, "name")));
    _nzn_url->setText(qs(json_str(feed, "url")));
    _nzn_api_key->setText(qs(json_str(feed, "api_key")));
    _nzn_categories->setText(qs(json_str(feed, "categories")));
    _nzn_dl_dir->setText(qs(json_str(feed, "dl_dir")));
    // Missing fields fall back to the values a new feed gets, so older or partial records still
    // fill the whole form.
    _nzn_interval->setValue(spin_value(feed, "interval", 30));
    _nzn_limit->setValue(spin_value(feed, "limit", 100));
    _nzn_name_filter->setText(qs(json_str(feed, "name_filter")));
    _nzn_min_size->setValue(spin_value(feed, "min_size", 0));
    _nzn_max_size->setValue(spin_value(feed, "max_size", 0));
    _nzn_auto_dl->setChecked(json_truthy(feed.value("auto_dl", Json(false))));
    _nzn_auto_start->setChecked(json_truthy(feed.value("auto_start", Json(true))));
    _nzn_set_log(_t("rit.feed_selected", {{"name", json_str(feed, "name")}}));
}

// The new feed is stored at once, still without address or key, and is then completed in the form
// and saved again.
void RemoteInputTab::_add_nzn_feed() {
    Json feed = Json::object();
    feed["enabled"] = true;
    // The number is the list size plus one, so with two feeds the next is "Feed 3". It is only a
    // label; records are found by index.
    feed["name"] = "Feed " + std::to_string(_nzn_feeds.size() + 1);
    feed["url"] = "";
    feed["api_key"] = "";
    feed["categories"] = "";
    feed["dl_dir"] = "";
    feed["interval"] = 30;
    feed["limit"] = 100;
    feed["name_filter"] = "";
    feed["min_size"] = 0;
    feed["max_size"] = 0;
    feed["auto_dl"] = false;
    feed["auto_start"] = true;
    _nzn_feeds.push_back(feed);
    _save_nzn_feeds();
    _refresh_nzn_table();
    // Makes the new last row current, which runs _on_nzn_select: the form is filled and
    // _nzn_selected points at the new record.
    _nzn_table->selectRow(_nzn_table->rowCount() - 1);
    // Set after the selection, because _on_nzn_select writes a message of its own and would
    // replace this one.
    _nzn_set_log(_t("remote.new_feed_added"), CYAN);
}

void RemoteInputTab::_save_nzn_feed() {
    const std::string name = _nzn_name->text().trimmed().toStdString();
    const std::string url = _nzn_url->text().trimmed().toStdString();
    // Name and address are required. The key may be empty here, although testing and polling
    // insist on one.
    if (name.empty() || url.empty()) {
        _nzn_set_log(_t("remote.nzn_required"), RED);
        return;
    }
    Json feed = Json::object();
    feed["enabled"] = true;
    feed["name"] = name;
    feed["url"] = url;
    feed["api_key"] = _nzn_api_key->text().trimmed().toStdString();
    feed["categories"] = _nzn_categories->text().trimmed().toStdString();
    feed["dl_dir"] = _nzn_dl_dir->text().trimmed().toStdString();
    feed["interval"] = _nzn_interval->value();
    feed["limit"] = _nzn_limit->value();
    feed["name_filter"] = _nzn_name_filter->text().trimmed().toStdString();
    feed["min_size"] = _nzn_min_size->value();
    feed["max_size"] = _nzn_max_size->value();
    feed["auto_dl"] = _nzn_auto_dl->isChecked();
    feed["auto_start"] = _nzn_auto_start->isChecked();

    // Gives back the record's index and whether an existing one was updated. With _nzn_selected at
    // -1, as after a delete, there is no selected record to name.
    const auto [idx, update] = remote_feeds::save_feed_record(_nzn_feeds, _nzn_selected, std::move(feed));
    _save_nzn_feeds();
    _refresh_nzn_table();
    // The rebuild lost the selection, so the saved row is selected again, before the message for
    // the same reason as in _add_nzn_feed.
    _nzn_table->selectRow(idx);
    const QString action = _t(update ? "remote.action_saved" : "remote.action_added");
    _nzn_set_log(_t("remote.nzn_saved", {{"name", name}, {"action", action.toStdString()}}), GREEN);
}

void RemoteInputTab::_delete_nzn_feed(int idx) {
    if (idx < 0 || idx >= int(_nzn_feeds.size())) return;
    // Copied before the record is erased, as the question and the final message both need it.
    const std::string name = json_str(_nzn_feeds[size_t(idx)], "name", "?");
    // The index is tested again after the question, since the list can become shorter while the
    // user is answering.
    if (!_confirm_delete(name) || idx >= int(_nzn_feeds.size())) return;
    _nzn_feeds.erase(_nzn_feeds.begin() + idx);
    // Later records move up by one, so an old index would point at another feed: after erasing 0,
    // the former 1 is 0. With -1 the next save cannot overwrite that neighbour.
    _nzn_selected = -1;
    _save_nzn_feeds();
    _refresh_nzn_table();
    _nzn_set_log(_t("remote.feed_deleted", {{"name", name}}), AMBER);
}

// Rows do not move here, so the table is not rebuilt; the switch already shows the new state.
void RemoteInputTab::_toggle_nzn_feed(int idx, bool checked) {
    if (idx < 0 || idx >= int(_nzn_feeds.size())) return;
    _nzn_feeds[size_t(idx)]["enabled"] = checked;
    _save_nzn_feeds();
}

void RemoteInputTab::_save_nzn_feeds() {
    // The whole list is written on each change. Without a config the feeds live only in memory.
    if (ConfigManager* config = ctx().config) config->set("remote_nzn_feeds", _nzn_feeds);
}

// ---- connection test and manual poll

void RemoteInputTab::_test_newznab() {
    const std::string url = _nzn_url->text().trimmed().toStdString();
    const std::string key = _nzn_api_key->text().trimmed().toStdString();
    if (url.empty() || key.empty()) {
        _nzn_set_log(_t("remote.nzn_test_required"), RED);
        return;
    }
    // The inputs are captured as copies, because widgets may be used only on the GUI thread. The
    // work returns a closure, and the widgets are touched only in there.
    const bool started = GuiWorkers::start(
        this, "nzn-test",
        [this, url, key, data_dir = _data_dir()](const WorkerStop& stop) -> GuiWorkers::Completion {
            NewznabPoller poller(data_dir);
            // Lets the request notice that the worker is being stopped.
            poller.set_abort(stop.check());
            const auto [ok, message] = poller.test_connection(url, key);
            // The two results are captured by initialiser, as plain capture of structured bindings
            // is not allowed before C++20.
            return [this, ok = ok, message = message] {
                _nzn_test_btn->setEnabled(true);
                _nzn_set_log(QString::fromUtf8(ok ? "\u2705 " : "\u274C ") + qs(message), ok ? GREEN : RED);
            };
        },
        LOGGER);
    // Leaves before the button is disabled: without a running job, no completion would enable it
    // again.
    if (!started) return;
    _nzn_set_log(_t("remote.nzn_testing"), AMBER);
    _nzn_test_btn->setEnabled(false);
}

// Polls once with the values in the form, saved or not. The worker fetches the feed, filters it
// and downloads the matching NZB files; the result then travels by signal to _nzn_poll_done.
void RemoteInputTab::_poll_newznab_now() {
    const std::string url = _nzn_url->text().trimmed().toStdString();
    const std::string key = _nzn_api_key->text().trimmed().toStdString();
    if (url.empty() || key.empty()) {
        _nzn_set_log(_t("remote.nzn_test_required"), RED);
        return;
    }
    const std::string cats = _nzn_categories->text().trimmed().toStdString();
    const int limit = _nzn_limit->value();
    remote_feeds::FeedFilter filter;
    filter.name_filter = _nzn_name_filter->text().trimmed();
    // The boxes hold megabytes while the filter works with bytes.
    filter.min_size = remote_feeds::mb_bytes(_nzn_min_size->value());
    filter.max_size = remote_feeds::mb_bytes(_nzn_max_size->value());
    QString target = _nzn_dl_dir->text().trimmed();
    // An empty target field falls back to the general download folder from the config; without a
    // config it stays empty.
    if (target.isEmpty() && ctx().config) target = qs(ctx().config->get_str("download_dir", ""));

    const bool started = GuiWorkers::start(
        this, "nzn-manual-poll",
        [this, url, key, cats, limit, filter, target, data_dir = _data_dir()](
            const WorkerStop& stop) -> GuiWorkers::Completion {
            NewznabPoller poller(data_dir);
            poller.set_abort(stop.check());
            const FeedResult result = poller.poll(url, key, cats, limit);
            // A failed poll ends here, before anything is filtered, recorded or fetched, and its
            // completion enables the button again.
            if (!result.ok) {
                return [this, err = result.error] {
                    _nzn_poll_btn->setEnabled(true);
                    _nzn_set_log(_t("remote.nzn_poll_error", {{"err", err}}), RED);
                };
            }
            const auto outcome = remote_feeds::filter_items(result.items, filter);
            // Items the filter rejected are recorded in the history by guid at this point. The
            // ones that passed are not; their files go to _hand_over later, together with the same
            // history file.
            std::vector<std::string> dropped;
            for (const auto& item : outcome.dropped) dropped.push_back(item.guid);
            remote_feeds::record_seen(data_dir, NEWZNAB_HISTORY_FILE, dropped);
            // Still on the worker thread, so slow downloads do not freeze the window; the stop
            // check is passed along.
            auto entries = remote_feeds::fetch_nzbs(outcome.passed, target, data_dir, stop.check());
            Json filtered = Json::array();
            for (const auto& item : outcome.passed) filtered.push_back(remote_feeds::preview_item(item));
            // The total counts the items before filtering: with 40 received and 10 passed it is
            // 40, while the preview list has 10.
            return [this, total = int(result.items.size()), filtered, entries = std::move(entries)] {
                Q_EMIT _nzn_poll_result(total, filtered, entries);
            };
        },
        LOGGER);
    // As in _test_newznab, the button is disabled only when a job is really running.
    if (!started) return;
    _nzn_set_log(_t("remote.nzn_polling"), AMBER);
    _nzn_poll_btn->setEnabled(false);
}

void RemoteInputTab::_nzn_poll_done(int total, const Json&, const std::vector<QueuedNzb>& nzb_paths) {
    // The success path enables the button here, not in the worker's completion, which only emits
    // the signal.
    _nzn_poll_btn->setEnabled(true);
    // Passes on the fetched files with the history file and the unfiltered total; the outcome is
    // shown in this page's status line.
    _hand_over(nzb_paths, NEWZNAB_HISTORY_FILE, total, _nzn_log);
}

}  // namespace nimbex
