#include "src/gui/tabs/auto_post_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "src/gui/tabs/poster_tab.h"
#include "src/gui/tabs/template_tab.h"

namespace nimbex {

AutoPostTab::AutoPostTab(const PageContext& ctx) : Page(ctx) {
    setObjectName("autoPostTab");
    _setup_ui();
}

ForumPostQueue* AutoPostTab::poster_queue() { return _poster_tab; }

void AutoPostTab::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 0);
    layout->setSpacing(0);

    auto* header = new QWidget();
    auto* hdr_lay = new QHBoxLayout(header);
    hdr_lay->setContentsMargins(0, 0, 0, 12);
    auto* title_col = new QVBoxLayout();
    auto* title = new QLabel(_t("autopost.title"));
    title->setObjectName("autopostTitle");
    title->setStyleSheet("font-size: 22px; font-weight: bold; color: #00d4ff;");
    auto* subtitle = new QLabel(_t("autopost.subtitle"));
    subtitle->setStyleSheet("font-size: 13px; color: #8888aa;");
    title_col->addWidget(title);
    title_col->addWidget(subtitle);
    hdr_lay->addLayout(title_col);
    hdr_lay->addStretch();
    layout->addWidget(header);

    _tabs = new QTabWidget();
    _tabs->setObjectName("autopostTabs");
    _tabs->setTabPosition(QTabWidget::North);
    _tabs->setStyleSheet(
        "QTabWidget::pane { border: none; background: transparent; }"
        "QTabBar { background: #0d0d1a; border: none; }"
        "QTabBar::tab { background: #13132a; color: #8888aa; font-size: 12px; font-weight: bold; padding: 10px 24px; "
        "margin-right: 2px; border: 1px solid #1e2a44; border-bottom: none; border-top-left-radius: 6px; "
        "border-top-right-radius: 6px; }"
        "QTabBar::tab:selected { background: #1a1a2e; color: #00d4ff; border-color: #00d4ff; "
        "border-bottom: 2px solid #00d4ff; }"
        "QTabBar::tab:hover:!selected { color: #bbbbdd; background: #1a1a30; }");
    _poster_tab = new PosterTab(ctx());
    _template_tab = new TemplateTab(ctx());
    _tabs->addTab(_poster_tab, _t("autopost.tab_poster"));
    _tabs->addTab(_template_tab, _t("autopost.tab_templates"));
    layout->addWidget(_tabs);
}

}  // namespace nimbex
