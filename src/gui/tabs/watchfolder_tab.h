#pragma once
// The watch-folder sub-page: up to ten folders whose new entries are uploaded, each shown as a row
// with its state and its own newsgroups. Every change is stored at once and the rows are rebuilt
// from the store; the controller restarts its folder watchers after an add or a remove.
#include <string>

#include "src/gui/page.h"
#include "src/utils/json_util.h"

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace nimbex {

class ConfigManager;

inline constexpr const char* NO_NEWSGROUP_MARKER = "__none__";

class WatchfolderTab : public Page {
    Q_OBJECT
public:
    explicit WatchfolderTab(const PageContext& ctx, QWidget* parent = nullptr);

    void set_controller(IAppController* ctrl) override { _controller = ctrl; }

    void _load_folders();
    void _add_folder();
    void _remove_folder(const QString& path);
    void _on_ng_selected(const QString& folder_path, QComboBox* combo, int index);
    void _remove_folder_newsgroup(const QString& folder_path, const QString& newsgroup);

    // Reading the page (tests).
    QLabel* count_label() const { return _count_label; }
    QPushButton* add_button() const { return _add_btn; }
    QVBoxLayout* folder_container() const { return _folder_container; }

private:
    void _setup_ui();
    void _clear_folder_rows();
    void _update_count(int count = 0);
    QFrame* _create_folder_row(const QString& folder_path);
    Json _get_folder_newsgroups(const QString& folder_path) const;
    // A stored list (an empty one without a store or for a value of another kind).
    Json _read(const char* key, const Json& empty) const;
    void _store(const char* key, Json value);
    // The data folder, or a folder inside it: its own files would be uploaded in a loop.
    bool _inside_data_dir(const QString& path) const;

    ConfigManager* _config;
    IAppController* _controller = nullptr;
    QLabel* _count_label = nullptr;
    QVBoxLayout* _folder_container = nullptr;
    QPushButton* _add_btn = nullptr;
};

}  // namespace nimbex
