/*
 * Splits a duration into at most two neighbouring units by whole-number division, so what is
 * smaller is dropped, not rounded. Each part goes through the translator separately, or gets its
 * English letter when there is none.
 */
#include "src/gui/widgets/duration_words.h"

#include <cmath>
#include <string>

#include "src/i18n/translator.h"

namespace nimbex {

namespace {

struct Unit {
    const char* key;
    const char* english;
};
constexpr Unit SECONDS{"unit.seconds", "s"}, MINUTES{"unit.minutes", "m"}, HOURS{"unit.hours", "h"},
    DAYS{"unit.days", "d"};

QString amount(const Translator* translator, const Unit& unit, long long n) {
    const std::string text = translator ? translator->t(unit.key, {{"n", n}}) : std::to_string(n) + unit.english;
    return QString::fromStdString(text);
}

QString pair(const Translator* translator, const Unit& big, long long b, const Unit& small, long long s) {
    return amount(translator, big, b) + QLatin1Char(' ') + amount(translator, small, s);
}

}  // namespace

// 154.9 is cut to 154, giving 2 and 34. 90061 gives 1 day and, from the remaining 3661, 1 hour. A
// zero second part stays: 120 reads "2m 0s".
QString duration_words(const Translator* translator, double seconds) {
    const long long s = static_cast<long long>(std::trunc(seconds));
    if (s < 60) return amount(translator, SECONDS, s);
    if (s < 3600) return pair(translator, MINUTES, s / 60, SECONDS, s % 60);
    if (s < 86400) return pair(translator, HOURS, s / 3600, MINUTES, s % 3600 / 60);
    return pair(translator, DAYS, s / 86400, HOURS, s % 86400 / 3600);
}

}  // namespace nimbex
