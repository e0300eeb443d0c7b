/*
 * Builds the statistics page and keeps its numbers current. _setup_ui makes the widgets once and
 * stores the cards, charts and list layouts in members; _refresh_stats then refills them at the
 * end of set-up, on a change of period, from the timer and after a reset. A refresh reads the
 * statistics rows from the database, keeps those inside the chosen period, sums them into the
 * value cards, and hands the same rows to _build_charts before the two recent lists are rebuilt.
 * The members must therefore be set before the first refresh, and without a database the page
 * keeps its starting values.
 */
#include "src/gui/tabs/stats_tab.h"

#include <cmath>
#include <map>
#include <stdexcept>

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "src/core/database.h"
#include "src/core/logging_manager.h"
#include "src/gui/dialog_service.h"
#include "src/gui/shown_refresh.h"
#include "src/gui/tabs/bar_chart_widget.h"
#include "src/gui/tabs/stats_palette.h"
#include "src/gui/widgets/duration_words.h"
#include "src/gui/widgets/card_page.h"
#include "src/gui/widgets/size_words.h"
#include "src/utils/text_format.h"

namespace nimbex {

using namespace stats_palette;

namespace {

// Made on the first call, so it does not depend on the order in which static objects of the
// program are set up.
const Logger& logger() {
    static const Logger l("src.gui.tabs.stats_tab");
    return l;
}

// Turns a colour constant into a QString, so that + joins style sheet text instead of being
// applied to two plain char pointers.
QString c(const char* colour) { return QString::fromLatin1(colour); }
QString fixed(double v, int decimals) { return QString::fromStdString(text::fixed(v, decimals)); }
QString num(long long v) { return QString::fromStdString(std::to_string(v)); }

// A missing or null field counts as 0, and a fractional number is cut towards zero, so 3.9 gives
// 3. Other types throw, which ends the running refresh in the handler of _refresh_stats.
long long int_field(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number()) return static_cast<long long>(it->get<double>());
    throw std::runtime_error(std::string("not a number: ") + key);
}

// The same rules as int_field, but fractions are kept, as the sums of seconds need them.
double real_field(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return 0.0;
    if (it->is_number()) return it->get<double>();
    throw std::runtime_error(std::string("not a number: ") + key);
}

// A missing or non-text date gives empty text. That sorts before every real date, so the period
// filter in _refresh_stats drops such a row.
std::string date_field(const Json& row) {
    auto it = row.find("date");
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// 1024 cubed. The cards and the charts both divide by it, so a bar and a card mean the same by GB.
constexpr double kGiB = 1073741824.0;

}  // namespace

// The database pointer must be set before _setup_ui runs, because that call ends with the first
// refresh. The timer comes last and serves only the later ones.
StatsTab::StatsTab(const PageContext& ctx, QWidget* parent) : Page(ctx, parent), _db(ctx.database), _clock(text::now_epoch) {
    setObjectName("statsTab");
    _setup_ui();
    _refresh_timer = new QTimer(this);
    refresh_while_shown(_refresh_timer, this, [this] { _refresh_stats(); });
    _refresh_timer->start(5000);
}

// The caller places the returned card in a layout. Only the value label gets an object name:
// "cardValue" is how _setup_ui and _refresh_stats find it again, so a change of that name must be
// made in all three places.
QFrame* StatsTab::_stat_card(const QString& icon, const QString& title, const QString& value, const QString& accent,
                             QWidget* parent) {
    auto* card = new QFrame(parent);
    // QLabel derives from QFrame, so the first rule matches the labels too. The second takes the
    // border and background off them again; without it each label would be drawn as a box of its
    // own.
    card->setStyleSheet("QFrame { background: " + c(_BG_CARD) + "; border: 1px solid " + c(_BORDER) +
                        "; border-radius: 10px; padding: 14px; }QFrame > QLabel { border: none; background: "
                        "transparent; }");
    // The card fills the width of its column but keeps its own height when the page is taller than
    // its content.
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(4);
    auto* icon_label = new QLabel(icon, card);
    icon_label->setStyleSheet("font-size: 20px;");
    auto* title_label = new QLabel(title, card);
    title_label->setStyleSheet("color: " + c(_TEXT_DIM) + "; font-size: 11px; font-weight: bold;");
    auto* value_label = new QLabel(value, card);
    value_label->setObjectName("cardValue");
    value_label->setStyleSheet("color: " + accent + "; font-size: 22px; font-weight: bold;");
    layout->addWidget(icon_label);
    layout->addWidget(title_label);
    layout->addWidget(value_label);
    return card;
}

// Serves the charts and the recent lists alike: it supplies the frame and title, and the caller
// appends the content below. The layout must stay a QVBoxLayout, since the history lambda in
// _setup_ui casts to it.
QFrame* StatsTab::_chart_card(const QString& title, QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setStyleSheet("QFrame { background: " + c(_BG_CARD) + "; border: 1px solid " + c(_BORDER) +
                        "; border-radius: 10px; }QFrame > QLabel { border: none; background: transparent; }");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(8);
    auto* label = new QLabel(QStringLiteral("📈  ") + title, card);
    label->setStyleSheet("font-size: 14px; font-weight: bold; color: " + c(_ACCENT) + ";");
    layout->addWidget(label);
    return card;
}

void StatsTab::_setup_ui() {
    // Every part is made where it stays: a styled card moved later would be styled again with
    // all it holds.
    QVBoxLayout* col = card_page::scrolling_column(this);
    QWidget* content = col->parentWidget();

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(_t("stats.title"), content);
    title->setStyleSheet("font-size: 22px; font-weight: bold; color: " + c(_ACCENT) + ";");
    header->addWidget(title);
    header->addStretch();
    auto* period = new QLabel(_t("stats.period"), content);
    period->setStyleSheet("color: " + c(_TEXT_DIM) + "; font-size: 12px;");
    header->addWidget(period);
    _period_combo = new QComboBox(content);
    _period_combo->setObjectName("statsPeriod");
    // The order of these entries is binding: _get_period_days goes by the index and does not read
    // the data text. An entry added or moved here needs the same change there.
    for (const auto& [key, data] : {std::pair{"stats.period_7d", "7d"}, {"stats.period_30d", "30d"},
                                    {"stats.period_yearly", "yearly"}, {"stats.period_total", "total"}})
        _period_combo->addItem(_t(key), QString::fromLatin1(data));
    _period_combo->setFixedWidth(140);
    // Connected after the entries are added. The first addItem moves the index from -1 to 0 and
    // emits this signal, which would start a refresh before the cards exist.
    connect(_period_combo, &QComboBox::currentIndexChanged, this, [this] { _refresh_stats(); });
    header->addWidget(_period_combo);
    col->addLayout(header);

    // The upload and download sections share one grid, so that their cards stand in the same columns.
    auto* sections = new QGridLayout;
    sections->setHorizontalSpacing(12);
    sections->setVerticalSpacing(col->spacing());
    int grid_row = 0;
    // Spans the six columns that a row of cards fills. Every helper that places something must
    // move grid_row on, or two widgets would share a cell.
    auto full_width = [&](QWidget* w) { sections->addWidget(w, grid_row++, 0, 1, 6); };
    // A gap above is a contents margin: a style sheet margin would shift the title off the left edge.
    auto section = [&](const char* key, const char* colour, int gap_above) {
        auto* l = new QLabel(_t(key), content);
        l->setStyleSheet("font-size: 13px; font-weight: bold; color: " + c(colour) + "; letter-spacing: 2px;");
        l->setContentsMargins(0, gap_above, 0, 0);
        full_width(l);
    };
    // Takes the addresses of the card members, because the cards are made in here and the pointers
    // have no card to offer yet. Each entry holds the member, icon, title key, starting value and
    // value colour.
    auto card_row = [&](std::initializer_list<std::tuple<QFrame**, const char*, const char*, const char*, const char*>> cards) {
        int column = 0;
        for (const auto& [member, icon, key, value, colour] : cards) {
            *member = _stat_card(QString::fromUtf8(icon), _t(key), size_words(ctx().translator, value), c(colour),
                                 content);
            sections->addWidget(*member, grid_row, column);
            // Equal stretch for each column keeps the six cards equally entitled to spare width.
            sections->setColumnStretch(column++, 1);
        }
        // Moved on after the loop, as all cards of one call stand in the same grid row.
        ++grid_row;
    };
    // Sets the member through the reference. The chart is made without a parent; adding it to the
    // card's layout gives it one, and with it an owner.
    auto chart = [&](const char* key, BarChartWidget*& member, const char* start, const char* end) {
        QFrame* card = _chart_card(_t(key), content);
        member = new BarChartWidget(start, end);
        member->set_no_data_text(_t("stats.no_data"));
        card->layout()->addWidget(member);
        full_width(card);
    };

    // The order of these calls is the order on the page: uploads take grid rows 0 to 2 (title,
    // cards, chart) and downloads rows 3 to 5.
    section("stats.uploads", _ACCENT, 0);
    card_row({{&_ul_total, "📦", "stats.total_volume", "0 GB", _ACCENT},
              {&_ul_files, "📄", "stats.files", "0", _GREEN},
              {&_ul_failed, "❌", "stats.failed", "0", _RED},
              {&_ul_today, "📅", "stats.today", "0", _YELLOW},
              {&_ul_time, "⏱", "stats.upload_time", "0s", _ACCENT},
              {&_ul_speed, "⚡", "stats.avg_speed", "0 MB/s", _GREEN}});
    chart("stats.upload_volume", _ul_chart, "#0f3460", _ACCENT);
    section("stats.downloads", _PURPLE, 8);
    card_row({{&_dl_total, "📦", "stats.total_volume", "0 GB", _PURPLE},
              {&_dl_files, "📄", "stats.files", "0", _GREEN},
              {&_dl_failed, "❌", "stats.failed", "0", _RED},
              {&_dl_today, "📅", "stats.today", "0", _YELLOW},
              {&_dl_time, "⏱", "stats.download_time", "0s", _PURPLE},
              {&_dl_speed, "⚡", "stats.avg_speed", "0 MB/s", _GREEN}});
    chart("stats.download_volume", _dl_chart, "#3a1078", _PURPLE);
    col->addLayout(sections);
    // No time yet, in the user's units.
    for (QFrame* card : {_ul_time, _dl_time})
        card->findChild<QLabel*>("cardValue")->setText(_format_duration(0, ctx().translator));

    // The rows get a layout of their own inside the card. The list builder empties that layout on
    // each refresh, and would remove the card's title as well if it were given the outer one.
    auto history = [&](const char* key, QVBoxLayout*& member) {
        QFrame* card = _chart_card(_t(key), content);
        member = new QVBoxLayout;
        member->setSpacing(2);
        qobject_cast<QVBoxLayout*>(card->layout())->addLayout(member);
        col->addWidget(card);
    };
    history("stats.recent_uploads", _history_container);
    history("stats.recent_downloads", _dl_history_container);

    auto* reset_row = new QHBoxLayout;
    reset_row->addStretch();
    auto* reset = new QPushButton(_t("stats.reset_btn"), content);
    reset->setObjectName("statsResetBtn");
    reset->setCursor(Qt::PointingHandCursor);
    reset->setStyleSheet("QPushButton#statsResetBtn {  background: " + c(_BG_DARK) +
                         "; color: #ff5252;  border: 1px solid #3a0a0a; border-radius: 8px;  padding: 10px 24px; "
                         "font-size: 12px; font-weight: bold;}QPushButton#statsResetBtn:hover {  background: "
                         "rgba(255,82,82,0.15);  border-color: #ff5252; color: " +
                         c(_RED) + ";}");
    connect(reset, &QPushButton::clicked, this, &StatsTab::_reset_stats);
    reset_row->addWidget(reset);
    reset_row->addStretch();
    col->addLayout(reset_row);
    col->addStretch();
    // Must stay last, since it writes to the cards, charts and list layouts made above.
    _refresh_stats();
}

// The number also picks the chart's view in _build_charts: up to 30 gives days, up to 365 months,
// above that years. The total is a window too, of 9999 days or about 27 years, and the default
// case also covers an empty selection, index -1.
int StatsTab::_get_period_days() const {
    switch (_period_combo->currentIndex()) {
        case 0: return 7;
        case 1: return 30;
        case 2: return 365;
        default: return 9999;
    }
}

// Tests the largest unit first, with steps of 1024: 1610612736 bytes give "1.5 GB". There is no
// unit below KB, so 0 gives "0 KB". The unit is fixed text; callers pass the result through
// size_words with the translator.
QString StatsTab::_format_bytes(double b) {
    if (b >= 1099511627776.0) return fixed(b / 1099511627776.0, 2) + " TB";
    if (b >= kGiB) return fixed(b / kGiB, 1) + " GB";
    if (b >= 1048576.0) return fixed(b / 1048576.0, 0) + " MB";
    return fixed(b / 1024.0, 0) + " KB";
}

QString StatsTab::_format_duration(double seconds, const Translator* translator) {
    return duration_words(translator, seconds);
}

// An exception ends the refresh where it stands: parts not reached yet keep what they showed, and
// the next refresh starts again from the database.
void StatsTab::_refresh_stats() {
    if (!_db) return;
    try {
        const int days = _get_period_days();
        std::vector<Json> rows = _db->get_stats(days);
        // Rounds down to midnight: 1700000000 becomes 1699920000, the start of 2023-11-14. Taking
        // off multiples of 86400 then lands on midnight again, so each result names one date.
        const double today_naive = std::floor(text::naive_from_epoch(_now_epoch()) / 86400.0) * 86400.0;
        // Year first and zero-padded, so comparing the texts compares the dates. The rows' dates
        // must have this same form for the filter and the test for today to work.
        const std::string cutoff = text::strftime_naive("%Y-%m-%d", today_naive - days * 86400.0);
        const std::string today = text::strftime_naive("%Y-%m-%d", today_naive);
        std::vector<Json> filtered;
        filtered.reserve(rows.size());
        // Records are moved out, so rows must not be read after this loop; all that follows works
        // on filtered.
        for (auto& r : rows)
            if (date_field(r) >= cutoff) filtered.push_back(std::move(r));

        long long ul_bytes = 0, ul_files = 0, ul_failed = 0, dl_bytes = 0, dl_files = 0, dl_failed = 0;
        long long today_ul = 0, today_dl = 0, ul_timed = 0, dl_timed = 0;
        double ul_secs = 0, dl_secs = 0;
        // These sums are finished before the first card is changed, so a count that cannot be read
        // leaves the whole page as it was.
        for (const auto& r : filtered) {
            ul_bytes += int_field(r, "bytes_uploaded");
            ul_files += int_field(r, "files_uploaded");
            ul_failed += int_field(r, "files_failed");
            dl_bytes += int_field(r, "bytes_downloaded");
            dl_files += int_field(r, "files_downloaded");
            dl_failed += int_field(r, "downloads_failed");
            // The cards for today count files, not bytes.
            if (date_field(r) == today) {
                today_ul += int_field(r, "files_uploaded");
                today_dl += int_field(r, "files_downloaded");
            }
        }
        // A missing label throws, to be logged below, rather than being used as a null pointer.
        auto set = [](QFrame* card, const QString& text) {
            auto* label = card->findChild<QLabel*>("cardValue");
            if (!label) throw std::runtime_error("a value card has no value label");
            label->setText(text);
        };
        const Translator* words = ctx().translator;
        set(_ul_total, size_words(words, _format_bytes(static_cast<double>(ul_bytes))));
        set(_ul_files, num(ul_files));
        set(_ul_failed, num(ul_failed));
        set(_ul_today, num(today_ul));
        set(_dl_total, size_words(words, _format_bytes(static_cast<double>(dl_bytes))));
        set(_dl_files, num(dl_files));
        set(_dl_failed, num(dl_failed));
        set(_dl_today, num(today_dl));
        for (const auto& r : filtered) {
            ul_secs += real_field(r, "upload_seconds");
            dl_secs += real_field(r, "download_seconds");
        }
        set(_ul_time, _format_duration(ul_secs, ctx().translator));
        set(_dl_time, _format_duration(dl_secs, ctx().translator));
        for (const auto& r : filtered) {
            ul_timed += int_field(r, "timed_bytes_uploaded");
            dl_timed += int_field(r, "timed_bytes_downloaded");
        }
        // Speed divides the timed bytes, a separate sum from the total on the volume card, by the
        // seconds: 104857600 bytes in 20 seconds give 5.0 MB/s. With no seconds recorded it is 0,
        // which also avoids a division by zero.
        const double ul_avg = ul_secs > 0 ? static_cast<double>(ul_timed) / ul_secs / 1048576.0 : 0.0;
        const double dl_avg = dl_secs > 0 ? static_cast<double>(dl_timed) / dl_secs / 1048576.0 : 0.0;
        set(_ul_speed, size_words(words, fixed(ul_avg, 1) + " MB/s"));
        set(_dl_speed, size_words(words, fixed(dl_avg, 1) + " MB/s"));
        // Charts and lists come after the cards. An unreadable size or time in a recent record
        // throws out of the list builder, and by then the cards and charts are already filled.
        _build_charts(filtered, days);
        _build_history();
        _build_dl_history();
    } catch (const std::exception& e) {
        // Logged at debug level, since a lasting fault would come back with every refresh.
        logger().debug(std::string("Stats refresh error: ") + e.what());
    }
}

// Fills both charts from one pass, so their bars carry the same labels in the same order, oldest
// first. Expects rows already limited to the period.
void StatsTab::_build_charts(const std::vector<Json>& stats_rows, int days) {
    ChartSeries ul, dl;
    if (days <= 30) {
        std::map<std::string, const Json*> by_date;
        // Holds pointers into stats_rows, which must not change while the map is in use. If a date
        // occurs twice, the later row is the one drawn.
        for (const auto& r : stats_rows) by_date[date_field(r)] = &r;
        const double today_naive = std::floor(text::naive_from_epoch(_now_epoch()) / 86400.0) * 86400.0;
        // Walks the calendar rather than the rows, so a day without a row still gets its bar. With
        // 7 days and today the 14th, i runs from 6 to 0 and the labels from the 8th to the 14th.
        for (int i = days - 1; i >= 0; --i) {
            const double d = today_naive - i * 86400.0;
            const QString label = QString::fromStdString(text::strftime_naive("%d.%m", d));
            auto it = by_date.find(text::strftime_naive("%Y-%m-%d", d));
            // Stands in for a day without a row: int_field finds no key in it and gives 0. It
            // needs a name because row is a reference to it.
            const Json empty = Json::object();
            const Json& row = it == by_date.end() ? empty : *it->second;
            ul.emplace_back(label, static_cast<double>(int_field(row, "bytes_uploaded")) / kGiB);
            dl.emplace_back(label, static_cast<double>(int_field(row, "bytes_downloaded")) / kGiB);
        }
    } else {
        // The length of the date's start that forms a group: 7 turns "2023-11-14" into "2023-11",
        // 4 into "2023". The map sorts these keys, which puts them in order of time.
        const size_t key_len = days <= 365 ? 7 : 4;
        std::map<std::string, std::pair<long long, long long>> sums;
        for (const auto& r : stats_rows) {
            const std::string date = date_field(r);
            if (date.empty()) throw std::runtime_error("a statistics row has no date");
            auto& s = sums[date.substr(0, key_len)];
            s.first += int_field(r, "bytes_uploaded");
            s.second += int_field(r, "bytes_downloaded");
        }
        std::vector<std::pair<std::string, std::pair<long long, long long>>> keys(sums.begin(), sums.end());
        if (key_len == 7) {
            // A window of 365 days can touch 13 months: 2022-11-14 to 2023-11-14 has November at
            // both ends. The oldest is dropped, or two bars would both be labelled "11".
            if (keys.size() > 12) keys.erase(keys.begin(), keys.end() - 12);
        } else if (keys.empty()) {
            // With no rows at all, the view by years still shows the current year with a zero bar.
            // The view by months passes on an empty series instead.
            keys.push_back({text::strftime_local("%Y", _now_epoch()), {0, 0}});
        }
        for (const auto& [key, s] : keys) {
            // The month view leaves out the year: "2023-11" becomes "11".
            const QString label = QString::fromStdString(key_len == 7 ? key.substr(5) : key);
            ul.emplace_back(label, static_cast<double>(s.first) / kGiB);
            dl.emplace_back(label, static_cast<double>(s.second) / kGiB);
        }
    }
    // Fixed to GB, because every value above was divided by kGiB; the two must change together.
    const QString unit = unit_word(ctx().translator, SizeUnit::GB);
    _ul_chart->set_data(std::move(ul), unit);
    _dl_chart->set_data(std::move(dl), unit);
}

// Any answer but Yes leaves the data alone. The deletion cannot be undone from here, so nothing
// may touch the tables before that test.
void StatsTab::_reset_stats() {
    const auto answer = dialogs().message_with_captions(
        this, QMessageBox::Warning, _t("stats.reset_title"), _t("stats.reset_confirm"), _t("stats.reset_detail"),
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel,
        {{QMessageBox::Yes, _t("stats.reset_yes")}, {QMessageBox::Cancel, _t("stats.reset_cancel")}});
    if (answer != QMessageBox::Yes) return;
    try {
        if (!_db) return;
        // One scope: one transaction under the database's lock, so the three go together or not at all.
        _db->_cursor([](DbCursor& cur) {
            cur.execute("DELETE FROM stats");
            cur.execute("DELETE FROM uploads");
            cur.execute("DELETE FROM downloads");
        });
        logger().info("Statistics reset by user.");
        // Shows the emptied page at once instead of at the next timer tick. It handles its own
        // exceptions, so a failed refresh is not logged below as a failed reset.
        _refresh_stats();
    } catch (const std::exception& e) {
        // The failure goes to the log alone; the page is not refreshed here and keeps its present
        // numbers.
        logger().error(std::string("Stats reset error: ") + e.what());
    }
}

}  // namespace nimbex
