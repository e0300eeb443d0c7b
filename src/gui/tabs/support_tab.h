#pragma once
// The support page: what the program runs on (OS, Qt, memory, processors), a live view of the
// program's own log with search and level filters, and the support actions (bug report by mail,
// log folder, its path, a system-information block).
#include <filesystem>
#include <functional>

#include <QStringList>

#include "src/gui/page.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class QTimer;
class QVBoxLayout;

namespace nimbex {

// The last `max_lines` lines of a log file, as reading it whole, trimming the text and splitting it
// at line feeds would give (invalid UTF-8 shows as U+FFFD), reading only as much of its end as
// those lines need. Throws OsError when the file cannot be read.
QStringList read_log_tail(const std::filesystem::path& file, int max_lines);

class SupportTab : public Page {
    Q_OBJECT
public:
    explicit SupportTab(const PageContext& ctx, QWidget* parent = nullptr);

    QList<QTimer*> pageTimers() const override { return {_auto_timer}; }

    void _setup_ui();
    QFrame* _make_info_card(const QString& icon, const QString& title, const QString& value, QWidget* parent);
    QPushButton* _make_action_btn(const QString& icon, const QString& text);
    QFrame* _make_action_card(const QString& icon, const QString& title, const QString& description,
                              const QString& btn_text, const QString& btn_style, void (SupportTab::*callback)(),
                              QWidget* parent);
    static QString _get_os_info();
    void _update_system_info();
    void _load_log();
    void _filter_log();
    void _toggle_errors_only(bool checked);
    void _report_bug();
    void _open_log_folder();
    void _copy_log_path();
    void _copy_log_content();
    void _copy_system_info();

    // The platform's OS-release file (tests point it at a fixture).
    static std::filesystem::path os_release_path;
    // The runtime the program runs on, for the card, the bug report and the information block.
    static QString runtime_name() { return QStringLiteral("Qt"); }
    static QString runtime_version();

    std::filesystem::path _data_dir;
    QStringList _log_lines;
    QTimer* _auto_timer = nullptr;
    QFrame* _os_card = nullptr;
    QFrame* _runtime_card = nullptr;
    QFrame* _ram_card = nullptr;
    QFrame* _cpu_card = nullptr;
    QLineEdit* _log_search = nullptr;
    QComboBox* _log_level_filter = nullptr;
    QLabel* _line_count_label = nullptr;
    QTextEdit* _log_viewer = nullptr;
    QPushButton* _errors_btn = nullptr;

protected:
    // The lines the viewer loads (tests replace it to make the read fail).
    virtual QStringList _read_log(const std::filesystem::path& file) const { return read_log_tail(file, 1000); }
    // Coming into view, the page reads the log again and shows its newest line: the load at build
    // time ran before the viewer had its size, and the log has grown since.
    void showEvent(QShowEvent* event) override;

private:
    QFrame* _build_log_card(QWidget* parent);
    void _build_actions(QVBoxLayout* layout);
    std::filesystem::path _log_dir() const;
    void _scroll_log_to_end();
    static QString _ram_text();
    static QString _cpu_text();
};

}  // namespace nimbex
