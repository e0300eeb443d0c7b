/*
 * Shows the watched folders as rows and lets the user add or remove folders and assign newsgroups
 * to each. The state lives in three settings: the folder list, the list of disabled folders and a
 * map from folder path to newsgroups, with the path text as the common key. Each edit reads the
 * setting, changes the copy, stores it and then redraws all rows through _load_folders, so the
 * rows hold no state of their own. Adding or removing a folder also asks the controller to reload
 * its watchdog, after the store has been written.
 */
#include "src/gui/tabs/watchfolder_tab.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <filesystem>

#include "src/core/config_manager.h"
#include "src/app/i_app_controller.h"
#include "src/engine/watchdog_manager.h"
#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/plain_text.h"
#include "src/utils/paths.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

// Palette and looks of the page.
constexpr const char* TITLE_STYLE =
    "color: #e0e0f0; font-size: 18px; font-weight: bold; background: transparent; border: none;";
constexpr const char* COUNT_STYLE =
    "color: #00d4ff; font-size: 14px; font-weight: bold; background: transparent; border: none;";
// Label styles on this page turn off background and border themselves, because QLabel is a QFrame
// and would otherwise pick up the frame rules of a row or chip around it.
constexpr const char* SUBTITLE_STYLE = "color: #555577; font-size: 12px; background: transparent; border: none;";
constexpr const char* EMPTY_STYLE =
    "color: #555577; font-size: 13px; padding: 40px; background: transparent; border: none;";
// The disabled look appears once the folder limit is reached; see _update_count.
constexpr const char* ADD_STYLE =
    "QPushButton { font-size: 13px; font-weight: bold; padding: 8px 24px; background: "
    "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00b4d8, stop:1 #0077b6); color: white; border: none; "
    "border-radius: 8px; } QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00d4ff, "
    "stop:1 #0099e6); } QPushButton:disabled { background: #2a2a44; color: #555577; }";
constexpr const char* ROW_STYLE = "QFrame { background: #13132a; border: 1px solid #1e2a44; border-radius: 8px; }";
constexpr const char* NAME_STYLE =
    "color: #e0e0f0; font-size: 13px; font-weight: bold; background: transparent; border: none;";
constexpr const char* PATH_STYLE = "color: #555577; font-size: 11px; background: transparent; border: none;";
constexpr const char* DEFAULT_NG_STYLE =
    "color: #555577; font-size: 10px; font-style: italic; background: transparent; border: none;";
// A template: %1 is the background and %2 the border, filled in for each chip.
constexpr const char* CHIP_STYLE = "QFrame { background: %1; border: 1px solid %2; border-radius: 4px; }";
constexpr const char* CHIP_LABEL_STYLE = "color: %1; font-size: 10px; background: transparent; border: none;";
// The 14 px limits repeat the setFixedSize(14, 14) of the chip button; change both together.
constexpr const char* CHIP_BTN_STYLE =
    "QPushButton {  background-color: transparent;  color: #555577;  border: none;  font-size: 9px;  "
    "font-weight: bold;  padding: 0px;  min-width: 14px; max-width: 14px;  min-height: 14px; max-height: 14px;}"
    "QPushButton:hover {  color: #ff5252;}";
constexpr const char* COMBO_STYLE =
    "QComboBox { background: #1a1a2e; color: #e0e0f0; border: 1px solid #2a2a44; border-radius: 4px; padding: 4px "
    "8px; font-size: 11px; }QComboBox::drop-down { border: none; }QComboBox QAbstractItemView { background: "
    "#1a1a2e; color: #e0e0f0; selection-background-color: #00d4ff; selection-color: #0d0d1a; }";
constexpr const char* STATE_STYLE =
    "color: %1; font-size: 11px; font-weight: bold; background: transparent; border: none; padding-right: 8px;";
// The 24 px limits repeat the setFixedSize(24, 24) of the row's remove button; change both
// together.
constexpr const char* REMOVE_STYLE =
    "QPushButton {  background-color: #1a1a2e;  color: #555577;  border: 1px solid #2a2a44;  border-radius: 12px;  "
    "font-size: 11px;  font-weight: bold;  padding: 0px;  min-width: 24px; max-width: 24px;  min-height: 24px; "
    "max-height: 24px;}QPushButton:hover {  background-color: #ff5252;  color: #ffffff;  border-color: #ff5252;}";
// Amber marks a disabled folder and the "no newsgroup" chip, cyan an ordinary newsgroup chip,
// green an active folder and red a missing one.
constexpr const char* AMBER = "#ffab00";
constexpr const char* CYAN = "#00d4ff";
constexpr const char* GREEN = "#00e676";
constexpr const char* RED = "#ff5252";

// These two convert through UTF-8 in both directions, so a non-ASCII path keeps its spelling
// between widgets and settings.
QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

// Exact, case-sensitive comparison. Elements that are not strings are skipped, as reading them as
// a string would throw, and a value that is not an array contains nothing.
bool contains(const Json& list, const std::string& item) {
    if (!list.is_array()) return false;
    for (const Json& e : list)
        if (e.is_string() && e.get<std::string>() == item) return true;
    return false;
}

// Removes the first match only and leaves the list as it was when there is none.
void drop(Json& list, const std::string& item) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->is_string() && it->get<std::string>() == item) {
            list.erase(it);
            // Leaving at once matters: erase has invalidated the iterator, so the loop may not go
            // on with it.
            return;
        }
    }
}

}  // namespace

// The config pointer may be null; _read then yields the defaults and _store does nothing. It has
// to be set before _setup_ui, which already loads the folders.
WatchfolderTab::WatchfolderTab(const PageContext& ctx, QWidget* parent) : Page(ctx, parent), _config(ctx.config) {
    setObjectName("watchfolderTab");
    _setup_ui();
}

void WatchfolderTab::_setup_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The scroll area and its content stand in the page before they are filled: a styled part
    // moved later is styled again with all it holds.
    auto* scroll = new QScrollArea(this);
    outer->addWidget(scroll);
    // Lets the content follow the width of the scroll area, so long subtitles wrap and rows
    // stretch.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
    auto* content = new QWidget(scroll->viewport());
    scroll->setWidget(content);
    content->setStyleSheet("background: transparent;");
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(16);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(_t("watch.title"));
    title->setStyleSheet(TITLE_STYLE);
    header->addWidget(title);
    header->addStretch();
    // A starting text only; _load_folders at the end of this method sets the real count.
    _count_label = new QLabel(QStringLiteral("0 / %1").arg(MAX_WATCH_FOLDERS));
    _count_label->setObjectName("wfCount");
    _count_label->setStyleSheet(COUNT_STYLE);
    header->addWidget(_count_label);
    layout->addLayout(header);

    auto* subtitle = new QLabel(_t("wf.subtitle"));
    subtitle->setWordWrap(true);
    subtitle->setStyleSheet(SUBTITLE_STYLE);
    layout->addWidget(subtitle);

    // Holds nothing but the rows or the "empty" label, because _clear_folder_rows empties it
    // completely.
    _folder_container = new QVBoxLayout();
    _folder_container->setSpacing(8);
    layout->addLayout(_folder_container);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    _add_btn = new QPushButton(_t("watch.add"));
    _add_btn->setObjectName("primaryButton");
    _add_btn->setMinimumHeight(40);
    _add_btn->setStyleSheet(ADD_STYLE);
    connect(_add_btn, &QPushButton::clicked, this, [this] { _add_folder(); });
    buttons->addWidget(_add_btn);
    buttons->addStretch();
    layout->addLayout(buttons);
    // Must stay last: it fills the row container and updates both the count label and the add
    // button.
    _load_folders();
}

// `empty` serves as the default and as the expected type. With an empty array passed in, a stored
// string such as "/data" has the wrong type and an empty array comes back, so callers can iterate
// or look up keys without a check of their own.
Json WatchfolderTab::_read(const char* key, const Json& empty) const {
    if (!_config) return empty;
    Json v = _config->get(key, empty);
    return v.type() == empty.type() ? v : empty;
}

void WatchfolderTab::_store(const char* key, Json value) {
    if (_config) _config->set(key, std::move(value));
}

// Redraws everything from the store. Elements that are not strings get no row and are not counted:
// ["/a", 5, "/b"] gives two rows and a count of 2.
void WatchfolderTab::_load_folders() {
    _clear_folder_rows();
    const Json folders = _read("watch_folders", Json::array());
    int n = 0;
    for (const Json& path : folders) {
        if (!path.is_string()) continue;
        _folder_container->addWidget(_create_folder_row(qs(path.get<std::string>())));
        ++n;
    }
    // Tests the rows made, not the size of the list, so a list with no usable element also shows
    // the label.
    if (n == 0) {
        auto* empty = new QLabel(_t("wf.empty"));
        empty->setObjectName("wfEmpty");
        empty->setAlignment(Qt::AlignCenter);
        empty->setStyleSheet(EMPTY_STYLE);
        _folder_container->addWidget(empty);
    }
    _update_count(n);
}

void WatchfolderTab::_clear_folder_rows() {
    // Deferred: this runs inside handlers of widgets in the very rows that go.
    while (QLayoutItem* item = _folder_container->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // deleteLater acts only once control is back in the event loop; until then an old row
            // would remain visible among the new ones.
            w->hide();
            w->deleteLater();
        }
        // takeAt hands the item over to the caller. Deleting it frees the layout entry, not the
        // widget, which goes by deleteLater.
        delete item;
    }
}

// Keeps the label and the button in step: the button works below the limit and goes grey on
// reaching it.
void WatchfolderTab::_update_count(int count) {
    _count_label->setText(QStringLiteral("%1 / %2").arg(count).arg(MAX_WATCH_FOLDERS));
    _add_btn->setEnabled(count < MAX_WATCH_FOLDERS);
}

// Compares resolved paths, so a symbolic link or a ".." that leads into the data directory is
// recognised too. Without a configured directory the default one under the home directory is used.
bool WatchfolderTab::_inside_data_dir(const QString& path) const {
    fs::path data = ctx().data_dir.empty() ? paths::home_dir() / ".nimbex-durudovo" : ctx().data_dir;
    std::error_code ec;
    // weakly_canonical also accepts a path whose last parts do not exist. With an error code it
    // does not throw but returns an empty path, and the comparison below then uses the path as
    // given.
    const fs::path a = fs::weakly_canonical(ss(path), ec);
    const fs::path b = fs::weakly_canonical(data, ec);
    return paths::is_inside(a.empty() ? fs::path(ss(path)) : a, b.empty() ? data : b);
}

// Each check that fails returns before anything is stored. Duplicates are found by exact text, so
// only the same spelling of a path counts as already watched.
void WatchfolderTab::_add_folder() {
    Json folders = _read("watch_folders", Json::array());
    // Tested before the dialog opens, so nobody picks a folder that could not be added.
    if (static_cast<int>(folders.size()) >= MAX_WATCH_FOLDERS) return;
    const QString path = dialogs().existing_folder(this, _t("wf.dlg_select"));
    // An empty path means that no folder was chosen.
    if (path.isEmpty()) return;
    if (contains(folders, ss(path))) {
        dialogs().information(this, _t("wf.dlg_exists_title"), _t("wf.dlg_exists_msg"));
        return;
    }
    if (_inside_data_dir(path)) {
        dialogs().information(this, _t("wf.err_data_dir_title"), _t("wf.err_data_dir"));
        return;
    }
    folders.push_back(ss(path));
    _store("watch_folders", folders);
    _load_folders();
    // Comes after _store, so the new list is already in the settings when the reload is asked for.
    if (_controller) _controller->reload_watchdog();
}

// Clears the folder from all three settings. If its disabled mark or newsgroups stayed, adding the
// same path again later would bring them back.
void WatchfolderTab::_remove_folder(const QString& path) {
    const std::string p = ss(path);
    Json folders = _read("watch_folders", Json::array());
    if (!contains(folders, p)) return;
    drop(folders, p);
    _store("watch_folders", folders);
    Json disabled = _read("watch_folders_disabled", Json::array());
    // Written only when the folder is listed, which spares a needless store; the newsgroup map
    // below is treated the same way.
    if (contains(disabled, p)) {
        drop(disabled, p);
        _store("watch_folders_disabled", disabled);
    }
    Json groups = _read("watch_folder_newsgroups", Json::object());
    if (groups.contains(p)) {
        groups.erase(p);
        _store("watch_folder_newsgroups", groups);
    }
    _load_folders();
    if (_controller) _controller->reload_watchdog();
}

// ---- rows

Json WatchfolderTab::_get_folder_newsgroups(const QString& folder_path) const {
    // An unknown folder, or one whose entry is not an array, yields an empty array, which the row
    // shows as the default newsgroups.
    const Json groups = _read("watch_folder_newsgroups", Json::object());
    const auto it = groups.find(ss(folder_path));
    return (it != groups.end() && it->is_array()) ? *it : Json::array();
}

// Builds one row without a parent; the caller's layout adopts it. The button and combo handlers
// capture the path by value because they outlive this call and its reference argument.
QFrame* WatchfolderTab::_create_folder_row(const QString& folder_path) {
    auto* row = new QFrame();
    row->setObjectName("wfRow");
    row->setProperty("folderPath", folder_path);
    row->setStyleSheet(ROW_STYLE);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(16, 12, 12, 12);

    auto* info = new QVBoxLayout();
    info->setSpacing(2);
    std::string name = paths::name(ss(folder_path));
    auto* name_label = new QLabel();
    name_label->setObjectName("wfName");
    // A path that yields no name is shown whole. Set as plain text, so a folder called "<b>x</b>"
    // appears literally.
    set_plain_text(name_label, name.empty() ? folder_path : qs(name));
    name_label->setStyleSheet(NAME_STYLE);
    info->addWidget(name_label);
    auto* path_label = new QLabel();
    path_label->setObjectName("wfPath");
    set_plain_text(path_label, folder_path);
    path_label->setStyleSheet(PATH_STYLE);
    info->addWidget(path_label);

    const Json groups = _get_folder_newsgroups(folder_path);
    if (!groups.empty()) {
        auto* line = new QHBoxLayout();
        line->setSpacing(4);
        line->setContentsMargins(0, 0, 0, 0);
        for (const Json& g : groups) {
            if (!g.is_string()) continue;
            const QString entry = qs(g.get<std::string>());
            // The marker is a stored value, not a newsgroup name. Only its translated wording is
            // shown, while `entry` keeps the stored text.
            const bool marker = entry == NO_NEWSGROUP_MARKER;
            const QString shown = marker ? _t("wf.no_newsgroup") : entry;
            auto* chip = new QFrame();
            chip->setObjectName(marker ? "wfMarkerChip" : "wfChip");
            chip->setStyleSheet(QString(CHIP_STYLE).arg(marker ? "#2a2200" : "#1a2a44", marker ? AMBER : CYAN));
            auto* chip_lay = new QHBoxLayout(chip);
            chip_lay->setContentsMargins(6, 1, 3, 1);
            chip_lay->setSpacing(3);
            auto* label = new QLabel();
            set_plain_text(label, shown);
            label->setStyleSheet(QString(CHIP_LABEL_STYLE).arg(marker ? AMBER : CYAN));
            auto* x = new QPushButton("x");
            x->setObjectName("wfChipRemove");
            x->setFixedSize(14, 14);
            x->setStyleSheet(CHIP_BTN_STYLE);
            set_plain_tooltip(x, _t("wf.tip_remove_ng", {{"name", ss(shown)}}));
            x->setAccessibleName(name_for(ctx(), _t("a11y.remove"), shown));
            // Passes `entry`, not `shown`: removal compares with the stored text, and the
            // translated wording of the marker would not match it.
            connect(x, &QPushButton::clicked, this,
                    [this, folder_path, entry](bool) { _remove_folder_newsgroup(folder_path, entry); });
            chip_lay->addWidget(label);
            chip_lay->addWidget(x);
            line->addWidget(chip);
        }
        // Keeps the chips together on the left.
        line->addStretch();
        info->addLayout(line);
    } else {
        auto* note = new QLabel(_t("wf.default_ng"));
        note->setObjectName("wfDefaultNg");
        note->setStyleSheet(DEFAULT_NG_STYLE);
        info->addWidget(note);
    }
    // The stretch factor gives spare width to the name and path, so the combo and the state label
    // stay in columns.
    lay->addLayout(info, 1);

    auto* combo = new QComboBox();
    combo->setObjectName("wfAssign");
    combo->setAccessibleName(name_for(ctx(), _t("a11y.assign_newsgroup"), folder_path));
    combo->setFixedWidth(200);
    combo->setStyleSheet(COMBO_STYLE);
    // Item 0 is the resting prompt and is never stored, item 1 stands for "no newsgroup", and the
    // configured newsgroups follow from index 2.
    combo->addItem(_t("wf.ng_assign"));
    combo->addItem(_t("wf.no_newsgroup"));
    for (const Json& g : _read("newsgroups_list", Json::array()))
        if (g.is_string()) combo->addItem(qs(g.get<std::string>()));
    // Connected after filling, since adding the first item moves the index from -1 to 0 and would
    // already call the handler.
    connect(combo, &QComboBox::currentIndexChanged, this,
            [this, folder_path, combo](int index) { _on_ng_selected(folder_path, combo, index); });
    lay->addWidget(combo);

    const std::string p = ss(folder_path);
    // Missing is the starting assumption. The disabled mark is tested first and wins, so a
    // disabled folder shows as disabled whether or not it exists on disk.
    const char* key = "wf.status_missing";
    const char* colour = RED;
    if (contains(_read("watch_folders_disabled", Json::array()), p)) {
        key = "wf.status_disabled";
        colour = AMBER;
    } else if (paths::is_dir(p)) {
        key = "wf.status_active";
        colour = GREEN;
    }
    auto* state = new QLabel(_t(key));
    state->setObjectName("wfState");
    // Cuts off the ten characters of "wf.status_", so "wf.status_active" leaves the state
    // "active", the same in every language.
    state->setProperty("state", QString(key).mid(10));
    state->setMinimumWidth(110);  // a longer translation widens it
    state->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    state->setStyleSheet(QString(STATE_STYLE).arg(colour));
    lay->addWidget(state);

    auto* remove = new QPushButton("X");
    remove->setObjectName("wfRemove");
    remove->setFixedSize(24, 24);
    remove->setStyleSheet(REMOVE_STYLE);
    remove->setToolTip(_t("wf.tip_remove_folder"));
    remove->setAccessibleName(name_for(ctx(), _t("a11y.stop_watching"), folder_path));
    // The click leads to _load_folders, which discards this very row; the deferred deletion there
    // keeps the button alive until its handler returns.
    connect(remove, &QPushButton::clicked, this, [this, folder_path](bool) { _remove_folder(folder_path); });
    lay->addWidget(remove);
    return row;
}

// Stores the choice made in a row's combo, then puts the combo back to its prompt and redraws, so
// the result appears as chips and not as the combo's selection.
void WatchfolderTab::_on_ng_selected(const QString& folder_path, QComboBox* combo, int index) {
    if (index <= 0) return;  // the resting entry, or none
    const std::string text = ss(combo->itemText(index));
    const std::string p = ss(folder_path);
    Json groups = _read("watch_folder_newsgroups", Json::object());
    // Recognised by the translated text, the same key with which the row filled item 1.
    if (text == ss(_t("wf.no_newsgroup"))) {
        // Replaces the whole list, because the marker and real newsgroups exclude each other.
        groups[p] = Json::array({NO_NEWSGROUP_MARKER});
        _store("watch_folder_newsgroups", groups);
    } else {
        Json list = (groups.contains(p) && groups[p].is_array()) ? groups[p] : Json::array();
        // Choosing a real newsgroup ends the "no newsgroup" state: a list holding only the marker
        // becomes one holding only the chosen name.
        drop(list, NO_NEWSGROUP_MARKER);
        // A newsgroup that is already assigned is not added twice, and then nothing is written.
        if (!contains(list, text)) {
            list.push_back(text);
            groups[p] = list;
            _store("watch_folder_newsgroups", groups);
        }
    }
    combo->setCurrentIndex(0);  // re-enters with index 0, which returns at once
    _load_folders();
}

// Handles ordinary chips and the marker chip alike. From ["a", "b"], removing "a" stores ["b"];
// removing "b" next erases the folder's key, and the row shows the default note again.
void WatchfolderTab::_remove_folder_newsgroup(const QString& folder_path, const QString& newsgroup) {
    const std::string p = ss(folder_path);
    Json groups = _read("watch_folder_newsgroups", Json::object());
    Json list = (groups.contains(p) && groups[p].is_array()) ? groups[p] : Json::array();
    if (contains(list, ss(newsgroup))) {
        drop(list, ss(newsgroup));
        // No empty list is ever stored: the folder goes back to the default newsgroups.
        if (list.empty()) groups.erase(p);
        else groups[p] = list;
        _store("watch_folder_newsgroups", groups);
    }
    // Redraws even when nothing was removed, so a chip that no longer matches the store
    // disappears.
    _load_folders();
}

}  // namespace nimbex
