/*
 * Translates units by looking each one up in a single five-row table. unit_word picks a row by
 * enum value, while size_words finds the units in a finished text by pattern, maps each back to
 * its row and asks unit_word for the replacement. The other overloads only convert the text type
 * and end in the QString one.
 */
#include "src/gui/widgets/size_words.h"

#include <array>

#include <QRegularExpression>

#include "src/i18n/translator.h"

namespace nimbex {

namespace {

struct Words {
    const char* english;
    const char* key;
    const char* speed_key;
};
// In the order of SizeUnit.
constexpr std::array<Words, 5> WORDS{{{"B", "unit.b", "unit.b_per_s"},
                                       {"KB", "unit.kb", "unit.kb_per_s"},
                                       {"MB", "unit.mb", "unit.mb_per_s"},
                                       {"GB", "unit.gb", "unit.gb_per_s"},
                                       {"TB", "unit.tb", "unit.tb_per_s"}}};

}  // namespace

QString unit_word(const Translator* translator, SizeUnit unit, bool per_second) {
    // The enum value is the row number, so MB (2) reads the third row; a new unit must take the
    // same place in both lists.
    const Words& w = WORDS[static_cast<size_t>(unit)];
    if (!translator) return QString::fromLatin1(w.english) + (per_second ? QStringLiteral("/s") : QString());
    return QString::fromStdString(translator->t(per_second ? w.speed_key : w.key));
}

QString size_words(const Translator* translator, const QString& text) {
    if (!translator) return text;
    // A unit right after a number and a blank, as a word of its own ("5 MBit" is no size).
    static const QRegularExpression unit(QStringLiteral("(?<=\\d) (B|KB|MB|GB|TB)(/s)?(?![\\w/])"));
    QString out;
    qsizetype at = 0;
    for (auto it = unit.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString word = m.captured(1);
        // This search has no end check: it stops because the pattern matches only words that WORDS
        // holds, so extend both together.
        size_t u = 0;
        while (QLatin1String(WORDS[u].english) != word) ++u;
        out += QStringView(text).mid(at, m.capturedStart() - at);
        // The match took in the blank before the unit, so it is put back here. "42.7 MB/s" gives u
        // = 2 and a filled second group, hence "unit.mb_per_s".
        out += QLatin1Char(' ') + unit_word(translator, static_cast<SizeUnit>(u), m.hasCaptured(2));
        at = m.capturedEnd();
    }
    out += QStringView(text).mid(at);
    return out;
}

QString size_words(const Translator* translator, std::string_view text) {
    return size_words(translator, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

QString size_words(const Translator* translator, const char* text) {
    return size_words(translator, std::string_view(text));
}

std::string size_words_utf8(const Translator* translator, std::string_view text) {
    return size_words(translator, text).toStdString();
}

}  // namespace nimbex
