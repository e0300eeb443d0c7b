#include "src/gui/tabs/dashboard_list_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "src/gui/accessible_names.h"
#include "src/gui/tabs/dashboard_styles.h"

namespace nimbex {

DashListView::DashListView(const PageContext& ctx, const QString& status_text, const QString& idle_text,
                           const QString& list_name, QWidget* parent)
    : QWidget(parent), _ctx(ctx) {
    setStyleSheet(dash_style::LIST_VIEW);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 4, 0, 0);
    page->setSpacing(6);
    _status = new QLabel(status_text, this);
    _status->setStyleSheet(dash_style::STATUS_LINE);
    page->addWidget(_status);

    // The list is made inside its scroll area, which stands in the view first: rows moved in
    // later would be styled again.
    _scroll = new QScrollArea(this);
    _scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    page->addWidget(_scroll, 1);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setStyleSheet(dash_style::LIST_FRAME);
    _inner = new QWidget(_scroll->viewport());
    _scroll->setWidget(_inner);
    _inner->setObjectName("dashListInner");
    _inner->setAccessibleName(list_name);
    _inner->setStyleSheet(dash_style::LIST_ITEMS);
    _container = new QVBoxLayout(_inner);
    _container->setContentsMargins(6, 6, 6, 6);
    _container->setSpacing(4);
    _idle = new QLabel(idle_text, _inner);
    _idle->setObjectName("dashIdleLabel");
    _idle->setAlignment(Qt::AlignCenter);
    _container->addWidget(_idle);
    // All rows made now, before the buttons: the focus chain has them in the order they are shown,
    // between the view's tabs and its buttons (a widget made later would go to the window's end).
    for (int i = 0; i < MAX_ROWS; ++i) {
        auto* row = new DashRow(_inner);
        row->setFocusPolicy(Qt::NoFocus);
        row->hide();
        _container->addWidget(row);
        _rows.push_back(row);
        connect(row, &DashRow::focused, this, [this, row] {
            _make_tab_stop(row);
            _scroll->ensureWidgetVisible(row, 0, 0);
        });
        connect(row, &DashRow::stepped, this, [this, row](int key) { _step(row, key); });
    }
    _more = new QLabel(_inner);
    _more->setObjectName("dashMoreLabel");
    _more->setAlignment(Qt::AlignCenter);
    _more->hide();
    _container->addWidget(_more);
    _container->addStretch();

    _buttons = new FlowLayout(nullptr, 0, 6, 6);
    page->addLayout(_buttons);
}

QString DashListView::_t(std::string_view key, const Json& values) const { return _ctx._t(key, values); }

std::vector<DashRow*> DashListView::shown_rows() const {
    return {_rows.begin(), _rows.begin() + _shown};
}

void DashListView::show_idle(const QString& text) {
    _idle->setText(text);
    _idle->show();
    // A row that had the focus gives it to the control after the list.
    for (DashRow* r : _rows) r->hide();
    _shown = 0;
    _more->hide();
}

void DashListView::_make_tab_stop(DashRow* row) {
    _stop_id = row->task_id();
    for (size_t i = 0; i < _rows.size(); ++i) {
        const Qt::FocusPolicy policy = _rows[i] == row ? Qt::TabFocus : Qt::NoFocus;
        if (_rows[i] == row) _stop_index = static_cast<int>(i);
        if (_rows[i]->focusPolicy() != policy) _rows[i]->setFocusPolicy(policy);
    }
}

void DashListView::_place_tab_stop() {
    if (_shown == 0) return;
    for (int i = 0; i < _shown; ++i) {
        if (_rows[i]->task_id() == _stop_id) {
            _make_tab_stop(_rows[i]);
            return;
        }
    }
    _make_tab_stop(_rows[std::min(_stop_index, _shown - 1)]);
}

void DashListView::_step(DashRow* from, int key) {
    const auto at = std::find(_rows.begin(), _rows.begin() + _shown, from);
    if (at == _rows.begin() + _shown) return;
    int i = static_cast<int>(at - _rows.begin());
    if (key == Qt::Key_Up) i = std::max(0, i - 1);
    else if (key == Qt::Key_Down) i = std::min(_shown - 1, i + 1);
    else if (key == Qt::Key_Home) i = 0;
    else if (key == Qt::Key_End) i = _shown - 1;
    _make_tab_stop(_rows[i]);
    _rows[i]->setFocus(Qt::OtherFocusReason);
}

namespace {
// The whole percent a task has done: a task is not heard as done before it is.
int whole_percent(double progress) {
    if (!(progress > 0.0)) return 0;
    return static_cast<int>(std::floor(std::min(progress, 100.0)));
}
}  // namespace

void DashListView::show_rows(const std::vector<std::pair<int, DashRowContent>>& rows, std::optional<int> selected,
                             int hidden_count, const std::function<void(int)>& on_press) {
    _idle->hide();
    // Where the keyboard is, by task, before the rows show other tasks.
    const CardFocus focus = focused_card(_container);
    const int shown = static_cast<int>(std::min(rows.size(), _rows.size()));
    for (int i = 0; i < shown; ++i) {
        DashRow* row = _rows[i];
        const int id = rows[i].first;
        const DashRowContent& c = rows[i].second;
        if (row->task_id() != id) {
            row->set_task(id, [this, on_press, id] {
                // Tab comes back to the row pressed, unless the keyboard is in the list: it stays
                // on its own row, which is then the one Tab comes back to.
                if (focused_card(_container).index < 0) {
                    _stop_id = id;
                    _place_tab_stop();
                }
                on_press(id);
            });
        }
        row->set_content(c);
        const int percent = whole_percent(c.progress);
        if (row->hears_anew(c, percent)) {
            row->set_heard(_t("dashboard.row_heard", {{"name", c.name.toStdString()},
                                                      {"size", c.size.toStdString()},
                                                      {"state", spoken_text(c.state).toStdString()},
                                                      {"progress", percent}}),
                           c.badge_tooltip);
        }
        row->set_selected(selected == id);
        row->show();
    }
    _shown = shown;
    _place_tab_stop();
    // Before the rows past the list's end go, so that the focus never leaves the list meanwhile.
    restore_card_focus(std::vector<ActionCard*>(_rows.begin(), _rows.begin() + shown), focus);
    for (size_t i = static_cast<size_t>(shown); i < _rows.size(); ++i) _rows[i]->hide();
    int column = 0;
    for (int i = 0; i < shown; ++i) column = std::max(column, _rows[i]->badge_width());
    for (int i = 0; i < shown; ++i) _rows[i]->set_badge_column(column);
    if (hidden_count > 0) {
        _more->setText(_t("dashboard.more_items", {{"count", hidden_count}}));
        _more->show();
    } else {
        _more->hide();
    }
}

}  // namespace nimbex
