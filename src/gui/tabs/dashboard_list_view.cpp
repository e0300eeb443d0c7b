#include "src/gui/tabs/dashboard_list_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "src/gui/plain_text.h"
#include "src/gui/tabs/dash_card.h"
#include "src/gui/tabs/dashboard_styles.h"
#include "src/gui/widgets/progress_bar.h"

namespace nimbex {

DashListView::DashListView(const PageContext& ctx, const QString& status_text, const QString& idle_text)
    : _ctx(ctx) {
    setStyleSheet(dash_style::TRANSPARENT);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 4, 0, 0);
    page->setSpacing(6);
    _status = new QLabel(status_text);
    _status->setStyleSheet(dash_style::STATUS_LINE);
    page->addWidget(_status);

    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(dash_style::LIST_FRAME);
    _inner = new QWidget();
    _inner->setStyleSheet(dash_style::TRANSPARENT);
    _container = new QVBoxLayout(_inner);
    _container->setContentsMargins(6, 6, 6, 6);
    _container->setSpacing(4);
    add_idle(idle_text);
    add_stretch();
    scroll->setWidget(_inner);
    scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    page->addWidget(scroll, 1);

    _buttons = new QHBoxLayout();
    page->addLayout(_buttons);
}

QString DashListView::_t(std::string_view key, const Json& values) const { return _ctx._t(key, values); }

void DashListView::clear_rows() { clear_layout(_container); }

void DashListView::add_idle(const QString& text) {
    auto* idle = new QLabel(text);
    idle->setObjectName("dashIdleLabel");
    idle->setAlignment(Qt::AlignCenter);
    idle->setStyleSheet(dash_style::IDLE_TEXT);
    _container->addWidget(idle);
}

void DashListView::add_row(bool selected, const DashRowContent& c, std::function<void()> on_press) {
    auto* row = new DashRow(std::move(on_press));
    row->setObjectName("dashListRow");
    row->setStyleSheet(selected ? dash_style::ROW_SELECTED : dash_style::ROW_NORMAL);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(10, 4, 10, 4);
    lay->setSpacing(8);

    // Names, paths and error texts come from outside: plain text, escaped tooltips.
    auto* name = new QLabel();
    name->setObjectName("dashRowName");
    set_plain_text(name, c.name);
    set_plain_tooltip(name, c.name_tooltip);
    name->setStyleSheet(dash_style::ROW_NAME);
    // A long name is cut at the row's edge instead of widening the card.
    name->setMinimumWidth(0);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* size = new QLabel(c.size);
    size->setObjectName("dashRowSize");
    size->setStyleSheet(dash_style::ROW_SIZE);
    auto* bar = new NeonProgressBar();
    bar->setFixedSize(120, 14);
    bar->setMinimumWidth(120);
    bar->setValue(c.progress);
    auto* badge = new QLabel();
    badge->setObjectName("dashRowBadge");
    set_plain_text(badge, c.badge);
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedWidth(c.badge_width);
    badge->setStyleSheet(QStringLiteral("color: %1; background: %2; font-size: 9px; font-weight: bold; border: 1px solid "
                                        "%1; border-radius: 3px; padding: 2px 4px;")
                             .arg(c.badge_color.name(), c.badge_background.name()));
    if (!c.badge_tooltip.isEmpty()) set_plain_tooltip(badge, c.badge_tooltip);
    lay->addWidget(name, 1);
    lay->addWidget(size);
    lay->addWidget(bar);
    lay->addWidget(badge, 0, Qt::AlignVCenter);
    for (QWidget* w : {static_cast<QWidget*>(name), static_cast<QWidget*>(size), static_cast<QWidget*>(bar),
                       static_cast<QWidget*>(badge)}) {
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    _container->addWidget(row);
}

void DashListView::add_more(int hidden_count) {
    auto* more = new QLabel(_t("dashboard.more_items", {{"count", hidden_count}}));
    more->setObjectName("dashMoreLabel");
    more->setAlignment(Qt::AlignCenter);
    more->setStyleSheet(dash_style::MORE_TEXT);
    _container->addWidget(more);
}

void DashListView::add_stretch() { _container->addStretch(); }

}  // namespace nimbex
