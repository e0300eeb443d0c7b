#pragma once
// One view of the dashboard's queue card: a status line over a scrolling list of task rows and a
// row of buttons. The upload and the download view build on it. The list keeps its row widgets
// and fills them anew on each refresh, so a refresh costs text updates, not new widgets.
// The list is one Tab stop: Tab lands on the row the keyboard was last on (or last pressed), the
// arrows, Home and End move between the rows, Enter and Space select. The focus stays with its
// task across a refresh, or with the row in its place when the task has gone.

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QWidget>

#include "src/gui/page_context.h"
#include "src/gui/tabs/dash_card.h"
#include "src/gui/widgets/flow_layout.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace nimbex {

class DashListView : public QWidget {
    Q_OBJECT
public:
    // The most rows a list shows; the rest are counted in one line.
    static constexpr int MAX_ROWS = 15;

    // `list_name`: what a screen reader calls the list.
    DashListView(const PageContext& ctx, const QString& status_text, const QString& idle_text,
                 const QString& list_name, QWidget* parent = nullptr);

    QLabel* status_label() const { return _status; }
    QVBoxLayout* container() const { return _container; }
    // The rows shown now, top to bottom.
    std::vector<DashRow*> shown_rows() const;

protected:
    QString _t(std::string_view key, const Json& values = Json::object()) const;
    // The buttons under the list; they wrap to a second line where the card is narrow.
    FlowLayout* button_row() const { return _buttons; }
    // The idle text in place of rows.
    void show_idle(const QString& text);
    // These rows (task id and content), the chosen one framed, and a line for `hidden_count`
    // more; a press on a row calls `on_press` with its task id.
    void show_rows(const std::vector<std::pair<int, DashRowContent>>& rows, std::optional<int> selected,
                   int hidden_count, const std::function<void(int)>& on_press);

    const PageContext& _ctx;

private:
    // The one row Tab reaches: the row of the task the keyboard was on, else the row in its place.
    void _place_tab_stop();
    void _make_tab_stop(DashRow* row);
    void _step(DashRow* from, int key);

    QLabel* _status;
    QScrollArea* _scroll;
    QWidget* _inner;
    QVBoxLayout* _container;
    QLabel* _idle;
    QLabel* _more;
    std::vector<DashRow*> _rows;
    int _shown = 0;  // rows 0.._shown-1 show tasks, the rest are hidden
    int _stop_id = -1;
    int _stop_index = 0;
    FlowLayout* _buttons;
};

}  // namespace nimbex
