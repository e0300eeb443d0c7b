#pragma once
// One view of the dashboard's queue card: a status line over a scrolling list of task rows and a
// row of buttons. The upload and the download view build on it. The list keeps its row widgets
// and fills them anew on each refresh, so a refresh costs text updates, not new widgets.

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
class QVBoxLayout;

namespace nimbex {

class DashListView : public QWidget {
    Q_OBJECT
public:
    // The most rows a list shows; the rest are counted in one line.
    static constexpr int MAX_ROWS = 15;

    DashListView(const PageContext& ctx, const QString& status_text, const QString& idle_text);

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
    QLabel* _status;
    QWidget* _inner;
    QVBoxLayout* _container;
    QLabel* _idle;
    QLabel* _more;
    std::vector<DashRow*> _rows;
    FlowLayout* _buttons;
};

}  // namespace nimbex
