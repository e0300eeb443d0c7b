#pragma once
// Displays formatted upload speed: a bold accent label in B/s, KB/s, MB/s or GB/s, in the user's
// unit words.

#include <QLabel>

namespace nimbex {

class Translator;

class SpeedIndicator : public QLabel {
    Q_OBJECT
public:
    // English units without a translator; the translator must outlive the label.
    explicit SpeedIndicator(const Translator* words = nullptr, QWidget* parent = nullptr);

    // Update the displayed speed.
    void set_speed(double bytes_per_sec);
    static QString _format_speed(double bps);

private:
    const Translator* _words;
};

}  // namespace nimbex
