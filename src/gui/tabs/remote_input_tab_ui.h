#pragma once
// Building blocks the three sub-pages of the remote-input page share: the status line, the feed
// tables' active and delete cells, spin boxes, form rows and the page's colours.
#include <functional>
#include <initializer_list>

#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace nimbex {
class ActionTable;
struct PageContext;
}  // namespace nimbex

namespace nimbex::remote_ui {

// The page's palette.
inline constexpr const char* RED = "#ff5252";
inline constexpr const char* AMBER = "#ffab00";
inline constexpr const char* GREEN = "#00e676";
inline constexpr const char* CYAN = "#00d4ff";
inline constexpr const char* ORANGE = "#ff9800";
inline constexpr const char* NEUTRAL = "#6688aa";

// A status line: plain text in `color` on the sub-pages' dark box.
void set_status(QLabel* label, const QString& text, const QString& color = NEUTRAL);
QLabel* make_status(const QString& text);

// Column 0 of a feed table holds each row's on/off box as the cell itself, so the keyboard and a
// screen reader meet it as a checkable cell: drawn centred as the program's check boxes are, it
// switches on a click on the box, on Space on the focused row and on a screen reader's toggle
// ("Switch on", "Switch off"), and `on_toggle` hears the row and its new state (not the states the
// rows are made with). The context must outlive the table.
void switch_column(ActionTable* table, const PageContext& ctx, std::function<void(int row, bool on)> on_toggle);
// A feed row's on/off cell, or a preview row's tick cell; `name` is what a screen reader calls it.
void set_switch(QTableWidget* table, int row, const QString& name, bool on);
// The rows' delete: Delete on the focused row and a screen reader's action of each of the row's
// cells, named "Remove: <the name in column 1>"; `column` shows the mouse's delete_button.
void delete_column(ActionTable* table, int column, const PageContext& ctx, std::function<void(int row)> remove);
// A row's "✕" button for the mouse, `name` for screen readers; no Tab stop (the row's key deletes).
QPushButton* delete_button(const QString& name, std::function<void()> on_click);
// Column 0 of a preview holds each row's tick box (set_switch, unticked) as a checkable cell, ticked
// as a switch cell is switched ("Tick", "Untick").
void tick_column(ActionTable* table, const PageContext& ctx);
bool is_ticked(const QTableWidget* table, int row);
void set_ticked(QTableWidget* table, int row, bool ticked);
// The items of these columns cannot be edited in the table (they stay selectable).
void lock_items(QTableWidget* table, std::initializer_list<int> columns);

QSpinBox* make_spin(int min, int max, int value, const QString& suffix = {}, const QString& special = {});
// A form row: the widgets side by side, in order.
QHBoxLayout* form_row(std::initializer_list<QWidget*> widgets);
// The frame of a feed sub-page on `page`: a vertical splitter holding the heading, the feed
// table (at most 180 px high) and the add button at the left above, and a scrolling column below
// (spacing 10), which it returns. The panes start at 180 and 400 px.
QVBoxLayout* feed_page(QWidget* page, const QString& heading, const char* heading_color, QTableWidget* table,
                       QPushButton* add_button);
// A feed table: whole rows, one at a time; headers and each column's resize mode and width
// (a width of 0 leaves the column to its mode).
struct Column {
    QString header;
    int resize_mode;  // QHeaderView::ResizeMode
    int width;
};
void setup_feed_table(QTableWidget* table, std::initializer_list<Column> columns);

// A push button with its own two-rule style sheet, the shared disabled look after them, and the
// pointing-hand cursor.
QPushButton* styled_button(const QString& text, const char* object_name, const QString& style, int min_height = 0);
// The folder button beside a target-folder field.
QPushButton* folder_button(const QString& name);

}  // namespace nimbex::remote_ui
