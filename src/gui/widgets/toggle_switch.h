#pragma once
// The on/off switch: a pill track blending from dark to accent and a knob that slides in 150 ms.

#include <QCheckBox>
#include <QColor>

class QPropertyAnimation;

namespace nimbex {

class ToggleSwitch : public QCheckBox {
    Q_OBJECT
    Q_PROPERTY(double position READ position WRITE setPosition)
public:
    explicit ToggleSwitch(QWidget* parent = nullptr, const QString& track_on = "#00d4ff",
                          const QString& track_off = "#2a2a44", const QString& knob_color = "#ffffff",
                          int width = 48, int height = 24);

    // 0.0 off (knob left) to 1.0 on (knob right); values between while a transition runs.
    double position() const { return _position; }
    void setPosition(double pos);

    // The track colour drawn at the current position.
    QColor track_color() const;
    // Left edge of the knob at the current position.
    double knob_x() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    // A state set while signals are blocked never reaches the slot: the knob snaps to it here.
    void checkStateSet() override;

private Q_SLOTS:
    void _on_state_changed(int state);

private:
    QColor _track_on;
    QColor _track_off;
    QColor _knob_color;
    int _knob_margin = 3;
    int _knob_diameter;
    double _position = 0.0;
    QPropertyAnimation* _animation;
};

}  // namespace nimbex
