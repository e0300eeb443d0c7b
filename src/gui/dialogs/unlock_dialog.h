#pragma once
// The unlock dialog: the admin password opens the admin lock for the rest of this run; a
// forgotten password leads, after two confirmations, to the factory reset and the end of the
// program.
#include <filesystem>
#include <functional>

#include <QDialog>

#include "src/gui/page_context.h"
#include "src/utils/data_stores.h"

class QLabel;
class QLineEdit;

namespace nimbex {

class AdminLock;

class UnlockDialog : public QDialog {
    Q_OBJECT
public:
    // `data_dir` empty: a reset cannot run (an error box says so).
    UnlockDialog(AdminLock& admin_lock, std::filesystem::path data_dir, const PageContext& ctx,
                 QWidget* parent = nullptr);

    bool was_unlocked() const { return _accepted; }

    QString _t(std::string_view key, const Json& values = Json::object()) const { return _ctx._t(key, values); }
    void _setup_ui();
    void _on_ok();
    void _on_forgot();

    AdminLock& _admin_lock;
    std::filesystem::path _data_dir;
    bool _accepted = false;
    QLineEdit* _pw_input = nullptr;
    QLabel* _error_label = nullptr;
    // Ends the program after a reset (tests record it instead).
    std::function<void()> _quit;
    // The RAM working folder whose kept volumes the reset deletes (tests use their own).
    std::filesystem::path _ram_root = stores::ram_root();

protected:
    // Return in the password field runs _on_ok and goes no further: the dialog's default button
    // (the first of its buttons, "forgot") never answers it.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    PageContext _ctx;
};

}  // namespace nimbex
