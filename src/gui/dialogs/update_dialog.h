#pragma once
// The update dialog: shows a newer version with its changelog, downloads, verifies and installs
// it on a worker (a progress bar meanwhile), and offers a restart. Closing it during a download
// lets the download and install go on; the dialog stays until its worker has reported.
#include <filesystem>
#include <optional>

#include <QDialog>
#include <QString>

#include "src/core/update_checker.h"
#include "src/gui/page_context.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

namespace nimbex {

class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    UpdateDialog(IUpdateChecker& checker, UpdateInfo info, const PageContext& ctx, QWidget* parent = nullptr);

    QString _t(std::string_view key, const Json& values = Json::object()) const { return _ctx._t(key, values); }
    void _setup_ui();
    // The changelog as Markdown without HTML; images are dropped and nothing is ever loaded.
    void _set_changelog(const QString& markdown);

    void _start_download();
    void _on_progress(double percent);
    void _on_download_done(const QString& path);
    void _on_install_result(bool installed);
    void _on_download_failed(const QString& error);
    void _restart();

    // A download or install is running on the worker.
    bool busy() const { return _busy; }
    // Deletes the dialog now, or once its worker has reported.
    void delete_when_idle();

    IUpdateChecker& _checker;
    UpdateInfo _info;
    std::optional<std::filesystem::path> _downloaded_path;
    QTextEdit* _changelog = nullptr;
    QProgressBar* _progress_bar = nullptr;
    QLabel* _status = nullptr;
    QPushButton* _skip_btn = nullptr;
    QPushButton* _update_btn = nullptr;

private:
    void _rewire_update_button(void (UpdateDialog::*handler)());
    void _worker_reported();

    PageContext _ctx;
    bool _busy = false;
    bool _delete_when_idle = false;
};

}  // namespace nimbex
