#include "src/gui/tabs/auto_post_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "src/gui/tabs/poster_tab.h"
#include "src/gui/tabs/template_tab.h"
#include "src/gui/widgets/tab_container.h"

namespace nimbex {

AutoPostTab::AutoPostTab(const PageContext& ctx, QWidget* parent) : Page(ctx, parent) {
    setObjectName("autoPostTab");
    _setup_ui();
}

ForumPostQueue* AutoPostTab::poster_queue() { return _poster_tab; }

void AutoPostTab::reload_stored() {
    _poster_tab->reload_stored();
    _template_tab->reload_stored();
}

void AutoPostTab::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 0);
    layout->setSpacing(0);

    // The tabs stand in the page before their pages are made inside them: a styled part moved
    // later is styled again with all it holds.
    layout->addWidget(tab_container::header(_t("autopost.title"), _t("autopost.subtitle"), "autopostTitle", this));
    _tabs = tab_container::inner_tabs("autopostTabs", this);
    layout->addWidget(_tabs);
    QWidget* tab_parent = tab_container::page_parent(_tabs);
    _poster_tab = new PosterTab(ctx(), tab_parent);
    _template_tab = new TemplateTab(ctx(), tab_parent);
    _tabs->addTab(_poster_tab, _t("autopost.tab_poster"));
    _tabs->addTab(_template_tab, _t("autopost.tab_templates"));
}

}  // namespace nimbex
