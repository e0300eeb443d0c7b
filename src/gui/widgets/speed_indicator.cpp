/*
 * The rate becomes English text first and size_words then swaps its unit, so number formatting
 * stays apart from translation.
 */
#include "src/gui/widgets/speed_indicator.h"

#include "src/gui/widgets/size_words.h"
#include "src/utils/text_format.h"

namespace nimbex {

// The base label is built before _words is set, so the first text uses the parameter.
SpeedIndicator::SpeedIndicator(const Translator* words, QWidget* parent)
    : QLabel(size_words(words, "0 B/s"), parent), _words(words) {
    setStyleSheet("color: #00d4ff; font-weight: bold; font-size: 14px;");
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void SpeedIndicator::set_speed(double bytes_per_sec) { setText(size_words(_words, _format_speed(bytes_per_sec))); }

QString SpeedIndicator::_format_speed(double bps) { return QString::fromStdString(text::short_speed(bps)); }

}  // namespace nimbex
