// The RSS sub-page: its layout, the feed list with its editor, and the preview of new items with
// the two files that keep it (the preview and the dismissed GUIDs) across restarts.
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
#include "src/gui/tabs/remote_input_tab.h"
#include "src/gui/tabs/remote_input_tab_ui.h"
#include "src/gui/widgets/column_fit.h"
#include "src/gui/widgets/info_tooltip.h"
#include "src/gui/widgets/size_words.h"
#include "src/utils/data_stores.h"
#include "src/utils/paths.h"
#include "src/engine/newznab_poller.h"
#include "src/utils/password_tags.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"

namespace nimbex {

namespace fs = std::filesystem;
using namespace remote_ui;

namespace {

// Each rule in these style strings selects by object name, so the id after the # must stay equal
// to the name passed to styled_button. If only one of the two is renamed, the rule matches nothing
// and the button falls back to its inherited look.
constexpr const char* RSS_ADD_STYLE =
    "QPushButton#rssAddBtn { font-size: 11px; font-weight: bold; background: #1a1a2e; color: #ff9800;"
    " border: 1px solid #ff9800; border-radius: 5px; padding: 4px 14px; }"
    " QPushButton#rssAddBtn:hover { background: #ff9800; color: #0d0d14; }";
constexpr const char* RSS_SAVE_STYLE =
    "QPushButton#rssSaveBtn { font-size: 12px; font-weight: bold;"
    " background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #ff9800, stop:1 #f57c00); color: white;"
    " border: none; border-radius: 6px; padding: 6px 16px; }"
    " QPushButton#rssSaveBtn:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #ffb74d,"
    " stop:1 #ff9800); }";
constexpr const char* RSS_POLL_STYLE =
    "QPushButton#rssPollBtn { font-size: 12px; font-weight: bold; background: #1a1a2e; color: #aaaacc;"
    " border: 1px solid #2a2a44; border-radius: 6px; padding: 6px 16px; }"
    " QPushButton#rssPollBtn:hover { background: #2a2a44; color: #ff9800; border-color: #ff9800; }";
constexpr const char* RSS_SELALL_STYLE =
    "QPushButton#rssSelAllBtn { font-size: 11px; background: #1a1a2e; color: #aaaacc; border: 1px solid #2a2a44;"
    " border-radius: 5px; padding: 4px 10px; }"
    " QPushButton#rssSelAllBtn:hover { background: #2a2a44; color: #00d4ff; border-color: #00d4ff; }";
constexpr const char* RSS_DLSEL_STYLE =
    "QPushButton#rssDlSelBtn { font-size: 11px; font-weight: bold;"
    " background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #0f3460, stop:1 #00d4ff); color: white;"
    " border: none; border-radius: 5px; padding: 4px 14px; }"
    " QPushButton#rssDlSelBtn:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #00d4ff,"
    " stop:1 #0f3460); }";
constexpr const char* RSS_RMSEL_STYLE =
    "QPushButton#rssRmSelBtn { font-size: 11px; background: #1a1a2e; color: #ff5252; border: 1px solid #3a0a0a;"
    " border-radius: 5px; padding: 4px 10px; }"
    " QPushButton#rssRmSelBtn:hover { background: #2a0a0a; color: #ff1744; border-color: #ff1744; }";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The preview files' JSON: plain ASCII, indented by two, or on one line.
std::string dump_file_json(const Json& value, bool indented) {
    JsonDumpOptions opts;
    opts.ensure_ascii = true;
    if (indented) opts.indent = 2;
    return json_dump(value, opts);
}

}  // namespace

// Builds the page from top to bottom and fills the preview on the way. The order near the end
// matters: the preview table must exist before the restore, and the status line must not. The feed
// list starts empty, so the feed table gets its rows only through _refresh_rss_table.
QWidget* RemoteInputTab::_build_rss_tab(QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName("rssPage");
    _rss_table = new ActionTable(ctx(), 0, 4);
    _rss_table->setObjectName("rssTable");
    _rss_table->setAccessibleName(_t("a11y.rss_feeds"));
    // The last column has no heading because it holds only the delete button. The address column
    // stretches over whatever width the other three leave, so its 0 is not a width.
    setup_feed_table(_rss_table, {{_t("remote.table_active"), QHeaderView::Fixed, 50},
                                  {_t("remote.table_name"), QHeaderView::Interactive, 160},
                                  {_t("remote.table_feed_url"), QHeaderView::Stretch, 0},
                                  {QString(), QHeaderView::Fixed, 50}});
    // The signal carries the new and the previous cell as four numbers; _on_rss_select uses only
    // the first, the new row. It also fires when code moves the current cell, which _add_rss_feed
    // and _save_rss_feed count on to load the editor.
    connect(_rss_table, &QTableWidget::currentCellChanged, this, &RemoteInputTab::_on_rss_select);
    // The row handed to these callbacks is used directly as an index into _rss_feeds, so the table
    // must keep the order of that list. Sorting the table alone would switch or delete the wrong
    // feed.
    switch_column(_rss_table, ctx(), [this](int row, bool on) { _toggle_rss_feed(row, on); });
    delete_column(_rss_table, 3, ctx(), [this](int row) { _delete_rss_feed(row); });
    auto* add_btn = styled_button(_t("remote.add_feed"), "rssAddBtn", RSS_ADD_STYLE, 30);
    connect(add_btn, &QPushButton::clicked, this, &RemoteInputTab::_add_rss_feed);
    // The returned layout belongs to the content column. The settings group, the button row, the
    // preview and the status line are added to it below in the order they appear on the page.
    QVBoxLayout* content_layout =
        feed_page(page, QString::fromUtf8("\U0001F4E1  ") + _t("remote.tab_rss"), ORANGE, _rss_table, add_btn);

    // Groups are made in the column they stay in: moved there later, they would be styled again.
    QWidget* content = content_layout->parentWidget();
    auto* group = new QGroupBox(_t("remote.feed_settings"), content);
    auto* form = new QFormLayout(group);
    form->setSpacing(8);
    _rss_name = new QLineEdit();
    _rss_name->setObjectName("rssName");
    _rss_name->setPlaceholderText(_t("remote.ph_feed_name"));
    form->addRow(_t("remote.name"), form_row({_rss_name, new InfoTooltip(_t("remote.tip_feed_name"))}));
    _rss_url = new QLineEdit();
    _rss_url->setObjectName("rssUrl");
    _rss_url->setPlaceholderText("https://indexer.example.com/rss?t=2100&dl=1&r=APIKEY");
    form->addRow(_t("remote.feed_url"), form_row({_rss_url, new InfoTooltip(_t("remote.tip_rss_url"))}));
    _rss_dl_dir = new QLineEdit();
    _rss_dl_dir->setObjectName("rssDlDir");
    _rss_dl_dir->setPlaceholderText("~/Downloads/RSS/");
    QPushButton* browse = folder_button(_t("a11y.browse_folder"));
    connect(browse, &QPushButton::clicked, this, &RemoteInputTab::_browse_rss_dir);
    form->addRow(_t("remote.target_dir"),
                 form_row({_rss_dl_dir, browse, new InfoTooltip(_t("remote.tip_target_dir"))}));
    // The interval runs from 5 to 1440 minutes, which is one day, and starts at 30. The limit runs
    // from 1 to 500 items and starts at 25. The starting values match those of a new feed in
    // _add_rss_feed.
    _rss_interval = make_spin(5, 1440, 30, _t("remote.suffix_minutes"));
    _rss_interval->setObjectName("rssInterval");
    _rss_limit = make_spin(1, 500, 25);
    _rss_limit->setObjectName("rssLimit");
    form->addRow(_t("remote.interval_max"), form_row({_rss_interval, new QLabel(QStringLiteral("  ") + _t("remote.max_items")), _rss_limit,
                                                      new InfoTooltip(_t("remote.tip_interval_max"))}));
    _rss_name_filter = new QLineEdit();
    _rss_name_filter->setObjectName("rssNameFilter");
    _rss_name_filter->setPlaceholderText("(?=.*1080p)(?=.*2026)");
    form->addRow(_t("remote.title_filter"), form_row({_rss_name_filter, new InfoTooltip(_t("remote.tip_regex"))}));
    const QString mb = " " + unit_word(ctx().translator, SizeUnit::MB);
    // Both sizes are whole numbers from 0 to 100000. The unit is only part of the display: the
    // feed record stores the bare number.
    _rss_min_size = make_spin(0, 100000, 0, mb, _t("remote.no_min"));
    _rss_min_size->setObjectName("rssMinSize");
    _rss_max_size = make_spin(0, 100000, 0, mb, _t("remote.no_max"));
    _rss_max_size->setObjectName("rssMaxSize");
    _rss_min_size->setAccessibleName(_t("a11y.min_size"));
    _rss_max_size->setAccessibleName(_t("a11y.max_size"));
    form->addRow(_t("remote.size"), form_row({_rss_min_size, new QLabel(QStringLiteral("\u2013")), _rss_max_size}));
    _rss_auto_dl = new QCheckBox(_t("remote.auto_add_queue"));
    _rss_auto_dl->setObjectName("rssAutoDl");
    form->addRow(_rss_auto_dl);
    content_layout->addWidget(group);

    auto* save_btn = styled_button(_t("remote.save_feed"), "rssSaveBtn", RSS_SAVE_STYLE, 34);
    connect(save_btn, &QPushButton::clicked, this, &RemoteInputTab::_save_rss_feed);
    _rss_poll_btn = styled_button(_t("remote.poll_now"), "rssPollBtn", RSS_POLL_STYLE, 34);
    connect(_rss_poll_btn, &QPushButton::clicked, this, &RemoteInputTab::_poll_rss_now);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addWidget(save_btn);
    buttons->addWidget(_rss_poll_btn);
    buttons->addStretch();
    content_layout->addLayout(buttons);

    auto* preview_group = new QGroupBox(_t("remote.preview"), content);
    auto* preview_layout = new QVBoxLayout(preview_group);
    preview_layout->setSpacing(6);
    _rss_preview = new ActionTable(ctx(), 0, 3);
    _rss_preview->setObjectName("rssPreview");
    _rss_preview->setAccessibleName(_t("a11y.feed_items"));
    _rss_preview->setHorizontalHeaderLabels(
        {QStringLiteral("\u2713"), _t("remote.table_title"), _t("remote.table_size_header")});
    // The tick column's head is a glyph: a screen reader hears what ticking does.
    _rss_preview->horizontalHeaderItem(0)->setData(Qt::AccessibleTextRole, _t("a11y.select"));
    tick_column(_rss_preview, ctx());
    _rss_preview->setAlternatingRowColors(true);
    _rss_preview->setSelectionBehavior(QAbstractItemView::SelectRows);
    _rss_preview->verticalHeader()->setVisible(false);
    _rss_preview->verticalHeader()->setDefaultSectionSize(30);
    QHeaderView* ph = _rss_preview->horizontalHeader();
    ph->setSectionResizeMode(0, QHeaderView::Fixed);
    ph->setSectionResizeMode(1, QHeaderView::Stretch);
    ph->setSectionResizeMode(2, QHeaderView::Fixed);
    _rss_preview->setColumnWidth(0, 36);
    _rss_preview->setColumnWidth(2, 90);
    fit_columns(_rss_preview);
    // The preview keeps its height between 150 and 300 pixels however many items it holds. With
    // rows 30 high, fewer than ten fit under the header and the rest are reached by scrolling.
    _rss_preview->setMinimumHeight(150);
    _rss_preview->setMaximumHeight(300);
    preview_layout->addWidget(_rss_preview);
    auto* sel_all = styled_button(_t("remote.select_all"), "rssSelAllBtn", RSS_SELALL_STYLE);
    connect(sel_all, &QPushButton::clicked, this, &RemoteInputTab::_rss_select_all_preview);
    auto* dl_sel = styled_button(_t("remote.dl_selected"), "rssDlSelBtn", RSS_DLSEL_STYLE);
    connect(dl_sel, &QPushButton::clicked, this, &RemoteInputTab::_rss_download_selected);
    auto* rm_sel = styled_button(_t("remote.rm_selected"), "rssRmSelBtn", RSS_RMSEL_STYLE);
    connect(rm_sel, &QPushButton::clicked, this, &RemoteInputTab::_rss_remove_selected_preview);
    auto* preview_buttons = new QHBoxLayout();
    preview_buttons->setSpacing(8);
    preview_buttons->addWidget(sel_all);
    preview_buttons->addWidget(dl_sel);
    preview_buttons->addWidget(rm_sel);
    preview_buttons->addStretch();
    preview_layout->addLayout(preview_buttons);
    content_layout->addWidget(preview_group);

    // The dismissed GUIDs first, so that restored rows already leave them out.
    _rss_preview_items = Json::array();
    // From here on, row r of the preview table and element r of _rss_preview_items describe the
    // same item. Code that adds or removes one must do the same to the other, because removal
    // looks up the GUID by row number.
    _rss_dismissed_guids.clear();
    _restore_rss_dismissed();
    _restore_rss_preview();

    // Made only after the restore, because _rss_show_preview takes a null _rss_log as the sign
    // that the page is still being built. Made earlier, the restore would replace this first
    // message with a count of added items and write back the file it had just read.
    _rss_log = make_status(_t("remote.select_feed"));
    _rss_log->setObjectName("rssLog");
    content_layout->addWidget(_rss_log);
    content_layout->addStretch();

    _rss_feeds = Json::array();
    // -1 means that no feed is being edited. Any other value is an index into _rss_feeds.
    _rss_selected = -1;
    _rss_loading = false;
    return page;
}

void RemoteInputTab::_rss_set_log(const QString& text, const QString& color) { set_status(_rss_log, text, color); }

// ---- feed list

void RemoteInputTab::_refresh_rss_table() {
    // The table is rebuilt from nothing because each row's button holds its own row number.
    // Emptying it can report -1 as the current row, which _on_rss_select ignores, so _rss_selected
    // survives the rebuild and callers set it themselves where it must change.
    _rss_table->setRowCount(0);
    for (int i = 0; i < int(_rss_feeds.size()); ++i) {
        const Json& feed = _rss_feeds[size_t(i)];
        _rss_table->insertRow(i);
        const QString name = qs(json_str(feed, "name"));
        // A record without an "enabled" key counts as switched on.
        set_switch(_rss_table, i, name_for(ctx(), _t("a11y.on_off"), name), json_truthy(feed.value("enabled", Json(true))));
        _rss_table->setItem(i, 1, new QTableWidgetItem(name));
        // The table shows the address without its key; the editor shows it whole.
        _rss_table->setItem(i, 2, new QTableWidgetItem(qs(secrets::mask_url(json_str(feed, "url")))));
        // The handler captures the row number by value, not the feed. That number holds only until
        // the list changes, so a deletion must be followed by a rebuild: with three feeds,
        // removing row 0 turns the old row 2 into row 1.
        auto remove = [this, i] { _delete_rss_feed(i); };
        _rss_table->setCellWidget(i, 3, delete_button(name_for(ctx(), _t("a11y.remove"), name), remove));
    }
    lock_items(_rss_table, {1, 2});
}

// Stores the new record at once, still without an address, and then opens it in the editor for the
// user to complete.
void RemoteInputTab::_add_rss_feed() {
    Json feed = Json::object();
    feed["enabled"] = true;
    // The number is the length of the list before the new record goes in, plus one: with two feeds
    // stored, the new one is called "RSS Feed 3".
    feed["name"] = "RSS Feed " + std::to_string(_rss_feeds.size() + 1);
    feed["url"] = "";
    feed["dl_dir"] = "";
    // These defaults agree with the starting values of the spin boxes and with the fallbacks in
    // _on_rss_select. Change them together, or a record that lacks a key will show something other
    // than a new feed does.
    feed["interval"] = 30;
    feed["limit"] = 25;
    feed["name_filter"] = "";
    feed["min_size"] = 0;
    feed["max_size"] = 0;
    feed["auto_dl"] = false;
    _rss_feeds.push_back(feed);
    _save_rss_feeds();
    _refresh_rss_table();
    // Selecting the row moves the current cell, which runs _on_rss_select: it sets _rss_selected,
    // fills the editor and writes its own status text. The message about the new feed therefore
    // has to come after this line.
    _rss_table->selectRow(_rss_table->rowCount() - 1);
    _rss_set_log(_t("remote.new_feed_added"), ORANGE);
}

void RemoteInputTab::_on_rss_select(int row, int, int, int) {
    // A row of -1 arrives when the table has no current cell. The editor and _rss_selected then
    // stay as they were.
    if (row < 0 || row >= int(_rss_feeds.size()) || _rss_loading) return;
    _rss_selected = row;
    const Json& feed = _rss_feeds[size_t(row)];
    _rss_name->setText(qs(json_str(feed, "name")));
    _rss_url->setText(qs(json_str(feed, "url")));
    _rss_dl_dir->setText(qs(json_str(feed, "dl_dir")));
    // The stored number is limited before it is narrowed to int, since a value beyond the range of
    // int would come out as a different number. The spin box then applies its own range: a stored
    // 5000000000 becomes 1000000 here and shows as 1440, and a stored 1 shows as 5.
    _rss_interval->setValue(int(std::clamp<long long>(json_int(feed, "interval", 30), -1000000, 1000000)));
    _rss_limit->setValue(int(std::clamp<long long>(json_int(feed, "limit", 25), -1000000, 1000000)));
    _rss_name_filter->setText(qs(json_str(feed, "name_filter")));
    _rss_min_size->setValue(int(std::clamp<long long>(json_int(feed, "min_size", 0), -1000000, 1000000)));
    _rss_max_size->setValue(int(std::clamp<long long>(json_int(feed, "max_size", 0), -1000000, 1000000)));
    // Unlike "enabled", a missing "auto_dl" counts as off, so a feed adds to the queue by itself
    // only when its record says so.
    _rss_auto_dl->setChecked(json_truthy(feed.value("auto_dl", Json(false))));
    _rss_set_log(_t("rit.feed_selected_short", {{"name", json_str(feed, "name")}}));
}

// Changes only the flag and saves the list. The table is not rebuilt, because the switch that was
// clicked already shows the new state.
void RemoteInputTab::_toggle_rss_feed(int idx, bool checked) {
    if (idx < 0 || idx >= int(_rss_feeds.size())) return;
    _rss_feeds[size_t(idx)]["enabled"] = checked;
    _save_rss_feeds();
}

void RemoteInputTab::_delete_rss_feed(int idx) {
    if (idx < 0 || idx >= int(_rss_feeds.size())) return;
    // The name is copied before the question is asked, because the closing message needs it after
    // the record has been erased.
    const std::string name = json_str(_rss_feeds[size_t(idx)], "name", "?");
    if (!_confirm_delete(name)) return;
    // The row may have gone while the question was open.
    if (idx >= int(_rss_feeds.size())) return;
    _rss_feeds.erase(_rss_feeds.begin() + idx);
    // Erasing shifts every later feed down by one, so an index kept from before could point at
    // another feed: with feed 2 selected, deleting feed 0 moves it to 1. Clearing the selection
    // keeps the next save from being aimed at the wrong record.
    _rss_selected = -1;
    _save_rss_feeds();
    _refresh_rss_table();
    _rss_set_log(_t("remote.feed_deleted", {{"name", name}}), AMBER);
}

void RemoteInputTab::_save_rss_feeds() {
    // The whole list is handed over each time. Without a config manager the change lives only in
    // _rss_feeds.
    if (ConfigManager* config = ctx().config) config->set("remote_rss_feeds", _rss_feeds);
}

void RemoteInputTab::_save_rss_feed() {
    const std::string name = _rss_name->text().trimmed().toStdString();
    const std::string url = _rss_url->text().trimmed().toStdString();
    // Both fields are tested after trimming, so a name made of spaces counts as empty. Returning
    // here leaves the list and the stored settings untouched.
    if (name.empty() || url.empty()) {
        _rss_set_log(_t("remote.rss_required"), RED);
        return;
    }
    Json feed = Json::object();
    feed["enabled"] = true;
    feed["name"] = name;
    feed["url"] = url;
    feed["dl_dir"] = _rss_dl_dir->text().trimmed().toStdString();
    feed["interval"] = _rss_interval->value();
    feed["limit"] = _rss_limit->value();
    feed["name_filter"] = _rss_name_filter->text().trimmed().toStdString();
    feed["min_size"] = _rss_min_size->value();
    feed["max_size"] = _rss_max_size->value();
    feed["auto_dl"] = _rss_auto_dl->isChecked();

    // save_feed_record works on the list itself and gives back the index of the record and whether
    // an existing one was updated. The index picks the row to select, and the flag picks the
    // wording of the message.
    const auto [idx, update] = remote_feeds::save_feed_record(_rss_feeds, _rss_selected, std::move(feed));
    _save_rss_feeds();
    _refresh_rss_table();
    // This runs _on_rss_select, which sets _rss_selected to the saved record and reloads the
    // fields with their trimmed values. The status text is set afterwards so that it replaces the
    // one written by the selection.
    _rss_table->selectRow(idx);
    const QString action = _t(update ? "remote.action_saved" : "remote.action_added");
    _rss_set_log(_t("remote.rss_saved", {{"name", name}, {"action", action.toStdString()}}), GREEN);
}

void RemoteInputTab::_browse_rss_dir() {
    const QString folder = dialogs().existing_folder(this, _t("remote.choose_dl_dir"));
    // A cancelled dialog gives an empty text, and the folder already typed stays. The choice only
    // fills the field; it reaches the feed record through _save_rss_feed.
    if (!folder.isEmpty()) _rss_dl_dir->setText(folder);
}

// ---- preview and dismissed files

fs::path RemoteInputTab::_get_preview_file() const { return _data_dir() / stores::RSS_PREVIEW.name; }

fs::path RemoteInputTab::_get_dismissed_file() const { return _data_dir() / stores::RSS_DISMISSED.name; }

void RemoteInputTab::_save_rss_preview() {
    // Saving is called from button handlers, and an exception must not escape from there into Qt's
    // event loop.
    try {
        ensure_private_dir(_get_preview_file().parent_path());
        write_store_file(_get_preview_file(), dump_file_json(_rss_preview_items, true));
    } catch (const std::exception&) {
        // Kept in memory; the next change writes the whole list again.
    }
}

// A failed write is passed over: the set stays in memory, so the items remain dismissed for this
// run, and the next removal writes the full set again.
void RemoteInputTab::_save_rss_dismissed() {
    try {
        Json list = Json::array();
        // The set iterates in sorted order, so the same GUIDs give the same file whatever the
        // order in which they were dismissed.
        for (const auto& g : _rss_dismissed_guids) list.push_back(g);
        ensure_private_dir(_get_dismissed_file().parent_path());
        write_store_file(_get_dismissed_file(), dump_file_json(list, false));
    } catch (const std::exception&) {
    }
}

void RemoteInputTab::_restore_rss_dismissed() {
    load_store_file(_get_dismissed_file(), stores::RSS_DISMISSED.what, [this](const std::string& content) {
        const Json list = json_parse(content);
        if (!list.is_array()) throw std::runtime_error("the list is not a JSON array");
        // Entries are gathered in a local set and moved into the member only once all have passed.
        // With ["a", 5] the second entry throws, and "a" is not taken over either.
        std::set<std::string> guids;
        for (const auto& g : list) {
            if (!g.is_string()) throw std::runtime_error("an entry is not a text");
            guids.insert(g.get<std::string>());
        }
        _rss_dismissed_guids = std::move(guids);
    });
}

// Checks the complete file before showing any of it, so one bad item rejects the whole preview
// instead of leaving half of it. The accepted items then take the same path as freshly polled
// ones, which filters out dismissed and repeated GUIDs.
void RemoteInputTab::_restore_rss_preview() {
    Json items;
    const auto read = load_store_file(_get_preview_file(), stores::RSS_PREVIEW.what, [&](const std::string& content) {
        Json list = json_parse(content);
        if (!list.is_array()) throw std::runtime_error("the preview is not a JSON array");
        for (const auto& item : list)
            if (!item.is_object() || !item.contains("guid") || !item.contains("title") || !item.contains("size_str"))
                throw std::runtime_error("an item lacks its guid, title or size");
        items = std::move(list);
    });
    if (read == StoreLoad::Loaded && !items.empty()) _rss_show_preview(0, 0, items);
}

// Appends the new items to those already shown and never replaces them. The total given by the
// caller is used only in the message for an empty result; the second number is ignored.
void RemoteInputTab::_rss_show_preview(int total, int, const Json& items) {
    if (!items.is_array() || items.empty()) {
        if (_rss_log) _rss_set_log(_t("remote.nzn_no_results", {{"total", total}}));
        return;
    }
    // Starts with the GUIDs already in the preview and grows with each item added, so it also
    // catches repeats within one batch.
    std::set<std::string> existing;
    for (const auto& item : _rss_preview_items) existing.insert(json_str(item, "guid"));
    int added = 0;
    for (const auto& item : items) {
        // A record without its three shown keys ends the list.
        if (!item.is_object() || !item.contains("guid") || !item.contains("title") || !item.contains("size_str")) break;
        const std::string guid = json_str(item, "guid");
        // For example, with A in the preview and B dismissed, a batch of A, B, C, C adds a single
        // row for C.
        if (existing.count(guid) || _rss_dismissed_guids.count(guid)) continue;
        existing.insert(guid);
        // The item is kept exactly as it came. Cutting the title, hiding the password and
        // replacing control characters affect only the text in the cell, so the saved preview
        // still holds the full record.
        _rss_preview_items.push_back(item);
        const int row = _rss_preview->rowCount();
        _rss_preview->insertRow(row);
        // A title may carry a password tag: shown without its password.
        // A title is cut before it is read: a stored preview may predate the feed reader's cap.
        const std::string title = pwtags::cut_title(json_str(item, "title"), NewznabPoller::kMaxTitleBytes);
        // A feed's title is shown on one line and in its own order.
        const QString shown = qs(paths::replace_controls(secrets::mask_nzb_reference(title)));
        // New rows start without a tick, so nothing is downloaded or removed until the user
        // chooses it.
        set_switch(_rss_preview, row, name_for(ctx(), _t("a11y.select"), shown), false);
        _rss_preview->setItem(row, 1, new QTableWidgetItem(shown));
        _rss_preview->setItem(row, 2, new QTableWidgetItem(size_words(ctx().translator, json_str(item, "size_str"))));
        ++added;
    }
    lock_items(_rss_preview, {1, 2});
    if (!_rss_log) return;  // the restore while the sub-page is built
    // The total in this message is the number of rows now in the preview, not the parameter of
    // that name. With 10 rows shown and 4 items arriving, 3 of them known, it reports 1 added and
    // 11 in total.
    _rss_set_log(_t("remote.rss_added", {{"added", added}, {"total", _rss_preview->rowCount()}}), GREEN);
    _save_rss_preview();
}

// The rows come back in ascending order, which _rss_remove_selected_preview relies on when it
// walks them backwards.
std::vector<int> RemoteInputTab::_rss_ticked_rows() const {
    std::vector<int> rows;
    for (int r = 0; r < _rss_preview->rowCount(); ++r)
        if (is_ticked(_rss_preview, r)) rows.push_back(r);
    return rows;
}

void RemoteInputTab::_rss_select_all_preview() {
    // One button both ticks and clears. If any row is without a tick, every row gets one; only
    // when all have one are they cleared. Rows on, off, on become all on, and a second click turns
    // them all off. An empty preview is left as it is.
    bool all = true;
    for (int r = 0; r < _rss_preview->rowCount(); ++r) {
        if (!is_ticked(_rss_preview, r)) {
            all = false;
            break;
        }
    }
    for (int r = 0; r < _rss_preview->rowCount(); ++r) set_ticked(_rss_preview, r, !all);
}

void RemoteInputTab::_rss_remove_selected_preview() {
    const std::vector<int> rows = _rss_ticked_rows();
    if (rows.empty()) {
        _rss_set_log(_t("remote.rss_none_selected"), AMBER);
        return;
    }
    // Goes from the last row to the first so that the row numbers still to come stay valid. With
    // rows 1 and 3 ticked, removing 1 first would move the old row 3 to 2, and the next step would
    // hit its neighbour.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const int r = *it;
        if (r < int(_rss_preview_items.size())) {
            const std::string guid = json_str(_rss_preview_items[size_t(r)], "guid");
            // An empty GUID is not remembered, because it would then hide every later item that
            // has none.
            if (!guid.empty()) _rss_dismissed_guids.insert(guid);
            _rss_preview_items.erase(_rss_preview_items.begin() + r);
        }
        _rss_preview->removeRow(r);
    }
    // The dismissed list is written before the preview. If the program stops between the two, the
    // old preview file still names the removed items, but the restore leaves them out. In the
    // other order they would be gone from the preview yet not dismissed, and the next poll could
    // bring them back.
    _save_rss_dismissed();
    _rss_set_log(_t("remote.rss_removed", {{"count", int(rows.size())}, {"remaining", _rss_preview->rowCount()}}));
    _save_rss_preview();
}

}  // namespace nimbex
