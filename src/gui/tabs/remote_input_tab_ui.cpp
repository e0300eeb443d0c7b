/*
 * Builds and operates the shared widgets of the page's feed and preview tables. `feed_page` lays
 * out the frame and `setup_feed_table` sets the columns; `switch_column`, `tick_column` and
 * `delete_column` then give a table its row behaviour, while `set_switch` fills the checkable cell
 * in column 0 of each row. Switches report a change through a callback, whereas ticks are stored
 * in the cell and read later with `is_ticked`. No state is held outside the widgets, so the table
 * items themselves are the record of what is on or ticked.
 */
#include "src/gui/tabs/remote_input_tab_ui.h"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include "src/gui/accessible_names.h"
#include "src/gui/page_context.h"
#include "src/gui/plain_text.h"
#include "src/gui/style_color.h"
#include "src/gui/widgets/action_table.h"
#include "src/gui/widgets/card_page.h"
#include "src/gui/widgets/column_fit.h"

namespace nimbex::remote_ui {

namespace {

QString status_style(const QString& color) {
    return "color: " + color +
           "; font-size: 11px; padding: 10px; background: #0d0d1a; border: 1px solid #1e2a44; border-radius: 6px;";
}

}  // namespace

void set_status(QLabel* label, const QString& text, const QString& color) {
    // A null label is accepted and ignored, so a caller need not check whether its status line
    // exists.
    if (!label) return;
    set_plain_text(label, text);
    // The whole style sheet is replaced on each call, so the colour of an earlier message never
    // carries over to the next.
    label->setStyleSheet(status_style(color));
}

QLabel* make_status(const QString& text) {
    auto* label = new QLabel();
    label->setWordWrap(true);
    set_status(label, text);
    return label;
}

// Listens to the table's model rather than to clicks, so mouse, keyboard and screen reader changes
// arrive by the same route. The table is the context object of the connection, which ends with it.
// A `set_ticked` call on such a table that changes a state also reaches `on_toggle`.
void switch_column(ActionTable* table, const PageContext& ctx, std::function<void(int row, bool on)> on_toggle) {
    table->set_check_column(0, ctx._t("a11y.switch_on"), ctx._t("a11y.switch_off"));
    // Only a change of the state itself: placing a row's cell reports all its roles at once.
    QObject::connect(table->model(), &QAbstractItemModel::dataChanged, table,
                     [table, on_toggle = std::move(on_toggle)](const QModelIndex& first, const QModelIndex& last,
                                                               const QList<int>& roles) {
                         // A range that begins right of column 0 cannot contain a switch cell.
                         if (first.column() > 0 || !roles.contains(Qt::CheckStateRole)) return;
                         // One signal may cover several rows: a range from row 2 to row 4 gives up
                         // to three calls, one for each row whose cell is checkable.
                         for (int row = first.row(); row <= last.row(); ++row)
                             if (table->reader_checkable(row, 0)) on_toggle(row, table->reader_checked(row, 0));
                     });
}

// The item is given its flags, state and name before it enters the table, so these steps send no
// change signals of their own. `setItem` takes ownership and deletes an item already in that cell.
// The flags leave out `ItemIsEditable`, so the cell can be switched but not typed into.
void set_switch(QTableWidget* table, int row, const QString& name, bool on) {
    auto* item = new QTableWidgetItem();
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    item->setData(Qt::AccessibleTextRole, name);
    table->setItem(row, 0, item);
}

void delete_column(ActionTable* table, int column, const PageContext& ctx, std::function<void(int row)> remove) {
    ActionTable::RowAction action;
    action.id = QStringLiteral("Delete");
    action.key = QKeySequence(Qt::Key_Delete);
    action.column = column;
    // The name is worked out when it is asked for, so it follows the current text of column 1.
    // `ctx` is captured by reference and must live as long as the action. A row without an item in
    // column 1 gets an empty name.
    action.name = [table, &ctx](int row) {
        const QTableWidgetItem* name = table->item(row, 1);
        return name ? name_for(ctx, ctx._t("a11y.remove"), name->text()) : QString();
    };
    action.act = std::move(remove);
    table->add_row_action(std::move(action));
}

QPushButton* delete_button(const QString& name, std::function<void()> on_click) {
    auto* btn = new QPushButton(QStringLiteral("\u2715"));
    btn->setObjectName("feedDeleteBtn");
    btn->setAccessibleName(name);
    // The keyboard deletes by the row's key: the button is the mouse's, no Tab stop.
    btn->setFocusPolicy(Qt::NoFocus);
    btn->setStyleSheet(
        "QPushButton { color: #ff4444; background: #2a1a1a; border: 1px solid #ff4444; border-radius: 3px;"
        " font-weight: bold; font-size: 12px; padding: 2px; }"
        " QPushButton:hover { background: #ff4444; color: white; }");
    // The button is the context object too, so the callback it holds is released when the button
    // is destroyed.
    QObject::connect(btn, &QPushButton::clicked, btn, [on_click = std::move(on_click)] { on_click(); });
    return btn;
}

void tick_column(ActionTable* table, const PageContext& ctx) {
    // Uses the same checkable column as `switch_column` but connects no callback, so ticking a row
    // triggers nothing by itself.
    table->set_check_column(0, ctx._t("queue_table.act_tick"), ctx._t("queue_table.act_untick"));
}

bool is_ticked(const QTableWidget* table, int row) {
    // A missing cell or one that is not user-checkable counts as not ticked, so rows without a
    // tick box are never picked up.
    const QTableWidgetItem* item = table->item(row, 0);
    return item && (item->flags() & Qt::ItemIsUserCheckable) && item->checkState() == Qt::Checked;
}

void set_ticked(QTableWidget* table, int row, bool ticked) {
    // Applies the same test as `is_ticked`: a row without a tick box is left alone instead of
    // gaining one.
    if (QTableWidgetItem* item = table->item(row, 0); item && (item->flags() & Qt::ItemIsUserCheckable))
        item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
}

// Works on the items present at the time of the call. Cells filled later keep their own flags, so
// call this after the rows are in place.
void lock_items(QTableWidget* table, std::initializer_list<int> columns) {
    for (int r = 0; r < table->rowCount(); ++r)
        for (int c : columns)
            if (QTableWidgetItem* item = table->item(r, c)) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
}

QSpinBox* make_spin(int min, int max, int value, const QString& suffix, const QString& special) {
    auto* spin = new QSpinBox();
    // The range must come before the value. A new `QSpinBox` accepts 0 to 99, so a value of 500
    // set first would be cut to 99.
    spin->setRange(min, max);
    spin->setValue(value);
    spin->setSingleStep(1);
    if (!suffix.isEmpty()) spin->setSuffix(suffix);
    // Qt shows the special text in place of the number when the box stands at its minimum, so
    // `min` is the value that carries the special meaning.
    if (!special.isEmpty()) spin->setSpecialValueText(special);
    return spin;
}

QHBoxLayout* form_row(std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout();
    // The fields share the width; a label between them keeps its own.
    for (QWidget* w : widgets) row->addWidget(w, qobject_cast<QLabel*>(w) ? 0 : 1);
    return row;
}

// Takes over `table` and `add_button` by placing them in the upper pane's layouts, which makes
// them children of the page. The caller fills the returned column with the editor and preview.
QVBoxLayout* feed_page(QWidget* page, const QString& heading, const char* heading_color, QTableWidget* table,
                       QPushButton* add_button) {
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->setSpacing(0);
    // Each part is placed before it is filled: one moved later would be styled again.
    auto* splitter = new QSplitter(Qt::Vertical, page);
    page_layout->addWidget(splitter);
    splitter->setStyleSheet("QSplitter::handle { background: #1e2a44; height: 3px; }");

    auto* upper = new QWidget();
    splitter->addWidget(upper);
    auto* upper_layout = new QVBoxLayout(upper);
    upper_layout->setContentsMargins(16, 12, 16, 4);
    upper_layout->setSpacing(6);
    auto* title = new QLabel(heading);
    title->setStyleSheet(QString("font-size: 14px; font-weight: bold; color: %1; background: transparent; border: none;")
                             .arg(heading_color));
    upper_layout->addWidget(title);
    table->setMaximumHeight(180);
    upper_layout->addWidget(table);
    auto* add_row = new QHBoxLayout();
    add_row->addWidget(add_button);
    add_row->addStretch();
    upper_layout->addLayout(add_row);
    // A pane dragged taller than the table keeps heading, table and button together at the top.
    upper_layout->addStretch();

    auto* lower = new QWidget();
    splitter->addWidget(lower);
    QVBoxLayout* column = card_page::scrolling_column(lower, 10, QMargins(16, 8, 16, 16));
    column->parentWidget()->setStyleSheet("background: transparent;");
    // The upper pane starts at least 180 px high and tall enough for heading, full table and button;
    // height the window gains goes to the editor and preview, not to the space under the table.
    splitter->setSizes({std::max(180, upper->sizeHint().height()), 400});
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    return column;
}

void setup_feed_table(QTableWidget* table, std::initializer_list<Column> columns) {
    // The column count comes first: header labels are set only for columns that exist, and a
    // resize mode needs an existing section.
    table->setColumnCount(int(columns.size()));
    QStringList headers;
    for (const Column& c : columns) headers << c.header;
    table->setHorizontalHeaderLabels(headers);
    int i = 0;
    for (const Column& c : columns) {
        table->horizontalHeader()->setSectionResizeMode(i, QHeaderView::ResizeMode(c.resize_mode));
        if (c.width > 0) table->setColumnWidth(i, c.width);
        ++i;
    }
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    fit_columns(table);
}

QPushButton* styled_button(const QString& text, const char* object_name, const QString& style, int min_height) {
    auto* btn = new QPushButton(text);
    btn->setObjectName(object_name);
    btn->setCursor(Qt::PointingHandCursor);
    // The disabled rule selects the button by its object name, so that name must be set before
    // this line. It is appended after the caller's `style`.
    btn->setStyleSheet(style + QLatin1Char(' ') + disabled_button_rule(QStringLiteral("QPushButton#") + btn->objectName()));
    if (min_height > 0) btn->setMinimumHeight(min_height);
    return btn;
}

QPushButton* folder_button(const QString& name) {
    auto* btn = new QPushButton();
    btn->setIcon(QApplication::style()->standardIcon(QStyle::SP_DirOpenIcon));
    btn->setFixedWidth(36);
    // The button shows only an icon, so its spoken name has to come from `name`.
    serves_field(btn, name);
    return btn;
}

}  // namespace nimbex::remote_ui
