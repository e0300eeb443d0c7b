#pragma once
// The dashboard's building blocks: the dark titled card every section sits in, and the task row
// of its lists, which a click, a key and a screen reader select.

#include <functional>

#include <QColor>
#include <QFrame>
#include <QString>

#include "src/gui/widgets/action_card.h"

class QLabel;
class QVBoxLayout;

namespace nimbex {

class Logger;
class NeonProgressBar;

// The logger all parts of the dashboard write to.
const Logger& dashboard_log();

class DashCard : public QFrame {
    Q_OBJECT
public:
    explicit DashCard(const QString& title = QString(), QWidget* parent = nullptr);
    // The card's column; builders put their rows and widgets into it.
    QVBoxLayout* card_layout() const { return _layout; }

private:
    QVBoxLayout* _layout;
};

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
    // The state in plain case, as a screen reader hears it (the badge shows it upper-cased, or a
    // failure's reason).
    QString state;
};

// A list row: name, size, progress bar and state badge. A press with any mouse button, Enter,
// Space and a screen reader's press select its task; the handler carries the task id by value and
// is replaced when the row shows another task. Heard as a radio button named by what it shows,
// checked while its task is the chosen one.
class DashRow : public ActionCard {
    Q_OBJECT
public:
    explicit DashRow(QWidget* parent = nullptr);

    int task_id() const { return _task_id; }
    void set_task(int task_id, std::function<void()> on_press);
    void set_content(const DashRowContent& content);
    // What a screen reader hears: the task as the row shows it, and what the badge's tooltip says.
    void set_heard(const QString& name, const QString& description);
    // Whether the row is heard from other facts than the last time it was asked; notes these.
    // A refresh that changes nothing a reader hears composes no text.
    bool hears_anew(const DashRowContent& content, int percent);
    // The width the badge needs with its current text, and the width of the badge column (at least
    // the widest badge of the list).
    int badge_width() const;
    void set_badge_column(int width);
    // The framed look of the chosen row (the style sheet's "selected" property), heard as checked.
    void set_selected(bool selected);
    bool is_selected() const { return property("selected").toBool(); }

    QString card_id() const override { return QString::number(_task_id); }
    void activate() override;

Q_SIGNALS:
    // The row took the keyboard focus.
    void focused();
    // An arrow, Home or End key pressed on the row: the list moves the focus.
    void stepped(int key);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    int _task_id = -1;
    std::function<void()> _on_press;
    QString _heard_name, _heard_size, _heard_state, _heard_detail;
    int _heard_percent = -1;
    QLabel* _name;
    QLabel* _size;
    NeonProgressBar* _bar;
    QLabel* _badge;
    QWidget* _badge_slot;
};

// Sets a style sheet only when it differs: a repeated set would polish the widget again.
void set_style(QWidget* widget, const char* style);
void set_style(QWidget* widget, const QString& style);

// Takes every item out of a layout; widgets go by deleteLater (a row may be running its own
// press handler).
void clear_layout(QLayout* layout);

}  // namespace nimbex
