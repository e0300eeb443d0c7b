/*
 * Builds the download page and handles what reaches it directly: typed paths, dropped files,
 * copied links, row menus, log lines and the program's quit. The constructor lays out an import, a
 * queue and a log card in one scroll area, then restores the saved queue into them and starts
 * watching the clipboard. Files and web addresses pass through the path field, whose change signal
 * decides whether they can be added, while NZBLNK links from the clipboard skip the field. Queue
 * table signals carry a job id to the page's slots. Shutdown runs once, from the application's
 * quit signal or the destructor, and depends on the order of its steps.
 */
#include "src/gui/tabs/download_tab.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/automation/webhook_dispatcher.h"
#include "src/engine/delivery_keeper.h"
#include "src/engine/password_detect.h"
#include "src/gui/desktop_opener.h"
#include "src/gui/dialog_service.h"
#include "src/gui/style_color.h"
#include "src/gui/tabs/download_tab_util.h"
#include "src/gui/tabs/download_thread.h"
#include "src/gui/widgets/queue_table.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/text_codec.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

// ---- the page's palette
using namespace palette;

const char* const MENU_STYLE =
    "QMenu { background: #16213e; border: 1px solid #2a2a44; border-radius: 6px; padding: 4px; }"
    "QMenu::item { color: #e0e0f0; padding: 8px 20px; }"
    "QMenu::item:selected { background: #0f3460; border-radius: 4px; }";

// Reads the bytes as UTF-8, so text passed in must already be in that encoding.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// The sheet cascades to the card's children, and a QLabel is itself a QFrame, so without the
// second rule each label inside would get the card's border and background too. The two strings
// fill %1 and %2 in one pass and the number then takes the remaining %3: a radius of 14 ends as
// "border-radius: 14px".
QString card_style(const char* background, int radius) {
    return QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: %3px; }"
                          "QLabel { border: none; background: transparent; }")
        .arg(background, _BORDER)
        .arg(radius);
}

// The rules select by the object name dlStartQueueBtn, so renaming the button without changing
// them here would drop its whole look. The first colour pair is the normal gradient, the second
// the hover one.
QString start_style(bool pause) {
    const char* a = pause ? "#ff9800" : "#4caf50";
    const char* b = pause ? "#e65100" : "#2e7d32";
    const char* ha = pause ? "#ffb74d" : "#66bb6a";
    const char* hb = pause ? "#ff6d00" : "#43a047";
    return QStringLiteral("QPushButton#dlStartQueueBtn { font-size: 13px; font-weight: bold; padding: 6px 20px; "
                          "background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %1, stop:1 %2); color: white; "
                          "border: none; border-radius: 6px; }"
                          "QPushButton#dlStartQueueBtn:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, "
                          "stop:0 %3, stop:1 %4); }"
                          "QPushButton#dlStartQueueBtn:disabled { color: #555577; }")
        .arg(a, b, ha, hb);
}

QString drop_style(bool active) {
    return QStringLiteral("QLabel { color: %1; font-size: 12px; border: 2px dashed %2; border-radius: 10px; "
                          "padding: 12px; background: %3; }")
        .arg(active ? _ACCENT : _TEXT_DIM, active ? _ACCENT : _BORDER,
             active ? "rgba(0,212,255,0.05)" : "transparent");
}

// The label is made without a parent; the layout it is added to hands it to the widget that layout
// belongs to, which then deletes it.
QLabel* styled_label(const QString& text, const QString& style) {
    auto* label = new QLabel(text);
    label->setStyleSheet(style);
    return label;
}

// The name must be the one the style's "QPushButton#name" selectors use, otherwise the rules match
// nothing. Like the labels, the button gets its parent from the layout it is added to.
QPushButton* queue_button(const QString& text, const char* name, const QString& style) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setMinimumHeight(36);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(style);
    return b;
}

}  // namespace

// The logger is built at the first call, so it doesn't depend on the order in which global objects
// of different source files are set up.
const Logger& dl_tab_log() {
    static const Logger l("src.gui.tabs.download_tab");
    return l;
}

// The order matters: shutdown() uses the retry timer without a null check, so the timer is made
// first. _setup_ui() also restores the queue, and _webhooks is still null while that runs.
DownloadTab::DownloadTab(const PageContext& ctx, QWidget* parent)
    : Page(ctx, parent), _config(ctx.config), _db(ctx.database), _app_root(ctx.app_root), _data_dir(ctx.data_dir) {
    setObjectName("downloadTab");
    setAcceptDrops(true);
    _last_clipboard.clear();
    _disk_retry_timer = new QTimer(this);
    // One start gives one retry; a further retry needs the timer to be started again.
    _disk_retry_timer->setSingleShot(true);
    connect(_disk_retry_timer, &QTimer::timeout, this, [this] {
        // A download the user started meanwhile keeps the queue busy: the retry does nothing.
        if (!_dl_active_id) _process_next();
    });
    _setup_ui();
    _setup_clipboard_monitor();
    _webhooks = std::make_unique<WebhookDispatcher>(_config);
    // Quitting the application reaches shutdown() while the page still exists; the destructor's
    // later call then returns at once.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &DownloadTab::shutdown);
}

// Covers a page destroyed without the application quitting. The call sits in the destructor's body
// because the downloader, the keeper and the timer are still alive there.
DownloadTab::~DownloadTab() { shutdown(); }

// ---------------------------------------------------------------------------------------- layout

void DownloadTab::_setup_ui() {
    auto* root = new QVBoxLayout(this);
    root->setSpacing(0);
    root->setContentsMargins(0, 0, 0, 0);
    // Every card is made where it stays, the scroll area first: one moved later would be styled
    // again with all it holds.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("dlScroll");
    root->addWidget(scroll);
    // The content follows the width of the visible area. With the horizontal bar switched off,
    // this is what makes the cards use the available width instead of keeping their preferred
    // size.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet("QScrollArea { border: none; background: transparent; }");
    auto* content = new QWidget(scroll->viewport());
    content->setObjectName("dlContent");
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(16);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* header = new QWidget(content);
    layout->addWidget(header);
    auto* hdr_lay = new QHBoxLayout(header);
    hdr_lay->setContentsMargins(0, 0, 0, 0);
    auto* title_col = new QVBoxLayout();
    title_col->addWidget(styled_label(_t("download.title"),
                                      QStringLiteral("font-size: 22px; font-weight: bold; color: %1;").arg(_ACCENT)));
    title_col->addWidget(
        styled_label(_t("download.subtitle"), QStringLiteral("font-size: 13px; color: %1;").arg(_TEXT_DIM)));
    hdr_lay->addLayout(title_col);
    hdr_lay->addStretch();

    layout->addWidget(_build_import_card(content));
    layout->addWidget(_build_queue_card(content));
    // The queue state is reset before the restore below, which adds the saved jobs to both the
    // queue and the table; the table exists since the queue card was built.
    _dl_queue.clear();
    _dl_next_id = 1;
    _dl_active_id.reset();
    layout->addWidget(_build_log_card(content));
    // After the log card: a job found delivered at restore is named there.
    _restore_dl_queue();
    // Takes up spare height, so the cards stay at the top of a tall window instead of spreading
    // out.
    layout->addStretch();
}

QWidget* DownloadTab::_build_import_card(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName("dlImportCard");
    card->setStyleSheet(card_style(_BG_CARD_ALT, 14));
    auto* lay = new QVBoxLayout(card);
    lay->setContentsMargins(32, 24, 32, 24);
    lay->setSpacing(12);
    lay->addWidget(styled_label(_t("download.nzb_import"),
                                QStringLiteral("font-size: 16px; font-weight: bold; color: %1;").arg(_ACCENT)));

    _drop_zone = new QLabel(_t("download.drop_hint"));
    _drop_zone->setObjectName("dlDropZone");
    _drop_zone->setAlignment(Qt::AlignCenter);
    _drop_zone->setMinimumHeight(48);
    _drop_zone->setWordWrap(true);
    _set_drop_look(false);
    lay->addWidget(_drop_zone);

    const QString field_style =
        QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                       "padding: 8px 12px; font-size: 13px; }")
            .arg(_BG_DARK, _TEXT, _BORDER);
    // Shared by the browse and add buttons. All six values go into one arg() call, which fills
    // both uses of %1, the button's object name, at the same time. For the browse button this
    // gives 12px text and a 6px radius, for the add button 14px and 8px.
    const QString primary = QStringLiteral(
        "QPushButton#%1 { font-size: %2px; font-weight: bold; padding: %3; background: "
        "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %4, stop:1 %5); color: white; border: none; "
        "border-radius: %6px; }"
        "QPushButton#%1:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #1a4a80, stop:1 #00e8ff); }");

    auto* file_row = new QHBoxLayout();
    _nzb_path = new QLineEdit();
    _nzb_path->setObjectName("dlNzbPath");
    // Named for what it takes, not by the drop zone's text above it.
    _nzb_path->setAccessibleName(_t("a11y.nzb_source"));
    _nzb_path->setPlaceholderText(_t("download.nzb_placeholder"));
    _nzb_path->setStyleSheet(field_style);
    file_row->addWidget(_nzb_path, 1);
    auto* browse_btn = new QPushButton(_t("download.browse_nzb"));
    browse_btn->setObjectName("dlNzbBrowse");
    browse_btn->setCursor(Qt::PointingHandCursor);
    browse_btn->setStyleSheet(primary.arg("dlNzbBrowse", "12", "8px 16px", _GRADIENT_START, _GRADIENT_END, "6"));
    file_row->addWidget(browse_btn);
    lay->addLayout(file_row);

    auto* pw_row = new QHBoxLayout();
    auto* pw_label = styled_label(_t("download.password"),
                                  QStringLiteral("color: %1; font-size: 12px; min-width: 70px;").arg(_TEXT_DIM));
    pw_row->addWidget(pw_label);
    _password_input = new QLineEdit();
    _password_input->setObjectName("dlPassword");
    // A password shows as dots, whoever put it there.
    _password_input->setEchoMode(QLineEdit::Password);
    _password_input->setPlaceholderText(_t("download.password_placeholder"));
    _password_input->setStyleSheet(field_style);
    pw_row->addWidget(_password_input, 1);
    lay->addLayout(pw_row);

    auto* btn_row = new QHBoxLayout();
    btn_row->addStretch();
    _add_btn = new QPushButton(_t("download.add_to_queue"));
    _add_btn->setObjectName("dlAddBtn");
    _add_btn->setMinimumHeight(44);
    _add_btn->setMinimumWidth(200);
    _add_btn->setCursor(Qt::PointingHandCursor);
    // The base rule holds in every state, so without the extra disabled rule a button that can't
    // be clicked would still show its bright gradient.
    _add_btn->setStyleSheet(primary.arg("dlAddBtn", "14", "10px 28px", _GRADIENT_START, _GRADIENT_END, "8") +
                            QStringLiteral("QPushButton#dlAddBtn:disabled { background: %1; color: #555577; }")
                                .arg(_BORDER));
    // The path field starts empty, so there is nothing to add yet; _on_nzb_changed() enables the
    // button once the text names something usable.
    _add_btn->setEnabled(false);
    btn_row->addWidget(_add_btn);
    btn_row->addStretch();
    lay->addLayout(btn_row);

    // Connected last because _on_nzb_changed() uses the add button and the password field, which
    // must exist by the first change of text.
    connect(_nzb_path, &QLineEdit::textChanged, this, &DownloadTab::_on_nzb_changed);
    connect(browse_btn, &QPushButton::clicked, this, &DownloadTab::_browse_nzb);
    connect(_add_btn, &QPushButton::clicked, this, &DownloadTab::_add_to_queue);
    return card;
}

QWidget* DownloadTab::_build_queue_card(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName("dlQueueCard");
    card->setStyleSheet(card_style(_BG_CARD, 10));
    auto* lay = new QVBoxLayout(card);
    lay->setContentsMargins(20, 16, 20, 16);
    lay->setSpacing(8);

    auto* q_header = new QHBoxLayout();
    q_header->addWidget(styled_label(_t("download.queue_title"),
                                     QStringLiteral("font-size: 14px; font-weight: bold; color: %1;").arg(_ACCENT)));
    q_header->addStretch();
    _speed_label = styled_label(QString(), QStringLiteral("color: %1; font-size: 12px; font-weight: bold;").arg(_GREEN));
    _speed_label->setObjectName("dlSpeedLabel");
    q_header->addWidget(_speed_label);
    lay->addLayout(q_header);

    _dl_table = new QueueTable();
    _dl_table->set_texts(ctx());
    _dl_table->setObjectName("dlTable");
    _dl_table->setAccessibleName(_t("a11y.download_queue"));
    _dl_table->setMinimumHeight(180);
    _dl_table->setMaximumHeight(300);
    lay->addWidget(_dl_table);

    auto* q_btn_row = new QHBoxLayout();
    // Both looks are made once and kept in members, so switching the button between start and
    // pause just means setting the other string. It begins with the start look.
    _start_btn_style_start = start_style(false);
    _start_btn_style_pause = start_style(true);
    _start_btn = queue_button(_t("download.start_queue"), "dlStartQueueBtn", _start_btn_style_start);
    q_btn_row->addWidget(_start_btn);
    // %5 takes the whole body of the hover rule, since the three buttons differ there. Where that
    // body needs a colour of its own, it is filled in before being passed, as its %1 would
    // otherwise mean the colour and not the object name.
    const QString secondary = QStringLiteral(
        "QPushButton#%1 { font-size: 13px; font-weight: bold; padding: 6px 20px; background: %2; color: %3; "
        "border: 1px solid %4; border-radius: 6px; }QPushButton#%1:hover { %5 }");
    auto* open_dir_btn =
        queue_button(_t("download.open_dir"), "dlOpenDirBtn",
                     secondary.arg("dlOpenDirBtn", _BG_DARK, _TEXT_DIM, _BORDER,
                                   QStringLiteral("border-color: %1; color: %1;").arg(_ACCENT)));
    q_btn_row->addWidget(open_dir_btn);
    q_btn_row->addStretch();
    _dl_clear_done_btn = queue_button(
        _t("download.clear_done"), "dlClearDoneBtn",
        secondary.arg("dlClearDoneBtn", _BG_DARK, _ACCENT, "#1a3a5c",
                      QStringLiteral("background: rgba(0, 212, 255, 0.1); border-color: %1;").arg(_ACCENT)) +
            "QPushButton#dlClearDoneBtn:disabled { color: #555577; border-color: #1a1a2e; }");
    q_btn_row->addWidget(_dl_clear_done_btn);
    _dl_delete_sel_btn = queue_button(
        _t("download.delete_selected"), "dlDeleteSelBtn",
        secondary.arg("dlDeleteSelBtn", _BG_DARK, "#ff5252", "#3a0a0a",
                      "background: rgba(255, 82, 82, 0.15); border-color: #ff5252; color: #ff1744;"));
    q_btn_row->addWidget(_dl_delete_sel_btn);
    lay->addLayout(q_btn_row);

    _status_label = styled_label(_t("download.status_ready"), QStringLiteral("color: %1; font-size: 11px;").arg(_TEXT_DIM));
    _status_label->setObjectName("dlStatusLabel");
    // By default a QLabel guesses whether its text is rich text; a file name that looks like
    // markup would then be rendered instead of shown.
    _status_label->setTextFormat(Qt::PlainText);
    lay->addWidget(_status_label);
    _sync_clear_btn_state();

    // The table reports just the id of the job, and the slots look the job up or act on it. Ids
    // stay valid as names when rows or queue entries move, which positions would not.
    connect(_dl_table, &QueueTable::task_remove_requested, this, &DownloadTab::_remove_dl_task);
    connect(_dl_table, &QueueTable::task_resume_requested, this, &DownloadTab::_start_single_task);
    connect(_dl_table, &QueueTable::task_pause_requested, this, &DownloadTab::_pause_single_task);
    connect(_dl_table, &QueueTable::task_unpause_requested, this, &DownloadTab::_unpause_single_task);
    connect(_dl_table, &QueueTable::row_menu_requested, this, &DownloadTab::_dl_row_menu);
    connect(_start_btn, &QPushButton::clicked, this, &DownloadTab::_toggle_queue);
    connect(open_dir_btn, &QPushButton::clicked, this, &DownloadTab::_open_download_dir);
    connect(_dl_clear_done_btn, &QPushButton::clicked, this, &DownloadTab::_clear_completed_downloads);
    connect(_dl_delete_sel_btn, &QPushButton::clicked, this, &DownloadTab::_delete_selected);
    return card;
}

QWidget* DownloadTab::_build_log_card(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName("dlLogCard");
    card->setStyleSheet(card_style(_BG_CARD, 10));
    auto* lay = new QVBoxLayout(card);
    lay->setContentsMargins(20, 16, 20, 16);
    lay->setSpacing(8);
    lay->addWidget(styled_label(_t("download.log_title"),
                                QStringLiteral("font-size: 14px; font-weight: bold; color: %1;").arg(_ACCENT)));
    // Until this widget exists _log() drops its messages, so anything that must be seen in the log
    // has to run after this card is built.
    _log_output = new QTextEdit();
    _log_output->setObjectName("dlLog");
    _log_output->setReadOnly(true);
    _log_output->setMaximumHeight(180);
    _log_output->setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2; font-family: monospace; "
                                              "font-size: 11px; border: 1px solid %3; border-radius: 8px; "
                                              "padding: 8px; }")
                                   .arg(_BG_DARK, _TEXT_DIM, _BORDER));
    lay->addWidget(_log_output);
    return card;
}

void DownloadTab::showEvent(QShowEvent* event) {
    Page::showEvent(event);
    _sync_clear_btn_state();
}

// ---------------------------------------------------------------------------------------- log

const char* DownloadTab::_log_color(const QString& msg) {
    if (msg.isEmpty()) return _TEXT_DIM;
    // QString holds UTF-16, where a code point above 0xFFFF takes two units, so comparing msg[0]
    // alone would miss several cases below. For example 0x1F4CE is stored as 0xD83D 0xDCCE, and
    // the pair is joined again here. An unpaired half matches no case and gets the dim colour.
    char32_t first = msg[0].unicode();
    if (msg[0].isHighSurrogate() && msg.size() > 1 && msg[1].isLowSurrogate())
        first = QChar::surrogateToUcs4(msg[0], msg[1]);
    // Just the first code point counts, so a variation selector after the symbol doesn't change
    // the result, but a leading space does: the message then gets the dim colour.
    switch (first) {
        case 0x274C:
        case 0x26A0: return _RED;
        case 0x2705: return _GREEN;
        case 0x2B07:
        case 0x1F4CE:
        case 0x1F511:
        case 0x1F4C4:
        case 0x26A1:
        case 0x1F517:
        case 0x1F4CA:
        case 0x1F527: return _ACCENT;
        default: return _TEXT_DIM;
    }
}

// Masks and escapes the text first and adds its own markup afterwards; the other way round, the
// added <br> and &nbsp; would be escaped and shown as text. The colour is taken from the message
// as it came in. Being a widget update, this must run on the GUI thread.
void DownloadTab::_log(const QString& msg) {
    if (!_log_output) return;
    // Outside text (file names, server replies, feed titles) is shown as written, never as markup;
    // NZB names and addresses show no password tag, links no password.
    QString body = QString::fromStdString(text::markup_escape(secrets::mask(msg.toStdString())));
    // Goes before the single line feed is handled, so a Windows line end becomes one plain break
    // and leaves no carriage return behind.
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Rich text collapses neighbouring spaces, so each pair becomes a non-breaking and a normal
    // one. Four spaces turn into "&nbsp; &nbsp; " and keep their width, while the line can still
    // wrap.
    body.replace(QStringLiteral("  "), QStringLiteral("&nbsp; "));
    body.replace(QChar('\n'), QStringLiteral("<br>"));
    // Colour and body are filled in by the same arg() call, so a "%1" or "%2" inside a message,
    // common in encoded addresses, stays as it is.
    _log_output->append(QStringLiteral("<span style=\"color:%1\">%2</span>").arg(_log_color(msg), body));
    QScrollBar* bar = _log_output->verticalScrollBar();
    // append() follows the end only when the view was already there; this shows the newest line
    // even after the user scrolled up.
    bar->setValue(bar->maximum());
}

// ---------------------------------------------------------------------------------------- import

void DownloadTab::_browse_nzb() {
    const QString filter =
        _t("file_dialog.nzb_files") + QStringLiteral(" (*.nzb);;") + _t("file_dialog.all") + QStringLiteral(" (*)");
    const QString path = dialogs().open_file(this, _t("download.select_nzb"), QString(), filter);
    // An empty path means the dialog was cancelled, and the field keeps its text. Otherwise
    // setText() triggers _on_nzb_changed(), so a chosen file is checked like a typed one.
    if (!path.isEmpty()) _nzb_path->setText(path);
}

// Runs on each change of the field, whether typed, pasted or set by browse, drop or clipboard. It
// decides whether the add button is enabled and, for a file on disk, looks for a password that
// belongs to it.
void DownloadTab::_on_nzb_changed(const QString& text) {
    const QString path = text.trimmed();
    const QString lower = path.toLower();
    // The address just has to contain ".nzb", since a query may follow the name, as in
    // "a.nzb?id=5". A web address without it leaves the button disabled.
    const bool is_url =
        (lower.startsWith("http://") || lower.startsWith("https://")) && lower.contains(QStringLiteral(".nzb"));
    const fs::path p = path.toStdString();
    // The disk is asked only when the text isn't empty and isn't a web address, because this runs
    // with every keystroke.
    const bool regular = !path.isEmpty() && !is_url && paths::is_file(p);
    const bool is_file = regular && path.endsWith(QStringLiteral(".nzb"));
    _add_btn->setEnabled(!path.isEmpty() && (is_file || is_url));
    if (!regular) return;
    const auto pw = detect_password(p);
    // A password already in the field wins over the detected one, so the user's own entry is not
    // overwritten. The log line shows the detected password masked.
    if (pw && !pw->empty() && _password_input->text().isEmpty()) {
        _password_input->setText(qs(*pw));
        _log(_t("dl.pw_detected", {{"pw", _mask_pw(*pw)}}));
    }
}

void DownloadTab::_set_drop_look(bool active) {
    _drop_zone->setStyleSheet(drop_style(active));
    _drop_zone->setText(_t(active ? "download.drop_active" : "download.drop_hint"));
}

void DownloadTab::dragEnterEvent(QDragEnterEvent* event) {
    // Qt delivers the later drop only if the drag is accepted here. One local .nzb file among the
    // dragged items is enough, as dropEvent() sorts out the rest. A dragged web link has an empty
    // local path and doesn't count.
    if (event->mimeData()->hasUrls()) {
        for (const QUrl& url : event->mimeData()->urls()) {
            if (url.toLocalFile().toLower().endsWith(QStringLiteral(".nzb"))) {
                event->acceptProposedAction();
                _set_drop_look(true);
                return;
            }
        }
    }
    event->ignore();
}

void DownloadTab::dragLeaveEvent(QDragLeaveEvent* event) {
    Page::dragLeaveEvent(event);
    _set_drop_look(false);
}

void DownloadTab::dropEvent(QDropEvent* event) {
    // A drop ends the drag without a leave event, so the normal look has to be restored here as
    // well.
    _set_drop_look(false);
    // Files are added one by one in the order dropped. Dropping a.nzb, notes.txt and b.nzb calls
    // _add_to_queue() twice, for a.nzb and then b.nzb. setText() runs _on_nzb_changed()
    // synchronously when the text differs, so password detection comes before the add.
    for (const QUrl& url : event->mimeData()->urls()) {
        const QString local = url.toLocalFile();
        if (local.isEmpty() || !local.toLower().endsWith(QStringLiteral(".nzb"))) continue;
        // Skips a folder whose name ends in .nzb and a file that is gone by now.
        if (!paths::is_file(local.toStdString())) continue;
        _nzb_path->setText(local);
        _add_to_queue();
    }
    _sync_clear_btn_state();
    event->acceptProposedAction();
}

// -------------------------------------------------------------------------------- clipboard

void DownloadTab::_setup_clipboard_monitor() {
    if (QClipboard* cb = QApplication::clipboard())
        connect(cb, &QClipboard::dataChanged, this, &DownloadTab::_on_clipboard_changed);
}

void DownloadTab::_on_clipboard_changed() {
    // The setting is read at each change, so switching it off takes effect at once. Without a
    // configuration the monitor is on.
    if (_config && !_config->get_bool("dl_clipboard_monitor", true)) return;
    QClipboard* cb = QApplication::clipboard();
    if (!cb) return;
    const QString text = cb->text(QClipboard::Clipboard).trimmed();
    // The signal may come more than once for the same content, and this keeps a link from being
    // taken twice. _last_clipboard changes only when a link is taken, so copying a link, then
    // other text, then the same link again does nothing the third time.
    if (text.isEmpty() || text == _last_clipboard) return;
    const QString lower = text.toLower();
    if (lower.startsWith(QStringLiteral("nzblnk:"))) {
        // Remembered before parsing, so a link that can't be parsed is not tried again when the
        // same text is reported once more.
        _last_clipboard = text;
        if (auto link = parse_nzblnk(text.toStdString())) {
            _log(_t("dl.clipboard_nzblnk"));
            add_nzblnk(*link);
        }
        return;
    }
    // A web address is just placed in the path field and waits for the user to add it, unlike an
    // NZBLNK link, which is passed on directly. An address the field already holds is neither set
    // nor logged again.
    if ((lower.startsWith("http://") || lower.startsWith("https://")) && lower.contains(QStringLiteral(".nzb")) &&
        text != _nzb_path->text().trimmed()) {
        _last_clipboard = text;
        _nzb_path->setText(text);
        _log(_t("dl.clipboard_nzb",
                {{"url", secrets::mask_url(std::string(text::utf8_prefix(text.toStdString(), 80))) + "..."}}));
    }
}

// ---------------------------------------------------------------------------- context menu

void DownloadTab::_dl_row_menu(int task_id, QMenu* menu) {
    // Stays empty both for a job without a password and for an id no longer in the queue; the
    // entry then offers to set a password instead of changing one.
    std::string current;
    if (const DownloadTask* job = _find(task_id)) current = job->password;
    menu->setObjectName("dlContextMenu");
    menu->setStyleSheet(MENU_STYLE);
    // The password shows masked here; the edit dialog shows it whole.
    auto* entry = new QAction(current.empty() ? _t("download.set_password_ctx")
                                              : _t("download.change_password", {{"pw", _mask_pw(current)}}),
                              menu);
    const QList<QAction*> row_actions = menu->actions();
    // value(0) gives null for an empty menu where at(0) would be out of range. insertAction() with
    // null simply appends, and the separator is left out because there is nothing below to
    // separate.
    QAction* first = row_actions.value(0);
    menu->insertAction(first, entry);
    if (first) menu->insertSeparator(first);
    // Captures the id, not the job's address: the jobs live in a vector, so a pointer could dangle
    // if the queue changes while the menu is open. The menu owns the entry, and the connection
    // ends with it.
    connect(entry, &QAction::triggered, this, [this, task_id] { _edit_task_password(task_id); });
}

// ------------------------------------------------------------------------------- open folder

void DownloadTab::_open_download_dir() {
    const fs::path folder = _default_output_dir();
    // The folder is created if needed, so the button works before the first download. A failure is
    // logged here because an exception must not leave a slot and pass through Qt's event loop.
    try {
        fs::create_directories(folder);
    } catch (const std::exception& e) {
        _log(_t("dl.folder_open_error", {{"err", e.what()}}));
        return;
    }
    if (!desktop().open_folder(fs::absolute(folder)))
        _log(_t("dl.folder_open_error", {{"err", folder.string()}}));
}

// ---------------------------------------------------------------------------------- quit

void DownloadTab::shutdown() {
    // Order of the steps: the timer stops first so no retry starts a new download, the queue is
    // saved before the running job is cancelled so the file holds it as it stood, and the wait
    // comes after both the download and the keeper were told to stop.
    if (_shut_down) return;
    _shut_down = true;
    _disk_retry_timer->stop();
    _save_dl_queue();
    if (_downloader) _downloader->cancel();
    // The program ends: no delivery moves on, the run's own landing included (it stops after the
    // file it moves; its record lands the rest at the next start).
    if (_keeper) _keeper->stop();
    // Blocks the GUI thread for at most quit_wait_ms, 30000 by default. The thread pointer is a
    // QPointer, so it reads as null once the thread object was deleted and the wait is skipped.
    if (_thread && !_thread->wait(quit_wait_ms))
        dl_tab_log().warning("The cancelled download did not end within {} ms; left to end on its own.", quit_wait_ms);
    // What the keeper reports from now on is left to the next start, from where it stands.
    if (_keeper) disconnect(_keeper.get(), nullptr, this, nullptr);
}

// ---------------------------------------------------------------------------------- display

QString DownloadTab::_format_dl_size(long long b) { return qs(text::short_size(static_cast<double>(b))); }

// Average speed of a finished transfer. The negated comparisons also catch NaN, so zero, negative
// and undefined input all give a dash and there is no division by zero. For example 5242880 bytes
// in 2 seconds are 2621440 per second, shown as "2.5 MB/s"; slower than 1048576 per second is
// shown in KB/s.
QString DownloadTab::_format_dl_speed(double total_bytes, double seconds) {
    if (!(seconds > 0) || !(total_bytes > 0)) return QStringLiteral("\u2014");
    const double bps = total_bytes / seconds;
    if (bps < 1048576.0) return qs(text::fixed(bps / 1024.0, 1) + " KB/s");
    return qs(text::fixed(bps / 1048576.0, 1) + " MB/s");
}

// Zero, negative and NaN durations give a dash, in the same way as the speed above.
QString DownloadTab::_format_dl_duration(double s) {
    if (!(s > 0)) return QStringLiteral("\u2014");
    return qs(text::short_duration(s));
}

QString DownloadTab::_now_str() { return qs(text::timestamp_now()); }

// The speed of a running download, which shows "0 B/s" rather than a dash when it is zero,
// negative or NaN. The limits are strict, so exactly 1048576 still reads "1024 KB/s", while
// 1536000 reads "1.5 MB/s" and 300000 reads "293 KB/s".
QString DownloadTab::_live_speed_text(double speed) {
    if (speed > 1048576.0) return qs(text::fixed(speed / 1048576.0, 1) + " MB/s");
    if (speed > 1024.0) return qs(text::fixed(speed / 1024.0, 0) + " KB/s");
    return qs(text::fixed(speed > 0 ? speed : 0.0, 0) + " B/s");
}

// A missing configuration and an unset download_dir both hand over an empty string, so
// expand_output_dir() alone decides the default folder.
std::string DownloadTab::_default_output_dir() const {
    return _config ? expand_output_dir(_config->get_str("download_dir", "")) : expand_output_dir("");
}

}  // namespace nimbex
