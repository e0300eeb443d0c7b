#pragma once
// Durations in the user's own time units: "2m 34s" in English, "2 мин 34 с" in Russian.
#include <QString>

namespace nimbex {

class Translator;

// Whole seconds below a minute, minutes and seconds below an hour, hours and minutes below a day,
// then days and hours. English units without a translator.
QString duration_words(const Translator* translator, double seconds);

}  // namespace nimbex
