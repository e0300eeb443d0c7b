#pragma once
// Sizes and speeds in the user's own unit words: "1.50 GB" reads "1.50 ГБ" in Russian and
// "1.50 Go" in French. The number keeps the form the text kit gives it; only the unit is the
// language's. English words without a translator.
#include <string>
#include <string_view>

#include <QString>

namespace nimbex {

class Translator;

enum class SizeUnit { B, KB, MB, GB, TB };

// The word of `unit`; with `per_second` the word of a speed in that unit ("MB/s").
QString unit_word(const Translator* translator, SizeUnit unit, bool per_second = false);

// A size or speed text as the kit and the engine write it ("512 B", "1.50 GB", "42.7 MB/s",
// "1.2 / 3.4 GB") with each unit that follows a number in the user's words; the rest stays.
QString size_words(const Translator* translator, const QString& text);
QString size_words(const Translator* translator, std::string_view text);
QString size_words(const Translator* translator, const char* text);
// The same as UTF-8, for a placeholder of a translated text.
std::string size_words_utf8(const Translator* translator, std::string_view text);

}  // namespace nimbex
