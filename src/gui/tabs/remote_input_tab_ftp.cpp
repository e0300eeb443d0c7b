// The FTP/SFTP sub-page: the connection form, connecting and testing, browsing the remote
// folders, and downloading the selected files. Every exchange with the server runs on a worker;
// the page keeps the open session and hands workers a share of it.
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

#include <condition_variable>
#include <mutex>
#include <set>

#include "src/gui/accessible_names.h"
#include "src/gui/dialog_service.h"
#include "src/gui/gui_worker.h"
#include "src/gui/plain_text.h"
#include "src/gui/tabs/remote_input_tab.h"
#include "src/gui/tabs/remote_input_tab_ui.h"
#include "src/gui/widgets/card_page.h"
#include "src/gui/widgets/info_tooltip.h"
#include "src/gui/widgets/size_words.h"
#include "src/utils/data_stores.h"
#include "src/utils/remote_session.h"
#include "src/gui/widgets/column_fit.h"
#include "src/gui/plural.h"

namespace nimbex {

using namespace remote_ui;

namespace {

constexpr const char* LOGGER = "src.gui.tabs.remote_input_tab";

// The style rule selects by object name, so the name given here must be the one the button itself
// gets, or the rule matches nothing. The hover text is inserted as bare declarations between the
// braces.
QString button_style(const char* name, const QString& hover) {
    const QString n = QString::fromLatin1(name);
    return "QPushButton#" + n +
           " { font-size: 12px; font-weight: bold; background: #1a1a2e; color: #aaaacc; border: 1px solid #2a2a44;"
           " border-radius: 6px; padding: 6px 16px; } QPushButton#" + n + ":hover { " + hover + " }";
}

constexpr const char* DL_STYLE =
    "QPushButton#ftpDlBtn { font-size: 12px; font-weight: bold; background: #0a2a1a; color: #00e676;"
    " border: 1px solid #00e676; border-radius: 6px; padding: 6px 16px; }"
    " QPushButton#ftpDlBtn:hover { background: #00e676; color: #0d0d1a; }";
constexpr const char* CYAN_HOVER = "background: #2a2a44; color: #00d4ff; border-color: #00d4ff;";

// A copy of the form taken on the GUI thread. Workers get this copy and so need not touch the
// widgets, which belong to that thread.
struct FormValues {
    RemoteParams params;
    std::string start_path;
};

// The answer to a question asked on the GUI thread; "no" when the question never ran.
struct Reply {
    // Guards done and yes, which the GUI thread writes and the worker reads. done tells "not
    // answered yet" apart from the answer "no".
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool yes = false;
    void set(bool value) {
        {
            std::lock_guard lk(m);
            // The first answer stands. After a "yes" the guard still calls set(false) when the
            // posted question is destroyed, and without this test that would turn the yes into a
            // no.
            if (done) return;
            done = true;
            yes = value;
        }
        // Notified after the lock is released, so the woken worker does not run straight into a
        // mutex that is still held.
        cv.notify_all();
    }
};
// Answers "no" when the last copy of the posted question goes, asked or not.
class ReplyGuard {
public:
    explicit ReplyGuard(std::shared_ptr<Reply> r) : _r(std::move(r)) {}
    ~ReplyGuard() { _r->set(false); }
    ReplyGuard(const ReplyGuard&) = delete;
    ReplyGuard& operator=(const ReplyGuard&) = delete;

private:
    std::shared_ptr<Reply> _r;
};

// A host-key question for a worker: posted to the page and waited for, until the program quits.
HostKeyQuestion question_for(const QPointer<QObject>& page, const WorkerStop& stop) {
    // The returned function runs on a worker and blocks it until the user has answered. It holds
    // copies of the page pointer and the stop handle because it is called after question_for has
    // returned.
    return [page, stop](const HostKeyInfo& info) {
        auto reply = std::make_shared<Reply>();
        auto guard = std::make_shared<ReplyGuard>(reply);
        const bool posted = GuiWorkers::post(
            page,
            [page, info, reply, guard] {
                // The page may be gone by the time the question is its turn. The pointer is then
                // null, the cast gives null, and the host key is refused without a dialog.
                auto* tab = qobject_cast<RemoteInputTab*>(page.data());
                reply->set(tab && tab->_ask_host_key_now(info));
            },
            LOGGER);
        // The worker gives up its own share of the guard before it waits. If it kept it, a posted
        // question thrown away without running would not destroy the guard, and no answer would
        // arrive.
        guard.reset();
        if (!posted) return false;
        std::unique_lock lk(reply->m);
        while (!reply->done) {
            // A stop request does not signal the condition variable, so the wait wakes at least
            // every 100 ms to look for one. Stopping counts as "no", and the key is not accepted.
            if (stop.requested()) return false;
            reply->cv.wait_for(lk, std::chrono::milliseconds(100));
        }
        return reply->yes;
    };
}

}  // namespace

QWidget* RemoteInputTab::_build_ftp_tab(QWidget* parent) {
    _ftp_conn.reset();
    _ftp_current_dir = '/';  // a character, not a literal: GCC 12 at -O3 misreads the literal's copy (-Wrestrict)

    auto* page = new QWidget(parent);
    page->setObjectName("ftpPage");
    QVBoxLayout* content_layout = card_page::scrolling_column(page);
    QWidget* content = content_layout->parentWidget();
    content->setStyleSheet("background: transparent;");

    // Groups are made in the column they stay in: moved there later, they would be styled again.
    auto* conn_group = new QGroupBox(_t("remote.ftp_connection"), content);
    auto* form = new QFormLayout(conn_group);
    form->setSpacing(10);
    _ftp_host = new QLineEdit();
    _ftp_host->setObjectName("ftpHost");
    _ftp_host->setPlaceholderText("ftp.example.com");
    form->addRow(_t("remote.host"), form_row({_ftp_host, new InfoTooltip(_t("remote.tip_ftp_host"))}));
    // 22 is the standard SSH port and fits the SFTP box, which starts ticked.
    _ftp_port = make_spin(1, 65535, 22);
    _ftp_port->setObjectName("ftpPort");
    form->addRow(_t("remote.port"), form_row({_ftp_port, new InfoTooltip(_t("remote.tip_ftp_port"))}));
    _ftp_user = new QLineEdit();
    _ftp_user->setObjectName("ftpUser");
    _ftp_user->setPlaceholderText(_t("remote.ph_ftp_user"));
    form->addRow(_t("remote.username"), _ftp_user);
    _ftp_pass = new QLineEdit();
    _ftp_pass->setObjectName("ftpPass");
    _ftp_pass->setEchoMode(QLineEdit::Password);
    form->addRow(_t("remote.password"), _ftp_pass);
    _ftp_sftp = new QCheckBox(_t("remote.use_sftp"));
    _ftp_sftp->setObjectName("ftpSftp");
    _ftp_sftp->setChecked(true);
    form->addRow(_ftp_sftp);
    // FTP without TLS sends the password readable: only as this explicit choice, asked again
    // before each connection.
    _ftp_plain = new QCheckBox(_t("remote.ftp_plain"));
    _ftp_plain->setObjectName("ftpPlain");
    // Set by hand: the SFTP box was ticked before the connection below exists, so no toggled
    // signal brings about this first state. Disabling the box later keeps its tick, which is why
    // read_form also checks the protocol.
    _ftp_plain->setEnabled(false);
    connect(_ftp_sftp, &QCheckBox::toggled, _ftp_plain, [this](bool sftp) { _ftp_plain->setEnabled(!sftp); });
    form->addRow(_ftp_plain);
    _ftp_path = new QLineEdit();
    _ftp_path->setObjectName("ftpPath");
    _ftp_path->setPlaceholderText("/home/user/uploads/");
    form->addRow(_t("remote.remote_path"), form_row({_ftp_path, new InfoTooltip(_t("remote.tip_ftp_path"))}));

    _ftp_connect_btn = styled_button(_t("remote.connect"), "ftpConnectBtn",
                                     button_style("ftpConnectBtn", "background: #0a2a1a; color: #00e676; border-color: #00e676;"), 36);
    connect(_ftp_connect_btn, &QPushButton::clicked, this, &RemoteInputTab::_ftp_do_connect);
    _ftp_disconnect_btn = styled_button(_t("remote.disconnect"), "ftpDisconnectBtn",
                                        button_style("ftpDisconnectBtn", "background: #2a1a1a; color: #ff5252; border-color: #ff5252;"), 36);
    connect(_ftp_disconnect_btn, &QPushButton::clicked, this, &RemoteInputTab::_ftp_do_disconnect);
    _ftp_test_btn = styled_button(_t("remote.ftp_test"), "ftpTestBtn", button_style("ftpTestBtn", CYAN_HOVER), 36);
    connect(_ftp_test_btn, &QPushButton::clicked, this, [this] { _test_connection("ftp"); });
    auto* conn_buttons = new QHBoxLayout();
    conn_buttons->addWidget(_ftp_connect_btn);
    conn_buttons->addWidget(_ftp_disconnect_btn);
    conn_buttons->addWidget(_ftp_test_btn);
    conn_buttons->addStretch();
    form->addRow(conn_buttons);
    // The outcome of Connect, Test and every later step shows right below these buttons, where
    // the user looks after a click, not below the file list.
    _ftp_log = make_status(_t("remote.not_connected"));
    _ftp_log->setObjectName("ftpLog");
    form->addRow(_ftp_log);
    content_layout->addWidget(conn_group);

    auto* files_group = new QGroupBox(_t("remote.remote_files"), content);
    auto* files_layout = new QVBoxLayout(files_group);
    files_layout->setSpacing(8);
    _ftp_up_btn = styled_button(_t("remote.go_up"), "ftpUpBtn", button_style("ftpUpBtn", CYAN_HOVER), 30);
    connect(_ftp_up_btn, &QPushButton::clicked, this, &RemoteInputTab::_ftp_go_up);
    _ftp_refresh_btn = styled_button(_t("remote.refresh"), "ftpRefreshBtn", button_style("ftpRefreshBtn", CYAN_HOVER), 30);
    connect(_ftp_refresh_btn, &QPushButton::clicked, this, &RemoteInputTab::_ftp_refresh_listing);
    _ftp_cwd_label = new QLabel();
    _ftp_cwd_label->setObjectName("ftpCwdLabel");
    set_plain_text(_ftp_cwd_label, "/");
    _ftp_cwd_label->setStyleSheet(
        "color: #00d4ff; font-size: 12px; font-family: monospace; padding: 4px 8px; background: #0d0d1a;"
        " border: 1px solid #1e2a44; border-radius: 4px;");
    auto* nav = new QHBoxLayout();
    nav->addWidget(_ftp_up_btn);
    nav->addWidget(_ftp_refresh_btn);
    nav->addWidget(_ftp_cwd_label, 1);
    files_layout->addLayout(nav);

    _ftp_file_table = new ActionTable(ctx(), 0, 4);
    _ftp_file_table->setAccessibleName(_t("a11y.server_files"));
    _ftp_file_table->setObjectName("ftpFileTable");
    _ftp_file_table->setHorizontalHeaderLabels(
        {QString(), _t("remote.table_name"), _t("remote.table_size"), _t("remote.table_date")});
    QHeaderView* hh = _ftp_file_table->horizontalHeader();
    hh->setSectionResizeMode(0, QHeaderView::Fixed);
    hh->setSectionResizeMode(1, QHeaderView::Stretch);
    hh->setSectionResizeMode(2, QHeaderView::Fixed);
    hh->setSectionResizeMode(3, QHeaderView::Fixed);
    _ftp_file_table->setColumnWidth(0, 30);
    _ftp_file_table->setColumnWidth(2, 100);
    _ftp_file_table->setColumnWidth(3, 150);
    fit_columns(_ftp_file_table);
    _ftp_file_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _ftp_file_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The selection is what "download selected" takes: Tab into the list selects nothing by itself.
    _ftp_file_table->set_select_on_entry(false);
    _ftp_file_table->setMinimumHeight(250);
    connect(_ftp_file_table, &QTableWidget::doubleClicked, this, &RemoteInputTab::_ftp_on_double_click);
    // A folder opens on a double click, on Return on its row and by a screen reader's action of its cells.
    ActionTable::RowAction open;
    open.id = QStringLiteral("Open");
    open.key = QKeySequence(Qt::Key_Return);
    open.name = [this](int row) {
        // Files and rows outside _ftp_entries get an empty name. The action itself goes through
        // _ftp_on_double_click, which makes the same two checks again.
        if (row < 0 || row >= int(_ftp_entries.size()) || !_ftp_entries[size_t(row)].is_dir) return QString();
        return name_for(ctx(), _t("a11y.open"), _ftp_entries[size_t(row)].name);
    };
    // The column is arbitrary, since the handler looks only at the row.
    open.act = [this](int row) { _ftp_on_double_click(_ftp_file_table->model()->index(row, 1)); };
    _ftp_file_table->add_row_action(std::move(open));
    files_layout->addWidget(_ftp_file_table);

    _ftp_local_dir = new QLineEdit();
    _ftp_local_dir->setObjectName("ftpLocalDir");
    _ftp_local_dir->setPlaceholderText(_t("remote.dl_target_ph"));
    _ftp_browse_local_btn =
        styled_button(QString::fromUtf8("\U0001F4C1"), "ftpBrowseLocalBtn", button_style("ftpBrowseLocalBtn", CYAN_HOVER));
    _ftp_browse_local_btn->setFixedSize(36, 36);
    serves_field(_ftp_browse_local_btn, _t("a11y.browse_folder"));
    // The base look's side padding would leave no room for the folder sign in 36 px.
    _ftp_browse_local_btn->setStyleSheet(_ftp_browse_local_btn->styleSheet() +
                                         " QPushButton#ftpBrowseLocalBtn { padding: 0px; }");
    connect(_ftp_browse_local_btn, &QPushButton::clicked, this, &RemoteInputTab::_ftp_pick_local_dir);
    _ftp_dl_btn = styled_button(_t("remote.dl_selected_ftp"), "ftpDlBtn", DL_STYLE, 36);
    connect(_ftp_dl_btn, &QPushButton::clicked, this, &RemoteInputTab::_ftp_download_selected);
    auto* dl_row = new QHBoxLayout();
    dl_row->addWidget(new QLabel(_t("remote.local_dir")));
    dl_row->addWidget(_ftp_local_dir, 1);
    dl_row->addWidget(_ftp_browse_local_btn);
    dl_row->addWidget(_ftp_dl_btn);
    files_layout->addLayout(dl_row);
    content_layout->addWidget(files_group);

    // These buttons need an open session. They are enabled by _ftp_set_connected_ui once the first
    // listing has arrived, not as soon as the login succeeds.
    for (QPushButton* b : {_ftp_disconnect_btn, _ftp_up_btn, _ftp_refresh_btn, _ftp_dl_btn}) b->setEnabled(false);

    // These signals are emitted from worker completions and posted calls, not from the worker code
    // itself, so their handlers may touch widgets directly.
    connect(this, &RemoteInputTab::_ftp_log_signal, this,
            [this](const QString& text, const QString& color) { _ftp_set_log(text, color); });
    connect(this, &RemoteInputTab::_ftp_listing_signal, this, &RemoteInputTab::_ftp_populate_table);
    connect(this, &RemoteInputTab::_ftp_dl_progress_signal, this, &RemoteInputTab::_ftp_on_dl_progress);
    return page;
}

std::filesystem::path RemoteInputTab::_known_hosts_file() const { return _data_dir() / stores::KNOWN_HOSTS.name; }

QString RemoteInputTab::_remote_error(const RemoteResult& r) const {
    return r.text_key.empty() ? QString::fromStdString(r.error) : _t(r.text_key, r.text_values);
}

void RemoteInputTab::_ftp_pick_local_dir() {
    const QString folder = dialogs().existing_folder(this, _t("remote.choose_dl_dir"));
    // A cancelled dialog gives an empty name, and the folder already typed stays.
    if (!folder.isEmpty()) _ftp_local_dir->setText(folder);
}

void RemoteInputTab::_ftp_set_log(const QString& text, const QString& color) { set_status(_ftp_log, text, color); }

void RemoteInputTab::_ftp_set_connected_ui(bool connected) {
    _ftp_connect_btn->setEnabled(!connected);
    _ftp_disconnect_btn->setEnabled(connected);
    _ftp_up_btn->setEnabled(connected);
    _ftp_refresh_btn->setEnabled(connected);
    // This runs after each listing, so browsing during a download comes through here too. Without
    // the second condition it would enable the button again in the middle of the run.
    _ftp_dl_btn->setEnabled(connected && !_ftp_dl_running);
}

// Called through question_for while a connecting worker waits for the result. "No" is the default
// button, so an unread dialog confirmed with Return does not accept the key.
bool RemoteInputTab::_ask_host_key_now(const HostKeyInfo& info) {
    const auto answer = dialogs().question(
        this, _t("remote.hostkey_title"),
        _t("remote.hostkey_question",
           {{"host", info.host}, {"port", info.port}, {"type", info.key_type}, {"fingerprint", info.fingerprint}}),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

// ---- connection

namespace {

// Reads widgets and therefore belongs on the GUI thread. The connection test passes no path field,
// as it has no folder to open, and gets "/" as its start path like an empty field does.
FormValues read_form(QLineEdit* host, QSpinBox* port, QLineEdit* user, QLineEdit* pass, QCheckBox* sftp,
                     QCheckBox* plain, QLineEdit* path) {
    FormValues v;
    v.params.protocol = sftp->isChecked() ? RemoteProtocol::Sftp : RemoteProtocol::Ftp;
    // The plain box can still be ticked while disabled under SFTP, so its tick counts only when
    // FTP is chosen.
    v.params.plain_ftp = v.params.protocol == RemoteProtocol::Ftp && plain->isChecked();
    v.params.host = host->text().trimmed().toStdString();
    v.params.port = port->value();
    v.params.user = user->text().trimmed().toStdString();
    // Not trimmed, unlike host and user: blanks at either end may belong to the password.
    v.params.password = pass->text().toStdString();
    v.start_path = path ? path->text().trimmed().toStdString() : std::string();
    if (v.start_path.empty()) v.start_path = '/';
    return v;
}

}  // namespace

bool RemoteInputTab::_ftp_plain_confirmed(const RemoteParams& params) {
    // SFTP, and FTP without the plain box ticked, go ahead without a question.
    if (!params.plain_ftp) return true;
    const auto answer = dialogs().question(this, _t("remote.ftp_plain_title"),
                                           _t("remote.ftp_plain_warn", {{"host", params.host}}),
                                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

// Connecting has two stages. A worker logs in, asking about the host key if need be, and its
// completion stores the session and requests the first listing. Only that listing enables the file
// buttons; until then Connect stays disabled and Disconnect is not yet available. A failure at
// either stage enables Connect again.
void RemoteInputTab::_ftp_do_connect() {
    const FormValues form = read_form(_ftp_host, _ftp_port, _ftp_user, _ftp_pass, _ftp_sftp, _ftp_plain, _ftp_path);
    if (form.params.host.empty()) {
        _ftp_set_log(_t("remote.ftp_host_required"), RED);
        return;
    }
    if (!_ftp_plain_confirmed(form.params)) return;
    const bool started = GuiWorkers::start(
        this, "ftp-connect",
        [this, form, page = QPointer<QObject>(this), known = _known_hosts_file()](
            const WorkerStop& stop) -> GuiWorkers::Completion {
            // Shared from the start, because the completion, the page and later workers each take
            // a share of it. The question function may block connect() for as long as the user
            // thinks about the key.
            auto session = std::make_shared<RemoteSession>(form.params, known, question_for(page, stop));
            const RemoteResult r = session->connect();
            if (!r.ok()) {
                return [this, r] {
                    _ftp_set_log(_t("remote.ftp_failed", {{"err", _remote_error(r).toStdString()}}), RED);
                    _ftp_set_connected_ui(false);
                };
            }
            // The session is handed to the page here, on the GUI thread, so _ftp_conn needs no
            // lock.
            return [this, session, form] {
                _ftp_conn = session;
                _ftp_current_dir = form.start_path;
                // Marks the listing requested below as the first of this connection. If it fails,
                // _ftp_navigate gives up the whole connection and not just the folder.
                _ftp_listed = false;
                _ftp_set_log(_t("remote.ftp_connected", {{"host", form.params.host}, {"port", form.params.port}}), GREEN);
                _ftp_navigate(form.start_path);
            };
        },
        LOGGER);
    // When no worker was started, no completion would enable Connect again, so the button and the
    // status line are left alone.
    if (!started) return;
    _ftp_set_log(_t("remote.ftp_connecting"), AMBER);
    _ftp_connect_btn->setEnabled(false);
}

void RemoteInputTab::_ftp_drop_connection() {
    if (!_ftp_conn) return;
    // The page lets go of its share before anything else. Listings still under way compare their
    // session with _ftp_conn on arrival and then discard themselves.
    std::shared_ptr<RemoteSession> session = std::move(_ftp_conn);
    _ftp_conn.reset();
    _ftp_listed = false;
    // Comes before the close so that calls other workers still have running on this session, a
    // listing or a download, are ended and not waited for.
    session->abort();
    // Closing may wait for the server; it is not the window's wait.
    GuiWorkers::start(
        this, "ftp-close",
        [session](const WorkerStop&) {
            session->close();
            return GuiWorkers::Completion{};
        },
        LOGGER);
}

void RemoteInputTab::_ftp_do_disconnect() {
    _ftp_drop_connection();
    // Clears the rows only. _ftp_entries keeps its old records until the next listing replaces
    // them, but no row points to them any more.
    _ftp_file_table->setRowCount(0);
    set_plain_text(_ftp_cwd_label, "/");
    _ftp_set_connected_ui(false);
    _ftp_set_log(_t("remote.ftp_disconnected"), AMBER);
}

// Tests the form as typed with a session of its own that ends with the worker. An open connection
// in _ftp_conn, its listing and the buttons are not touched. The argument is not used.
void RemoteInputTab::_test_connection(const QString&) {
    FormValues form = read_form(_ftp_host, _ftp_port, _ftp_user, _ftp_pass, _ftp_sftp, _ftp_plain, nullptr);
    if (form.params.host.empty()) {
        _ftp_set_log(_t("remote.ftp_host_required"), RED);
        return;
    }
    if (!_ftp_plain_confirmed(form.params)) return;
    // Shortens the wait of an FTP test to 10 seconds; an SFTP test keeps the timeout RemoteParams
    // comes with.
    if (form.params.protocol == RemoteProtocol::Ftp) form.params.connect_timeout = std::chrono::seconds(10);
    const bool started = GuiWorkers::start(
        this, "ftp-test",
        [this, form, page = QPointer<QObject>(this), known = _known_hosts_file()](
            const WorkerStop& stop) -> GuiWorkers::Completion {
            RemoteSession session(form.params, known, question_for(page, stop));
            RemoteResult r = session.connect();
            std::vector<std::string> names;
            // A login alone proves too little: FTP sends listings over a separate data connection,
            // which can fail although the login worked.
            if (r.ok()) r = session.list_names(names);
            if (!r.ok())
                return [this, r] {
                    _ftp_set_log(_t("remote.ftp_test_fail", {{"err", _remote_error(r).toStdString()}}), RED);
                };
            return [this, form] {
                _ftp_set_log(_t("remote.ftp_test_ok", {{"host", form.params.host}, {"port", form.params.port}}), GREEN);
            };
        },
        LOGGER);
    if (started) _ftp_set_log(_t("remote.ftp_testing"), AMBER);
}

// ---- listing and navigation

void RemoteInputTab::_ftp_navigate(const std::string& path) {
    // A share of its own keeps the session alive for the worker, even if the user disconnects
    // while the folder is being read.
    std::shared_ptr<RemoteSession> session = _ftp_conn;
    if (!session) {
        _ftp_set_log(_t("remote.ftp_lost_ftp"), RED);
        return;
    }
    GuiWorkers::start(
        this, "ftp-list",
        [this, session, path](const WorkerStop&) -> GuiWorkers::Completion {
            std::vector<std::string> lines;
            const RemoteResult r = session->list(path, lines);
            std::vector<RemoteEntry> entries;
            // Parsed on the worker, so a long listing does not hold up the window.
            if (r.ok()) entries = ftp::parse_listing(lines);
            return [this, session, path, r, entries = std::move(entries)] {
                // A listing of a connection that has been closed meanwhile is not shown.
                if (session != _ftp_conn) return;
                if (r.ok()) {
                    // The current folder changes only once its listing has arrived. If /a is shown
                    // and opening /a/b is refused, the table, the label and Refresh all stay with
                    // /a. It must be set before the signal, because _ftp_populate_table reads it
                    // for the label and the status line.
                    _ftp_current_dir = path;
                    Q_EMIT _ftp_listing_signal(entries);
                    return;
                }
                QString message;
                // Picks the text by cause: an answer about the folder, then a system error with
                // its number, and otherwise a lost connection named by protocol.
                if (r.failure == RemoteFailure::Remote || r.failure == RemoteFailure::TooLong) {
                    message = _t("remote.ftp_dir_error", {{"err", _remote_error(r).toStdString()}});
                } else if (r.os_errno != 0) {
                    message = _t("remote.ftp_lost_errno", {{"errno", r.os_errno}});
                } else {
                    message = _t(session->protocol() == RemoteProtocol::Sftp ? "remote.ftp_lost_sftp" : "remote.ftp_lost_ftp");
                }
                // Read before the drop below, which sets _ftp_listed to false. Read afterwards,
                // each lost connection would look like a failed first listing and clear the table.
                const bool first = !_ftp_listed;
                // A missing, unreadable or too long folder keeps the session; only a lost connection
                // drops it.
                const bool kept = r.failure == RemoteFailure::Remote || r.failure == RemoteFailure::TooLong;
                // A refused folder normally keeps the session, but not on the first listing: the
                // page has not switched to connected yet, so the user could neither browse nor
                // disconnect. With a mistyped start path the session is dropped and Connect comes
                // back. After a later loss the rows and buttons stay until the user presses
                // Disconnect.
                if (!kept || first) _ftp_drop_connection();
                if (first) {
                    _ftp_file_table->setRowCount(0);
                    set_plain_text(_ftp_cwd_label, "/");
                    _ftp_set_connected_ui(false);
                }
                Q_EMIT _ftp_log_signal(message, RED);
            };
        },
        LOGGER);
}

void RemoteInputTab::_ftp_populate_table(const std::vector<RemoteEntry>& entries) {
    _ftp_file_table->setRowCount(0);
    // Row r of the table shows _ftp_entries[r]. Double click, the Open action and the download all
    // rely on this, so rows must not be sorted, hidden by removal or inserted without changing the
    // vector in the same way.
    _ftp_entries = entries;
    // _ftp_current_dir holds the path in the form the server uses; it is decoded for display only.
    set_plain_text(_ftp_cwd_label, ftp::decode_name(_ftp_current_dir));
    _ftp_listed = true;
    _ftp_set_connected_ui(true);
    for (const RemoteEntry& e : entries) {
        const int row = _ftp_file_table->rowCount();
        _ftp_file_table->insertRow(row);
        const QString cells[4] = {QString::fromUtf8(e.is_dir ? "\U0001F4C1" : "\U0001F4C4"), e.name, size_words(ctx().translator, ftp::size_text(e)),
                                  ftp::date_text(e)};
        for (int c = 0; c < 4; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            // Table items are editable by default and a double click would start editing, while
            // here it opens a folder.
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            // The sign says in words what the entry is.
            if (c == 0) item->setData(Qt::AccessibleTextRole, _t(e.is_dir ? "a11y.folder" : "a11y.file"));
            _ftp_file_table->setItem(row, c, item);
        }
    }
    _ftp_set_log(_tn(ctx(), "remote.ftp_entries", static_cast<long long>(entries.size()),
                     {{"dir", ftp::decode_name(_ftp_current_dir).toStdString()}}),
                 CYAN);
}

void RemoteInputTab::_ftp_on_double_click(const QModelIndex& index) {
    const int row = index.row();
    // An invalid index has row -1, and the row is checked against the entries because it is used
    // to index them.
    if (row < 0 || row >= int(_ftp_entries.size())) return;
    const RemoteEntry& e = _ftp_entries[size_t(row)];
    if (!e.is_dir) return;
    // Joined from raw_name, not from the displayed name: decoding may have changed characters, and
    // the server would not find the folder under the changed name.
    _ftp_navigate(ftp::posix_join(_ftp_current_dir, e.raw_name));
}

void RemoteInputTab::_ftp_go_up() { _ftp_navigate(ftp::posix_parent(_ftp_current_dir)); }

void RemoteInputTab::_ftp_refresh_listing() {
    // Does nothing without a session, whereas going up passes through to _ftp_navigate, which
    // reports the lost connection.
    if (_ftp_conn) _ftp_navigate(_ftp_current_dir);
}

// ---- download

void RemoteInputTab::_ftp_download_selected() {
    if (!_ftp_conn) {
        _ftp_set_log(_t("remote.ftp_not_connected"), RED);
        return;
    }
    const QString local_dir = _ftp_local_dir->text().trimmed();
    if (local_dir.isEmpty()) {
        _ftp_set_log(_t("remote.ftp_no_local"), RED);
        return;
    }
    // The selection lists one index per cell, so a selected row appears once for each of its four
    // columns. The set reduces that to rows in ascending order: rows 2 and 0 selected give eight
    // indexes and the set {0, 2}.
    std::set<int> rows;
    for (const QModelIndex& index : _ftp_file_table->selectionModel()->selectedIndexes()) rows.insert(index.row());
    if (rows.empty() || !_ftp_listed) {
        _ftp_set_log(_t("remote.ftp_no_files"), AMBER);
        return;
    }
    ftp::DownloadRun run;
    // Folders in a mixed selection are passed over without a message; only a selection of nothing
    // but folders is reported below. The entries are copied, so a new listing during the run does
    // not change what is fetched.
    for (int row : rows)
        if (row < int(_ftp_entries.size()) && !_ftp_entries[size_t(row)].is_dir) run.selected.push_back(_ftp_entries[size_t(row)]);
    if (run.selected.empty()) {
        _ftp_set_log(_t("remote.ftp_dirs_only"), AMBER);
        return;
    }
    if (_ftp_dl_running) return;
    run.local_dir = local_dir;
    // Folder and session are fixed at the click. Browsing elsewhere meanwhile does not redirect
    // the run, and its share keeps the session object alive after a disconnect.
    run.remote_dir = _ftp_current_dir;
    run.session = _ftp_conn;
    run.known_hosts = _known_hosts_file();
    const int count = int(run.selected.size());
    const bool started = GuiWorkers::start(
        this, "ftp-download",
        [this, run, page = QPointer<QObject>(this)](const WorkerStop& stop) -> GuiWorkers::Completion {
            ftp::DownloadReport report;
            // Called during the run, away from the GUI thread, so it only posts. The page is
            // looked up again when the posted call runs and the report is dropped if the page has
            // gone.
            report.progress = [page](const QString& name, int64_t done, int64_t total) {
                GuiWorkers::post(page, [page, name, done, total] {
                    if (auto* tab = qobject_cast<RemoteInputTab*>(page.data()))
                        Q_EMIT tab->_ftp_dl_progress_signal(name, done, total);
                });
            };
            // A failed file is reported at once and the final summary counts it again. The text is
            // translated inside the posted call, since that needs the page.
            report.file_failed = [page](const QString& name, const QString& err) {
                GuiWorkers::post(page, [page, name, err] {
                    if (auto* tab = qobject_cast<RemoteInputTab*>(page.data()))
                        Q_EMIT tab->_ftp_log_signal(
                            tab->_t("remote.ftp_dl_error", {{"name", name.toStdString()}, {"err", err.toStdString()}}), RED);
                });
            };
            // Lets the run notice that the program wants to stop.
            report.stop = stop.check();
            const ftp::DownloadSummary s = ftp::run_download(run, report);
            return [this, s, dir = run.local_dir.toStdString()] {
                _ftp_dl_running = false;
                // The Disconnect button stands in for "still connected". If the user disconnected
                // during the run, it is disabled and the download button stays disabled too.
                _ftp_dl_btn->setEnabled(_ftp_disconnect_btn->isEnabled());
                // The order decides the message: a local error hides the counts, and any failed
                // file rules out the green text. Three files fetched and one failed gives the
                // amber line with ok 3 and fail 1.
                if (s.local_error) {
                    Q_EMIT _ftp_log_signal(_t("remote.ftp_local_error", {{"err", s.local_err.toStdString()}}), RED);
                } else if (s.fail > 0) {
                    Q_EMIT _ftp_log_signal(_t("remote.ftp_dl_partial", {{"ok", s.ok}, {"fail", s.fail}, {"dir", dir}}), AMBER);
                } else if (s.parallel()) {
                    Q_EMIT _ftp_log_signal(
                        _t("remote.ftp_dl_ok_parallel", {{"ok", s.ok}, {"workers", s.workers}, {"dir", dir}}), GREEN);
                } else {
                    Q_EMIT _ftp_log_signal(_t("remote.ftp_dl_ok", {{"ok", s.ok}, {"dir", dir}}), GREEN);
                }
            };
        },
        LOGGER);
    // Only the completion clears _ftp_dl_running. Setting it without a started worker would block
    // downloads from then on.
    if (!started) return;
    _ftp_set_log(_t("remote.ftp_downloading", {{"count", count}}), AMBER);
    // Set after the start without a race: the completion that clears it needs the GUI thread,
    // which is still busy here.
    _ftp_dl_running = true;
    _ftp_dl_btn->setEnabled(false);
}

// Reached through posted calls while a run is going. A total of zero or less gives nothing to
// measure against, so the previous status line stays.
void RemoteInputTab::_ftp_on_dl_progress(const QString& filename, qint64 done, qint64 total) {
    // Only the text changes: the colour stays as the last status line left it.
    if (total > 0) set_plain_text(_ftp_log, ftp::progress_text(filename, done, total, ctx().translator));
}

}  // namespace nimbex
