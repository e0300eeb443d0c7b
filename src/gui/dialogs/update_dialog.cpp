/*
 * Presents an available update and carries it through download, installation and restart. The
 * dialog is built from the UpdateInfo; _start_download then locks both buttons and starts one
 * worker, which alone calls the checker's slow functions. The worker does not touch the widgets
 * itself: progress and the finished download are posted to the GUI thread, and the final result is
 * handed back as a completion. Each result ends in _on_install_result or _on_download_failed,
 * which set what the update button does next (restart or retry) and clear _busy. That flag also
 * decides whether delete_when_idle may delete the dialog at once.
 */
#include "src/gui/dialogs/update_dialog.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <functional>
#include <vector>

#include "src/constants.h"
#include "src/gui/gui_worker.h"
#include "src/gui/plain_text.h"
#include "src/gui/grow_to_contents.h"
#include "src/gui/style_color.h"
#include "src/gui/widgets/size_words.h"

namespace nimbex {

namespace {

const char* const STATUS_GREY = "color: #8888aa; font-size: 11px; background: transparent; border: none;";
const char* const STATUS_OK = "color: #00e676; font-size: 11px; background: transparent; border: none;";
const char* const STATUS_FAIL = "color: #ff5252; font-size: 11px; background: transparent; border: none;";
const char* const INFO_STYLE = "color: #8888aa; font-size: 12px; background: transparent; border: none;";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Runs `fn` on the GUI thread while the dialog exists (called from the worker).
void post(const QPointer<UpdateDialog>& dialog, std::function<void(UpdateDialog&)> fn) {
    // Without an application object there is no GUI thread's event loop left to deliver to, and
    // the call is dropped.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app, [dialog, fn = std::move(fn)] {
            // The pointer is tested on delivery, not when posting: the dialog may have been
            // deleted while the call waited in the queue. Both the test and the call run on the
            // GUI thread, where widgets are deleted too, so the dialog cannot vanish between them.
            if (dialog) fn(*dialog);
        },
        Qt::QueuedConnection);
}

}  // namespace

// The checker is kept by reference and is also used by the worker, so it must outlive both the
// dialog and a running download. The info and the page context are the dialog's own copies.
UpdateDialog::UpdateDialog(IUpdateChecker& checker, UpdateInfo info, const PageContext& ctx, QWidget* parent)
    : QDialog(parent), _checker(checker), _info(std::move(info)), _ctx(ctx) {
    setWindowTitle(_t("upd.title"));
    grow_to_contents(this, QSize(520, 400), false);
    setStyleSheet("QDialog { background: #0d0d14; color: #e8e8f0; }");
    _setup_ui();
}

void UpdateDialog::_setup_ui() {
    auto* root = new QVBoxLayout(this);
    root->setSpacing(16);
    root->setContentsMargins(24, 24, 24, 24);

    auto* header = new QLabel();
    header->setObjectName("updHeader");
    set_plain_text(header, _t("upd.header", {{"version", _info.version}}));
    header->setStyleSheet("font-size: 18px; font-weight: bold; color: #00d4ff; background: transparent; border: none;");
    root->addWidget(header);

    auto* info_row = new QHBoxLayout();
    auto info_label = [&](const QString& text, const char* name) {
        auto* label = new QLabel();
        label->setObjectName(name);
        set_plain_text(label, text);
        label->setStyleSheet(INFO_STYLE);
        info_row->addWidget(label);
    };
    info_label(_t("upd.installed", {{"version", APP_VERSION}}), "updInstalled");
    // The date and the size are optional: an empty date or a size of 0 leaves its label out
    // instead of showing a blank value.
    if (!_info.published.empty()) info_label(_t("upd.published", {{"date", _info.published}}), "updPublished");
    if (_info.size_bytes != 0)
        info_label(_t("upd.size", {{"size", size_words_utf8(_ctx.translator, _info.size_str())}}), "updSize");
    info_row->addStretch();
    root->addLayout(info_row);

    auto* separator = new QFrame();
    separator->setFrameShape(QFrame::HLine);
    separator->setStyleSheet("color: #1e2a44; background: #1e2a44; border: none; max-height: 1px;");
    root->addWidget(separator);

    auto* caption = new QLabel(QStringLiteral("\U0001F4CB  ") + _t("upd.changelog"));
    caption->setObjectName("updChangelogCaption");
    caption->setStyleSheet("color: #6688aa; font-size: 13px; font-weight: bold; background: transparent; border: none;");
    root->addWidget(caption);

    _changelog = new QTextEdit();
    _changelog->setObjectName("updChangelog");
    _changelog->setAccessibleName(_t("upd.changelog"));
    _changelog->setReadOnly(true);
    _changelog->setStyleSheet("QTextEdit { background: #13132a; color: #ccccdd; font-size: 12px;"
                              " border: 1px solid #1e2a44; border-radius: 6px; padding: 8px; }");
    // The substitute text takes the same Markdown path as a real changelog.
    _set_changelog(_info.changelog.empty() ? _t("upd.no_details") : qs(_info.changelog));
    // Stretch factor 1 gives the changelog the spare height when the dialog grows; the other rows
    // keep theirs.
    root->addWidget(_changelog, 1);

    _progress_bar = new QProgressBar();
    _progress_bar->setObjectName("updProgress");
    _progress_bar->setRange(0, 100);
    _progress_bar->setFixedHeight(16);
    _progress_bar->setTextVisible(true);
    _progress_bar->setFormat("%p%");
    _progress_bar->setStyleSheet(
        "QProgressBar { background: #1a1a2e; border: 1px solid #2a2a44; border-radius: 8px; text-align: center;"
        " color: #e8e8f0; font-size: 11px; }"
        "QProgressBar::chunk { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00b4d8, stop:1 #00d4ff);"
        " border-radius: 7px; }");
    _progress_bar->hide();
    root->addWidget(_progress_bar);

    _status = new QLabel();
    _status->setObjectName("updStatus");
    // Error texts end up in this label. By default QLabel guesses whether a text is rich text;
    // fixed to plain text, it shows markup in a message literally.
    _status->setTextFormat(Qt::PlainText);
    _status->setWordWrap(true);
    _status->setStyleSheet(STATUS_GREY);
    _status->hide();
    root->addWidget(_status);

    auto* btn_row = new QHBoxLayout();
    _skip_btn = new QPushButton(_t("upd.skip"));
    _skip_btn->setObjectName("updSkipBtn");
    _skip_btn->setMinimumHeight(40);
    _skip_btn->setCursor(Qt::PointingHandCursor);
    _skip_btn->setStyleSheet("QPushButton { font-size: 13px; font-weight: bold; padding: 8px 20px; background: #1a1a2e;"
                             " color: #8888aa; border: 1px solid #2a2a44; border-radius: 8px; }"
                             " QPushButton:hover { background: #2a2a44; color: #ccccdd; } " +
                             disabled_button_rule("QPushButton"));
    connect(_skip_btn, &QPushButton::clicked, this, &QDialog::reject);
    _update_btn = new QPushButton(_t("upd.update_now"));
    _update_btn->setObjectName("updUpdateBtn");
    _update_btn->setMinimumHeight(40);
    _update_btn->setCursor(Qt::PointingHandCursor);
    _update_btn->setStyleSheet(
        "QPushButton { font-size: 13px; font-weight: bold; padding: 8px 24px;"
        " background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00b4d8, stop:1 #0077b6); color: white;"
        " border: none; border-radius: 8px; }"
        " QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00d4ff, stop:1 #0099e6); } " +
        disabled_button_rule("QPushButton"));
    // Only the first role of this button; _rewire_update_button replaces the connection once a
    // download has ended.
    connect(_update_btn, &QPushButton::clicked, this, &UpdateDialog::_start_download);
    btn_row->addWidget(_skip_btn);
    btn_row->addStretch();
    btn_row->addWidget(_update_btn);
    root->addLayout(btn_row);
}

// Builds a separate document, removes the images from it and only then gives it to the view, so
// the view never shows a half-prepared text.
void UpdateDialog::_set_changelog(const QString& markdown) {
    // The changelog comes from the network: Markdown without HTML, and no image or other
    // resource is ever loaded (the view shows text only).
    auto* doc = new QTextDocument(_changelog);
    // The empty byte array is still a valid QVariant, which counts as an answer. An invalid one
    // would send the document on to its default ways of loading the resource. It is set before the
    // Markdown is read, so that no request comes earlier.
    doc->setResourceProvider([](const QUrl&) { return QVariant(QByteArray()); });
    doc->setMarkdown(markdown, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                               QTextDocument::MarkdownNoHTML));
    // The positions are gathered first and the text is changed afterwards, because editing the
    // document while walking it would upset the block and fragment iterators.
    std::vector<std::pair<int, int>> images;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat())
                images.emplace_back(it.fragment().position(), it.fragment().length());
    // Removed from the back, so that the positions still to come stay right. With images of length
    // 1 at 10 and 50, removing 50 first leaves 10 valid; removing 10 first would move the other
    // one to 49.
    for (auto it = images.rbegin(); it != images.rend(); ++it) {
        QTextCursor cursor(doc);
        cursor.setPosition(it->first);
        cursor.setPosition(it->first + it->second, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    // The view does not take ownership of a document set this way; it is freed with the view
    // because the view was given as its parent above.
    _changelog->setDocument(doc);
}

// A null receiver and slot drop every connection of the button's clicked signal. Connecting alone
// would add to the old handler: after a failure, one click on retry would start two downloads.
void UpdateDialog::_rewire_update_button(void (UpdateDialog::*handler)()) {
    // Exactly one handler in every state.
    disconnect(_update_btn, &QPushButton::clicked, nullptr, nullptr);
    connect(_update_btn, &QPushButton::clicked, this, handler);
}

// Also the handler for retry, so it sets up the buttons, the bar and the text again instead of
// relying on their first state. Both buttons stay disabled until a result arrives, which keeps a
// second worker from being started by a click.
void UpdateDialog::_start_download() {
    _update_btn->setEnabled(false);
    _update_btn->setText(_t("upd.downloading"));
    _skip_btn->setEnabled(false);
    _progress_bar->show();
    _progress_bar->setValue(0);
    _status->show();
    _status->setText(_t("upd.dl_running"));
    _busy = true;
    QPointer<UpdateDialog> self(this);
    // The worker gets the checker's address and a copy of the info, so it reads no member of the
    // dialog, which belongs to the GUI thread.
    IUpdateChecker* checker = &_checker;
    const bool started = GuiWorkers::start(
        this, "update-download",
        [self, checker, info = _info](const WorkerStop& stop) -> GuiWorkers::Completion {
            // Stays empty when the checker returns no path or throws. An exception replaces the
            // general error text with its own; a missing path alone keeps it.
            std::optional<std::filesystem::path> path;
            QString error = QStringLiteral("Download failed.");
            try {
                path = checker->download_update(
                    info, [self](double p) { post(self, [p](UpdateDialog& d) { d._on_progress(p); }); }, stop.check());
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
            }
            if (!path) return [self, error] { self->_on_download_failed(error); };
            const QString text = QString::fromStdString(path->string());
            // Posted before the installation begins, so the user sees the full bar and the
            // finished download while apply_update is still running.
            post(self, [text](UpdateDialog& d) { d._on_download_done(text); });
            // At quit the downloaded archive is not installed half-way into the shutdown.
            if (stop.requested()) return {};
            const bool installed = checker->apply_update(*path);
            return [self, installed] { self->_on_install_result(installed); };
        },
        "src.gui.dialogs.update_dialog");
    // No worker means no completion, so the failure is reported from here; otherwise the buttons
    // would stay disabled and _busy set.
    if (!started) _on_download_failed(QStringLiteral("Download failed."));
}

// The fraction is cut off: 42.9 shows as 42. The bar runs from 0 to 100, and QProgressBar ignores
// a value outside its range.
void UpdateDialog::_on_progress(double percent) { _progress_bar->setValue(static_cast<int>(percent)); }

void UpdateDialog::_on_download_done(const QString& path) {
    _downloaded_path = std::filesystem::path(path.toStdString());
    _progress_bar->setValue(100);
    _status->setText(_t("upd.dl_done"));
    _status->setStyleSheet(STATUS_OK);
}

// A failed installation takes the same way as a failed download, so retry fetches the update again
// before installing. After success both buttons get new words: the left one still only closes the
// dialog, the right one restarts.
void UpdateDialog::_on_install_result(bool installed) {
    if (!installed) {
        _on_download_failed(_t("upd.install_failed"));
        return;
    }
    _status->setText(_t("upd.installed_ok"));
    _status->setStyleSheet(STATUS_OK);
    _update_btn->setText(_t("upd.restart_now"));
    _update_btn->setEnabled(true);
    _rewire_update_button(&UpdateDialog::_restart);
    _skip_btn->setText(_t("upd.restart_later"));
    _skip_btn->setEnabled(true);
    _worker_reported();
}

// The common end of a failed start, download or installation. Reporting comes last because it may
// schedule the dialog's deletion.
void UpdateDialog::_on_download_failed(const QString& error) {
    _status->setText(_t("upd.error", {{"error", error.toStdString()}}));
    _status->setStyleSheet(STATUS_FAIL);
    _update_btn->setText(_t("upd.retry"));
    _update_btn->setEnabled(true);
    _rewire_update_button(&UpdateDialog::_start_download);
    _skip_btn->setEnabled(true);
    _worker_reported();
}

void UpdateDialog::_restart() {
    // The program file must be there and executable before the window is asked to restart.
    if (!_checker.restart_app()) {
        _status->show();
        _status->setText(_t("upd.restart_failed"));
        _status->setStyleSheet(STATUS_FAIL);
        return;
    }
    accept();
}

// Every end of the work has to pass here: without it _busy stays set and a deletion asked for
// meanwhile never happens. deleteLater() waits for the event loop, since the calling handler still
// runs on this dialog.
void UpdateDialog::_worker_reported() {
    _busy = false;
    if (_delete_when_idle) deleteLater();
}

// While busy the wish is only noted, and _worker_reported carries it out.
void UpdateDialog::delete_when_idle() {
    if (_busy)
        _delete_when_idle = true;
    else
        deleteLater();
}

}  // namespace nimbex
