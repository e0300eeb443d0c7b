#pragma once
// Displays formatted upload speed: a bold accent label in B/s, KB/s, MB/s or GB/s.

#include <QLabel>

namespace nimbex {

class SpeedIndicator : public QLabel {
    Q_OBJECT
public:
    explicit SpeedIndicator(QWidget* parent = nullptr);

    // Update the displayed speed.
    void set_speed(double bytes_per_sec);
    static QString _format_speed(double bps);
};

}  // namespace nimbex
