#pragma once
// Building blocks the three sub-pages of the remote-input page share: the status line, the feed
// tables' active and delete cells, spin boxes, form rows and the page's colours.
#include <functional>
#include <initializer_list>

#include <QString>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QVBoxLayout;
class QWidget;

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
// switches on a click on the box and on Space on the focused row, and `on_toggle` hears the row
// and its new state (not the states the rows are made with).
void switch_column(QTableWidget* table, std::function<void(int row, bool on)> on_toggle);
// A feed row's on/off cell; `name` is what a screen reader calls it.
void set_switch(QTableWidget* table, int row, const QString& name, bool on);
// The row's "✕" button, `name` for screen readers.
QPushButton* delete_button(const QString& name, std::function<void()> on_click);
// A centred, unticked tick box for a preview row.
QWidget* tick_cell(const QString& name);
// The tick box of a row's cell widget in column 0, or null.
QCheckBox* tick_box(QTableWidget* table, int row);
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
