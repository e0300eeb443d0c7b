/*
 * Turns a status into a translation key and asks the page context for its text. A failure with a
 * reason is handled before the table, since its tail varies; other statuses are looked up whole,
 * in lower case. A status the table lacks comes back with its original case.
 */
#include "src/gui/widgets/status_words.h"

#include <QHash>

#include "src/gui/page_context.h"

namespace nimbex {

namespace {

// Status (lower case) -> key. Upload states as the controller and the queue name them, download
// states as the download queue names them.
const QHash<QString, const char*>& status_keys() {
    // Keys must be written in lower case, because the lookup lowers the status first; a capital
    // letter here would never match. Several spellings may share one translation.
    static const QHash<QString, const char*> keys = {
        {"pending", "task_status.pending"},
        {"waiting", "task_status.waiting"},
        {"processing", "task_status.processing"},
        {"packing", "task_status.packing"},
        {"generating par2", "task_status.generating_par2"},
        {"par2", "task_status.par2"},
        {"uploading", "task_status.uploading"},
        {"completed", "task_status.completed"},
        {"duplicate", "task_status.duplicate"},
        {"failed", "task_status.failed"},
        {"paused", "task_status.paused"},
        {"quarantined", "task_status.quarantined"},
        {"cancelled", "task_status.cancelled"},
        {"downloading", "task_status.downloading"},
        {"queued", "task_status.queued"},
        {"extractwarn", "task_status.extract_warn"},
        {QStringLiteral("\u26A0 extraction"), "task_status.extract_warn"},
        {QStringLiteral("\u274C extraction"), "task_status.extract_failed"},
        {QStringLiteral("\u23F8 disk guard"), "task_status.disk_guard"},
        {"delivering", "task_status.delivering"},
        {QStringLiteral("\u23F3 waiting for room"), "task_status.waiting_room"},
        {QStringLiteral("\u23F3 waiting for folder"), "task_status.waiting_folder"},
        {QStringLiteral("\u26A0 incomplete"), "task_status.incomplete"},
    };
    return keys;
}

const QString FAILED_PREFIX = QStringLiteral("Failed: ");

}  // namespace

QString status_word(const PageContext& ctx, const QString& status) {
    if (!ctx.translator) return status;
    // Case counts here, unlike in the table. "Failed: disk full" passes "disk full" on as the
    // reason, while a bare "Failed" lacks the colon and blank and is found in the table.
    if (status.startsWith(FAILED_PREFIX))
        return ctx._t("task_status.failed_reason", {{"reason", status.mid(FAILED_PREFIX.size()).toStdString()}});
    const auto it = status_keys().find(status.toLower());
    return it == status_keys().end() ? status : ctx._t(it.value());
}

}  // namespace nimbex
