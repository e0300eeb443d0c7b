#pragma once
// One view of the dashboard's queue card: a status line over a scrolling list of task rows and a
// row of buttons. The upload and the download view build on it.

#include <functional>

#include <QColor>
#include <QString>
#include <QWidget>

#include "src/gui/page_context.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace nimbex {

class DashRow;

// What one list row shows.
struct DashRowContent {
    QString name;
    QString name_tooltip;
    QString size;
    double progress = 0.0;
    QString badge;
    QColor badge_color;
    QColor badge_background;
    int badge_width = 90;
    QString badge_tooltip;
};

class DashListView : public QWidget {
    Q_OBJECT
public:
    // The most rows a list shows; the rest are counted in one line.
    static constexpr int MAX_ROWS = 15;

    DashListView(const PageContext& ctx, const QString& status_text, const QString& idle_text);

    QLabel* status_label() const { return _status; }
    QVBoxLayout* container() const { return _container; }

protected:
    QString _t(std::string_view key, const Json& values = Json::object()) const;
    QHBoxLayout* button_row() const { return _buttons; }
    // Rebuilding the list: old items go first (deleteLater), then rows, the more line, a stretch.
    void clear_rows();
    void add_idle(const QString& text);
    void add_row(bool selected, const DashRowContent& content, std::function<void()> on_press);
    void add_more(int hidden_count);
    void add_stretch();

    const PageContext& _ctx;

private:
    QLabel* _status;
    QWidget* _inner;
    QVBoxLayout* _container;
    QHBoxLayout* _buttons;
};

}  // namespace nimbex
