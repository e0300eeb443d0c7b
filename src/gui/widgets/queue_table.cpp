/*
 * Shows tasks as rows whose select boxes, bars and buttons are painted by delegates rather than
 * being child widgets. Updates arrive by task id, are turned into a row and written to the model,
 * and the delegates read them back when painting. Clicks, keys and menu entries meet in the same
 * _on_..._clicked handlers; pause, play and delete end in a signal, and the receiver does the work
 * and reports back through the update and remove methods. Two maps beside the model keep each
 * task's pause flag and last known state, and must lose an id when its row goes.
 */
#include "src/gui/widgets/queue_table.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QSignalBlocker>
#include <QToolTip>

#include <algorithm>
#include <array>
#include <mutex>

#include "src/gui/accessible_names.h"
#include "src/gui/page_context.h"
#include "src/gui/plain_text.h"
#include "src/gui/widgets/column_fit.h"
#include "src/gui/widgets/progress_bar.h"
#include "src/gui/widgets/status_words.h"

namespace nimbex {

const QStringList QueueTable::COLUMNS = {"", "Name", "Size", "Status", "Progress", "Speed", "Actions"};

namespace {

using Col = QueueTableModel::Column;

// One look of a row button: background, glyph and border, plus the hover look where it has one.
struct ButtonPalette {
    QColor background, glyph, border;
    // While this is false the three hover colours are not read, so a look without a hover form may
    // leave them empty.
    bool hover = false;
    QColor hover_background, hover_glyph, hover_border;
};

// The colours of the row buttons and select boxes, in one place.
const ButtonPalette LOOK_DEFAULT{Qt::transparent, QColor("#8888aa"), QColor("#2a2a44"), true,
                                 QColor(0, 212, 255, 26), QColor("#00d4ff"), QColor("#00d4ff")};
// The two glowing looks have no hover form: they keep their colours under the pointer, so the
// state they show is not hidden by it.
const ButtonPalette LOOK_PLAY_GLOW{QColor(0, 230, 118, 38), QColor("#00e676"), QColor("#00e676"), false, {}, {}, {}};
const ButtonPalette LOOK_PAUSE_GLOW{QColor(255, 171, 0, 38), QColor("#ffab00"), QColor("#ffab00"), false, {}, {}, {}};
const ButtonPalette LOOK_DANGER{Qt::transparent, QColor("#ff5252"), QColor("#3a0a0a"), true,
                                QColor(255, 23, 68, 38), QColor("#ff1744"), QColor("#ff1744")};
const QColor BOX_BACKGROUND("#1a1a2e");
const QColor BOX_BORDER("#2a2a44");
const QColor BOX_ACCENT("#00d4ff");

constexpr int BUTTON_SIZE = 28;
constexpr int BUTTON_SPACING = 4;
constexpr int BOX_SIZE = 16;

// The looks come back from the model as plain integers, so a number that matches no enumerator
// also leaves the switch and gets the default look.
const ButtonPalette& palette_of(ButtonLook look) {
    switch (look) {
        case ButtonLook::PlayGlow: return LOOK_PLAY_GLOW;
        case ButtonLook::PauseGlow: return LOOK_PAUSE_GLOW;
        case ButtonLook::Default: break;
    }
    return LOOK_DEFAULT;
}

// The three 28 x 28 buttons of an Actions cell, centred in the cell inside margins 4, 2, 4, 2.
std::array<QRect, 3> button_rects(const QRect& cell) {
    // Painting, clicks, tooltips and action_button_rect all take their places from here, in the
    // order pause, play, delete. In a 120 x 40 cell at the origin the inner area is 112 x 36 and
    // the buttons take 3 * 28 + 2 * 4 = 92, so they start at x = 4 + 10 = 14, 46 and 78, with y =
    // 2 + 4 = 6.
    const QRect inner = cell.adjusted(4, 2, -4, -2);
    const int width = 3 * BUTTON_SIZE + 2 * BUTTON_SPACING;
    const int x0 = inner.x() + (inner.width() - width) / 2;
    const int y = inner.y() + (inner.height() - BUTTON_SIZE) / 2;
    std::array<QRect, 3> out;
    for (int i = 0; i < 3; ++i) out[static_cast<size_t>(i)] = QRect(x0 + i * (BUTTON_SIZE + BUTTON_SPACING), y, BUTTON_SIZE, BUTTON_SIZE);
    return out;
}

// Base of the painted columns. There is no widget inside a cell, so a subclass works out its look,
// its clicks and its tooltips from the cell's rectangle and the table's hover position. The table
// is the parent and so deletes the delegate.
class CellDelegate : public QStyledItemDelegate {
public:
    explicit CellDelegate(QueueTable* table) : QStyledItemDelegate(table), _table(table) {}

protected:
    // The cell's background (alternate colour, selection) as the view's style draws it, no text.
    void background(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
        QStyleOptionViewItem o(option);
        // This fills the option from the model, text and check mark included. Both are taken out
        // again below, or the style would draw its own content underneath what the subclass
        // paints.
        initStyleOption(&o, index);
        o.text.clear();
        o.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        const QWidget* w = option.widget;
        QStyle* style = w ? w->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &o, p, w);
    }
    // Shows `text` while the pointer stays inside `area`; true when the pointer is there.
    static bool tip(QHelpEvent* event, QAbstractItemView* view, const QRect& area, const QString& text) {
        if (!area.contains(event->pos())) return false;
        QToolTip::showText(event->globalPos(), plain_as_rich(text), view->viewport(), area);
        return true;
    }
    QueueTable* _table;
};

// The select box of a Select cell.
QRect box_rect(const QRect& cell) {
    // QRect's centre rounds down for an even size, which the + 1 makes up for. In a 40 x 40 cell
    // at the origin the centre is 19, so the box starts at 19 - 8 + 1 = 12 and ends at 27, leaving
    // 12 pixels on each side.
    return {cell.center().x() - BOX_SIZE / 2 + 1, cell.center().y() - BOX_SIZE / 2 + 1, BOX_SIZE, BOX_SIZE};
}

// Column 0: a select box drawn like the program's check boxes, centred; a click toggles it.
class SelectDelegate : public CellDelegate {
public:
    using CellDelegate::CellDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        background(p, option, index);
        const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        const QRect box = box_rect(option.rect);
        const bool hover = box.contains(_table->hover_pos());
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        p->setPen(QPen(checked || hover ? BOX_ACCENT : BOX_BORDER, 1));
        p->setBrush(checked ? BOX_ACCENT : BOX_BACKGROUND);
        // Moving the outline in by half a pixel puts the 1-pixel pen on whole pixels; on the edge
        // itself, antialiasing would smear it over two.
        p->drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        p->restore();
    }
    // The left button's release does the toggling, anywhere in the cell and not just on the box.
    // The double-click event is taken as handled so that the view does nothing of its own with it.
    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem&,
                     const QModelIndex& index) override {
        if (event->type() == QEvent::MouseButtonDblClick) return true;
        if (event->type() != QEvent::MouseButtonRelease) return false;
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
        _table->_on_tick_clicked(index.data(QueueTableModel::TaskIdRole).toInt());
        return true;
    }
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
        const QString named = _table->row_actions().name_with_key(QueueTable::TICK, index.row());
        // Off the box but still in the cell, a tip left from before is taken down. Returning true
        // keeps the default tooltip handling from running afterwards.
        if (!tip(event, view, box_rect(option.rect), named)) QToolTip::hideText();
        return true;
    }
};

// Column 4: the neon bar inside margins 4, 0, 4, 0 at its own height of 20.
class ProgressDelegate : public CellDelegate {
public:
    using CellDelegate::CellDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        background(p, option, index);
        const QRect inner = option.rect.adjusted(4, 0, -4, 0);
        // The bar keeps its height and is centred in the row: a row 40 high leaves (40 - 20) / 2 =
        // 10 pixels above it.
        const QRectF bar(inner.x(), inner.y() + (inner.height() - 20) / 2, inner.width(), 20);
        NeonProgressBar::paint_bar(*p, bar, index.data(QueueTableModel::ProgressRole).toDouble());
    }
};

// Column 6: pause, play and delete. A click is handed to the table once the mouse event is over,
// so a receiver may remove the row it came from.
class ActionsDelegate : public CellDelegate {
public:
    using CellDelegate::CellDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        background(p, option, index);
        const auto rects = button_rects(option.rect);
        const auto pause = static_cast<ButtonLook>(index.data(QueueTableModel::PauseLookRole).toInt());
        const auto play = static_cast<ButtonLook>(index.data(QueueTableModel::PlayLookRole).toInt());
        draw_button(p, rects[0], palette_of(pause), QString());  // the pause sign is drawn: fonts show it as a coloured emoji
        draw_button(p, rects[1], palette_of(play), QStringLiteral("\u25B6"));
        draw_button(p, rects[2], LOOK_DANGER, QStringLiteral("\u2715"));
    }
    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override {
        if (event->type() == QEvent::MouseButtonDblClick) return true;
        if (event->type() != QEvent::MouseButtonRelease) return false;
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() != Qt::LeftButton) return false;
        const auto rects = button_rects(option.rect);
        // The id is taken now because the index may no longer be valid, or may mean another row,
        // by the time the delayed call runs.
        const int id = index.data(QueueTableModel::TaskIdRole).toInt();
        QueueTable* table = _table;
        for (size_t i = 0; i < rects.size(); ++i) {
            if (!rects[i].contains(me->position().toPoint())) continue;
            // The table is the timer's context object, so the pending call is dropped if the table
            // is destroyed first. The lambda holds the table and not this delegate for the same
            // reason: it needs nothing else to be alive.
            QTimer::singleShot(0, table, [table, id, i] {
                if (i == 0) table->_on_pause_clicked(id);
                else if (i == 1) table->_on_play_clicked(id);
                else table->_on_delete_clicked(id);
            });
            return true;
        }
        // A release between or beside the buttons is not handled here and is left to the view.
        return false;
    }
    // Each button names what it does and its key.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
        const auto rects = button_rects(option.rect);
        // In the order of button_rects, since the same position picks both the rectangle and the
        // action. START belongs to the play button in the middle.
        const QString actions[] = {QueueTable::PAUSE, QueueTable::START, QueueTable::DELETE};
        for (size_t i = 0; i < rects.size(); ++i)
            if (tip(event, view, rects[i], _table->row_actions().name_with_key(actions[i], index.row()))) return true;
        QToolTip::hideText();
        return true;
    }

private:
    // Paints the frame first and the sign over it. An empty glyph stands for the pause sign. The
    // hover colours need both a look that has them and the pointer inside this very button, not
    // just in the cell.
    void draw_button(QPainter* p, const QRect& r, const ButtonPalette& look, const QString& glyph) const {
        const bool hover = look.hover && r.contains(_table->hover_pos());
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        p->setPen(QPen(hover ? look.hover_border : look.border, 1));
        p->setBrush(hover ? look.hover_background : look.background);
        p->drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        QFont font = p->font();
        font.setPixelSize(14);
        p->setFont(font);
        const QColor ink = hover ? look.hover_glyph : look.glyph;
        if (glyph.isEmpty()) {
            // "⏸" as two bars.
            const QPointF c = QRectF(r).center();
            p->setPen(Qt::NoPen);
            p->setBrush(ink);
            // The bars mirror each other about the centre: the left one runs from -4.5 to -1.3 and
            // the right one from 1.3 to 4.5, which leaves a gap of 2.6.
            p->drawRoundedRect(QRectF(c.x() - 4.5, c.y() - 5.5, 3.2, 11), 1, 1);
            p->drawRoundedRect(QRectF(c.x() + 1.3, c.y() - 5.5, 3.2, 11), 1, 1);
        } else {
            p->setPen(ink);
            p->drawText(r, Qt::AlignCenter, glyph);
        }
        p->restore();
    }
};

// Word groups of a status text, tested in this order on its lower-cased form.
enum class StatusGroup { Finished, Running, Paused, Pending, Other };

// The order of the tests decides when a text holds words of several groups. "Upload failed"
// contains both "upload" and "failed", and comes out as Finished because that group is tried
// first.
StatusGroup group_of(const QString& status) {
    const QString s = status.toLower();
    auto any = [&s](std::initializer_list<const char*> words) {
        for (const char* w : words) {
            if (s.contains(QLatin1String(w))) return true;
        }
        return false;
    };
    if (any({"done", "complete", "finished", "error", "failed"})) return StatusGroup::Finished;
    if (any({"upload", "pack", "par2", "processing"})) return StatusGroup::Running;
    if (s.contains(QLatin1String("pause"))) return StatusGroup::Paused;
    if (s.contains(QLatin1String("pending"))) return StatusGroup::Pending;
    return StatusGroup::Other;
}

// The group of a task's own state: what the row shows, whatever words report it.
StatusGroup group_of(TaskStatus state) {
    switch (state) {
        case TaskStatus::COMPLETED:
        case TaskStatus::FAILED:
        case TaskStatus::QUARANTINED:
        case TaskStatus::CANCELLED: return StatusGroup::Finished;
        case TaskStatus::PACKING:
        case TaskStatus::GENERATING_PAR2:
        case TaskStatus::UPLOADING: return StatusGroup::Running;
        case TaskStatus::PAUSED: return StatusGroup::Paused;
        case TaskStatus::PENDING: return StatusGroup::Pending;
        // These two fall in the group for which update_task_row changes neither the buttons nor
        // the pause flag.
        case TaskStatus::WAITING:
        case TaskStatus::DUPLICATE: return StatusGroup::Other;
    }
    return StatusGroup::Other;
}

// The box over the select column: it shows whether all, none or some rows are ticked, and a press
// ticks all rows, or unticks them when all are ticked. Heard as checked, not checked or partly
// checked (Qt calls a partly checked box checked as well, and a screen reader says so).
class SelectAllBox : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

    void show_state(Qt::CheckState state) {
        // Ends the round trip too: a press ticks the rows, the rows report back through
        // _show_ticks, and the box already has that state, so nothing is set or announced twice.
        if (checkState() == state) return;
        setCheckState(state);
        QAccessible::State changed;
        // These flags say which parts of the state may have changed, not their new values; a
        // listener asks SelectAllFace::state() for those.
        changed.checked = true;
        changed.checkStateMixed = true;
        QAccessibleStateChangeEvent heard(this, changed);
        QAccessible::updateAccessibility(&heard);
    }

protected:
    // A partly checked box goes to checked, so a press with some rows ticked ticks the rest. Qt's
    // own cycle for a box with three states would go from unchecked to partly checked, which makes
    // no sense as a request to the rows.
    void nextCheckState() override { show_state(checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked); }
};

// Reports checked and partly checked as two separate facts, read from the box each time, and
// offers toggling as its one named action.
class SelectAllFace : public QAccessibleWidget {
public:
    explicit SelectAllFace(QCheckBox* box) : QAccessibleWidget(box, QAccessible::CheckBox) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        const Qt::CheckState tick = static_cast<QCheckBox*>(widget())->checkState();
        s.checkable = true;
        s.checked = tick == Qt::Checked;
        s.checkStateMixed = tick == Qt::PartiallyChecked;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        const QString own = QAccessibleWidget::text(t);
        // A box without an accessible name falls back on its visible text.
        return t == QAccessible::Name && own.isEmpty() ? static_cast<QCheckBox*>(widget())->text() : own;
    }
    QStringList actionNames() const override { return {toggleAction()}; }
    void doAction(const QString& action) override {
        // Goes through click(), so a screen reader's request takes the same path as the mouse:
        // nextCheckState, then stateChanged, then the rows.
        if (action == toggleAction() || action == pressAction()) static_cast<QCheckBox*>(widget())->click();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// Once, before the first box is made: Qt keeps the first description it makes of a widget.
void install_select_all_face() {
    static std::once_flag once;
    std::call_once(once, [] {
        QAccessible::installFactory([](const QString& class_name, QObject* object) -> QAccessibleInterface* {
            auto* box = dynamic_cast<SelectAllBox*>(object);
            // SelectAllBox has no Q_OBJECT, so Qt knows it by its base's class name. The
            // dynamic_cast is what tells it from ordinary check boxes, for which null leaves the
            // description to Qt.
            return box && class_name == QLatin1String("QCheckBox") ? new SelectAllFace(box) : nullptr;
        });
    });
}

// Narrower than the Finished group: "Upload failed" is finished as far as the buttons go, but must
// not be cleared away as completed. Used only for rows whose task state is not known.
bool reads_completed(const QString& status) {
    const QString s = status.toLower();
    return s.contains(QLatin1String("completed")) || s.contains(QLatin1String("done")) ||
           s.contains(QLatin1String("finished"));
}

}  // namespace

const QString QueueTable::TICK = QAccessibleActionInterface::toggleAction();
// These are ids that tie the declared actions to the tooltips, the menu and the spoken cell text.
// The words a user sees come from each action's name function.
const QString QueueTable::PAUSE = QStringLiteral("Pause");
const QString QueueTable::START = QStringLiteral("Start");
const QString QueueTable::DELETE = QStringLiteral("Delete");

QueueTable::QueueTable(QWidget* parent)
    : QTableView(parent), _model(new QueueTableModel(this)), _actions(this, _ctx) {
    install_table_accessible();
    setModel(_model);
    setAlternatingRowColors(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Long names and statuses end in "…" on one line; their tooltips show them whole.
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(40);

    QHeaderView* header = horizontalHeader();
    struct ColumnMode { QHeaderView::ResizeMode mode; int width; };
    // The name column takes whatever the others leave, so its width of 0 is never applied. The
    // fixed columns add up to 720 before any of them is widened.
    const ColumnMode modes[] = {{QHeaderView::Fixed, 40},  {QHeaderView::Stretch, 0}, {QHeaderView::Fixed, 100},
                                {QHeaderView::Fixed, 180}, {QHeaderView::Fixed, 180}, {QHeaderView::Fixed, 100},
                                {QHeaderView::Fixed, 120}};
    for (int c = 0; c < QueueTableModel::ColumnCount; ++c) {
        header->setSectionResizeMode(c, modes[c].mode);
        if (modes[c].mode == QHeaderView::Fixed) setColumnWidth(c, modes[c].width);
    }
    setItemDelegateForColumn(Col::Select, new SelectDelegate(this));
    setItemDelegateForColumn(Col::Progress, new ProgressDelegate(this));
    setItemDelegateForColumn(Col::Actions, new ActionsDelegate(this));
    // Without tracking, Qt sends move events only while a button is held, and the hover looks
    // would not follow the pointer.
    viewport()->setMouseTracking(true);

    install_select_all_face();
    _select_all_cb = new SelectAllBox();
    _select_all_cb->setStyleSheet("QCheckBox { background: transparent; }");
    connect(_select_all_cb, &QCheckBox::stateChanged, this, &QueueTable::_toggle_select_all);
    connect(_model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& first) {
        // Changes that start in another column cannot alter a tick, so they are spared the count
        // over all rows.
        if (first.column() == Col::Select) _show_ticks();
    });
    // The box compares ticked rows with all rows, so it can change with no tick touched: removing
    // the only unticked row of three leaves 2 of 2 and a checked box.
    connect(_model, &QAbstractItemModel::rowsInserted, this, &QueueTable::_show_ticks);
    connect(_model, &QAbstractItemModel::rowsRemoved, this, &QueueTable::_show_ticks);
    // A child of the header but not part of any header layout, so it has to be moved by hand
    // whenever a section changes size.
    _header_cb_widget = new QWidget(header);
    auto* cb_layout = new QHBoxLayout(_header_cb_widget);
    cb_layout->setContentsMargins(0, 0, 0, 0);
    cb_layout->setAlignment(Qt::AlignCenter);
    cb_layout->addWidget(_select_all_cb);
    connect(header, &QHeaderView::sectionResized, this, [this] { _reposition_header_cb(); });
    _reposition_header_cb();
    // The widths above are minimums: a translated header widens its column.
    fit_columns(this);

    // The row's actions, each with its key on the focused row; Tab and the arrows keep moving as
    // they do in any table. Taken by key, from the menu or by a screen reader, each is followed by
    // speech of what it did.
    auto declare = [this](const QString& id, const QKeySequence& key, std::function<QString(int task)> name,
                          std::function<void(int task)> act) {
        RowAction a;
        a.id = id;
        a.key = key;
        // The actions are called with a row, while the functions passed in work on a task. The id
        // is looked up at the moment of the call, and a row that no longer exists gives an empty
        // name and no action.
        a.name = [this, name](int row) {
            const std::optional<int> task = id_at_row(row);
            return task ? name(*task) : QString();
        };
        a.act = [this, act](int row) {
            if (const std::optional<int> task = id_at_row(row)) act(*task);
        };
        _actions.add(std::move(a));
    };
    declare(TICK, QKeySequence(Qt::Key_Space),
            [this](int task) { return _text(is_checked(task) ? "queue_table.act_untick" : "queue_table.act_tick"); },
            [this](int task) {
                _on_tick_clicked(task);
                // Heard as the box's new state where the keyboard is on the box, else said.
                if (currentIndex().column() != Col::Select)
                    _say(task, is_checked(task) ? "queue_table.said_ticked" : "queue_table.said_unticked");
            });
    declare(PAUSE, QKeySequence(Qt::CTRL | Qt::Key_P),
            [this](int task) { return _text(is_paused_flag(task) ? "queue_table.act_unpause" : "queue_table.act_pause"); },
            [this](int task) {
                _on_pause_clicked(task);
                // Read after the click has flipped the flag, so the words tell the new state,
                // while the name above, read before it, tells what the key will do.
                _say(task, is_paused_flag(task) ? "queue_table.said_paused" : "queue_table.said_unpaused");
            });
    declare(START, QKeySequence(Qt::CTRL | Qt::Key_S), [this](int) { return _text("queue_table.act_start"); },
            [this](int task) {
                _on_play_clicked(task);
                _say(task, "queue_table.said_started");
            });
    // The row goes: the keyboard moves on to the row that takes its place, which is heard.
    declare(DELETE, QKeySequence(Qt::Key_Delete), [this](int) { return _text("queue_table.act_delete"); },
            [this](int task) {
                // Taken before the click is handled, since a receiver may remove the row at once
                // and the current index would move.
                const QModelIndex at = currentIndex();
                _on_delete_clicked(task);
                // Once the page has removed it (it may ask first): on the row below, else the last.
                QTimer::singleShot(0, this, [this, row = at.row(), column = at.column()] {
                    if (!hasFocus() || task_count() == 0) return;
                    // With five rows and the last one deleted, row 4 becomes min(4, 3) = 3. If the
                    // row was not removed, the position stays the same and its cell is simply
                    // spoken again.
                    const QModelIndex next = _model->index(std::min(row, task_count() - 1), column);
                    if (currentIndex() != next) setCurrentIndex(next);
                    say_current_cell(this);
                });
            });
}

// Keeps the address of the context, and the status function set below refers to it as well, so the
// context must live as long as the table uses it. Until this is called, _context() supplies an
// empty one.
void QueueTable::set_texts(const PageContext& ctx) {
    _ctx = &ctx;
    if (!ctx.translator) return;
    // The first label is empty for the select column; the rest follow in column order.
    QStringList labels{QString()};
    for (const char* key : {"queue_table.col_name", "queue_table.col_size", "queue_table.col_status",
                            "queue_table.col_progress", "queue_table.col_speed", "queue_table.col_actions"})
        labels << ctx._t(key);
    _model->set_header_labels(labels);
    _select_all_cb->setAccessibleName(ctx._t("queue_table.select_all"));
    _model->set_status_display([&ctx](const QString& status) { return status_word(ctx, status); });
}

// An id may have been used before, so any pause flag and state left under it are dropped and the
// new row starts clear.
void QueueTable::add_task_row(int task_id, const QString& name, const QString& size_str) {
    _model->add(task_id, name, size_str);
    _task_paused.erase(task_id);
    _task_state.erase(task_id);
}

// Each argument can be left out on its own: an empty status or speed, or a negative progress,
// keeps what the row shows. An id with no row is ignored, so a late report for a removed task does
// nothing.
void QueueTable::update_task_row(int task_id, const QString& status, double progress, const QString& speed,
                                 std::optional<TaskStatus> state) {
    const int row = _model->row_of(task_id);
    if (row < 0) return;
    if (!status.isEmpty()) {
        _model->set_status(row, status);
        // A status that comes without a state also drops the old state. Otherwise completed_ids
        // would go on judging the new text by a state that belonged to an earlier one.
        if (state) _task_state[task_id] = *state;
        else _task_state.erase(task_id);
        // A known state outranks the words. Paused and Pending also write the pause flag, which
        // decides whether the next pause click asks to pause or to go on.
        switch (state ? group_of(*state) : group_of(status)) {
            case StatusGroup::Finished: _reset_buttons(task_id); break;
            case StatusGroup::Running: _set_looks(task_id, ButtonLook::PlayGlow, ButtonLook::Default); break;
            case StatusGroup::Paused:
                _task_paused[task_id] = true;
                _set_looks(task_id, ButtonLook::Default, ButtonLook::PauseGlow);
                break;
            case StatusGroup::Pending:
                _task_paused[task_id] = false;
                _set_looks(task_id, ButtonLook::Default, ButtonLook::Default);
                break;
            case StatusGroup::Other: break;
        }
    }
    // Zero is a real value and is written. NaN fails this comparison and leaves the bar as it was.
    if (progress >= 0) _model->set_progress(row, progress);
    if (!speed.isEmpty()) _model->set_speed(row, speed);
}

void QueueTable::remove_task_row(int task_id) {
    _model->remove_ids({task_id});
    _task_paused.erase(task_id);
    _task_state.erase(task_id);
}

void QueueTable::remove_selected() {
    // Collected before the removal, because the ticks disappear along with their rows and the maps
    // still have to be cleaned afterwards.
    const std::vector<int> ids = get_selected_ids();
    _model->remove_ids(ids);
    for (int id : ids) {
        _task_paused.erase(id);
        _task_state.erase(id);
    }
}

std::vector<int> QueueTable::completed_ids() const {
    std::vector<int> ids;
    for (int r = 0; r < _model->size(); ++r) {
        const int id = _model->at(r).id;
        const auto state = _task_state.find(id);
        // The words count only when no state is recorded: a row whose state is FAILED is not
        // completed even if its text says "done".
        const bool completed = state != _task_state.end() ? state->second == TaskStatus::COMPLETED
                                                          : reads_completed(_model->at(r).status);
        if (completed) ids.push_back(id);
    }
    return ids;
}

int QueueTable::remove_completed() {
    const std::vector<int> ids = completed_ids();
    _model->remove_ids(ids);
    for (int id : ids) {
        _task_paused.erase(id);
        _task_state.erase(id);
    }
    return static_cast<int>(ids.size());
}

// An id without a row gives nullopt rather than an empty string, so a row that has gone can be
// told from one with a blank text. The other optional lookups by task id do the same.
std::optional<QString> QueueTable::get_task_name(int task_id) const {
    const int row = _model->row_of(task_id);
    if (row < 0) return std::nullopt;
    return _model->at(row).name;
}

// Selected means ticked in the select box here, not highlighted in the view. The ids come in row
// order.
std::vector<int> QueueTable::get_selected_ids() const {
    std::vector<int> ids;
    for (int r = 0; r < _model->size(); ++r) {
        if (_model->at(r).checked) ids.push_back(_model->at(r).id);
    }
    return ids;
}

std::optional<int> QueueTable::row_of(int task_id) const {
    const int row = _model->row_of(task_id);
    return row < 0 ? std::nullopt : std::optional<int>(row);
}

std::optional<int> QueueTable::id_at_row(int row) const {
    if (row < 0 || row >= _model->size()) return std::nullopt;
    return _model->at(row).id;
}

std::vector<int> QueueTable::task_ids() const {
    std::vector<int> ids;
    ids.reserve(static_cast<size_t>(_model->size()));
    for (int r = 0; r < _model->size(); ++r) ids.push_back(_model->at(r).id);
    return ids;
}

std::optional<QString> QueueTable::status_text(int task_id) const {
    const int row = _model->row_of(task_id);
    return row < 0 ? std::nullopt : std::optional<QString>(_model->at(row).status);
}

std::optional<double> QueueTable::progress_value(int task_id) const {
    const int row = _model->row_of(task_id);
    return row < 0 ? std::nullopt : std::optional<double>(_model->at(row).progress);
}

std::optional<QString> QueueTable::speed_text(int task_id) const {
    const int row = _model->row_of(task_id);
    return row < 0 ? std::nullopt : std::optional<QString>(_model->at(row).speed);
}

bool QueueTable::is_checked(int task_id) const {
    const int row = _model->row_of(task_id);
    return row >= 0 && _model->at(row).checked;
}

void QueueTable::set_checked(int task_id, bool checked) {
    if (const int row = _model->row_of(task_id); row >= 0) _model->set_checked(row, checked);
}

std::optional<ButtonLook> QueueTable::play_look(int task_id) const {
    const int row = _model->row_of(task_id);
    return row < 0 ? std::nullopt : std::optional<ButtonLook>(_model->at(row).play);
}

std::optional<ButtonLook> QueueTable::pause_look(int task_id) const {
    const int row = _model->row_of(task_id);
    return row < 0 ? std::nullopt : std::optional<ButtonLook>(_model->at(row).pause);
}

// A task with no entry counts as not paused, so entries are needed only once a flag has been set.
bool QueueTable::is_paused_flag(int task_id) const {
    const auto it = _task_paused.find(task_id);
    return it != _task_paused.end() && it->second;
}

void QueueTable::clear_paused(int task_id) {
    const int row = _model->row_of(task_id);
    // Leaving early also keeps a flag from being stored for a task that has no row, which no
    // removal would clean up.
    if (row < 0) return;
    _task_paused[task_id] = false;
    // Only the pause button goes back to its default look; the play button keeps the one it has.
    // No signal is sent, unlike a click.
    _set_looks(task_id, _model->at(row).play, ButtonLook::Default);
}

// In viewport coordinates, and empty when the cell has no valid rectangle. The enumerator is used
// as a position, so ActionButton has to follow the order of button_rects.
QRect QueueTable::action_button_rect(int row, ActionButton which) const {
    const QRect cell = visualRect(_model->index(row, Col::Actions));
    if (!cell.isValid()) return {};
    return button_rects(cell)[static_cast<size_t>(which)];
}

void QueueTable::_toggle_select_all(int state) {
    // Partly checked describes the rows and asks nothing of them, so only the two full states are
    // passed on.
    if (state != Qt::PartiallyChecked) _model->set_all_checked(state == Qt::Checked);
}

void QueueTable::_show_ticks() {
    const size_t ticked = get_selected_ids().size();
    // Of three rows, none ticked gives unchecked, one or two partly checked, three checked. Zero
    // is tested first, so an empty table shows an unchecked box although 0 of 0 would also count
    // as all.
    const Qt::CheckState state = ticked == 0 ? Qt::Unchecked
                                 : ticked == static_cast<size_t>(_model->size()) ? Qt::Checked
                                                                                  : Qt::PartiallyChecked;
    // Without the blocker, setting the box would call _toggle_select_all and write the state back
    // to all rows. The screen reader is still told, since that does not go through a signal.
    const QSignalBlocker quiet(_select_all_cb);
    static_cast<SelectAllBox*>(_select_all_cb)->show_state(state);
}

void QueueTable::_reposition_header_cb() {
    QHeaderView* header = horizontalHeader();
    _header_cb_widget->setGeometry(header->sectionPosition(0), 0, header->sectionSize(0), header->height());
}

// The flag and the looks change before the signal goes out, so a receiver that asks sees the new
// state, and one that updates the row has the last word. A first click stores true and asks for a
// pause; the next stores false and asks to go on.
void QueueTable::_on_pause_clicked(int task_id) {
    const bool paused = is_paused_flag(task_id);
    _task_paused[task_id] = !paused;
    if (paused) {
        _set_looks(task_id, ButtonLook::Default, ButtonLook::Default);
        Q_EMIT task_unpause_requested(task_id);
    } else {
        _set_looks(task_id, ButtonLook::Default, ButtonLook::PauseGlow);
        Q_EMIT task_pause_requested(task_id);
    }
}

void QueueTable::_on_play_clicked(int task_id) {
    // Play ends a pause made with the pause button: the next pause click pauses again.
    _task_paused[task_id] = false;
    _set_looks(task_id, ButtonLook::PlayGlow, ButtonLook::Default);
    Q_EMIT task_resume_requested(task_id);
}

// This only asks. The row stays until one of the remove methods is called, so the receiver is free
// to refuse.
void QueueTable::_on_delete_clicked(int task_id) { Q_EMIT task_remove_requested(task_id); }

void QueueTable::_on_tick_clicked(int task_id) { set_checked(task_id, !is_checked(task_id)); }

const PageContext& QueueTable::_context() const {
    // One shared empty context, so callers get a reference that stays valid even before set_texts.
    static const PageContext none;
    return _ctx ? *_ctx : none;
}

QString QueueTable::_text(const char* key, const Json& values) const { return _context()._t(key, values); }

void QueueTable::_say(int task_id, const char* key) {
    const std::optional<QString> name = get_task_name(task_id);
    // The signal sent just before may have led to the row's removal; with no name left, nothing is
    // said.
    if (name) announce(this, _text(key, {{"name", name->toStdString()}}));
}

// Gives a screen reader words for every cell, since the box, bar and buttons are only painted. A
// row outside the model gives an empty text.
QString QueueTable::reader_cell(int row, int column) const {
    if (row < 0 || row >= _model->size()) return {};
    const QueueRow& r = _model->at(row);
    if (column == Col::Select) return name_for(_context(), _text("a11y.select"), r.name);
    // As the bar shows it.
    if (column == Col::Progress) return NeonProgressBar::value_text(r.progress);
    if (column == Col::Actions)
        return _text("queue_table.row_buttons", {{"pause", _actions.name_with_key(PAUSE, row).toStdString()},
                                                 {"start", _actions.name_with_key(START, row).toStdString()},
                                                 {"delete", _actions.name_with_key(DELETE, row).toStdString()}});
    // A row paused by its own button is paused, whatever its task's state still reads.
    if (column == Col::Status && is_paused_flag(r.id)) return status_word(_context(), QStringLiteral("Paused"));
    // A state's sign ("⏳", "⚠") is for the eye.
    return spoken_text(_model->index(row, column).data(Qt::DisplayRole).toString());
}

QString QueueTable::reader_header(int section) const {
    // The select-all box covers the first header section, whose label is empty.
    if (section == Col::Select) return _select_all_cb->accessibleName();
    return _model->headerData(section, Qt::Horizontal, Qt::DisplayRole).toString();
}

bool QueueTable::reader_checkable(int, int column) const { return column == Col::Select; }

bool QueueTable::reader_checked(int row, int column) const {
    // Goes through the id, so a row outside the model reads as not checked.
    const std::optional<int> id = id_at_row(row);
    return column == Col::Select && id && is_checked(*id);
}

// The menu is tied to the task id, not to the row, which may shift while the menu is open. The
// caller owns it, through the parent or otherwise.
QMenu* QueueTable::row_menu(int task_id, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("queueRowMenu");
    // Heard as the menu of this row.
    if (const std::optional<QString> name = get_task_name(task_id)) menu->setAccessibleName(*name);
    const std::optional<int> row = row_of(task_id);
    for (const RowAction& action : _actions.all()) {
        QAction* entry = menu->addAction(row ? _actions.name(action.id, *row) : QString());
        // Shown beside the entry; the table's own keys do the work.
        entry->setShortcut(action.key);
        entry->setShortcutContext(Qt::WidgetShortcut);
        // A menu may still offer a row that has gone since.
        connect(entry, &QAction::triggered, this, [this, id = action.id, task_id] {
            if (const std::optional<int> now = row_of(task_id)) _actions.act(id, *now);
        });
    }
    // Sent once the table's own entries are in and before the menu is returned, so a receiver can
    // add its entries below them.
    Q_EMIT row_menu_requested(task_id, menu);
    return menu;
}

void QueueTable::contextMenuEvent(QContextMenuEvent* event) {
    // From the keyboard the menu is the focused row's; from the mouse, the row under the pointer's.
    const bool by_key = event->reason() == QContextMenuEvent::Keyboard;
    // The pointer's position is mapped from the screen to the viewport, because indexAt counts
    // from there and not from the table's own corner, which includes the header.
    const QModelIndex index = by_key ? currentIndex() : indexAt(viewport()->mapFromGlobal(event->globalPos()));
    const std::optional<int> id = index.isValid() ? id_at_row(index.row()) : std::nullopt;
    if (!id) {
        // Away from any row the event is passed on, so a parent widget can still offer a menu of
        // its own.
        event->ignore();
        return;
    }
    // Must come before visualRect is read below; the focused row may be scrolled out of sight, and
    // the menu would open away from it.
    if (by_key) scrollTo(index);
    QMenu* menu = row_menu(*id, this);
    // popup returns at once, so the menu has to outlive this function and delete itself when
    // closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(by_key ? viewport()->mapToGlobal(visualRect(index).center()) : event->globalPos());
}

void QueueTable::_reset_buttons(int task_id) { _set_looks(task_id, ButtonLook::Default, ButtonLook::Default); }

// Takes the play look first, although the pause button is painted first. An id without a row is
// ignored.
void QueueTable::_set_looks(int task_id, ButtonLook play, ButtonLook pause) {
    if (const int row = _model->row_of(task_id); row >= 0) _model->set_looks(row, play, pause);
}

void QueueTable::showEvent(QShowEvent* event) {
    QTableView::showEvent(event);
    // The header's height may have changed since the constructor placed the box, with no section
    // resize to report it.
    _reposition_header_cb();
}

// The strip from the first to the last column, in viewport coordinates. Row -1, which stands for
// no current cell, gives an empty rectangle, and painting or updating that does nothing.
QRect QueueTable::_row_rect(int row) const {
    if (row < 0 || row >= _model->size()) return {};
    return visualRect(_model->index(row, Col::Select)).united(visualRect(_model->index(row, Col::Actions)));
}

void QueueTable::paintEvent(QPaintEvent* event) {
    // The cells are painted first so that the frame lies on top of them.
    QTableView::paintEvent(event);
    // The keys act on the focused row: it is framed while the table has the focus.
    if (!hasFocus()) return;
    const QRect row = _row_rect(currentIndex().row());
    if (row.isEmpty()) return;
    QPainter p(viewport());
    p.setPen(QPen(BOX_ACCENT, 1));
    p.setBrush(Qt::NoBrush);
    // A 1-pixel pen draws the right and bottom lines one pixel beyond the rectangle, so it is made
    // one smaller: a strip 720 wide has its right line at x = 719, still inside the row.
    p.drawRect(row.adjusted(0, 0, -1, -1));
}

void QueueTable::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    // The frame runs across the whole row, so both the row it leaves and the row it enters are
    // repainted, not just the two cells.
    viewport()->update(_row_rect(previous.row()));
    viewport()->update(_row_rect(current.row()));
}

void QueueTable::mouseMoveEvent(QMouseEvent* event) {
    const QPoint old = _hover_pos;
    // Stored before the repaints are asked for, as the delegates read hover_pos() when they paint.
    // Moving from one button to the next within a cell repaints that cell, clearing one look and
    // showing the other.
    _hover_pos = event->position().toPoint();
    // Only the cells under the old and the new position can change their hover look.
    for (const QPoint& pt : {old, _hover_pos}) {
        const QModelIndex i = indexAt(pt);
        if (i.isValid() && (i.column() == Col::Actions || i.column() == Col::Select)) viewport()->update(visualRect(i));
    }
    QTableView::mouseMoveEvent(event);
}

bool QueueTable::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Leave) {
        // The cell is looked up from the last position before that is reset. The new position lies
        // outside the viewport, so the cell is repainted without its hover look.
        const QModelIndex i = indexAt(_hover_pos);
        _hover_pos = QPoint(-1, -1);
        if (i.isValid()) viewport()->update(visualRect(i));
    }
    return QTableView::viewportEvent(event);
}

}  // namespace nimbex
