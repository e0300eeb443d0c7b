#pragma once
// The dashboard's queue card: two tab buttons over a stack of the upload view (0) and the
// download view (1).

#include "src/gui/tabs/dash_card.h"

class QPushButton;
class QStackedWidget;

namespace nimbex {

class DashDownloadView;
class DashUploadView;
struct PageContext;

class DashQueueCard : public DashCard {
    Q_OBJECT
public:
    explicit DashQueueCard(const PageContext& ctx, QWidget* parent = nullptr);

    DashUploadView* upload_view() const { return _upload; }
    DashDownloadView* download_view() const { return _download; }
    QStackedWidget* stack() const { return _queue_stack; }

public Q_SLOTS:
    // Shows the upload (0) or download (1) view.
    void _switch_queue_tab(int index);
    // Both clear buttons follow the auto-remove settings as they are now.
    void _sync_dash_clear_btns();

private:
    QPushButton* _ul_tab_btn;
    QPushButton* _dl_tab_btn;
    QStackedWidget* _queue_stack;
    DashUploadView* _upload;
    DashDownloadView* _download;
};

}  // namespace nimbex
