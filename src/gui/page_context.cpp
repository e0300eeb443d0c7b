/*
 * Turns keys into display text and hands out the dialog and desktop services, falling back to the
 * key without a translator and to a real service without an injected one.
 */
#include "src/gui/page_context.h"

#include "src/gui/desktop_opener.h"
#include "src/gui/dialog_service.h"
#include "src/gui/plural.h"
#include "src/i18n/translator.h"

namespace nimbex {

QString PageContext::_t(std::string_view key, const Json& values) const {
    if (!translator) return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
    return QString::fromStdString(translator->t(key, values));
}

QString PageContext::_shown(std::string_view key, std::string_view name) const {
    const QString text = _t(key);
    // A text equal to its key counts as untranslated, so without a translator the name "Custom"
    // comes back as "Custom".
    return text == QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()))
               ? QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))
               : text;
}

QString _tn(const PageContext& ctx, std::string_view key, long long count, const Json& values) {
    if (!ctx.translator) return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
    return QString::fromStdString(ctx.translator->tn(key, count, values));
}

DialogService& PageContext::dialog_service() const {
    // One static instance serves every context that has no injected service.
    static QtDialogService real;
    return dialogs ? *dialogs : real;
}

DesktopOpener& PageContext::desktop_opener() const {
    static SystemDesktopOpener real;
    return desktop ? *desktop : real;
}

}  // namespace nimbex
