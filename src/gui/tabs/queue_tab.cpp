/*
 * Turns dropped or chosen paths into controller tasks and keeps a table, a log and the totals in
 * step with what the controller reports. User actions go down to the controller, and its signals
 * come back through set_controller's connections to update the rows. The table and the controller
 * hold the same task ids separately, so a removal here has to reach both. The pause flag is shared
 * by the toggle button and the periodic figures, and whichever changes it repaints the button. The
 * page is built before a controller is set, which is why the handlers test the pointer first.
 */
#include "src/gui/tabs/queue_tab.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <system_error>

#include "src/core/config_manager.h"
#include "src/app/i_app_controller.h"
#include "src/gui/desktop_opener.h"
#include "src/gui/dialog_service.h"
#include "src/gui/plain_text.h"
#include "src/gui/stats_text.h"
#include "src/gui/widgets/card_page.h"
#include "src/gui/widgets/flow_layout.h"
#include "src/gui/widgets/queue_table.h"
#include "src/gui/widgets/size_words.h"
#include "src/gui/widgets/speed_indicator.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"
#include "src/gui/widgets/status_words.h"
#include "src/utils/data_stores.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

// ---- looks of the page
const char* const TITLE_STYLE = "font-size: 22px; font-weight: bold; color: #00d4ff;";
const char* const SUBTITLE_STYLE = "font-size: 13px; color: #8888aa;";
const char* const CARD_TITLE_STYLE = "font-size: 14px; font-weight: bold; color: #00d4ff;";
const char* const FIGURE_STYLE = "color: #8888aa; font-size: 12px;";
const char* const DROP_IDLE_STYLE =
    "color: #555577; font-size: 13px; padding: 24px; border: 2px dashed #2a2a44; border-radius: 10px; "
    "margin-bottom: 8px;";
// Padding, border width, radius and margin match the idle look, so swapping the two sheets
// recolours the hint without moving the layout.
const char* const DROP_HIGHLIGHT_STYLE =
    "color: #00d4ff; font-size: 13px; padding: 24px; border: 2px dashed #00d4ff; border-radius: 10px; "
    "background: #00d4ff10; margin-bottom: 8px;";
// A QLabel is a QFrame too, so the first rule alone would draw a box around each text in the card;
// the second takes border and background away again.
const char* const CARD_STYLE =
    "QFrame { background: #12121e; border: 1px solid #2a2a44; border-radius: 10px; }"
    "QLabel { border: none; background: transparent; }";
const char* const MENU_STYLE =
    "QMenu { background: #16213e; border: 1px solid #2a2a44; border-radius: 6px; padding: 4px; }"
    "QMenu::item { color: #e0e0f0; padding: 8px 20px; }"
    "QMenu::item:selected { background: #0f3460; border-radius: 4px; }";
const char* const LOG_STYLE =
    "QTextEdit { background: #0d0d14; color: #8888aa; font-family: monospace; font-size: 11px; "
    "border: 1px solid #2a2a44; border-radius: 8px; padding: 8px; }";
// The two toggle sheets replace the button's whole build-time sheet on a state change. They have
// to carry padding, radius and font themselves, since nothing of the old sheet stays.
const char* const TOGGLE_GREEN_STYLE =
    "QPushButton {  font-size: 13px; font-weight: bold; padding: 6px 20px;  background: "
    "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #4caf50, stop:1 #2e7d32);  color: white; border: none; "
    "border-radius: 6px;}QPushButton:hover {  background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #66bb6a, "
    "stop:1 #43a047);}";
const char* const TOGGLE_ORANGE_STYLE =
    "QPushButton {  font-size: 13px; font-weight: bold; padding: 6px 20px;  background: "
    "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #ff9800, stop:1 #e65100);  color: white; border: none; "
    "border-radius: 6px;}QPushButton:hover {  background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #ffb74d, "
    "stop:1 #ff6d00);}";
const char* const LOG_RED = "#ff5252";
const char* const LOG_GREEN = "#00e676";
const char* const LOG_GREY = "#8888aa";

// The build-time look of a queue-card button, scoped to its object name.
QString button_style(const QString& name, const char* padding, const char* background, const char* color,
                     const char* border, const char* hover, const char* disabled) {
    // The first five values are inserted bare, while hover and disabled are whole declarations
    // with their own semicolons. One arg call with all six values fills the places in a single
    // pass.
    QString s = QStringLiteral("QPushButton#%1 { font-size: 13px; font-weight: bold; border-radius: 6px; "
                               "padding: %2; background: %3; color: %4; border: %5; }"
                               "QPushButton#%1:hover { %6 }")
                    .arg(name, padding, background, color, border, hover);
    if (disabled) s += QStringLiteral("QPushButton#%1:disabled { %2 }").arg(name, disabled);
    return s;
}

}  // namespace

// The config pointer is stored in the initialiser list because _setup_ui already reads it, through
// _sync_clear_btn, to set the clear button's state.
QueueTab::QueueTab(const PageContext& ctx, QWidget* parent) : Page(ctx, parent), _config(ctx.config) {
    setObjectName("queueTab");
    _setup_ui();
    // Qt delivers drag and drop events only to widgets that ask for them.
    setAcceptDrops(true);
}

// ---------------------------------------------------------------------------------------- layout

void QueueTab::_setup_ui() {
    // On a small screen the page scrolls rather than drawing its rows of buttons over the table.
    QVBoxLayout* layout = card_page::scrolling_column(this, 12);
    // Each part is made in the column it stays in: moved there later, it would be styled again.
    QWidget* content = layout->parentWidget();

    auto* header = new QWidget(content);
    layout->addWidget(header);
    auto* hdr_lay = new QHBoxLayout(header);
    hdr_lay->setContentsMargins(0, 0, 0, 0);
    auto* title_col = new QVBoxLayout();
    auto* title = new QLabel(_t("upload.title"), header);
    title->setStyleSheet(TITLE_STYLE);
    auto* subtitle = new QLabel(_t("upload.subtitle"), header);
    subtitle->setStyleSheet(SUBTITLE_STYLE);
    title_col->addWidget(title);
    title_col->addWidget(subtitle);
    hdr_lay->addLayout(title_col);
    hdr_lay->addStretch();

    auto* controls = new QHBoxLayout();
    auto* add_btn = new QPushButton(_t("upload.add_upload"));
    add_btn->setObjectName("primaryButton");
    add_btn->setCursor(Qt::PointingHandCursor);
    auto* add_menu = new QMenu(add_btn);
    add_menu->setObjectName("ulAddMenu");
    add_menu->setStyleSheet(MENU_STYLE);
    connect(add_menu->addAction(_t("upload.add_files")), &QAction::triggered, this, &QueueTab::_add_files_dialog);
    connect(add_menu->addAction(_t("upload.add_folder")), &QAction::triggered, this, &QueueTab::_add_folder_dialog);
    // With a menu set, a click opens it, so the button needs no clicked connection of its own.
    add_btn->setMenu(add_menu);
    controls->addWidget(add_btn);
    controls->addStretch();
    layout->addLayout(controls);

    _drop_hint = new QLabel(QStringLiteral("\U0001F4E5 ") + _t("queue.drop_hint"));
    _drop_hint->setObjectName("ulDropHint");
    _drop_hint->setAlignment(Qt::AlignCenter);
    _drop_hint->setStyleSheet(DROP_IDLE_STYLE);
    layout->addWidget(_drop_hint);

    layout->addWidget(_build_queue_card(content), 1);
    layout->addWidget(_build_log_card(content));
    _is_paused = true;
    _has_started = false;
}

// Builds the card from top to bottom: heading with the totals, table, then the row of buttons.
// Parts made without a parent are adopted when their layout joins the card's. The signal handlers
// use the members set here without null checks, so the card has to exist before set_controller is
// called.
QWidget* QueueTab::_build_queue_card(QWidget* parent) {
    auto* queue_card = new QFrame(parent);
    queue_card->setObjectName("ulQueueCard");
    queue_card->setStyleSheet(CARD_STYLE);
    auto* qc_lay = new QVBoxLayout(queue_card);
    qc_lay->setContentsMargins(20, 16, 20, 16);
    qc_lay->setSpacing(8);

    auto* q_header = new QHBoxLayout();
    auto* q_title = new QLabel(_t("upload.queue_title"));
    q_title->setStyleSheet(CARD_TITLE_STYLE);
    q_header->addWidget(q_title);
    q_header->addStretch();
    _remaining_label = new QLabel(_t("queue.remaining", {{"gb", "0"}}));
    _remaining_label->setObjectName("ulRemainingLabel");
    _remaining_label->setStyleSheet(FIGURE_STYLE);
    _eta_label = new QLabel(_t("queue.eta", {{"time", "--:--:--"}}));
    _eta_label->setObjectName("ulEtaLabel");
    _eta_label->setStyleSheet(QString(FIGURE_STYLE) + " margin-left: 16px;");
    _speed = new SpeedIndicator(ctx().translator);
    _speed->setObjectName("ulSpeed");
    q_header->addWidget(_remaining_label);
    q_header->addWidget(_eta_label);
    q_header->addWidget(_speed);
    qc_lay->addLayout(q_header);

    _table = new QueueTable();
    _table->set_texts(ctx());
    _table->setObjectName("ulQueueTable");
    _table->setAccessibleName(_t("a11y.upload_queue"));
    _table->setMinimumHeight(180);
    // A row's context menu in the page's look.
    connect(_table, &QueueTable::row_menu_requested, this, [](int, QMenu* menu) { menu->setStyleSheet(MENU_STYLE); });
    qc_lay->addWidget(_table);

    auto* bottom = new FlowLayout(nullptr, 0, 6, 6);
    // The name given here must be the one passed to button_style: the sheet selects by object
    // name, and with a different name the button would keep the default look.
    auto make = [](const QString& text, const char* name, const QString& style) {
        auto* b = new QPushButton(text);
        b->setObjectName(name);
        b->setMinimumHeight(36);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(style);
        return b;
    };
    const char* const outline_hover = "background: rgba(136, 136, 187, 0.1); border-color: #8888bb;";
    _toggle_btn = make(_t("upload.start_all"), "ulStartQueueBtn",
                       button_style("ulStartQueueBtn", "6px 20px",
                                    "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #4caf50, stop:1 #2e7d32)", "white",
                                    "none",
                                    "background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #66bb6a, stop:1 #43a047);",
                                    "background: #2a2a44; color: #555577;"));
    connect(_toggle_btn, &QPushButton::clicked, this, &QueueTab::_toggle_queue);
    _open_nzb_btn = make(_t("upload.nzb_folder"), "ulOpenNzbBtn",
                         button_style("ulOpenNzbBtn", "6px 14px", "#0d0d14", "#8888bb", "1px solid #2a2a44",
                                      outline_hover, nullptr));
    connect(_open_nzb_btn, &QPushButton::clicked, this, &QueueTab::_open_nzb_folder);
    _open_mapping_btn = make(_t("upload.mapping_folder"), "ulOpenMappingBtn",
                             button_style("ulOpenMappingBtn", "6px 14px", "#0d0d14", "#8888bb", "1px solid #2a2a44",
                                          outline_hover, nullptr));
    connect(_open_mapping_btn, &QPushButton::clicked, this, &QueueTab::_open_mapping_folder);
    _clear_done_btn = make(_t("upload.clear_done"), "ulClearDoneBtn",
                           button_style("ulClearDoneBtn", "6px 20px", "#0d0d14", "#00d4ff", "1px solid #1a3a5c",
                                        "background: rgba(0, 212, 255, 0.1); border-color: #00d4ff;",
                                        "color: #555577; border-color: #1a1a2e;"));
    connect(_clear_done_btn, &QPushButton::clicked, this, &QueueTab::_clear_completed);
    // Has to follow the assignment of _clear_done_btn; earlier it would return at its null check
    // and leave the button enabled.
    _sync_clear_btn();
    _delete_sel_btn = make(QStringLiteral("\U0001F5D1  ") + _t("queue.delete_selected"), "ulDeleteSelBtn",
                           button_style("ulDeleteSelBtn", "6px 20px", "#0d0d14", "#ff5252", "1px solid #3a0a0a",
                                        "background: rgba(255, 82, 82, 0.15); border-color: #ff5252; color: #ff1744;",
                                        nullptr));
    connect(_delete_sel_btn, &QPushButton::clicked, this, &QueueTab::_delete_selected);
    // The buttons wrap to a second line where the card is narrow, rather than cut their texts.
    for (QPushButton* b : {_toggle_btn, _open_nzb_btn, _open_mapping_btn, _clear_done_btn, _delete_sel_btn})
        bottom->addWidget(b);
    qc_lay->addLayout(bottom);
    return queue_card;
}

QWidget* QueueTab::_build_log_card(QWidget* parent) {
    auto* log_card = new QFrame(parent);
    log_card->setStyleSheet(CARD_STYLE);
    auto* log_lay = new QVBoxLayout(log_card);
    log_lay->setContentsMargins(20, 16, 20, 16);
    log_lay->setSpacing(8);
    auto* log_title = new QLabel(_t("upload.log_title"));
    log_title->setStyleSheet(CARD_TITLE_STYLE);
    log_lay->addWidget(log_title);
    _log_output = new QTextEdit();
    _log_output->setObjectName("ulLog");
    _log_output->setReadOnly(true);
    // The cap keeps a long log inside its own scroll area instead of taking height from the table.
    _log_output->setMaximumHeight(180);
    _log_output->setStyleSheet(LOG_STYLE);
    log_lay->addWidget(_log_output);
    return log_card;
}

// The setting can change while another page is in front, so the button is brought up to date on
// each showing.
void QueueTab::showEvent(QShowEvent* event) {
    Page::showEvent(event);
    _sync_clear_btn();
}

// With automatic removal on, finished rows leave by themselves, so the manual button is disabled
// and its tooltip says why. An empty tooltip takes the explanation away when the setting is off. A
// missing setting counts as off.
void QueueTab::_sync_clear_btn() {
    if (!_config || !_clear_done_btn) return;
    const bool automatic = _config->get_bool("auto_remove_completed_uploads", false);
    _clear_done_btn->setEnabled(!automatic);
    _clear_done_btn->setToolTip(automatic ? _t("upload.auto_remove_active") : QString());
}

// The first character decides the colour: a cross (U+274C) or warning sign (U+26A0) gives red, a
// check mark (U+2705) green, anything else grey. A line starting with blanks is therefore grey
// whatever follows. Colour and text go in by one arg call, so a file name containing %1 is not
// taken for a placeholder.
void QueueTab::_log(const QString& msg) {
    const char* color = LOG_GREY;
    if (msg.startsWith(QChar(0x274C)) || msg.startsWith(QChar(0x26A0))) color = LOG_RED;
    else if (msg.startsWith(QChar(0x2705))) color = LOG_GREEN;
    // File names and error texts reach the log: they are shown as written, blanks included,
    // never as markup.
    _log_output->append(
        QStringLiteral("<span style=\"color:%1; white-space: pre-wrap\">%2</span>").arg(color, html_escape(msg)));
    QScrollBar* bar = _log_output->verticalScrollBar();
    bar->setValue(bar->maximum());
}

// ------------------------------------------------------------------------------- drag and drop

void QueueTab::dragEnterEvent(QDragEnterEvent* event) {
    // Without acceptance the page is sent no drop, so a drag without URLs neither lights the hint
    // nor reaches dropEvent.
    if (!event->mimeData()->hasUrls()) return;
    event->acceptProposedAction();
    _drop_hint->setStyleSheet(DROP_HIGHLIGHT_STYLE);
}

void QueueTab::dragLeaveEvent(QDragLeaveEvent*) { _drop_hint->setStyleSheet(DROP_IDLE_STYLE); }

void QueueTab::dropEvent(QDropEvent* event) {
    // Qt sends no leave event when the drag ends in a drop, so the highlight is taken back here as
    // well.
    _drop_hint->setStyleSheet(DROP_IDLE_STYLE);
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        // toLocalFile is empty for a web address, so such URLs are skipped. Files and folders go
        // on together in one list.
        const QString local = url.toLocalFile();
        if (!local.isEmpty()) paths << local;
    }
    if (paths.isEmpty() || !_controller) return;
    const std::vector<int> ids = _controller->add_files(paths);
    // The count is that of the ids the controller returned, not of the paths dropped: if three
    // paths give two ids, the line says 2.
    _log(_t("upload.drop_added", {{"count", ids.size()}}));
}

// ------------------------------------------------------------------------------------ actions

void QueueTab::_add_files_dialog() {
    const QStringList files = dialogs().open_files(this, _t("upload.select_files"), QString(),
                                                       _t("file_dialog.all_files") + QStringLiteral(" (*)"));
    // An empty list, as after a cancelled dialog, adds nothing. Log lines for new tasks come from
    // _on_task_added.
    if (!files.isEmpty() && _controller) _controller->add_files(files);
}

void QueueTab::_add_folder_dialog() {
    const QString folder = dialogs().existing_folder(this, _t("upload.select_folder"));
    if (!folder.isEmpty() && _controller) _controller->add_files({folder});
}

void QueueTab::_open_nzb_folder() { _open_output_folder(stores::UPLOAD_NZBS.setting, stores::UPLOAD_NZBS.name); }

void QueueTab::_open_mapping_folder() { _open_output_folder(stores::MAPPINGS.setting, stores::MAPPINGS.name); }

// Finds the folder, refuses a path that is something else, creates it where needed and only then
// opens it. Each failure ends in a log line and an early return, so open_folder gets a path just
// confirmed as a directory.
void QueueTab::_open_output_folder(const char* setting, const char* default_name) {
    std::string folder_text;
    // A setting of blanks alone is trimmed to nothing and takes the default branch, as an unset
    // one does.
    if (_config) folder_text = text::trim(_config->get_str(setting, ""));
    fs::path folder;
    if (!folder_text.empty()) {
        folder = fs::absolute(fs::path(folder_text));
    } else {
        // Where the upload engine writes when the setting is empty: below the data folder.
        const fs::path data_dir = ctx().data_dir.empty()
                                      ? fs::path(QDir::homePath().toStdString()) / ".nimbex-durudovo"
                                      : ctx().data_dir;
        folder = data_dir / default_name;
    }
    // Only a folder is handed to the desktop: a file would be run by its program.
    if (paths::exists(folder) && !paths::is_dir(folder)) {
        _log(_t("upload.not_a_folder", {{"path", folder.string()}}));
        return;
    }
    // The error_code form reports a failure in ec instead of throwing. A folder that already
    // exists is no error, so the call needs no check beforehand.
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The second test covers a path that is still no directory though ec is clear; the error text
    // is then empty.
    if (ec || !paths::is_dir(folder)) {
        _log(_t("upload.folder_error", {{"path", folder.string()}, {"error", ec ? ec.message() : std::string()}}));
        return;
    }
    desktop().open_folder(folder);
}

void QueueTab::_clear_completed() {
    // The ids are taken first because remove_completed drops the rows they are read from. They
    // also give the logged count, which stays right if removal signals from the controller take
    // rows out during the loop.
    const std::vector<int> ids = _table->completed_ids();
    // The finished tasks leave the queue too: a hidden task would make a new drop of the same
    // file count as a duplicate.
    if (_controller) {
        for (int id : ids) _controller->remove_task(id);
    }
    _table->remove_completed();
    if (!ids.empty()) _log(_t("upload.cleared_done", {{"count", ids.size()}}));
    else _log(_t("upload.no_completed"));
}

void QueueTab::_delete_selected() {
    // As in _clear_completed, the ids are read before the rows go.
    const std::vector<int> ids = _table->get_selected_ids();
    if (ids.empty()) {
        _log(_t("upload.none_selected"));
        return;
    }
    if (_controller) {
        for (int id : ids) _controller->remove_task(id);
    }
    _table->remove_selected();
    _log(_t("upload.entries_removed", {{"count", ids.size()}}));
}

void QueueTab::_toggle_queue() {
    if (_is_paused) {
        if (_controller) _controller->resume_all();
        // The text is chosen before _has_started is set: the first start logs
        // upload.queue_started, a start after a pause upload.queue_resumed. With the flag set
        // earlier, the first line would read as a resume.
        const QString line = _t(_has_started ? "upload.queue_resumed" : "upload.queue_started");
        _is_paused = false;
        _has_started = true;
        _log(line);
    } else {
        if (_controller) _controller->pause_all();
        _is_paused = true;
        _log(_t("upload.queue_paused"));
    }
    _update_toggle_appearance();
}

// Derives text and sheet from the two flags, so it has to run after they change. Paused and not
// yet started gives the start text, paused after a start the resume text, and running gives the
// pause text in orange.
void QueueTab::_update_toggle_appearance() {
    if (_is_paused) {
        _toggle_btn->setText(_t(_has_started ? "upload.resume_all" : "upload.start_all"));
        _toggle_btn->setStyleSheet(TOGGLE_GREEN_STYLE);
    } else {
        _toggle_btn->setText(_t("upload.pause_all"));
        _toggle_btn->setStyleSheet(TOGGLE_ORANGE_STYLE);
    }
}

// Serves the table's task_resume_requested but calls start_single_task; resume_task belongs to
// _unpause_task below. Mixing up the two connections in set_controller would send the wrong call.
void QueueTab::_resume_single_task(int task_id) {
    if (_controller) _controller->start_single_task(task_id);
    _log(_t("upload.task_started", {{"id", task_id}}));
}

void QueueTab::_unpause_task(int task_id) {
    if (_controller) _controller->resume_task(task_id);
    _log(_t("upload.task_resumed_single", {{"id", task_id}}));
}

// The row is removed here without waiting for the controller's task_removed signal. When that
// arrives too, _on_task_removed asks for the same row again, so remove_task_row has to accept an
// id whose row is gone.
void QueueTab::_remove_single_task(int task_id) {
    if (_controller) _controller->remove_task(task_id);
    _table->remove_task_row(task_id);
    _log(_t("upload.task_deleted", {{"id", task_id}}));
}

// ---------------------------------------------------------------------------- controller wiring

void QueueTab::set_controller(IAppController* ctrl) {
    // Joins both directions: controller signals feed the page's slots, and the table's requests go
    // to the controller. Each call adds a fresh set of connections, so a second call with the same
    // controller would have its signals handled twice.
    _controller = ctrl;
    connect(ctrl, &IAppController::task_added, this, &QueueTab::_on_task_added);
    connect(ctrl, &IAppController::task_updated, this, &QueueTab::_on_task_updated);
    connect(ctrl, &IAppController::task_removed, this, &QueueTab::_on_task_removed);
    connect(ctrl, &IAppController::queue_stats_updated, this, &QueueTab::update_stats);
    connect(_table, &QueueTable::task_pause_requested, ctrl, &IAppController::pause_task);
    connect(_table, &QueueTable::task_resume_requested, this, &QueueTab::_resume_single_task);
    connect(_table, &QueueTable::task_unpause_requested, this, &QueueTab::_unpause_task);
    connect(_table, &QueueTable::task_remove_requested, this, &QueueTab::_remove_single_task);
}

void QueueTab::_on_task_added(int task_id, const QString& name, const QString& size_str) {
    const QString size = size_words(ctx().translator, size_str);
    _table->add_task_row(task_id, name, size);
    _log(_t("upload.added_to_queue", {{"name", name.toStdString()}, {"size", size.toStdString()}}));
    _sync_clear_btn();
}

// Handles status changes and plain progress reports alike. An empty status means progress only:
// the row is updated and nothing is logged. Otherwise the status text picks the log line; the
// comparisons use the raw text from the controller, not the display words that status_word gives.
void QueueTab::_on_task_updated(int task_id, const QString& status, double progress, const QString& speed) {
    // A new status groups the row by the task's own state: the words may be translated or
    // reworded (a missing provider reads in the user's language).
    const std::optional<TaskStatus> state =
        !status.isEmpty() && _controller ? _controller->task_status(task_id) : std::nullopt;
    _table->update_task_row(task_id, status, progress, size_words(ctx().translator, speed), state);
    // Progress and speed reports, the frequent ones, stop here.
    if (status.isEmpty()) return;
    QString name = _table->get_task_name(task_id).value_or(QString());
    // A task whose row is gone or has no name is logged by its number, such as #12.
    if (name.isEmpty()) name = QStringLiteral("#%1").arg(task_id);
    const Json values{{"id", task_id}, {"name", name.toStdString()}};
    if (status == "Completed") {
        _log(_t("upload.task_completed", values));
        // The setting is read at completion, not when the timer fires. With this page as context,
        // the timer call is dropped if the page is destroyed first.
        if (_config && _config->get_bool("auto_remove_completed_uploads", false)) {
            QTimer::singleShot(auto_remove_delay_ms, this, [this, task_id] { _auto_remove_task(task_id); });
        }
    } else if (status.startsWith("Failed")) {
        // Failed is matched as a prefix, so a status with a reason after it lands here as well.
        Json with_status = values;
        with_status["status"] = status_word(ctx(), status).toStdString();
        _log(_t("upload.task_failed", with_status));
    } else if (status == "Processing") {
        _log(_t("upload.task_processing", values));
    } else if (status == "Uploading") {
        _log(_t("upload.task_uploading", values));
    } else if (status == "Packing") {
        _log(_t("upload.task_packing", values));
    } else if (status == "Generating PAR2") {
        _log(_t("upload.task_par2", values));
    } else if (status.contains("Artikel")) {
        _log(QStringLiteral("   ") + status);
    }
}

void QueueTab::_auto_remove_task(int task_id) {
    _table->remove_task_row(task_id);
    if (!_controller) return;
    try {
        _controller->remove_task(task_id);
    } catch (...) {
        // The row is gone either way; a queue that cannot remove it keeps it until the next clear.
    }
}

void QueueTab::_on_task_removed(int task_id) {
    _table->remove_task_row(task_id);
    _log(_t("upload.task_removed", {{"id", task_id}}));
}

void QueueTab::update_stats(const QVariantMap& stats) {
    // The figures come every half second whether or not they changed.
    if (!_shown_stats || !same_figures(*_shown_stats, stats)) {
        // _shown_stats is empty until the first report, so that one is painted whatever it holds.
        // Missing keys read as 0.
        _shown_stats = stats;
        _remaining_label->setText(_t("upload.remaining", {{"gb", remaining_gb_text(stats)}}));
        _eta_label->setText(_t("upload.eta", {{"time", text::clock_hms(stats.value("eta_seconds", 0).toDouble())}}));
        _speed->set_speed(stats.value("total_speed_bps", 0).toDouble());
    }
    // Compared on each report, outside the figures test, so a pause made elsewhere reaches the
    // button though no figure changed. With _is_paused false and globally_paused true, the flag
    // flips and the button turns green. A missing key reads as not paused.
    const bool paused = stats.value("globally_paused", false).toBool();
    if (paused != _is_paused) {
        _is_paused = paused;
        _update_toggle_appearance();
    }
}

}  // namespace nimbex
