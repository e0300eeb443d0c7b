#include "src/gui/widgets/toggle_switch.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>

#include "src/gui/widgets/accessible_face.h"

namespace nimbex {

namespace {

// Qt describes a check box by its style's click area, which for the switch (no indicator, no text)
// is a dot at its centre: a magnifier would point there. This describes the switch as the check
// box it is, over the whole of what it draws.
class SwitchFace : public QAccessibleWidget {
public:
    explicit SwitchFace(ToggleSwitch* sw) : QAccessibleWidget(sw, QAccessible::CheckBox) {}

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = sw()->isChecked();
        s.pressed = sw()->isDown();
        return s;
    }
    QString text(QAccessible::Text t) const override {
        const QString text = QAccessibleWidget::text(t);
        return t == QAccessible::Name && text.isEmpty() ? sw()->text() : text;
    }
    QStringList actionNames() const override { return {toggleAction()}; }
    void doAction(const QString& action) override {
        if (action == toggleAction() || action == pressAction()) sw()->click();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    ToggleSwitch* sw() const { return static_cast<ToggleSwitch*>(widget()); }
};

}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent, const QString& track_on, const QString& track_off,
                           const QString& knob_color, int width, int height)
    : QCheckBox(parent) {
    describe_as<ToggleSwitch, SwitchFace>();
    setFixedSize(width, height);
    setCursor(Qt::PointingHandCursor);
    _track_on = QColor(track_on);
    _track_off = QColor(track_off);
    _knob_color = QColor(knob_color);
    _knob_margin = 3;
    _knob_diameter = height - 2 * _knob_margin;
    _position = isChecked() ? 1.0 : 0.0;
    _animation = new QPropertyAnimation(this, "position", this);
    _animation->setDuration(150);
    _animation->setEasingCurve(QEasingCurve::InOutCubic);
    // Made before any page connects: the knob starts moving before other slots run.
    connect(this, &QCheckBox::stateChanged, this, &ToggleSwitch::_on_state_changed);
    setStyleSheet("QCheckBox { background: transparent; border: none; }QCheckBox::indicator { width: 0; height: 0; }");
}

void ToggleSwitch::setPosition(double pos) {
    _position = pos;
    update();
}

void ToggleSwitch::_on_state_changed(int state) {
    _animation->stop();
    _animation->setStartValue(_position);
    _animation->setEndValue(state != 0 ? 1.0 : 0.0);
    _animation->start();
}

void ToggleSwitch::checkStateSet() {
    QCheckBox::checkStateSet();
    if (signalsBlocked()) {
        _animation->stop();
        setPosition(isChecked() ? 1.0 : 0.0);
    }
}

bool ToggleSwitch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void ToggleSwitch::mouseReleaseEvent(QMouseEvent* event) {
    // The base handler is skipped (it would toggle a second time), so the pressed look is
    // cleared here.
    setDown(false);
    if (event->button() == Qt::LeftButton) setChecked(!isChecked());
}

QColor ToggleSwitch::track_color() const {
    auto mix = [this](int off, int on) { return static_cast<int>(off + (on - off) * _position); };
    return QColor(mix(_track_off.red(), _track_on.red()), mix(_track_off.green(), _track_on.green()),
                  mix(_track_off.blue(), _track_on.blue()), 255);
}

double ToggleSwitch::knob_x() const {
    return _knob_margin + _position * (width() - _knob_diameter - 2 * _knob_margin);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();
    const double radius = h / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(track_color());
    p.drawRoundedRect(QRectF(0, 0, w, h), radius, radius);
    const double x = knob_x();
    const double y = _knob_margin;
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(QRectF(x + 1, y + 1, _knob_diameter, _knob_diameter));
    p.setBrush(_knob_color);
    p.drawEllipse(QRectF(x, y, _knob_diameter, _knob_diameter));
}

}  // namespace nimbex
