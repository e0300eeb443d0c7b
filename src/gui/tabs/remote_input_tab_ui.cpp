#include "src/gui/tabs/remote_input_tab_ui.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include "src/gui/accessible_names.h"
#include "src/gui/plain_text.h"
#include "src/gui/style_color.h"
#include "src/gui/widgets/card_page.h"
#include "src/gui/widgets/column_fit.h"

namespace nimbex::remote_ui {

namespace {

QString status_style(const QString& color) {
    return "color: " + color +
           "; font-size: 11px; padding: 10px; background: #0d0d1a; border: 1px solid #1e2a44; border-radius: 6px;";
}

bool switches(const QTableWidgetItem* item) { return item && (item->flags() & Qt::ItemIsUserCheckable); }

// Draws a switch cell's state as the program's check box, centred in the cell (a hidden check box
// lends the style sheet's look), and switches it on a click on the box.
class SwitchDelegate : public QStyledItemDelegate {
public:
    explicit SwitchDelegate(QTableWidget* table) : QStyledItemDelegate(table), _look(new QCheckBox(table)) {
        _look->setObjectName("feedSwitchLook");
        _look->hide();
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem cell(option);
        initStyleOption(&cell, index);
        cell.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        cell.text.clear();
        const QWidget* view = option.widget;
        (view ? view->style() : QApplication::style())->drawControl(QStyle::CE_ItemViewItem, &cell, p, view);
        if (!index.data(Qt::CheckStateRole).isValid()) return;
        QStyleOptionButton box;
        box.initFrom(_look);
        box.rect = box_rect(option.rect);
        box.state = QStyle::State_Enabled |
                    (index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
        if (option.state & QStyle::State_MouseOver) box.state |= QStyle::State_MouseOver;
        _look->style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, p, _look);
    }

    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        if (!(index.flags() & Qt::ItemIsUserCheckable)) return false;
        if (event->type() != QEvent::MouseButtonRelease) return false;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || !box_rect(option.rect).contains(mouse->position().toPoint())) return false;
        const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        return model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }

private:
    QRect box_rect(const QRect& cell) const {
        const int w = _look->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, _look);
        const int h = _look->style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, _look);
        return {cell.x() + (cell.width() - w) / 2, cell.y() + (cell.height() - h) / 2, w, h};
    }

    QCheckBox* _look;
};

// Space on a feed table switches the focused row, whichever of its cells has the focus; the
// keyboard's row is shown selected, so that it is seen which row Space switches.
class SwitchKey : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* obj, QEvent* event) override {
        auto* table = static_cast<QTableWidget*>(obj);
        if (event->type() == QEvent::FocusIn && static_cast<QFocusEvent*>(event)->reason() != Qt::MouseFocusReason) {
            // After the table's own handling, which picks the first row the first time.
            QMetaObject::invokeMethod(table, [table] {
                if (table->hasFocus() && table->currentRow() >= 0 && !table->selectionModel()->hasSelection())
                    table->selectRow(table->currentRow());
            }, Qt::QueuedConnection);
            return false;
        }
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Space || key->modifiers() != Qt::NoModifier) return false;
        QTableWidgetItem* item = table->item(table->currentRow(), 0);
        if (!switches(item)) return false;
        if (!key->isAutoRepeat()) item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        return true;
    }
};

QWidget* centred(QCheckBox* box) {
    auto* cell = new QWidget();
    // A screen reader meets the cell on its way to the box: it carries the box's name.
    cell->setAccessibleName(box->accessibleName());
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignCenter);
    layout->addWidget(box);
    return cell;
}

}  // namespace

void set_status(QLabel* label, const QString& text, const QString& color) {
    if (!label) return;
    set_plain_text(label, text);
    label->setStyleSheet(status_style(color));
}

QLabel* make_status(const QString& text) {
    auto* label = new QLabel();
    label->setWordWrap(true);
    set_status(label, text);
    return label;
}

void switch_column(QTableWidget* table, std::function<void(int row, bool on)> on_toggle) {
    table->setItemDelegateForColumn(0, new SwitchDelegate(table));
    table->installEventFilter(new SwitchKey(table));
    // Only a change of the state itself: placing a row's cell reports all its roles at once.
    QObject::connect(table->model(), &QAbstractItemModel::dataChanged, table,
                     [table, on_toggle = std::move(on_toggle)](const QModelIndex& first, const QModelIndex& last,
                                                               const QList<int>& roles) {
                         if (first.column() > 0 || !roles.contains(Qt::CheckStateRole)) return;
                         for (int row = first.row(); row <= last.row(); ++row)
                             if (QTableWidgetItem* item = table->item(row, 0); switches(item))
                                 on_toggle(row, item->checkState() == Qt::Checked);
                     });
}

void set_switch(QTableWidget* table, int row, const QString& name, bool on) {
    auto* item = new QTableWidgetItem();
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    item->setData(Qt::AccessibleTextRole, name);
    table->setItem(row, 0, item);
}

QPushButton* delete_button(const QString& name, std::function<void()> on_click) {
    auto* btn = new QPushButton(QStringLiteral("\u2715"));
    btn->setObjectName("feedDeleteBtn");
    btn->setAccessibleName(name);
    btn->setStyleSheet(
        "QPushButton { color: #ff4444; background: #2a1a1a; border: 1px solid #ff4444; border-radius: 3px;"
        " font-weight: bold; font-size: 12px; padding: 2px; }"
        " QPushButton:hover { background: #ff4444; color: white; }"
        " QPushButton:focus { border-color: " + QString(CYAN) + "; }");
    QObject::connect(btn, &QPushButton::clicked, btn, [on_click = std::move(on_click)] { on_click(); });
    return btn;
}

QWidget* tick_cell(const QString& name) {
    auto* box = new QCheckBox();
    box->setObjectName("previewTickBox");
    box->setAccessibleName(name);
    return centred(box);
}

QCheckBox* tick_box(QTableWidget* table, int row) {
    QWidget* cell = table->cellWidget(row, 0);
    return cell ? cell->findChild<QCheckBox*>() : nullptr;
}

void lock_items(QTableWidget* table, std::initializer_list<int> columns) {
    for (int r = 0; r < table->rowCount(); ++r)
        for (int c : columns)
            if (QTableWidgetItem* item = table->item(r, c)) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
}

QSpinBox* make_spin(int min, int max, int value, const QString& suffix, const QString& special) {
    auto* spin = new QSpinBox();
    spin->setRange(min, max);
    spin->setValue(value);
    spin->setSingleStep(1);
    if (!suffix.isEmpty()) spin->setSuffix(suffix);
    if (!special.isEmpty()) spin->setSpecialValueText(special);
    return spin;
}

QHBoxLayout* form_row(std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout();
    // The fields share the width; a label between them keeps its own.
    for (QWidget* w : widgets) row->addWidget(w, qobject_cast<QLabel*>(w) ? 0 : 1);
    return row;
}

QVBoxLayout* feed_page(QWidget* page, const QString& heading, const char* heading_color, QTableWidget* table,
                       QPushButton* add_button) {
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->setSpacing(0);
    auto* splitter = new QSplitter(Qt::Vertical);
    splitter->setStyleSheet("QSplitter::handle { background: #1e2a44; height: 3px; }");

    auto* upper = new QWidget();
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
    splitter->addWidget(upper);

    auto* lower = new QWidget();
    QVBoxLayout* column = card_page::scrolling_column(lower, 10, QMargins(16, 8, 16, 16));
    column->parentWidget()->setStyleSheet("background: transparent;");
    splitter->addWidget(lower);
    // The upper pane starts at least 180 px high and tall enough for heading, full table and button;
    // height the window gains goes to the editor and preview, not to the space under the table.
    splitter->setSizes({std::max(180, upper->sizeHint().height()), 400});
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    page_layout->addWidget(splitter);
    return column;
}

void setup_feed_table(QTableWidget* table, std::initializer_list<Column> columns) {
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
    btn->setStyleSheet(style + QLatin1Char(' ') + disabled_button_rule(QStringLiteral("QPushButton#") + btn->objectName()));
    if (min_height > 0) btn->setMinimumHeight(min_height);
    return btn;
}

QPushButton* folder_button(const QString& name) {
    auto* btn = new QPushButton();
    btn->setIcon(QApplication::style()->standardIcon(QStyle::SP_DirOpenIcon));
    btn->setFixedWidth(36);
    serves_field(btn, name);
    return btn;
}

}  // namespace nimbex::remote_ui
