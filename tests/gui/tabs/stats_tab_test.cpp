// The statistics page offscreen on a temporary database with its real schema and a fixed "today":
// refresh per period, number texts in any locale, chart series and geometry, reset.
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>

#include <fmt/format.h>

#include <QComboBox>
#include <QImage>
#include <QLabel>

#include "src/core/database.h"
#include "src/gui/tabs/bar_chart_widget.h"
#include "src/gui/tabs/stats_tab.h"
#include "src/i18n/translator.h"
#include "src/utils/text_format.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedDialogService;
using testing::ToolsTempDir;

// The tests read the real locale files from the source tree, so a changed translation or unit word
// there also changes the texts expected below.
const fs::path kLocales = fs::path(NIMBEX_TEST_SOURCE_DIR) / ".." / "src" / "i18n" / "locales";

// Seconds since the epoch of a local wall-clock time.
double local_epoch(int y, int m, int d, int hh = 12) {
    // Zero-initialised so that the fields not set below, such as the minutes and seconds, are 0
    // when mktime reads them.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = hh;
    // A negative value lets mktime work out whether daylight saving applies on that date. With 0,
    // a summer time could come out an hour off.
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

// Date text in the form the stats table stores, days_back days before epoch; a negative count
// gives a future date. Whole days of 86400 seconds are enough because the tests start from noon: a
// daylight saving change moves the result to 11:00 or 13:00, still on the same date.
std::string day(double epoch, int days_back) {
    return text::strftime_local("%Y-%m-%d", epoch - days_back * 86400.0);
}

// Each test gets its own fixture object, and with it an empty database in its own directory. Pages
// must not outlive the fixture: they hold a pointer to its database, translator and dialogs, and
// their clock reads its today.
class StatsPage : public ::testing::Test {
protected:
    // A QApplication has to exist before the first widget is built.
    void SetUp() override { testing::gui_app(); }

    std::unique_ptr<StatsTab> make_page() {
        PageContext c;
        c.database = &db;
        c.translator = &tr;
        c.dialogs = &dialogs;
        auto page = std::make_unique<StatsTab>(c);
        // The clock is set before the refresh because both the period's cutoff and the "today"
        // cards depend on it. With the real clock, the expected texts would change from day to
        // day.
        page->set_clock([this] { return today; });
        page->_refresh_stats();
        return page;
    }
    // Inserts one stats row. The keys of values are used as column names and must match the
    // schema; columns left out get their schema default, which lets a test name just the figures
    // it cares about.
    void add_row(const std::string& date, Json values) {
        std::vector<std::string> cols{"date"};
        // Kept parallel to cols: the nth placeholder is bound to the nth value, so both lists must
        // grow together.
        std::vector<Json> params{date};
        for (const auto& [k, v] : values.items()) {
            cols.push_back(k);
            params.push_back(v);
        }
        std::string sql = "INSERT INTO stats (";
        // Column names cannot be bound as parameters, so they go into the text while the values
        // stay bound. For date and files_uploaded the result is "INSERT INTO stats (date,
        // files_uploaded) VALUES (?, ?)", with the last bracket added at the execute call.
        for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + cols[i];
        sql += ") VALUES (";
        for (size_t i = 0; i < cols.size(); ++i) sql += i ? ", ?" : "?";
        db._cursor([&](DbCursor& c) { c.execute(sql + ")", params); });
    }
    // Texts of the twelve cards, six for uploads and then the same six for downloads. The expected
    // lists in the tests follow this order: total, files, failed, today, time, speed.
    static QStringList cards(StatsTab& p) {
        QStringList out;
        for (QFrame* f : {p._ul_total, p._ul_files, p._ul_failed, p._ul_today, p._ul_time, p._ul_speed, p._dl_total,
                          p._dl_files, p._dl_failed, p._dl_today, p._dl_time, p._dl_speed})
            out << f->findChild<QLabel*>("cardValue")->text();
        return out;
    }
    // The table name is joined into the SQL as it stands, so pass literal names.
    long long count(const char* table) {
        return db._cursor([&](DbCursor& c) { return c.execute(std::string("SELECT COUNT(*) AS n FROM ") + table).fetchone()->at("n").get<long long>(); });
    }

    // Declared before db because members are built in order and destroyed in reverse: the
    // directory exists before the database opens in it and is removed after the database has gone.
    ToolsTempDir tmp;
    Database db{tmp.path()};
    Translator tr{kLocales, "en"};
    ScriptedDialogService dialogs;
    // Noon, so that day() can step back by whole days without slipping onto a neighbouring date.
    double today = local_epoch(2026, 12, 15);
};

TEST_F(StatsPage, RefreshPerPeriodGivesTheExactCardTexts) {
    // A row on each of the last 8 days (the query's row limit cuts the oldest for 7 days), one
    // in the future, one exactly on the 30-day cutoff, timed bytes and seconds.
    for (int i = 0; i <= 7; ++i)
        add_row(day(today, i), {{"bytes_uploaded", 1073741824LL}, {"files_uploaded", 2}, {"files_failed", i == 0},
                                {"bytes_downloaded", 536870912LL}, {"files_downloaded", 1}, {"downloads_failed", 0},
                                {"upload_seconds", 256.0}, {"timed_bytes_uploaded", 536870912LL},
                                {"download_seconds", 90061.0}, {"timed_bytes_downloaded", 0}});
    // Two days ahead. It counts towards each period's totals but not towards the "today" cards,
    // which stay at 2 uploaded and 1 downloaded file.
    add_row(day(today, -2), {{"bytes_uploaded", 1048576LL}, {"files_uploaded", 1}});
    // The NULL byte count must add up as 0 and not spoil the sum.
    add_row(day(today, 30), {{"bytes_uploaded", 1536LL}, {"files_uploaded", 5}, {"bytes_downloaded", nullptr}});
    add_row(day(today, 400), {{"bytes_uploaded", 1099511627776LL * 3}, {"files_uploaded", 1}});
    auto page = make_page();

    // The sums behind the first case: six full rows and the future one give 6 * 2 + 1 = 13 files,
    // 6 * 256 = 1536 s = 25m 36s, and 512 MiB in 256 s = 2.0 MB/s. The download time is 6 * 90061
    // = 540366 s = 6d 6h. In the last case 3 TiB plus 8 GiB is 3.0078 TiB, shown as 3.01.
    struct Case {
        int index;
        QStringList expected;
    } cases[] = {
        // 7 rows delivered: the future one and today..5 days back.
        {0, {"6.0 GB", "13", "1", "2", "25m 36s", "2.0 MB/s", "3.0 GB", "6", "0", "1", "6d 6h", "0.0 MB/s"}},
        // 30 rows: all dated rows up to the inclusive cutoff; the 1536 bytes add nothing visible.
        {1, {"8.0 GB", "22", "1", "2", "34m 8s", "2.0 MB/s", "4.0 GB", "8", "0", "1", "8d 8h", "0.0 MB/s"}},
        {2, {"8.0 GB", "22", "1", "2", "34m 8s", "2.0 MB/s", "4.0 GB", "8", "0", "1", "8d 8h", "0.0 MB/s"}},
        {3, {"3.01 TB", "23", "1", "2", "34m 8s", "2.0 MB/s", "4.0 GB", "8", "0", "1", "8d 8h", "0.0 MB/s"}},
    };
    for (const auto& c : cases) {
        page->_period_combo->setCurrentIndex(c.index);  // refreshes at once
        EXPECT_EQ(cards(*page), c.expected) << c.index;
    }
    // Upload and download cards stand in the same columns, whatever their texts' widths.
    page->resize(1000, 1600);
    // Positions are compared only after the page has been shown and its events have run, since the
    // layout places the cards then.
    page->show();
    QCoreApplication::processEvents();
    // Both arrays list the cards in the same order, so index i names an upload card and the
    // download card expected under it.
    const QFrame* const uploads[] = {page->_ul_total, page->_ul_files, page->_ul_failed, page->_ul_today, page->_ul_time, page->_ul_speed};
    const QFrame* const downloads[] = {page->_dl_total, page->_dl_files, page->_dl_failed, page->_dl_today, page->_dl_time, page->_dl_speed};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(uploads[i]->x(), downloads[i]->x()) << i;
        EXPECT_EQ(uploads[i]->width(), downloads[i]->width()) << i;
    }
    page->hide();

    // The same texts whatever the number locale says.
    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    // A missing locale ends the test here, before anything has changed. From here to the restore
    // below, the checks are EXPECTs, which do not return early, so the old locale is put back for
    // the tests that follow in this process.
    ASSERT_TRUE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) << "the test command generates de_DE.UTF-8";
    for (const auto& c : cases) {
        page->_period_combo->setCurrentIndex(c.index);
        // Asks for the texts to be built again under the new locale, whether or not the index
        // change did so.
        page->_refresh_stats();
        EXPECT_EQ(cards(*page), c.expected) << "de_DE " << c.index;
    }
    std::setlocale(LC_NUMERIC, old.c_str());
}

TEST_F(StatsPage, EmptyTableAndBadRowsShowDefaultsAndNeverCrash) {
    auto page = make_page();
    EXPECT_EQ(cards(*page), (QStringList{"0 KB", "0", "0", "0", "0s", "0.0 MB/s", "0 KB", "0", "0", "0", "0s", "0.0 MB/s"}));
    // A failing query leaves the page as it was.
    add_row(day(today, 0), {{"bytes_uploaded", 2048LL}});
    // Renaming the table makes the query fail but keeps its row. The card must still say "0 KB"
    // after the refresh, and show the 2048 bytes as "2 KB" once the table has its name back.
    db._cursor([](DbCursor& c) { c.execute("ALTER TABLE stats RENAME TO stats_gone"); });
    page->_refresh_stats();
    EXPECT_EQ(cards(*page)[0], "0 KB");
    db._cursor([](DbCursor& c) { c.execute("ALTER TABLE stats_gone RENAME TO stats"); });
    page->_refresh_stats();
    EXPECT_EQ(cards(*page)[0], "2 KB");
}

TEST_F(StatsPage, FormattersFollowTheirTables) {
    // The unit is chosen before rounding, so one byte below a limit reads "1024 KB" and not "1
    // MB". KB and MB have no decimals, GB has one and TB two. Halves go to the even digit: 512
    // bytes are 0.5 KB and give 0, 1536 are 1.5 and give 2, 2560 are 2.5 and give 2.
    const std::pair<double, const char*> bytes[] = {{0, "0 KB"}, {512, "0 KB"}, {1023, "1 KB"}, {1536, "2 KB"},
                                                    {2560, "2 KB"}, {1048575, "1024 KB"}, {1048576, "1 MB"},
                                                    {1073741823, "1024 MB"}, {1610612736, "1.5 GB"},
                                                    {1099511627775.0, "1024.0 GB"}, {1099511627776.0, "1.00 TB"}};
    for (const auto& [b, text] : bytes) EXPECT_EQ(StatsTab::_format_bytes(b), text) << b;
    // Seconds are cut, not rounded (59.9 gives 59s), and at most the two largest units are shown:
    // 90061 s is one day, one hour, one minute and one second, but reads "1d 1h". The smaller of
    // the two stays even when it is 0.
    const std::pair<double, const char*> durations[] = {{0, "0s"},       {0.9, "0s"},       {59.9, "59s"},
                                                        {60, "1m 0s"},   {61, "1m 1s"},     {3599, "59m 59s"},
                                                        {3600, "1h 0m"}, {3661, "1h 1m"},   {86399, "23h 59m"},
                                                        {86400, "1d 0h"}, {90061, "1d 1h"}, {172800, "2d 0h"}};
    for (const auto& [s, text] : durations) {
        EXPECT_EQ(StatsTab::_format_duration(s), text) << s;
        EXPECT_EQ(StatsTab::_format_duration(s, &tr), text) << s;  // English through the translator
    }
    // Other languages use their own units, down to the empty card of a fresh page.
    struct Own {
        const char* lang;
        double seconds;
        QString text;
    };
    const Own own[] = {
        {"ru", 0, QStringLiteral("0 \u0441")},
        {"ru", 154, QStringLiteral("2 \u043C\u0438\u043D 34 \u0441")},
        {"ru", 3661, QStringLiteral("1 \u0447 1 \u043C\u0438\u043D")},
        {"ru", 90061, QStringLiteral("1 \u0434\u043D. 1 \u0447")},
        {"de", 154, QStringLiteral("2 min 34 s")},
        {"de", 90061, QStringLiteral("1 Tg. 1 h")},
    };
    for (const Own& o : own) {
        Translator lang(kLocales, o.lang);
        EXPECT_EQ(StatsTab::_format_duration(o.seconds, &lang), o.text) << o.lang << " " << o.seconds;
    }
    Translator russian(kLocales, "ru");
    PageContext c;
    c.translator = &russian;
    c.dialogs = &dialogs;
    // This page has no database set and is never refreshed, so its zero texts come from
    // construction and must already be in the page's language.
    StatsTab page(c);
    EXPECT_EQ(page._ul_time->findChild<QLabel*>("cardValue")->text(), QStringLiteral("0 \u0441"));
    EXPECT_EQ(page._dl_time->findChild<QLabel*>("cardValue")->text(), QStringLiteral("0 \u0441"));
}

// Volumes, speeds, the chart's unit and the recent rows' sizes read in the user's unit words; the
// figures stay as in English.
TEST_F(StatsPage, SizesAndSpeedsReadInTheLanguagesUnitWords) {
    struct Case {
        const char* lang;
        QStringList fresh;  // volume and speed cards of an empty page
        QStringList cards;  // with a day's figures
        const char* unit;
        const char* recent;  // 5 MiB
    };
    const Case cases[] = {
        {"de", {"0 KB", "0.0 MB/s"}, {"1.5 GB", "2.0 MB/s", "2 KB", "0.0 MB/s"}, "GB", "5 MB"},
        {"ru",
         {"0 КБ", "0.0 МБ/с"},
         {"1.5 ГБ", "2.0 МБ/с", "2 КБ", "0.0 МБ/с"},
         "ГБ",
         "5 МБ"},
        {"fr", {"0 Ko", "0.0 Mo/s"}, {"1.5 Go", "2.0 Mo/s", "2 Ko", "0.0 Mo/s"}, "Go", "5 Mo"},
    };
    // Upload volume and speed, then download volume and speed. The expected cards lists have the
    // same order; fresh holds just the upload pair.
    auto sized = [](StatsTab& p) {
        QStringList out;
        for (QFrame* f : {p._ul_total, p._ul_speed, p._dl_total, p._dl_speed})
            out << f->findChild<QLabel*>("cardValue")->text();
        return out;
    };
    // All languages share one database. Without the deletes, the second one would also count the
    // first one's row and show more than 1.5 GB.
    for (const Case& c : cases) {
        db._cursor([](DbCursor& cur) {
            cur.execute("DELETE FROM stats");
            cur.execute("DELETE FROM uploads");
        });
        Translator lang(kLocales, c.lang);
        PageContext ctx;
        ctx.database = &db;
        ctx.translator = &lang;
        ctx.dialogs = &dialogs;
        StatsTab page(ctx);
        page.set_clock([this] { return today; });
        // Read before any refresh, so these texts are the ones the constructor sets.
        const QStringList fresh = sized(page);
        EXPECT_EQ((QStringList{fresh[0], fresh[1]}), c.fresh) << c.lang;
        // 1610612736 bytes are 1.5 GiB, and 536870912 timed bytes in 256 s are 2 MiB/s. The
        // downloads have a volume but no timed seconds, so their speed must read 0.0.
        add_row(day(today, 0), {{"bytes_uploaded", 1610612736LL}, {"upload_seconds", 256.0},
                                {"timed_bytes_uploaded", 536870912LL}, {"bytes_downloaded", 2048LL}});
        db._cursor([](DbCursor& cur) {
            cur.execute("INSERT INTO uploads (original_name, original_size, file_hash, status, created_at, "
                        "completed_at) VALUES ('a.mkv', 5242880, 'h', 'completed', 100.0, 200.0)");
        });
        page._refresh_stats();
        EXPECT_EQ(sized(page), c.cards) << c.lang;
        EXPECT_EQ(page._ul_chart->unit(), QString::fromUtf8(c.unit)) << c.lang;
        QStringList recent;
        // Collects the text of each label on the page instead of finding the row's own one. That
        // works because no other figure inserted here comes to 5 MiB; keep it so when changing the
        // numbers.
        for (QLabel* l : page.findChildren<QLabel*>()) recent << l->text();
        EXPECT_TRUE(recent.contains(QString::fromUtf8(c.recent))) << c.lang << ": " << recent.join(" | ").toStdString();
    }
}

// Hands rows straight to _build_charts, so the grouping is tested without a query. The last
// argument is the period in days: 7 and 30 give one bar per day, 365 one per month, 9999 one per
// year.
TEST_F(StatsPage, ChartSeriesPerPeriod) {
    auto page = make_page();
    // Daily: zero-filled, oldest first, "dd.mm" labels.
    page->_build_charts({Json{{"date", day(today, 0)}, {"bytes_uploaded", 1073741824LL}, {"bytes_downloaded", nullptr}},
                         Json{{"date", day(today, 2)}, {"bytes_uploaded", 536870912LL}}},
                        7);
    const auto& ul = page->_ul_chart->data();
    ASSERT_EQ(ul.size(), 7u);
    EXPECT_EQ(ul.back().first, "15.12");
    EXPECT_EQ(ul.front().first, "09.12");
    EXPECT_EQ(ul.back().second, 1.0);
    // Index 6 is today, so index 4 is two days back: 512 MiB = 0.5 GB. Index 5 is the day between,
    // which has no row and must still have a bar of height 0.
    EXPECT_EQ(ul[4].second, 0.5);
    EXPECT_EQ(ul[5].second, 0.0);
    // The byte count is NULL in today's row and must chart as 0.
    EXPECT_EQ(page->_dl_chart->data().back().second, 0.0);
    EXPECT_EQ(page->_ul_chart->unit(), "GB");
    page->_build_charts({}, 30);
    EXPECT_EQ(page->_ul_chart->data().size(), 30u);

    // Monthly: the last 12 months that have rows, labels without the year.
    std::vector<Json> rows;
    // Thirteen months: m = 0 is December 2025, 1 to 12 are the months of 2026. Both Decembers
    // would be labelled "12", so they must be grouped by year and month. The first label "01"
    // shows that the older December was dropped.
    for (int m = 0; m < 13; ++m)
        rows.push_back(Json{{"date", m == 0 ? std::string("2025-12-15") : fmt::format("2026-{:02d}-15", m)},
                            {"bytes_uploaded", 1073741824LL * (m + 1)}});
    page->_build_charts(rows, 365);
    const auto& months = page->_ul_chart->data();
    ASSERT_EQ(months.size(), 12u);
    EXPECT_EQ(months.front().first, "01");
    EXPECT_EQ(months.back().first, "12");
    // Months without rows are not filled in, so no rows means no bars, unlike the daily series.
    page->_build_charts({}, 365);
    EXPECT_TRUE(page->_ul_chart->data().empty());

    // Yearly: every year with rows; an empty period gives the current year.
    page->_build_charts({}, 9999);
    ASSERT_EQ(page->_ul_chart->data().size(), 1u);
    EXPECT_EQ(page->_ul_chart->data()[0].first, "2026");
    // The years between 2012 and 2025 get no bars, while 2025 gets one although its row has no
    // byte count.
    page->_build_charts({Json{{"date", "2012-01-01"}, {"bytes_uploaded", 1}}, Json{{"date", "2025-05-05"}}}, 9999);
    EXPECT_EQ(page->_ul_chart->data().size(), 2u);
    EXPECT_EQ(page->_ul_chart->data()[0].first, "2012");
}

// Checks the geometry on its own, without a widget. In a chart of 400 by 220 the plot area runs
// from x = 55 to 385 and from y = 25 to 180, which makes it 330 wide and 155 high.
TEST(BarChartGeometry, AxisBarsCornersAndLabels) {
    struct Axis {
        double max;
        double axis;
        QStringList labels;
    } axes[] = {
        {0, 1.15, {"0.0", "0.3", "0.6", "0.9", "1.1"}},
        {9, 10.35, {"0.0", "2.6", "5.2", "7.8", "10"}},
        {100, 100 * 1.15, {"0.0", "29", "57", "86", "115"}},
        {0.05, 0.1, {"0.0", "0.0", "0.1", "0.1", "0.1"}},
    };
    for (const auto& a : axes) {
        const auto g = chart_geometry({{"a", a.max}}, "GB", 400, 220);
        EXPECT_DOUBLE_EQ(g.max_val, a.axis) << a.max;
        QStringList labels;
        for (const auto& l : g.grid) labels << l.label;
        EXPECT_EQ(labels, a.labels) << a.max;
        EXPECT_EQ(g.bars[0].has_value_label, a.max > 0);
    }
    // 0.05 is half of the shortest axis, 0.1, so the bar takes half of the 155 px.
    EXPECT_DOUBLE_EQ(chart_geometry({{"a", 0.05}}, "GB", 400, 220).bars[0].rect.height(), 155 / 2.0);
    EXPECT_EQ(chart_geometry({{"a", 0.05}}, "GB", 400, 220).grid[4].y, 25);
    EXPECT_EQ(chart_geometry({{"a", 0.05}}, "GB", 400, 220).grid[0].y, 180);

    ChartSeries thirty;
    for (int i = 0; i < 30; ++i) thirty.emplace_back(QString::number(i), 1.0);
    // 700 px less the margins leave 630, or 21 px for each of 30 bars. A bar fills 65% of its
    // slot, 13.65 px, with 3.675 px on either side. The value's box is 20 px wider than the bar
    // and the label's 10 px.
    const auto g = chart_geometry(thirty, "GB", 700, 220);
    ASSERT_EQ(g.bars.size(), 30u);
    EXPECT_DOUBLE_EQ(g.bars[0].rect.width(), 13.65);
    EXPECT_DOUBLE_EQ(g.bars[0].rect.left(), 55 + 3.675);
    EXPECT_DOUBLE_EQ(g.bars[1].rect.left(), 55 + 21 + 3.675);
    EXPECT_DOUBLE_EQ(g.bars[0].radius, 4);
    EXPECT_DOUBLE_EQ(g.bars[0].value_rect.width(), 33.65);
    EXPECT_DOUBLE_EQ(g.bars[0].label_rect.width(), 23.65);
    EXPECT_EQ(g.unit_text, "[GB]");

    // Rounded only when taller than two radii.
    ChartGeometry::Bar b;
    b.radius = 4;
    b.rect = QRectF(0, 0, 10, 8);
    b.rounded = b.rect.height() > 2 * b.radius;
    EXPECT_FALSE(b.rounded);
    // The bar "a" of 1.0 fixes the axis at 1.15, so a height in pixels can be turned back into a
    // value: h / 155 * 1.15. At 8 px, exactly two radii of 4, the corners must stay square; at 8.5
    // px they are round.
    const double h8 = 8.0 / 155.0 * (1.0 * 1.15);  // a value drawn exactly 8 px high
    EXPECT_FALSE(chart_geometry({{"a", 1.0}, {"b", h8}}, "GB", 400, 220).bars[1].rounded);
    const double h85 = 8.5 / 155.0 * 1.15;
    EXPECT_TRUE(chart_geometry({{"a", 1.0}, {"b", h85}}, "GB", 400, 220).bars[1].rounded);

    // Values have one decimal below 100 and none from there on. The choice is made before
    // rounding, which is why 99.95 reads "100.0" and 250.7 reads "251".
    const std::pair<double, const char*> values[] = {{99.9, "99.9"}, {99.95, "100.0"}, {250.7, "251"}, {0.04, "0.0"}};
    for (const auto& [v, text] : values) EXPECT_EQ(chart_geometry({{"a", v}}, "GB", 400, 220).bars[0].value_text, text);
    EXPECT_TRUE(chart_geometry({}, "GB", 400, 220).empty);
    const auto one = chart_geometry({{"a", 1}}, "GB", 400, 220);
    // A single bar's slot is the whole 330 px, of which 65% would be 214.5. The width is capped at
    // 40, and the bar stays centred in its slot.
    EXPECT_DOUBLE_EQ(one.bars[0].rect.width(), 40);
    EXPECT_DOUBLE_EQ(one.bars[0].rect.center().x(), 55 + 330 / 2.0);
}

TEST(BarChartGeometry, PaintsSomething) {
    // This test does not use the fixture, so it has to create the application itself before the
    // widget.
    testing::gui_app();
    BarChartWidget w("#0f3460", "#00d4ff");
    w.resize(500, 240);
    w.set_data({{"01.12", 1.5}, {"02.12", 0}, {"03.12", 3.25}});
    QImage img(w.size(), QImage::Format_ARGB32);
    // A new QImage has undefined contents. Filling it first makes each pixel that differs from
    // black one that the widget painted.
    img.fill(Qt::black);
    w.render(&img);
    int lit = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) lit += img.pixel(x, y) != qRgb(0, 0, 0);
    EXPECT_GT(lit, 1000);
}

TEST_F(StatsPage, ResetIsAllOrNothingAndOnlyOnYes) {
    db.add_upload("a.bin", 10, "hash-a");
    const long long up = db.add_upload("b.bin", 10, "hash-b");
    // The completed upload makes is_duplicate true, as asserted below. The end of the test relies
    // on that to show that a reset also forgets known hashes.
    db.update_upload_status(up, "completed");
    db.record_download("c", "c.nzb", 10, "completed");
    db.add_quarantine("q", "/q", std::nullopt, std::nullopt, 3);
    db._cursor([](DbCursor& c) { c.execute("INSERT INTO templates (name, engine, content, created_at) VALUES ('t', 'vb3', 'x', 0)"); });
    add_row(day(today, 0), {{"bytes_uploaded", 5000LL}});
    ASSERT_TRUE(db.is_duplicate("hash-b", "b.bin"));
    auto page = make_page();

    for (auto answer : {QMessageBox::Cancel, QMessageBox::NoButton}) {  // Cancel, then Escape (unscripted)
        // Nothing is queued for NoButton, so the dialog service gives its unscripted answer, which
        // stands for Escape and must count as a refusal.
        if (answer != QMessageBox::NoButton) dialogs.buttons.push_back(answer);
        page->_reset_stats();
        EXPECT_EQ(count("stats"), 1);
        EXPECT_EQ(count("uploads"), 2);
        EXPECT_EQ(count("downloads"), 1);
    }
    ASSERT_EQ(dialogs.calls_of("message").size(), 2u);
    EXPECT_EQ(dialogs.calls_of("message")[0].title, QString::fromStdString(tr.t("stats.reset_title")));

    // A delete that fails midway leaves all three tables whole.
    db._cursor([](DbCursor& c) {
        // The trigger makes the delete on downloads fail. Rows already deleted from the other
        // tables in the same reset must come back, which holds only if all the deletes share one
        // transaction.
        c.execute("CREATE TRIGGER no_dl_delete BEFORE DELETE ON downloads BEGIN SELECT RAISE(ABORT, 'kept'); END");
    });
    dialogs.buttons.push_back(QMessageBox::Yes);
    page->_reset_stats();
    EXPECT_EQ(count("stats"), 1);
    EXPECT_EQ(count("uploads"), 2);
    EXPECT_EQ(count("downloads"), 1);
    // Without this the confirmed reset below would fail as well.
    db._cursor([](DbCursor& c) { c.execute("DROP TRIGGER no_dl_delete"); });

    dialogs.buttons.push_back(QMessageBox::Yes);
    page->_reset_stats();
    EXPECT_EQ(count("stats"), 0);
    EXPECT_EQ(count("uploads"), 0);
    EXPECT_EQ(count("downloads"), 0);
    // Quarantine and templates are not statistics and must survive the reset.
    EXPECT_EQ(count("quarantine"), 1);
    EXPECT_EQ(count("templates"), 1);
    EXPECT_FALSE(db.is_duplicate("hash-b", "b.bin"));
    // The test does not refresh the page here, so the zero shows that the reset does it. Before,
    // the card stood for 5000 bytes.
    EXPECT_EQ(cards(*page)[0], "0 KB");
}

TEST_F(StatsPage, Screenshot) {
    testing::apply_app_style();
    for (int i = 0; i < 30; ++i)
        add_row(day(today, i), {{"bytes_uploaded", static_cast<long long>((i * 37 % 11 + 1) * 734003200LL)},
                                {"files_uploaded", i % 5 + 1}, {"files_failed", i % 7 == 0},
                                {"bytes_downloaded", static_cast<long long>((i * 13 % 7) * 1288490188LL)},
                                {"files_downloaded", i % 3}, {"upload_seconds", 600.0 + i * 10},
                                {"timed_bytes_uploaded", 734003200LL * 4}, {"download_seconds", 300.0},
                                {"timed_bytes_downloaded", 1288490188LL}});
    // A few transfers for the recent lists.
    db._cursor([&](DbCursor& c) {
        // 21:00 on the fixed day. The transfer times below count back from here.
        const double t = today + 3600 * 9;
        c.execute("INSERT INTO uploads (original_name, original_size, file_hash, status, created_at, completed_at)"
                  " VALUES ('Holiday.Photos.2025', 4509715660, 'h1', 'completed', ?, ?),"
                  " ('Backup.Documents', 734003200, 'h2', 'failed', ?, NULL),"
                  " ('Linux.Distro.ISO', 2147483648, 'h3', 'pending', ?, NULL)",
                  {t - 86400, t - 86000, t - 7200, t - 600});
        c.execute("INSERT INTO downloads (content_name, download_size, status, created_at, completed_at)"
                  " VALUES ('Open.Movie.Project', 7730941132, 'completed', ?, ?),"
                  " ('Audio.Book.Collection', 1288490188, 'downloading', ?, NULL)",
                  {t - 172800, t - 171000, t - 300});
    });
    auto page = make_page();
    // Index 1 is the 30-day period, which fits the 30 daily rows inserted above.
    page->_period_combo->setCurrentIndex(1);
    page->resize(1100, 1900);
    page->show();
    QCoreApplication::processEvents();
    // Checks that a picture was written, not what it shows.
    EXPECT_TRUE(fs::exists(testing::save_screenshot(page.get(), "stats")));
}

}  // namespace
}  // namespace nimbex
