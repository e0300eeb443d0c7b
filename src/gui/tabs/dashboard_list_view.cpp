#include "src/gui/tabs/dashboard_list_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "src/gui/tabs/dashboard_styles.h"

namespace nimbex {

DashListView::DashListView(const PageContext& ctx, const QString& status_text, const QString& idle_text)
    : _ctx(ctx) {
    setStyleSheet(dash_style::LIST_VIEW);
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
    _inner->setObjectName("dashListInner");
    _inner->setStyleSheet(dash_style::LIST_ITEMS);
    _container = new QVBoxLayout(_inner);
    _container->setContentsMargins(6, 6, 6, 6);
    _container->setSpacing(4);
    _idle = new QLabel(idle_text);
    _idle->setObjectName("dashIdleLabel");
    _idle->setAlignment(Qt::AlignCenter);
    _container->addWidget(_idle);
    _more = new QLabel();
    _more->setObjectName("dashMoreLabel");
    _more->setAlignment(Qt::AlignCenter);
    _more->hide();
    _container->addWidget(_more);
    _container->addStretch();
    scroll->setWidget(_inner);
    scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    page->addWidget(scroll, 1);

    _buttons = new FlowLayout(nullptr, 0, 6, 6);
    page->addLayout(_buttons);
}

QString DashListView::_t(std::string_view key, const Json& values) const { return _ctx._t(key, values); }

std::vector<DashRow*> DashListView::shown_rows() const {
    std::vector<DashRow*> out;
    for (DashRow* r : _rows) {
        if (!r->isHidden()) out.push_back(r);
    }
    return out;
}

void DashListView::show_idle(const QString& text) {
    _idle->setText(text);
    _idle->show();
    for (DashRow* r : _rows) r->hide();
    _more->hide();
}

void DashListView::show_rows(const std::vector<std::pair<int, DashRowContent>>& rows, std::optional<int> selected,
                             int hidden_count, const std::function<void(int)>& on_press) {
    _idle->hide();
    while (_rows.size() < rows.size()) {
        auto* row = new DashRow();
        _container->insertWidget(1 + static_cast<int>(_rows.size()), row);
        _rows.push_back(row);
    }
    for (size_t i = 0; i < _rows.size(); ++i) {
        DashRow* row = _rows[i];
        if (i >= rows.size()) {
            row->hide();
            continue;
        }
        const int id = rows[i].first;
        if (row->task_id() != id) row->set_task(id, [on_press, id] { on_press(id); });
        row->set_content(rows[i].second);
        row->set_selected(selected == id);
        row->show();
    }
    int column = 0;
    for (size_t i = 0; i < rows.size(); ++i) column = std::max(column, _rows[i]->badge_width());
    for (size_t i = 0; i < rows.size(); ++i) _rows[i]->set_badge_column(column);
    if (hidden_count > 0) {
        _more->setText(_t("dashboard.more_items", {{"count", hidden_count}}));
        _more->show();
    } else {
        _more->hide();
    }
}

}  // namespace nimbex
