#pragma once
// Base of every page of the window: keeps the shared context and lists the page's timers.

#include <string_view>

#include <QList>
#include <QWidget>

#include "src/gui/page_context.h"

class QTimer;

namespace nimbex {

class IAppController;
class DialogService;
class DesktopOpener;

class Page : public QWidget {
    Q_OBJECT
public:
    // The window builds each page inside its page stack (`parent`), so that nothing is styled twice;
    // a page built alone (tests) has none.
    explicit Page(const PageContext& ctx, QWidget* parent = nullptr);

    // The periodic timers the page holds as members; the window stops them when it really closes.
    virtual QList<QTimer*> pageTimers() const { return {}; }
    // Called once when the window gets its controller (queue, dashboard, settings and VPN pages).
    virtual void set_controller(IAppController* /*ctrl*/) {}
    // The settings store was reset while the program runs: the page shows what is stored now, so
    // that no later edit writes the old records back.
    virtual void reload_stored() {}

    const PageContext& ctx() const { return _ctx; }

    // Until it is first shown, a page inside the window's stack (or a tab widget) asks nothing of
    // its layout: the stack would measure every text of every page before the first frame, and no
    // page needs more room than the window gives it. Shown once, it has its real sizes.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // This page reset the settings store (the settings page's factory reset) and shows the reset
    // store already: the window has every other page reload.
    void store_reset();

protected:
    bool event(QEvent* event) override;
    QString _t(std::string_view key, const Json& values = Json::object()) const { return _ctx._t(key, values); }
    DialogService& dialogs() const { return _ctx.dialog_service(); }
    DesktopOpener& desktop() const { return _ctx.desktop_opener(); }

private:
    bool _measured() const { return _shown || !parentWidget(); }

    PageContext _ctx;
    bool _shown = false;
};

}  // namespace nimbex
