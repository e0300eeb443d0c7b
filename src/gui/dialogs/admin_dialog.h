#pragma once
// The admin settings dialog: set, change or remove the admin password, choose the pages the admin
// lock covers, and switch the lock on. Every change goes through the AdminLock before it closes.
#include <utility>
#include <vector>

#include <QDialog>

#include "src/gui/page_context.h"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace nimbex {

class AdminLock;

struct LockableTab {
    int page;
    const char* icon;  // one code point, the page's navigation glyph
    const char* key;   // the page's navigation text
};
// The pages the dialog offers for locking, in order (0, 2, 4 and 10 are always open).
extern const LockableTab _LOCKABLE_TABS[7];

class AdminDialog : public QDialog {
    Q_OBJECT
public:
    AdminDialog(AdminLock& admin_lock, const PageContext& ctx, QWidget* parent = nullptr);

    QString _t(std::string_view key, const Json& values = Json::object()) const { return _ctx._t(key, values); }
    void _setup_ui();
    static void _style_input(QLineEdit* widget);
    bool _validate_password();
    bool _save_settings();
    void _on_save();
    void _on_save_and_lock();
    void _remove_password();

    AdminLock& _admin_lock;
    QLineEdit* _new_pw = nullptr;
    QLineEdit* _confirm_pw = nullptr;
    std::vector<std::pair<int, QCheckBox*>> _tab_checkboxes;  // in table order
    QLabel* _error_label = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _show_error(const char* key);
    void _fit_height();

    PageContext _ctx;
};

}  // namespace nimbex
