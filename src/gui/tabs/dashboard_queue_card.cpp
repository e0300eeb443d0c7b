/*
 * Puts two tab buttons over a stack and keeps the buttons' looks in step with the page shown. A
 * click hands a page index to _switch_queue_tab, which turns the stack, restyles both buttons and
 * has both views read their clear-button setting again. The order in which the constructor adds
 * the views fixes what 0 and 1 mean.
 */
#include "src/gui/tabs/dashboard_queue_card.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "src/gui/page_context.h"
#include "src/gui/style_color.h"
#include "src/gui/tabs/dashboard_download_view.h"
#include "src/gui/tabs/dashboard_styles.h"
#include "src/gui/tabs/dashboard_upload_view.h"

namespace nimbex {

DashQueueCard::DashQueueCard(const PageContext& ctx, QWidget* parent) : DashCard(ctx._t("dashboard.queue_title"), parent) {
    setObjectName("dashQueueCard");
    auto* tabs = new QHBoxLayout();
    tabs->setSpacing(0);
    _ul_tab_btn = new QPushButton(ctx._t("dashboard.tab_upload"), this);
    _ul_tab_btn->setObjectName("dashUlTabBtn");
    _dl_tab_btn = new QPushButton(ctx._t("dashboard.tab_download"), this);
    _dl_tab_btn->setObjectName("dashDlTabBtn");
    for (QPushButton* b : {_ul_tab_btn, _dl_tab_btn}) {
        b->setMinimumHeight(32);
        b->setCursor(Qt::PointingHandCursor);
        tabs->addWidget(b);
    }
    // A stack shows the first page it is given, so the upload button starts out active without a
    // call to _switch_queue_tab, which would reach for views that are not made yet.
    _ul_tab_btn->setStyleSheet(dash_style::TAB_ACTIVE);
    _dl_tab_btn->setStyleSheet(dash_style::TAB_INACTIVE);
    connect(_ul_tab_btn, &QPushButton::clicked, this, [this] { _switch_queue_tab(0); });
    connect(_dl_tab_btn, &QPushButton::clicked, this, [this] { _switch_queue_tab(1); });
    tabs->addStretch();
    card_layout()->addLayout(tabs);

    _queue_stack = new QStackedWidget(this);
    _queue_stack->setObjectName("dashQueueStack");
    card_layout()->addWidget(_queue_stack, 1);
    // The card shows through (the style's page-stack background is for the window's own stack).
    set_transparent_background(_queue_stack, "dashQueueStack");
    _upload = new DashUploadView(ctx, _queue_stack);
    _download = new DashDownloadView(ctx, _queue_stack);
    _queue_stack->addWidget(_upload);
    _queue_stack->addWidget(_download);
}

void DashQueueCard::_switch_queue_tab(int index) {
    _queue_stack->setCurrentIndex(index);
    // Each button tests the index for itself: 1 fails here and holds on the next line. An index
    // other than 0 or 1 would leave both looking inactive.
    _ul_tab_btn->setStyleSheet(index == 0 ? dash_style::TAB_ACTIVE : dash_style::TAB_INACTIVE);
    _dl_tab_btn->setStyleSheet(index == 1 ? dash_style::TAB_ACTIVE : dash_style::TAB_INACTIVE);
    _sync_dash_clear_btns();
}

void DashQueueCard::_sync_dash_clear_btns() {
    _upload->_sync_clear_btn();
    _download->_sync_clear_btn();
}

}  // namespace nimbex
