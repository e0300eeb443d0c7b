// The statistics page's two recent-transfer lists: the ten newest uploads and downloads, one
// framed row each (name, size, status mark, date and time), rebuilt from the database on every
// refresh.
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "src/core/database.h"
#include "src/gui/plain_text.h"
#include "src/gui/tabs/stats_palette.h"
#include "src/gui/tabs/stats_tab.h"
#include "src/gui/widgets/size_words.h"
#include "src/utils/text_format.h"

namespace nimbex {

using namespace stats_palette;

namespace {

const QString DASH = QStringLiteral("\u2014");

struct Twin {
    const char* empty_key;
    const char* name_field;
    const char* size_field;
    bool downloads;
};
constexpr Twin UPLOADS{"stats.no_uploads", "original_name", "original_size", false};
constexpr Twin DOWNLOADS{"stats.no_downloads", "content_name", "download_size", true};

QString c(const char* colour) { return QString::fromLatin1(colour); }

// A number field: missing or null is nullopt; anything but a number cannot be shown.
std::optional<double> number(const Json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end() || it->is_null()) return std::nullopt;
    if (!it->is_number() || it->is_boolean()) throw std::runtime_error(std::string("not a number: ") + key);
    return it->get<double>();
}

QString text_field(const Json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end()) return QStringLiteral("?");
    return QString::fromStdString(it->is_string() ? it->get<std::string>() : json_value_text(*it));
}

// Local "%d.%m.%Y %H:%M" of the completion time, else the creation time; "—" for none.
QString time_text(const Json& rec) {
    double t = number(rec, "completed_at").value_or(0.0);
    if (t == 0) t = number(rec, "created_at").value_or(0.0);
    if (t == 0) return DASH;
    // Years 1 to 9999, as a local date can be written.
    if (!std::isfinite(t) || t < -62135596800.0 || t > 253402300799.0)
        throw std::runtime_error("time out of range: " + text::py_float(t));
    return QString::fromStdString(text::strftime_local("%d.%m.%Y %H:%M", t));
}

QLabel* row_label(const QString& text, const QString& style) {
    auto* label = new QLabel();
    set_plain_text(label, text);
    label->setStyleSheet(style);
    return label;
}

void build(StatsTab& page, QVBoxLayout* container, const Twin& twin) {
    // The old rows leave the layout at once and are deleted once the refresh is over.
    while (QLayoutItem* item = container->takeAt(0)) {
        // Hidden at once: until then it would still be drawn where it stood.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    std::vector<Json> records;
    try {
        if (!page._db) return;
        records = twin.downloads ? page._db->get_recent_downloads(10) : page._db->get_recent_uploads(10);
    } catch (...) {
        return;  // the list stays empty; the next refresh tries again
    }
    if (records.empty()) {
        auto* empty = new QLabel(page.ctx()._t(twin.empty_key));
        empty->setStyleSheet("color: " + c(_TEXT_DIM) + "; font-size: 12px; padding: 8px;");
        container->addWidget(empty);
        return;
    }
    for (const Json& rec : records) {
        auto frame = std::make_unique<QFrame>();
        // Labels are frames too: without "padding: 0" the row's padding would cut their fixed widths.
        frame->setStyleSheet("QFrame { background: " + c(_BG_DARK) + "; border: 1px solid " + c(_BORDER) +
                             "; border-radius: 6px; padding: 6px 12px; }QFrame > QLabel { border: none; background: "
                             "transparent; padding: 0; }");
        auto* row = new QHBoxLayout(frame.get());
        row->setContentsMargins(8, 4, 8, 4);
        row->setSpacing(12);

        auto* name = row_label(text_field(rec, twin.name_field), "color: " + c(_TEXT) + "; font-size: 12px;");
        name->setMinimumWidth(200);
        row->addWidget(name, 1);

        const auto size = number(rec, twin.size_field);
        QString size_text;
        if (twin.downloads)
            size_text = size && *size != 0 ? StatsTab::_format_bytes(*size) : DASH;
        else
            size_text = StatsTab::_format_bytes(size.value_or(0.0));
        size_text = size_words(page.ctx().translator, size_text);
        auto* size_label = row_label(size_text, "color: " + c(_TEXT_DIM) + "; font-size: 11px;");
        size_label->setFixedWidth(80);
        row->addWidget(size_label, 0);

        const QString status = text_field(rec, "status");
        QString mark = status;
        const char* colour = twin.downloads ? _RED : _YELLOW;
        if (status == QStringLiteral("completed")) {
            mark = QStringLiteral("\u2705");
            colour = _GREEN;
        } else if (twin.downloads && status == QString::fromLatin1(DOWNLOAD_WAITING)) {
            // Downloaded, its files waiting for their folder: no failure.
            mark = QStringLiteral("\u23F3");
            colour = _YELLOW;
        } else if (twin.downloads) {
            mark = QStringLiteral("\u274C");
        } else if (status == QStringLiteral("failed")) {
            mark = QStringLiteral("\u274C");
            colour = _RED;
        } else if (status == QStringLiteral("pending")) {
            mark = QStringLiteral("\u23F3");
        }
        auto* status_label = row_label(mark, "color: " + c(colour) + "; font-size: 12px;");
        // Where waiting files are, as the history says, shown as written.
        if (twin.downloads && status == QString::fromLatin1(DOWNLOAD_WAITING))
            status_label->setToolTip(text_field(rec, "error_message").toHtmlEscaped());
        status_label->setFixedWidth(30);
        row->addWidget(status_label);

        auto* time_label = row_label(time_text(rec), "color: " + c(_TEXT_DIM) + "; font-size: 11px;");
        time_label->setFixedWidth(120);
        row->addWidget(time_label);

        container->addWidget(frame.release());
    }
}

}  // namespace

void StatsTab::_build_history() { build(*this, _history_container, UPLOADS); }

void StatsTab::_build_dl_history() { build(*this, _dl_history_container, DOWNLOADS); }

}  // namespace nimbex
