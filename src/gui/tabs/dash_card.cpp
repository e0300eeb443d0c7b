#include "src/gui/tabs/dash_card.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "src/core/logging_manager.h"
#include "src/gui/plain_text.h"
#include "src/gui/widgets/eliding_label.h"
#include "src/gui/widgets/progress_bar.h"

namespace nimbex {

const Logger& dashboard_log() {
    static const Logger l("src.gui.tabs.dashboard_tab");
    return l;
}

DashCard::DashCard(const QString& title, QWidget* parent) : QFrame(parent) {
    // The type selector keeps the rule off the card's children; style sheets spell a class in a
    // namespace with "--".
    setStyleSheet("nimbex--DashCard {   background-color: #13132a;   border: 1px solid #1e2a44;   border-radius: 10px; }");
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(20, 20, 20, 20);
    _layout->setSpacing(8);
    if (!title.isEmpty()) {
        // Style sheets know neither upper case nor letter spacing: the text and font carry them.
        auto* label = new QLabel(title.toUpper(), this);
        label->setObjectName("dashCardTitle");
        label->setStyleSheet(
            "color: #6688aa; font-size: 11px; font-weight: bold; letter-spacing: 1px; text-transform: uppercase; "
            "background: transparent; border: none;");
        QFont font = label->font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
        label->setFont(font);
        _layout->addWidget(label);
    }
}

DashRow::DashRow(QWidget* parent) : ActionCard(parent) {
    // The looks come from the list's style sheet, by object name and the "selected" property.
    setObjectName("dashListRow");
    setProperty("selected", false);
    set_choice(false);
    // The ring inside the row's rounded border, in the list's accent.
    set_focus_frame(QColor("#00d4ff"), 6);
    setFixedHeight(44);
    setCursor(Qt::PointingHandCursor);
    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(10, 4, 10, 4);
    lay->setSpacing(8);
    // A long name ends in "…" at the row's edge instead of widening the card; its tooltip shows it whole.
    _name = new ElidingLabel();
    _name->setObjectName("dashRowName");
    _size = new QLabel();
    _size->setObjectName("dashRowSize");
    _bar = new NeonProgressBar();
    _bar->setFixedSize(120, 14);
    _badge = new QLabel();
    _badge->setObjectName("dashRowBadge");
    _badge->setTextFormat(Qt::PlainText);
    _badge->setAlignment(Qt::AlignCenter);
    // The badge sits at the right of a slot as wide as the list's widest badge, so that sizes and
    // bars stay in one column when one row's state reads longer.
    _badge_slot = new QWidget();
    auto* slot = new QHBoxLayout(_badge_slot);
    slot->setContentsMargins(0, 0, 0, 0);
    slot->addStretch();
    slot->addWidget(_badge, 0, Qt::AlignVCenter);
    lay->addWidget(_name, 1);
    lay->addWidget(_size);
    lay->addWidget(_bar);
    lay->addWidget(_badge_slot);
    for (QWidget* w : std::initializer_list<QWidget*>{_name, _size, _bar, _badge, _badge_slot}) {
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
}

void DashRow::set_task(int task_id, std::function<void()> on_press) {
    _task_id = task_id;
    _on_press = std::move(on_press);
}

namespace {
void set_tooltip(QWidget* w, const QString& plain) {
    const QString tip = plain.isEmpty() ? QString() : plain_as_rich(plain);
    if (w->toolTip() != tip) w->setToolTip(tip);
}
}  // namespace

void DashRow::set_content(const DashRowContent& c) {
    // Names, paths and error texts come from outside: plain text, escaped tooltips.
    if (_name->text() != c.name) _name->setText(c.name);
    set_tooltip(_name, c.name_tooltip);
    if (_size->text() != c.size) _size->setText(c.size);
    if (_bar->value() != c.progress) _bar->setValue(c.progress);
    // A screen reader hears the bar as the task's progress.
    if (_bar->accessibleName() != c.name) _bar->setAccessibleName(c.name);
    if (_badge->text() != c.badge) _badge->setText(c.badge);
    // The width is the badge's least: a longer word in another language widens it.
    if (_badge->minimumWidth() != c.badge_width) _badge->setMinimumWidth(c.badge_width);
    set_style(_badge, QStringLiteral("color: %1; background: %2; font-size: 9px; font-weight: bold; border: 1px "
                                     "solid %1; border-radius: 3px; padding: 2px 4px;")
                          .arg(c.badge_color.name(), c.badge_background.name()));
    set_tooltip(_badge, c.badge_tooltip);
}

void DashRow::set_heard(const QString& name, const QString& description) {
    // Each change is announced to a screen reader: only a changed text is set.
    if (accessibleName() != name || accessibleDescription() != description) set_spoken(name, description);
}

bool DashRow::hears_anew(const DashRowContent& c, int percent) {
    if (_heard_percent == percent && _heard_name == c.name && _heard_size == c.size && _heard_state == c.state &&
        _heard_detail == c.badge_tooltip)
        return false;
    _heard_name = c.name;
    _heard_size = c.size;
    _heard_state = c.state;
    _heard_detail = c.badge_tooltip;
    _heard_percent = percent;
    return true;
}

int DashRow::badge_width() const { return std::max(_badge->minimumWidth(), _badge->sizeHint().width()); }

void DashRow::set_badge_column(int width) {
    if (_badge_slot->minimumWidth() != width) _badge_slot->setFixedWidth(width);
}

void DashRow::set_selected(bool selected) {
    if (is_selected() == selected) return;
    setProperty("selected", selected);
    set_choice(selected);
    style()->unpolish(this);
    style()->polish(this);
    update();
    // The row stays the same object: a screen reader learns the change as a button's tick.
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void DashRow::activate() {
    // A copy: the handler may give this row another task, and with it another handler.
    if (std::function<void()> press = _on_press) press();
}

void DashRow::mousePressEvent(QMouseEvent*) {
    // Any button selects; the press is the row's alone and goes no further.
    activate();
}

void DashRow::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const bool plain = !(event->modifiers() & ~Qt::KeypadModifier);
    if (plain && (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Home || key == Qt::Key_End)) {
        // Taken here: passed on, the key would scroll the list or the page instead.
        event->accept();
        Q_EMIT stepped(key);
        return;
    }
    ActionCard::keyPressEvent(event);
}

void DashRow::focusInEvent(QFocusEvent* event) {
    ActionCard::focusInEvent(event);
    Q_EMIT focused();
}

void set_style(QWidget* widget, const char* style) { set_style(widget, QString::fromUtf8(style)); }

void set_style(QWidget* widget, const QString& style) {
    if (widget->styleSheet() != style) widget->setStyleSheet(style);
}

void clear_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
}

}  // namespace nimbex
