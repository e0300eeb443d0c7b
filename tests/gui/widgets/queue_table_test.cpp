// The task table: columns and the select-all box, rows reset by a reused id, the status words
// and their button looks, pause / play sequences with their signals, removal and renumbering,
// and clicks on the drawn buttons and select boxes.
#include <QCheckBox>
#include <QHeaderView>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "src/gui/widgets/queue_table.h"
#include "tests/support/gui/gui_app.h"

namespace nimbex {
namespace {

using Look = ButtonLook;

// Every test first makes sure the application object exists, because Qt widgets cannot be built
// without one. Each test then builds its own table, so no rows, flags or ticks carry over from one
// test to the next.
class QueueTableTest : public ::testing::Test {
protected:
    void SetUp() override { testing::gui_app(); }

    // Clicks a drawn row button as a user would; the table acts once the event is over.
    static void click_button(QueueTable& table, int row, QueueTable::ActionButton which) {
        // The row is a position on screen, not a task id, and the rectangle is used in the
        // viewport's coordinates, which is why the click goes to the viewport and not to the
        // table. A failed assertion here leaves only this helper; the calling test runs on.
        const QRect r = table.action_button_rect(row, which);
        ASSERT_TRUE(r.isValid());
        QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, r.center());
        QCoreApplication::processEvents();
    }
    // The fixed columns take 40 + 100 + 180 + 180 + 100 + 120 = 720 px, so a width of 900 leaves
    // room for the stretching Name column and keeps the Actions buttons in view. Clicks and header
    // geometry need the window laid out, hence the wait until it is exposed.
    static void show(QueueTable& table) {
        table.resize(900, 400);
        table.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
    }
};

TEST_F(QueueTableTest, ColumnsHeaderBoxAndFirstRow) {
    QueueTable table;
    EXPECT_EQ(table.model()->columnCount(), 7);
    EXPECT_EQ(table.task_count(), 0);
    const QStringList labels{"", "Name", "Size", "Status", "Progress", "Speed", "Actions"};
    EXPECT_EQ(QueueTable::COLUMNS, labels);
    QHeaderView* h = table.horizontalHeader();
    // The -1 marks the Name column, whose width follows the window and so is not compared; the
    // loop checks only its resize mode.
    const int widths[] = {40, -1, 100, 180, 180, 100, 120};
    for (int c = 0; c < 7; ++c) {
        EXPECT_EQ(table.model()->headerData(c, Qt::Horizontal).toString(), labels[c]);
        EXPECT_EQ(h->sectionResizeMode(c), c == 1 ? QHeaderView::Stretch : QHeaderView::Fixed) << c;
        if (widths[c] > 0) {
            EXPECT_EQ(table.columnWidth(c), widths[c]) << c;
        }
    }
    EXPECT_TRUE(table.verticalHeader()->isHidden());
    EXPECT_EQ(table.verticalHeader()->defaultSectionSize(), 40);
    EXPECT_FALSE(table.select_all_box()->isChecked());
    show(table);
    // This comes after the show because the header's sections and the box placed over the first
    // one get their final geometry with the layout.
    EXPECT_EQ(table.header_box_widget()->geometry(), QRect(h->sectionPosition(0), 0, h->sectionSize(0), h->height()));

    table.add_task_row(7, "movie.mkv", "1.40 GB");
    EXPECT_EQ(table.row_of(7), 0);
    EXPECT_EQ(table.get_task_name(7), "movie.mkv");
    EXPECT_EQ(table.status_text(7), "Pending");
    EXPECT_EQ(table.speed_text(7), QString::fromUtf8("\u2014"));
    EXPECT_EQ(table.progress_value(7), 0.0);
    EXPECT_EQ(table.play_look(7), Look::Default);
    // A new row has no paused entry at all, which is a different state from an entry that holds
    // false.
    EXPECT_FALSE(table.has_paused_flag(7));
    // An unknown id gives an empty optional, so callers can tell a missing row from a task with an
    // empty name.
    EXPECT_EQ(table.get_task_name(8), std::nullopt);
    // Text cells cannot be edited: an edited status would mislead every reader of the row.
    for (int c = 1; c < 7; ++c) EXPECT_FALSE(table.model()->flags(table.model()->index(0, c)) & Qt::ItemIsEditable);
}

TEST_F(QueueTableTest, ReusedIdResetsItsRowInsteadOfLeavingAGhost) {
    QueueTable table;
    table.add_task_row(1, "a.bin", "1 KB");
    table.add_task_row(2, "b.bin", "2 KB");
    // Status, progress, speed and the tick are all moved off their starting values first, so that
    // anything the second add fails to reset would show.
    table.update_task_row(1, "Paused", 55.0, "3 MB/s");
    table.set_checked(1, true);
    table.add_task_row(1, "again.bin", "9 KB");
    EXPECT_EQ(table.task_count(), 2);
    // The reused id keeps its place in the order: it is neither appended again nor moved behind 2.
    EXPECT_EQ(table.task_ids(), (std::vector<int>{1, 2}));
    EXPECT_EQ(table.get_task_name(1), "again.bin");
    EXPECT_EQ(table.status_text(1), "Pending");
    EXPECT_EQ(table.progress_value(1), 0.0);
    EXPECT_EQ(table.pause_look(1), Look::Default);
    EXPECT_FALSE(table.is_checked(1));
    EXPECT_FALSE(table.is_paused_flag(1));
}

TEST_F(QueueTableTest, StatusWordsChooseTheButtonLooks) {
    struct Case {
        const char* before;  // a status applied first, to show what "unchanged" keeps
        const char* status;
        Look play, pause;
        int flag;  // -1 no entry, 0 false, 1 true
    };
    // Words are matched without regard to case, and a status with no known word leaves looks and
    // flag alone: "Artikel 12/40" after "Paused" keeps the pause glow and the flag. Looks and flag
    // are separate: "Uploading (paused)" after "Paused" moves the glow to play while the flag
    // stays 1. "pause pending" holds two known words, and the pause word decides.
    const Case cases[] = {
        {"", "Completed", Look::Default, Look::Default, -1},
        {"Uploading", "Failed: timeout", Look::Default, Look::Default, -1},
        {"Uploading", "Upload failed", Look::Default, Look::Default, -1},  // finished words win
        {"", "ERROR in stage", Look::Default, Look::Default, -1},
        {"", "Uploading", Look::PlayGlow, Look::Default, -1},
        {"", "Packing", Look::PlayGlow, Look::Default, -1},
        {"", "Generating PAR2", Look::PlayGlow, Look::Default, -1},
        {"", "Processing", Look::PlayGlow, Look::Default, -1},
        {"Paused", "Uploading (paused)", Look::PlayGlow, Look::Default, 1},  // running words before "pause"
        {"", "Paused", Look::Default, Look::PauseGlow, 1},
        {"", "pause pending", Look::Default, Look::PauseGlow, 1},
        {"Paused", "Pending", Look::Default, Look::Default, 0},
        {"Uploading", "Downloading", Look::PlayGlow, Look::Default, -1},  // "upload" is not in it
        {"Paused", "Artikel 12/40", Look::Default, Look::PauseGlow, 1},
    };
    for (const Case& c : cases) {
        QueueTable table;
        table.add_task_row(4, "x", "1 B");
        // An empty first status means the case starts from a freshly added row.
        if (*c.before) table.update_task_row(4, c.before);
        table.update_task_row(4, c.status);
        EXPECT_EQ(table.status_text(4), c.status) << c.status;
        EXPECT_EQ(table.play_look(4), c.play) << c.status;
        EXPECT_EQ(table.pause_look(4), c.pause) << c.status;
        // Folds two queries into one number: -1 when there is no entry, otherwise the stored flag
        // as 0 or 1. Asking for the entry first keeps "never paused" apart from "paused, then
        // cleared".
        const int flag = table.has_paused_flag(4) ? int(table.is_paused_flag(4)) : -1;
        EXPECT_EQ(flag, c.flag) << c.status;
    }
}

TEST_F(QueueTableTest, ProgressAndSpeedChangeOnlyTheirCells) {
    QueueTable table;
    table.add_task_row(1, "a", "1 B");
    table.update_task_row(1, "Uploading", 42.5, "1.5 MB/s");
    // An empty status, a negative progress and an empty speed each mean "leave this cell as it
    // is", so a caller can update one value without knowing the others.
    table.update_task_row(1, "", -1, "");
    EXPECT_EQ(table.status_text(1), "Uploading");
    EXPECT_EQ(table.progress_value(1), 42.5);
    EXPECT_EQ(table.speed_text(1), "1.5 MB/s");
    table.update_task_row(1, "", -0.5, "2.0 MB/s");
    EXPECT_EQ(table.progress_value(1), 42.5);
    EXPECT_EQ(table.speed_text(1), "2.0 MB/s");
    // Values above the range are clamped, 150 to 100, while negative ones are not clamped to 0 but
    // ignored.
    table.update_task_row(1, "", 150);
    EXPECT_EQ(table.progress_value(1), 100.0);
    // Zero is a real value and must reach the cell; only numbers below it stand for "unchanged".
    table.update_task_row(1, "", 0);
    EXPECT_EQ(table.progress_value(1), 0.0);
    // An id without a row changes nothing, not even the paused flag.
    table.update_task_row(99, "Paused", 10, "x");
    EXPECT_FALSE(table.has_paused_flag(99));
    EXPECT_EQ(table.task_count(), 1);
}

TEST_F(QueueTableTest, PauseAndPlaySequencesWithTheirSignals) {
    QueueTable table;
    show(table);
    table.add_task_row(5, "a", "1 B");
    // The spies count from here to the end of the test, so each expected count includes the
    // earlier clicks.
    QSignalSpy pause(&table, &QueueTable::task_pause_requested);
    QSignalSpy unpause(&table, &QueueTable::task_unpause_requested);
    QSignalSpy resume(&table, &QueueTable::task_resume_requested);
    using B = QueueTable::ActionButton;

    click_button(table, 0, B::Pause);
    EXPECT_EQ(pause.count(), 1);
    // The signal carries the task id 5, not the row number 0.
    EXPECT_EQ(pause.at(0).at(0).toInt(), 5);
    EXPECT_EQ(table.pause_look(5), Look::PauseGlow);
    click_button(table, 0, B::Pause);
    EXPECT_EQ(unpause.count(), 1);
    EXPECT_EQ(table.pause_look(5), Look::Default);
    click_button(table, 0, B::Pause);
    EXPECT_EQ(pause.count(), 2);

    // Play after a pause ends it: the next pause click pauses again instead of unpausing.
    click_button(table, 0, B::Play);
    EXPECT_EQ(resume.count(), 1);
    EXPECT_EQ(table.play_look(5), Look::PlayGlow);
    EXPECT_EQ(table.pause_look(5), Look::Default);
    EXPECT_FALSE(table.is_paused_flag(5));
    click_button(table, 0, B::Pause);
    EXPECT_EQ(pause.count(), 3);
    // The unpause count still at 1 shows that the last click was taken as a new pause.
    EXPECT_EQ(unpause.count(), 1);

    // A "Pending" status clears a flag set by the button too.
    table.update_task_row(5, "Pending");
    click_button(table, 0, B::Pause);
    EXPECT_EQ(pause.count(), 4);
}

TEST_F(QueueTableTest, RemovingTheMiddleRowRenumbersAndButtonsKeepTheirIds) {
    QueueTable table;
    show(table);
    table.add_task_row(1, "a", "1 B");
    table.add_task_row(2, "b", "1 B");
    table.add_task_row(3, "c", "1 B");
    table.update_task_row(2, "Paused");
    table.remove_task_row(2);
    // Ids 1, 2, 3 sat at rows 0, 1, 2; with 2 gone, 3 moves up to row 1, and both lookups, id to
    // row and row to id, must agree on it.
    EXPECT_EQ(table.row_of(1), 0);
    EXPECT_EQ(table.row_of(3), 1);
    EXPECT_EQ(table.row_of(2), std::nullopt);
    // The paused flag goes together with its row.
    EXPECT_FALSE(table.has_paused_flag(2));
    EXPECT_EQ(table.id_at_row(1), 3);
    table.remove_task_row(42);
    EXPECT_EQ(table.task_count(), 2);

    QSignalSpy removed(&table, &QueueTable::task_remove_requested);
    // Row 1 now belongs to id 3, so the signal has to name the id that holds the row at the time
    // of the click.
    click_button(table, 1, QueueTable::ActionButton::Delete);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).toInt(), 3);
    EXPECT_EQ(table.task_count(), 2);  // the receiver decides
    // A receiver may remove the row from inside its slot.
    QObject::connect(&table, &QueueTable::task_remove_requested, &table, [&](int id) { table.remove_task_row(id); });
    click_button(table, 0, QueueTable::ActionButton::Delete);
    EXPECT_EQ(table.task_ids(), (std::vector<int>{3}));
}

TEST_F(QueueTableTest, RemoveCompletedTakesOnlyCompletedWords) {
    QueueTable table;
    // Ids are the index plus one, so "Completed", "done" and "FINISHED" are 1, 3 and 6. "Complete"
    // does not count, and neither do "Failed" and "Error", so failed tasks stay in the list.
    const char* statuses[] = {"Completed", "Failed", "done", "Complete", "Error", "FINISHED", "Pending"};
    for (int i = 0; i < 7; ++i) {
        table.add_task_row(i + 1, QString("t%1").arg(i), "1 B");
        table.update_task_row(i + 1, statuses[i]);
    }
    EXPECT_EQ(table.completed_ids(), (std::vector<int>{1, 3, 6}));
    EXPECT_EQ(table.remove_completed(), 3);
    EXPECT_EQ(table.task_ids(), (std::vector<int>{2, 4, 5, 7}));
    // Several rows went in one call, so the survivors 2, 4, 5, 7 must be renumbered 0 to 3 without
    // gaps.
    for (int r = 0; r < 4; ++r) EXPECT_EQ(table.row_of(table.task_ids()[static_cast<size_t>(r)]), r);
    EXPECT_EQ(table.remove_completed(), 0);
}

TEST_F(QueueTableTest, SelectBoxesHeaderBoxAndRemoveSelected) {
    QueueTable table;
    show(table);
    EXPECT_TRUE(table.get_selected_ids().empty());
    table.add_task_row(3, "a", "1 B");
    table.add_task_row(5, "b", "1 B");
    table.add_task_row(9, "c", "1 B");
    table.set_checked(9, true);
    // A click on a row's box ticks it.
    const QRect box = table.visualRect(table.model()->index(0, 0));
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, box.center());
    // Id 9 was ticked before 3, yet the list does not follow the order of ticking.
    EXPECT_EQ(table.get_selected_ids(), (std::vector<int>{3, 9}));

    // The header box ticks all; it shows whether all, some or none are ticked as the rows change.
    EXPECT_EQ(table.select_all_box()->checkState(), Qt::PartiallyChecked);
    table.select_all_box()->click();
    EXPECT_EQ(table.get_selected_ids(), (std::vector<int>{3, 5, 9}));
    EXPECT_EQ(table.select_all_box()->checkState(), Qt::Checked);
    table.set_checked(5, false);
    EXPECT_EQ(table.select_all_box()->checkState(), Qt::PartiallyChecked);
    table.add_task_row(11, "d", "1 B");
    // A new row starts unticked even when others are ticked, so the header box has to count it
    // among the rows.
    EXPECT_FALSE(table.is_checked(11));
    table.select_all_box()->click();  // from some: all
    EXPECT_EQ(table.get_selected_ids(), (std::vector<int>{3, 5, 9, 11}));
    table.select_all_box()->click();  // from all: none
    EXPECT_TRUE(table.get_selected_ids().empty());
    EXPECT_EQ(table.select_all_box()->checkState(), Qt::Unchecked);

    table.set_checked(3, true);
    table.set_checked(11, true);
    // The first and last rows go at once; 5 and 9 remain, and 9 moves from row 2 to row 1.
    table.remove_selected();
    EXPECT_EQ(table.task_ids(), (std::vector<int>{5, 9}));
    EXPECT_EQ(table.row_of(9), 1);
    // The ticked rows are gone, so the header box must fall back from partial to unticked although
    // no box was clicked.
    EXPECT_EQ(table.select_all_box()->checkState(), Qt::Unchecked);
}

}  // namespace
}  // namespace nimbex
