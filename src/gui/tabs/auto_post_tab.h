#pragma once
// The auto-post page (page 8): a header over two sub-pages, the forum poster and the template
// editor, both built from this page's context. The window feeds manual posts to the poster.
#include "src/gui/page.h"
#include "src/gui/page_hooks.h"

class QTabWidget;

namespace nimbex {

class PosterTab;
class TemplateTab;

class AutoPostTab : public Page, public AutoPostHooks {
    Q_OBJECT
public:
    explicit AutoPostTab(const PageContext& ctx, QWidget* parent = nullptr);

    ForumPostQueue* poster_queue() override;
    void reload_stored() override;

    QTabWidget* _tabs = nullptr;
    PosterTab* _poster_tab = nullptr;
    TemplateTab* _template_tab = nullptr;

private:
    void _setup_ui();
};

}  // namespace nimbex
