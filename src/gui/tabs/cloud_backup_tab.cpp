// The cloud backup page: its frame, its cards and its log.
#include "src/gui/tabs/cloud_backup_tab.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

#include "src/gui/accessible_names.h"
#include "src/gui/plain_text.h"
#include "src/gui/tabs/cloud_backup_style.h"
#include "src/gui/widgets/info_tooltip.h"
#include "src/utils/text_format.h"

namespace nimbex {

using namespace cloud_backup;

namespace {
// The helper of the same name in the style source sits in an unnamed namespace there, so this
// source needs its own.
QString c(const char* colour) { return QString::fromLatin1(colour); }
// The longest wait for one thread in _retire(). stop_runs() retires up to three threads one after
// the other, so it can block its caller for up to 15 seconds.
constexpr int kStopWaitMs = 5000;
}  // namespace

// Builds the widgets with their defaults, loads the configuration, then starts three repeating
// timers. The timers come last, so no periodic check can run before the page is built and loaded.
CloudBackupTab::CloudBackupTab(const PageContext& ctx, QWidget* parent)
    : Page(ctx, parent),
      _config(ctx.config),
      _app_root(ctx.app_root),
      _data_dir(ctx.data_dir),
      _now(text::naive_now),
      _settings_writer(std::make_unique<BackupSettingsWriter>(ctx.config)) {
    setObjectName("cloudBackupTab");
    _setup_ui();
    _load_config();

    // Checks retention every two hours (7,200,000 ms). A repeating timer first fires after a full
    // interval, so the single shot adds an early check five seconds after construction. The shot
    // is bound to this page and does not fire once the page is destroyed.
    _retention_timer = new QTimer(this);
    connect(_retention_timer, &QTimer::timeout, this, &CloudBackupTab::_check_retention_warnings);
    _retention_timer->start(7200000);
    QTimer::singleShot(5000, this, &CloudBackupTab::_check_retention_warnings);

    // Looks at the schedule once a minute. Unlike the other two checks it has no early single
    // shot, so the first look comes a full minute after construction.
    _schedule_timer = new QTimer(this);
    connect(_schedule_timer, &QTimer::timeout, this, &CloudBackupTab::_check_scheduled_backups);
    _schedule_timer->start(60000);

    // Checks the folders every five minutes, with a first check after ten seconds, which is five
    // seconds later than the first retention check.
    _change_timer = new QTimer(this);
    connect(_change_timer, &QTimer::timeout, this, &CloudBackupTab::_check_folder_changes);
    _change_timer->start(300000);
    QTimer::singleShot(10000, this, &CloudBackupTab::_check_folder_changes);
}

// The runs are retired before the settings writer goes, while the page's members still exist.
// Calling stop_runs() again here does no harm if the owner has already done so.
CloudBackupTab::~CloudBackupTab() {
    stop_runs();
    _settings_writer.reset();  // writes what is still waiting
}

// Each pointer is set to null before its thread is retired, so backup_running() and its siblings
// report false from then on and a second call finds nothing left to retire. The timers are stopped
// first so that they start no new check meanwhile. They are used without a null check, so the
// constructor must have created them.
void CloudBackupTab::stop_runs() {
    for (QTimer* t : pageTimers()) t->stop();
    _retire(std::exchange(_backup_worker, nullptr));
    _retire(std::exchange(_restore_worker, nullptr));
    _retire(std::exchange(_scan_job, nullptr));
}

// Takes over a thread the page no longer points to and sees to its deletion. Null is accepted and
// ignored. The order is: cut the signals, ask for a stop, wait for a limited time, then delete now
// or on finish.
void CloudBackupTab::_retire(QThread* thread) {
    if (!thread) return;
    // Removes every connection from the thread's signals, so no later emission calls into a page
    // that may be going away. It has to come before the deleteLater connection below, which it
    // would otherwise remove as well.
    QObject::disconnect(thread, nullptr, nullptr, nullptr);
    // QThread itself has no request_stop(), so the casts find the concrete class. A cast to a
    // class the thread does not belong to gives null and that line does nothing. A new kind of
    // worker needs its own line here, or it would be waited for without being asked to stop.
    if (auto* w = qobject_cast<BackupWorker*>(thread)) w->request_stop();
    if (auto* w = qobject_cast<RestoreWorker*>(thread)) w->request_stop();
    if (auto* j = qobject_cast<BackupScanJob*>(thread)) j->request_stop();
    // wait() returns true once the thread has ended, and also if it was never started; in both
    // cases the object can be deleted at once. It returns false when the time runs out. Destroying
    // a QThread that still runs would abort the program, so deletion is then left to the finished
    // signal.
    if (thread->wait(kStopWaitMs)) {
        delete thread;
        return;
    }
    // Still inside a unit (a 7-Zip run, an upload): it ends on its own and deletes itself then.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
}

// The timers that stop_runs() stops. A new repeating timer has to be added here, or it would keep
// firing after the runs are stopped.
QList<QTimer*> CloudBackupTab::pageTimers() const { return {_retention_timer, _schedule_timer, _change_timer}; }

backup::Snapshot CloudBackupTab::_create_snapshot(const QString& folder_path) {
    return backup::create_snapshot(folder_path.toStdString());
}

// Falls back to the directory of the executable when the context gave no application root.
QString CloudBackupTab::_app_root_text() const {
    if (!_app_root.empty()) return QString::fromStdString(_app_root.string());
    return QCoreApplication::applicationDirPath();
}

// These three queries accept a null pointer, which is the state after stop_runs(). A worker that
// exists but has not started, or has already finished, counts as not running.
bool CloudBackupTab::backup_running() const { return _backup_worker && _backup_worker->isRunning(); }
bool CloudBackupTab::restore_running() const { return _restore_worker && _restore_worker->isRunning(); }
bool CloudBackupTab::scan_running() const { return _scan_job && _scan_job->isRunning(); }

// ---------------------------------------------------------------------------------------------
// Layout

void CloudBackupTab::_setup_ui() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    // Every card is made where it stays, the scroll area first: one moved later would be styled
    // again with all it holds.
    auto* scroll = new QScrollArea(this);
    // Adding the scroll area to the root layout first fixes its place in the page before the cards
    // are built inside it.
    root->addWidget(scroll);
    // Lets the content follow the width of the viewport. Without this it would keep its own size
    // when the window is resized.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet("QScrollArea { background: transparent; border: none; }");
    auto* content = new QWidget(scroll->viewport());
    scroll->setWidget(content);
    content->setStyleSheet("background: transparent;");
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(12);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* header = new QWidget(content);
    layout->addWidget(header);
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(0, 0, 0, 0);
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(_t("backup.title"), header);
    title->setStyleSheet("font-size: 22px; font-weight: bold; color: " + c(_ACCENT) + ";");
    auto* subtitle = new QLabel(_t("backup.subtitle"), header);
    subtitle->setStyleSheet("font-size: 13px; color: " + c(_TEXT_DIM) + ";");
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header_layout->addLayout(titles);
    header_layout->addStretch();

    // Each builder appends its card to this layout, so the order of the calls is the order on the
    // page. The builders take the card's parent from parent_layout->parentWidget(), which works
    // because the layout was created on the content widget.
    _build_sources_card(layout);
    _build_encryption_card(layout);
    _build_history_card(layout);
    _build_restore_card(layout);
    _build_log_card(layout);
    // Takes up spare height below the last card, so the cards stay together at the top of a tall
    // window.
    layout->addStretch();
}

void CloudBackupTab::_build_sources_card(QVBoxLayout* parent_layout) {
    auto [card, layout] = _card(_t("backup.sources_title"), parent_layout->parentWidget());
    // A separate layout nested above the button row: rows added to it later stay above the buttons
    // without any index being worked out.
    _sources_container = new QVBoxLayout;
    _sources_container->setSpacing(6);
    layout->addLayout(_sources_container);

    auto* row = new QHBoxLayout;
    auto* add = _styled_btn(_t("backup.add_folder"), "bkAddFolder");
    connect(add, &QPushButton::clicked, this, &CloudBackupTab::_add_source_folder);
    row->addWidget(add);
    row->addStretch();
    auto* start = _styled_btn(_t("backup.start_now"), "bkStartBackup");
    // Replaces the whole sheet set by _styled_btn() with a green one. The minimum height and the
    // cursor stay, as they are widget properties and not part of the sheet. The selector repeats
    // the object name passed above, so both must change together.
    start->setStyleSheet(
        "QPushButton#bkStartBackup {  font-size: 13px; font-weight: bold; padding: 6px 20px;  background: "
        "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #4caf50, stop:1 #2e7d32);  color: white; border: none; "
        "border-radius: 6px;}QPushButton#bkStartBackup:hover {  background: qlineargradient(x1:0,y1:0,x2:1,y2:0, "
        "stop:0 #66bb6a, stop:1 #43a047);}");
    connect(start, &QPushButton::clicked, this, &CloudBackupTab::_start_backup);
    row->addWidget(start);
    layout->addLayout(row);
    parent_layout->addWidget(card);
}

// Lays out two columns: the password fields on the left, the posting, retention and NZB folder
// options on the right. Widgets are created without a parent and put into free layouts; they
// become children of the card when the columns are added to its layout.
void CloudBackupTab::_build_encryption_card(QVBoxLayout* parent_layout) {
    auto [card, layout] = _card(_t("backup.encryption_title"), parent_layout->parentWidget());
    const QString field_label = "color: " + c(_TEXT) + "; font-size: 12px; background: transparent; border: none;";
    const QString dim_label = "color: " + c(_TEXT_DIM) + "; font-size: 12px; background: transparent; border: none;";
    const QString check_style = "color: " + c(_TEXT_DIM) + "; font-size: 12px;";

    auto* columns = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;

    auto* head = new QHBoxLayout;
    auto* pw_label = new QLabel(_t("backup.password_label"));
    pw_label->setStyleSheet(field_label);
    head->addWidget(pw_label);
    head->addStretch();
    head->addWidget(new InfoTooltip(_t("backup.tooltip_encryption")));
    left->addLayout(head);

    auto* pw_row = new QHBoxLayout;
    _bk_password = _styled_input(_t("backup.password_placeholder"));
    _bk_password->setObjectName("bkPassword");
    _bk_password->setEchoMode(QLineEdit::Password);
    pw_row->addWidget(_bk_password);
    _pw_eye_btn = new QPushButton("👁");
    _pw_eye_btn->setObjectName("bkEyeBtn");
    _pw_eye_btn->setFixedSize(36, 36);
    _pw_eye_btn->setCursor(Qt::PointingHandCursor);
    _pw_eye_btn->setToolTip(_t("backup.show_password"));
    // The button shows only a glyph, so a screen reader needs this name to have words to read out.
    _pw_eye_btn->setAccessibleName(_t("backup.show_password"));
    _pw_eye_btn->setStyleSheet(
        "QPushButton#bkEyeBtn { background: rgba(255,255,255,0.06); border: 1px solid rgba(255,255,255,0.15); "
        "border-radius: 6px; font-size: 15px; padding: 0; }QPushButton#bkEyeBtn:hover { background: "
        "rgba(255,255,255,0.12); border-color: rgba(255,255,255,0.3); }");
    pw_row->addWidget(_pw_eye_btn);
    auto* gen = new QPushButton("🔑");
    gen->setObjectName("bkGenPwBtn");
    gen->setFixedSize(36, 36);
    gen->setCursor(Qt::PointingHandCursor);
    gen->setToolTip(_t("backup.gen_password"));
    gen->setAccessibleName(_t("backup.gen_password"));
    gen->setStyleSheet(
        "QPushButton#bkGenPwBtn { background: rgba(0,200,255,0.12); border: 1px solid rgba(0,200,255,0.3); "
        "border-radius: 6px; font-size: 16px; padding: 0; }QPushButton#bkGenPwBtn:hover { background: "
        "rgba(0,200,255,0.25); border-color: rgba(0,200,255,0.5); }");
    pw_row->addWidget(gen);
    left->addLayout(pw_row);
    // The label stands in the row of its "?" above the field: it names the field as its buddy.
    pw_label->setBuddy(_bk_password);

    auto* confirm = new QLabel(_t("backup.password_confirm"));
    confirm->setStyleSheet(field_label);
    left->addWidget(confirm);
    _bk_password2 = _styled_input(_t("backup.password_confirm_placeholder"));
    _bk_password2->setObjectName("bkPassword2");
    _bk_password2->setEchoMode(QLineEdit::Password);
    left->addWidget(_bk_password2);
    _bk_save_pw = new QCheckBox(_t("backup.save_password"));
    _bk_save_pw->setObjectName("bkSavePw");
    _bk_save_pw->setStyleSheet(check_style);
    left->addWidget(_bk_save_pw);

    _bk_no_ng = new QCheckBox(_t("backup.no_newsgroup"));
    _bk_no_ng->setObjectName("bkNoNg");
    // This default, like the others in this card, is in place before the constructor calls
    // _load_config().
    _bk_no_ng->setChecked(true);
    _bk_no_ng->setStyleSheet(check_style);
    _bk_no_ng->setToolTip(_t("backup.tip_no_newsgroup"));
    right->addWidget(_bk_no_ng);
    _bk_retention_warn = new QCheckBox(_t("backup.retention_warn"));
    _bk_retention_warn->setObjectName("bkRetentionWarn");
    _bk_retention_warn->setChecked(true);
    _bk_retention_warn->setStyleSheet(check_style);
    right->addWidget(_bk_retention_warn);
    auto* ret_row = new QHBoxLayout;
    auto* ret_label = new QLabel(_t("backup.retention_days"));
    ret_label->setStyleSheet(dim_label);
    ret_row->addWidget(ret_label);
    _bk_retention_days = new QSpinBox;
    _bk_retention_days->setObjectName("bkRetentionDays");
    // The range must be set before the value. A new spin box allows 0 to 99, so setValue(5000)
    // would be cut to 99 if it came first.
    _bk_retention_days->setRange(30, 9999);
    _bk_retention_days->setValue(5000);
    _bk_retention_days->setStyleSheet("QSpinBox { background: " + c(_BG_DARK) + "; color: " + c(_TEXT) +
                                      "; border: 1px solid " + c(_BORDER) + "; border-radius: 4px; padding: 4px; }");
    ret_row->addWidget(_bk_retention_days);
    ret_row->addWidget(new InfoTooltip(_t("backup.tooltip_retention")));
    right->addLayout(ret_row);
    auto* nzb_label = new QLabel(_t("backup.nzb_location"));
    nzb_label->setStyleSheet(dim_label);
    right->addWidget(nzb_label);
    auto* nzb_row = new QHBoxLayout;
    // The path is only a placeholder: the field's text stays empty until something is entered or
    // set, so a reader of the field has to handle an empty string.
    _bk_nzb_dir = _styled_input("~/.nimbex-durudovo/backup_nzb/");
    _bk_nzb_dir->setObjectName("bkNzbDir");
    nzb_row->addWidget(_bk_nzb_dir);
    auto* folder_btn = new QPushButton;
    folder_btn->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    folder_btn->setFixedWidth(36);
    serves_field(folder_btn, _t("a11y.browse_folder"));
    nzb_row->addWidget(folder_btn);
    right->addLayout(nzb_row);

    columns->addLayout(left);
    columns->addSpacing(20);
    columns->addLayout(right);
    layout->addLayout(columns);

    // editingFinished comes when Enter is pressed or the field loses focus, not on each keystroke,
    // so half-typed passwords do not reach the handler.
    connect(_bk_password, &QLineEdit::editingFinished, this, &CloudBackupTab::_on_password_changed);
    connect(_pw_eye_btn, &QPushButton::clicked, this, &CloudBackupTab::_toggle_password_visibility);
    connect(gen, &QPushButton::clicked, this, &CloudBackupTab::_generate_password);
    connect(folder_btn, &QPushButton::clicked, this, &CloudBackupTab::_browse_nzb_dir);
    parent_layout->addWidget(card);
}

void CloudBackupTab::_build_restore_card(QVBoxLayout* parent_layout) {
    auto [card, layout] = _card(_t("backup.restore_title"), parent_layout->parentWidget());
    const QString label_style =
        "color: " + c(_TEXT_DIM) + "; font-size: 12px; min-width: 90px; background: transparent; border: none;";
    // Appends one labelled row to the card, so the rows appear in the order of the calls. The
    // label's minimum width of 90px helps the fields line up. Passing null for browse leaves the
    // button out, as the password row does.
    auto make_row = [&](const char* label_key, QLineEdit* field, QPushButton* browse) {
        auto* row = new QHBoxLayout;
        auto* label = new QLabel(_t(label_key));
        label->setStyleSheet(label_style);
        row->addWidget(label);
        row->addWidget(field);
        if (browse) row->addWidget(browse);
        layout->addLayout(row);
    };
    // Returns a button without a parent. It joins the card when make_row() adds its row to the
    // layout, so each button made here has to be passed on.
    auto browse_button = [&](const char* what_key) {
        auto* b = new QPushButton;
        b->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
        b->setFixedWidth(36);
        serves_field(b, _t(what_key));
        return b;
    };
    _rs_nzb = _styled_input(_t("backup.restore_nzb_placeholder"));
    _rs_nzb->setObjectName("rsNzb");
    auto* nzb_btn = browse_button("a11y.browse_file");
    connect(nzb_btn, &QPushButton::clicked, this, &CloudBackupTab::_browse_restore_nzb);
    make_row("backup.nzb_file", _rs_nzb, nzb_btn);
    _rs_password = _styled_input(_t("backup.restore_pw_placeholder"));
    _rs_password->setObjectName("rsPassword");
    _rs_password->setEchoMode(QLineEdit::Password);
    make_row("backup.restore_password", _rs_password, nullptr);
    _rs_dest = _styled_input(_t("backup.dest_placeholder"));
    _rs_dest->setObjectName("rsDest");
    auto* dest_btn = browse_button("a11y.browse_folder");
    connect(dest_btn, &QPushButton::clicked, this, &CloudBackupTab::_browse_restore_dest);
    make_row("backup.dest_folder", _rs_dest, dest_btn);

    auto* row = new QHBoxLayout;
    auto* restore = _styled_btn(_t("backup.restore_btn"), "bkRestore");
    connect(restore, &QPushButton::clicked, this, &CloudBackupTab::_start_restore);
    row->addWidget(restore);
    row->addStretch();
    layout->addLayout(row);
    parent_layout->addWidget(card);
}

// Creates the widget that _log() writes to without a null check, so nothing may log before this
// card is built.
void CloudBackupTab::_build_log_card(QVBoxLayout* parent_layout) {
    auto [card, layout] = _card(_t("backup.log_title"), parent_layout->parentWidget());
    _log_output = new QTextEdit;
    _log_output->setObjectName("bkLog");
    _log_output->setReadOnly(true);
    // The page is taller than the window and scrolls, so each widget gets its minimum height: the
    // log's full height is its minimum too (not four lines).
    _log_output->setFixedHeight(180);
    _log_output->setStyleSheet("QTextEdit { background: " + c(_BG_DARK) + "; color: " + c(_TEXT_DIM) +
                               "; font-family: monospace; font-size: 11px; border: 1px solid " + c(_BORDER) +
                               "; border-radius: 8px; padding: 8px; }");
    layout->addWidget(_log_output);
    parent_layout->addWidget(card);
}

// Appends one message in three steps: replace the key markers with translations, pick a colour
// from the first character, then add the escaped text. It changes widgets directly, so it must run
// on the GUI thread.
void CloudBackupTab::_log(const QString& msg) {
    // Workers mark keys they cannot translate themselves.
    static const QRegularExpression marker(QStringLiteral("__KEY__([A-Za-z0-9_.]+)"));
    QString text;
    qsizetype last = 0;
    // Copies the text between markers as it is and translates each key. In "Done:
    // __KEY__backup.title (2)" the marker starts at 6, so "Done: " is copied; it ends at 25, so "
    // (2)" is left for the copy after the loop. Dots belong to a key, so a full stop placed
    // directly after one would become part of it. Translated text is not searched for markers
    // again.
    for (auto it = marker.globalMatch(msg); it.hasNext();) {
        const auto m = it.next();
        text += msg.mid(last, m.capturedStart() - last);
        text += _t(m.captured(1).toStdString());
        last = m.capturedEnd();
    }
    text += msg.mid(last);
    const char* colour = _TEXT_DIM;
    // Tested after translation, so a mark that comes from the translated text counts too. A cross
    // or warning sign gives red, a check mark green, anything else the dim colour. Only the very
    // first character is looked at, so a leading space gives the dim colour.
    if (text.startsWith(QChar(0x274C)) || text.startsWith(QChar(0x26A0))) {
        colour = _RED;
    } else if (text.startsWith(QChar(0x2705))) {
        colour = _GREEN;
    }
    // The message goes into HTML, so it is escaped to show characters such as < as text. pre-wrap
    // keeps its repeated spaces and line breaks, which HTML would otherwise collapse.
    _log_output->append("<span style=\"color:" + c(colour) + "; white-space: pre-wrap;\">" + html_escape(text) + "</span>");
    // Jumps to the newest line after each message, even if the user had scrolled up to read older
    // ones.
    _log_output->verticalScrollBar()->setValue(_log_output->verticalScrollBar()->maximum());
}

}  // namespace nimbex
