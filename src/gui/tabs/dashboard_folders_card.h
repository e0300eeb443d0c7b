#pragma once
// The dashboard's watched-folders card: every watch folder with a switch that turns watching of
// that folder on or off without removing it from the list.

#include <functional>

#include <QString>

#include "src/gui/tabs/dash_card.h"

class QVBoxLayout;

namespace nimbex {

class IAppController;
struct PageContext;

class DashFoldersCard : public DashCard {
    Q_OBJECT
public:
    // `refresh_queue` rebuilds the dashboard's upload list after tasks left the queue.
    DashFoldersCard(const PageContext& ctx, std::function<void()> refresh_queue, QWidget* parent = nullptr);

    void set_controller(IAppController* ctrl) { _controller = ctrl; }
    QVBoxLayout* container() const { return _folder_container; }

public Q_SLOTS:
    // Rebuilds the rows from the settings; never writes a setting.
    void _load_watch_folders();
    void _toggle_folder(const QString& path, bool enabled);

private:
    const PageContext& _ctx;
    std::function<void()> _refresh_queue;
    IAppController* _controller = nullptr;
    QVBoxLayout* _folder_container;
};

}  // namespace nimbex
