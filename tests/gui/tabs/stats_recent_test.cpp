// The statistics page's recent uploads and downloads on a real database: what each row shows, the
// empty lists, the ten-row limit, and failures that leave the other list alone.
#include <QFrame>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/core/database.h"
#include "src/gui/tabs/stats_tab.h"
#include "tests/gui/tabs/tab_test_util.h"

namespace nimbex {
namespace {

using testing::layout_widgets;

// Runs the test in UTC so that dates are fixed texts.
class StatsRecentTest : public testing::PageTest {
protected:
    StatsRecentTest() {
        const char* tz = std::getenv("TZ");
        if (tz) saved_tz = tz;
        had_tz = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ctx.database = &db;
    }
    ~StatsRecentTest() override {
        if (had_tz) ::setenv("TZ", saved_tz.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    void upload(const Json& name, const Json& size, const Json& status, const Json& created, const Json& completed) {
        db._cursor([&](DbCursor& c) {
            c.execute("INSERT INTO uploads (original_name, original_size, file_hash, status, created_at, completed_at)"
                      " VALUES (?, ?, 'h', ?, ?, ?)",
                      {name, size, status, created, completed});
        });
    }
    void download(const Json& name, const Json& size, const Json& status, const Json& created, const Json& completed) {
        db._cursor([&](DbCursor& c) {
            c.execute("INSERT INTO downloads (content_name, download_size, status, created_at, completed_at)"
                      " VALUES (?, ?, ?, ?, ?)",
                      {name, size, status, created, completed});
        });
    }
    // Each row's four texts, and the status mark's colour.
    static std::vector<std::vector<QString>> rows(QVBoxLayout* container) {
        std::vector<std::vector<QString>> out;
        for (QWidget* w : layout_widgets(container)) {
            std::vector<QString> texts;
            for (QLabel* l : w->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) texts.push_back(l->text());
            if (auto* label = qobject_cast<QLabel*>(w)) texts = {label->text()};
            if (!qobject_cast<QLabel*>(w)) {
                const QString style = w->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)[2]->styleSheet();
                texts.push_back(style.mid(style.indexOf('#'), 7));
            }
            out.push_back(texts);
        }
        return out;
    }

    std::string saved_tz;
    bool had_tz = false;
    Database db{dir.path()};
};

TEST_F(StatsRecentTest, RowsAsATable) {
    upload("pending.mkv", 0, "pending", 86400.0, nullptr);
    upload("<b>done</b>.iso", 1073741824LL * 3, "completed", 100.0, 86400.0 * 2 + 3600 * 13 + 60 * 5);
    upload("failed.bin", 2097152, "failed", 200.0, 0);
    upload("odd.bin", 1024, "quarantined", 300.0, 400.0);
    upload("case.bin", 1024, "Completed", 500.0, nullptr);
    download("dl-ok", 5242880, "completed", 100.0, 86400.0);
    download("dl-zero", 0, "completed", 200.0, nullptr);
    download("dl-null", nullptr, "failed", 300.0, 0);
    download("dl-other", 2048, "pending", 0.0, 0.0);
    // Downloaded, its files waiting for their folder: no failure, and the history says where.
    db._cursor([&](DbCursor& c) {
        c.execute("INSERT INTO downloads (content_name, download_size, status, created_at, error_message) VALUES "
                  "('dl-waits', 4096, ?, 400.0, 'the files wait in <b>/t</b>')",
                  {DOWNLOAD_WAITING});
    });
    StatsTab page(ctx);
    page._refresh_stats();
    using V = std::vector<std::vector<QString>>;
    // Newest creation first; the time is the completion time when there is one.
    EXPECT_EQ(rows(page._history_container),
              (V{{"pending.mkv", "0 KB", "\u23F3", "02.01.1970 00:00", "#ffab00"},
                 {"case.bin", "1 KB", "Completed", "01.01.1970 00:08", "#ffab00"},
                 {"odd.bin", "1 KB", "quarantined", "01.01.1970 00:06", "#ffab00"},
                 {"failed.bin", "2 MB", "\u274C", "01.01.1970 00:03", "#ff1744"},
                 {"<b>done</b>.iso", "3.0 GB", "\u2705", "03.01.1970 13:05", "#00e676"}}));
    EXPECT_EQ(layout_widgets(page._history_container)[4]->findChildren<QLabel*>()[0]->textFormat(), Qt::PlainText);
    // The date keeps its whole width (no padding of the row eats into it); a rebuild hides the old
    // rows at once.
    page.resize(900, 1800);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QWidget* first = layout_widgets(page._history_container)[0];
    QLabel* date = first->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)[3];
    EXPECT_EQ(date->contentsRect().width(), 120);
    page._refresh_stats();
    EXPECT_TRUE(first->isHidden());
    EXPECT_EQ(rows(page._dl_history_container),
              (V{{"dl-waits", "4 KB", "\u23F3", "01.01.1970 00:06", "#ffab00"},
                 {"dl-null", "\u2014", "\u274C", "01.01.1970 00:05", "#ff1744"},
                 {"dl-zero", "\u2014", "\u2705", "01.01.1970 00:03", "#00e676"},
                 {"dl-ok", "5 MB", "\u2705", "02.01.1970 00:00", "#00e676"},
                 {"dl-other", "2 KB", "\u274C", "\u2014", "#ff1744"}}));
    const auto marks = [&](int row) {
        return layout_widgets(page._dl_history_container)[row]
            ->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)[2]
            ->toolTip()
            .toStdString();
    };
    EXPECT_EQ(marks(0), "the files wait in &lt;b&gt;/t&lt;/b&gt;");
    EXPECT_EQ(marks(1), "");
}

TEST_F(StatsRecentTest, EmptyListsAndTheTenNewest) {
    StatsTab page(ctx);
    page._refresh_stats();
    EXPECT_EQ(rows(page._history_container), (std::vector<std::vector<QString>>{{"stats.no_uploads"}}));
    EXPECT_EQ(rows(page._dl_history_container), (std::vector<std::vector<QString>>{{"stats.no_downloads"}}));
    for (int i = 0; i < 25; ++i) upload(fmt::format("f{}", i), 1, "completed", 1000.0 + i, nullptr);
    page._refresh_stats();
    const auto shown = rows(page._history_container);
    ASSERT_EQ(shown.size(), 10u);
    EXPECT_EQ(shown.front()[0], "f24");
    EXPECT_EQ(shown.back()[0], "f15");
    // Two refreshes in a row leave only the second one's rows in the list.
    page._refresh_stats();
    EXPECT_EQ(layout_widgets(page._history_container).size(), 10u);
}

TEST_F(StatsRecentTest, AFailingQueryOrRecordLeavesTheOtherList) {
    download("dl", 1, "completed", 1.0, nullptr);
    for (int i = 0; i < 3; ++i) upload("u" + std::to_string(i), 1, "completed", 10.0 + i, nullptr);
    StatsTab page(ctx);
    page._refresh_stats();
    ASSERT_EQ(rows(page._dl_history_container).size(), 1u);
    // A time that no date can show, in the oldest record: the three rows before it stay, and the
    // downloads keep what the last refresh showed.
    upload("bad", 1, "completed", 9.0, 1e20);
    download("dl2", 1, "completed", 2.0, nullptr);
    page._refresh_stats();
    EXPECT_EQ(rows(page._history_container).size(), 3u);
    EXPECT_EQ(rows(page._dl_history_container).size(), 1u);
    // A failing upload query: the upload list stays empty without a label, downloads are built.
    db._cursor([](DbCursor& c) { c.execute("DROP TABLE uploads"); });
    page._build_history();
    page._build_dl_history();
    EXPECT_TRUE(layout_widgets(page._history_container).empty());
    EXPECT_EQ(rows(page._dl_history_container).size(), 2u);
}

}  // namespace
}  // namespace nimbex
