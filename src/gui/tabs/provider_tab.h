#pragma once
// The Usenet provider editor: the stored providers in an editable table, stored again at every
// change, and a form to add a provider or test a connection with the typed values.
#include <chrono>
#include <memory>
#include <string>

#include "src/gui/page.h"
#include "src/utils/named_thread.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace nimbex {

class ConfigManager;
class Translator;

class ProviderTab : public Page {
    Q_OBJECT
public:
    explicit ProviderTab(const PageContext& ctx, QWidget* parent = nullptr);
    ~ProviderTab() override;

    // Rebuilds the table from the store (after a factory reset); stores nothing.
    void reload();
    // Tests: the wait of every step of the connection test (15 s in the program).
    void set_test_timeout(std::chrono::milliseconds timeout) { _test_timeout = timeout; }
    // Whether a connection test is under way (its button is disabled meanwhile).
    bool test_running() const;

    // Reading the page (tests).
    QTableWidget* table() const { return _table; }

    void _add_provider();
    void _test_connection();
    void _remove_provider(int row);
    void _on_cell_changed(int row, int col);
    void _save_providers();

private:
    void _setup_ui();
    void _load_providers();
    void _fill_row(int row, const QString& name, const QString& host, long long port, bool ssl,
                   long long connections, long long speed, const std::string& usage);
    void _set_ssl_checkbox(int row, bool checked);
    bool _get_ssl_checked(int row) const;
    void _set_usage_combo(int row, const std::string& value = "both");
    std::string _get_usage(int row) const;
    void _set_del_btn(int row);
    void _name_row_controls(int row);
    void _order_row_controls(int row);
    void _on_del_clicked(QPushButton* button);
    // Stores the table's rows, each over record r of `stored` (the list as it stood before).
    void _store_rows(const Json& stored);
    void _show_test_result(const std::string& host, int port, bool ok, const std::string& ms,
                           const std::string& welcome, const std::string& error);

    ConfigManager* _config;
    Translator* _tr;
    bool _loading = false;
    QTableWidget* _table = nullptr;
    QLineEdit* _name_input = nullptr;
    QLineEdit* _host_input = nullptr;
    QSpinBox* _port_spin = nullptr;
    QLineEdit* _user_input = nullptr;
    QLineEdit* _pass_input = nullptr;
    QCheckBox* _ssl_cb = nullptr;
    QSpinBox* _conn_spin = nullptr;
    QSpinBox* _speed_spin = nullptr;
    QComboBox* _usage_combo = nullptr;
    QPushButton* _add_btn = nullptr;
    QPushButton* _test_btn = nullptr;

    std::chrono::milliseconds _test_timeout{15000};
    NamedThread _test_thread;
    // Cleared when the page goes, so a test still running drops its result.
    std::shared_ptr<bool> _alive;
};

}  // namespace nimbex
