// Every action a mouse takes on a queue row, a card or a feed switch has a key and is reached
// through what a screen reader reads (the widgets' accessibility interfaces) with a name; taken
// by key, from a menu or by a screen reader, it does what the click does.
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/database.h"
#include "src/gui/accessible_names.h"
#include "src/gui/main_window.h"
#include "src/gui/plain_text.h"
#include "src/gui/tabs/cloud_backup_tab.h"
#include "src/gui/tabs/poster_tab.h"
#include "src/gui/tabs/profile_card.h"
#include "src/gui/tabs/remote_input_tab.h"
#include "src/gui/tabs/remote_input_tab_ftp_run.h"
#include "src/gui/tabs/vpn_profile_card.h"
#include "src/gui/tabs/vpn_tab.h"
#include "src/gui/tabs/webhook_card.h"
#include "src/gui/tabs/webhook_tab.h"
#include "src/gui/widgets/queue_table.h"
#include "tests/gui/tabs/tab_test_util.h"
#include "tests/support/gui/fakes.h"
#include "tests/support/gui/screen_reader.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using Col = QueueTableModel::Column;
using testing::announced;

// A queue row's actions, with the keys and the ids a screen reader asks for them by as a user and a
// screen reader know them: pinned here, not read from the table.
enum class Action { Tick, Pause, Start, Delete };
struct Pinned {
    QKeySequence key;
    const char* id;
};
Pinned pinned(Action a) {
    switch (a) {
        case Action::Tick: return {QKeySequence(Qt::Key_Space), "Toggle"};
        case Action::Pause: return {QKeySequence(Qt::CTRL | Qt::Key_P), "Pause"};
        case Action::Start: return {QKeySequence(Qt::CTRL | Qt::Key_S), "Start"};
        case Action::Delete: break;
    }
    return {QKeySequence(Qt::Key_Delete), "Delete"};
}
using testing::layout_widgets_of;

QAccessibleInterface* face_of(QWidget* w) { return QAccessible::queryAccessibleInterface(w); }

QAccessibleInterface* cell_of(QWidget* table, int row, int column) {
    QAccessibleInterface* face = face_of(table);
    return face && face->tableInterface() ? face->tableInterface()->cellAt(row, column) : nullptr;
}

QString native(const QKeySequence& key) { return key.toString(QKeySequence::NativeText); }

// Whether a screen reader walking down from `face` meets an object of this name.
bool in_tree(QAccessibleInterface* face, const QString& name, int depth = 0) {
    if (!face || depth > 12) return false;
    if (face->text(QAccessible::Name) == name) return true;
    for (int i = 0; i < face->childCount(); ++i)
        if (in_tree(face->child(i), name, depth + 1)) return true;
    return false;
}

// Shows `w` in an active window, as the user has it: keys reach the focused control.
void show_active(QWidget& w, const QSize& size) {
    w.resize(size);
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
}

// An auto-repeated press, as a held key sends it (shortcuts are tried first, as for a typed key).
void held_key(QWidget* w, Qt::Key key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString(), true);
    QApplication::sendEvent(w, &press);
    QCoreApplication::processEvents();
}

// ---------------------------------------------------------------------------------------------
// The queue table's rows

class QueueRowTest : public testing::PageTest {
protected:
    void SetUp() override {
        use_language("de");
        testing::apply_app_style();
    }

    // Four rows, ids 1 to 4, with what the table reports for each id.
    std::unique_ptr<QueueTable> table() {
        auto t = std::make_unique<QueueTable>();
        t->set_texts(ctx);
        for (int id = 1; id <= 4; ++id) t->add_task_row(id, QStringLiteral("job%1").arg(id), "2.0 MB");
        auto note = [this](const char* what) { return [this, what](int id) { reported[id].push_back(what); }; };
        QObject::connect(t.get(), &QueueTable::task_pause_requested, note("pause"));
        QObject::connect(t.get(), &QueueTable::task_unpause_requested, note("unpause"));
        QObject::connect(t.get(), &QueueTable::task_resume_requested, note("resume"));
        QObject::connect(t.get(), &QueueTable::task_remove_requested, note("remove"));
        return t;
    }
    // What happened to a row: its reports, and "tick" while it is ticked.
    std::vector<std::string> outcome(const QueueTable& t, int id) {
        std::vector<std::string> out = reported[id];
        if (t.is_checked(id)) out.push_back("tick");
        return out;
    }

    static void click(QueueTable& t, int row, Action a) {
        QPoint at;
        if (a == Action::Tick) {
            at = t.visualRect(t.model()->index(row, Col::Select)).center();
        } else {
            using B = QueueTable::ActionButton;
            at = t.action_button_rect(row, a == Action::Pause ? B::Pause : a == Action::Start ? B::Play : B::Delete).center();
        }
        QTest::mouseClick(t.viewport(), Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
    }
    static void focus_row(QueueTable& t, int row) {
        t.setFocus(Qt::TabFocusReason);
        t.setCurrentIndex(t.model()->index(row, Col::Name));
    }
    static void key(QueueTable& t, int row, Action a) {
        focus_row(t, row);
        QTest::keySequence(&t, pinned(a).key);
        QCoreApplication::processEvents();
    }
    // The focused row's menu, opened from the keyboard.
    static QMenu* menu_of(QueueTable& t, int row) {
        focus_row(t, row);
        QContextMenuEvent menu_key(QContextMenuEvent::Keyboard, QPoint(), QPoint());
        QCoreApplication::sendEvent(&t, &menu_key);
        return qobject_cast<QMenu*>(QApplication::activePopupWidget());
    }
    static void from_menu(QueueTable& t, int row, const char* entry) {
        QMenu* menu = menu_of(t, row);
        ASSERT_NE(menu, nullptr);
        for (QAction* item : menu->actions())
            if (item->text() == QString::fromUtf8(entry)) item->trigger();
        menu->close();
        QCoreApplication::processEvents();
    }
    static void by_reader(QueueTable& t, int row, Action a) {
        QAccessibleActionInterface* actions = cell_of(&t, row, Col::Name)->actionInterface();
        ASSERT_NE(actions, nullptr);
        ASSERT_TRUE(actions->actionNames().contains(pinned(a).id));
        actions->doAction(pinned(a).id);
        QCoreApplication::processEvents();
    }

    std::map<int, std::vector<std::string>> reported;
};

struct RowCase {
    Action action;
    const char* german;  // its name on a row as it is made
    const char* outcome;
};
const RowCase ROW_CASES[] = {
    {Action::Tick, "Anhaken", "tick"},
    {Action::Pause, "Pausieren", "pause"},
    {Action::Start, "Jetzt starten", "resume"},
    {Action::Delete, "Löschen", "remove"},
};

// A click, the key, the row's menu and a screen reader, each on a row of its own, do the same.
TEST_F(QueueRowTest, EachRowActionByClickKeyMenuAndScreenReaderDoesTheSame) {
    for (const RowCase& c : ROW_CASES) {
        SCOPED_TRACE(c.german);
        reported.clear();
        auto t = table();
        show_active(*t, QSize(900, 300));
        click(*t, 0, c.action);
        key(*t, 1, c.action);
        from_menu(*t, 2, c.german);
        by_reader(*t, 3, c.action);
        for (int id = 1; id <= 4; ++id) EXPECT_EQ(outcome(*t, id), std::vector<std::string>{c.outcome}) << "row " << id;

        // Every cell of a row offers it by name, with its key.
        QAccessibleActionInterface* actions = cell_of(t.get(), 0, Col::Speed)->actionInterface();
        ASSERT_NE(actions, nullptr);
        const QString id = pinned(c.action).id;
        EXPECT_EQ(actions->keyBindingsForAction(id), QStringList{pinned(c.action).key.toString(QKeySequence::PortableText)});
        auto fresh = table();
        QAccessibleActionInterface* fresh_actions = cell_of(fresh.get(), 0, Col::Speed)->actionInterface();
        EXPECT_EQ(fresh_actions->localizedActionName(id).toStdString(), c.german);
        EXPECT_EQ(fresh_actions->localizedActionDescription(id),
                  QStringLiteral("%1 (%2)").arg(QString::fromUtf8(c.german), native(pinned(c.action).key)));
    }
}

// The select cell is a tick box to a screen reader (the check box role and its checked state, which
// Qt's AT-SPI bridge carries), named by the row it selects; a row's buttons are heard by name and
// key, and their tooltips say the same; the names follow the row's state.
TEST_F(QueueRowTest, TheTickCellReportsItsTickAndTheButtonsTheirNamesAndKeys) {
    auto t = table();
    show_active(*t, QSize(900, 300));
    QAccessibleInterface* tick = cell_of(t.get(), 0, Col::Select);
    ASSERT_NE(tick, nullptr);
    EXPECT_EQ(tick->role(), QAccessible::CheckBox);
    EXPECT_EQ(tick->text(QAccessible::Name).toStdString(), "Auswählen: job1");
    EXPECT_TRUE(tick->state().checkable);
    EXPECT_FALSE(tick->state().checked);
    key(*t, 0, Action::Tick);
    EXPECT_TRUE(tick->state().checked);
    EXPECT_EQ(tick->actionInterface()->localizedActionName(QAccessibleActionInterface::toggleAction()).toStdString(),
              "Haken entfernen");

    const QString pause_key = native(pinned(Action::Pause).key);
    const QString start_key = native(pinned(Action::Start).key);
    const QString delete_key = native(pinned(Action::Delete).key);
    const QString tick_key = native(pinned(Action::Tick).key);
    EXPECT_EQ(cell_of(t.get(), 1, Col::Actions)->text(QAccessible::Name),
              QStringLiteral("Pausieren (%1), Jetzt starten (%2), Löschen (%3)").arg(pause_key, start_key, delete_key));
    key(*t, 1, Action::Pause);
    EXPECT_EQ(cell_of(t.get(), 1, Col::Actions)->text(QAccessible::Name),
              QStringLiteral("Pause beenden (%1), Jetzt starten (%2), Löschen (%3)").arg(pause_key, start_key, delete_key));

    // The painted buttons' tooltips.
    // Tooltips carry their text as escaped rich text.
    auto tip_at = [&](const QPoint& at) {
        QHelpEvent help(QEvent::ToolTip, at, t->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(t->viewport(), &help);
        return QToolTip::text();
    };
    using B = QueueTable::ActionButton;
    EXPECT_EQ(tip_at(t->action_button_rect(2, B::Pause).center()), plain_as_rich(QStringLiteral("Pausieren (%1)").arg(pause_key)));
    EXPECT_EQ(tip_at(t->action_button_rect(1, B::Pause).center()), plain_as_rich(QStringLiteral("Pause beenden (%1)").arg(pause_key)));
    EXPECT_EQ(tip_at(t->action_button_rect(2, B::Play).center()), plain_as_rich(QStringLiteral("Jetzt starten (%1)").arg(start_key)));
    EXPECT_EQ(tip_at(t->action_button_rect(2, B::Delete).center()), plain_as_rich(QStringLiteral("Löschen (%1)").arg(delete_key)));
    EXPECT_EQ(tip_at(t->visualRect(t->model()->index(2, Col::Select)).center()),
              plain_as_rich(QStringLiteral("Anhaken (%1)").arg(tick_key)));

    // The menu shows the same names; the headers are named, the select-all box's by its name.
    QMenu* menu = menu_of(*t, 0);
    ASSERT_NE(menu, nullptr);
    QStringList entries;
    for (QAction* entry : menu->actions()) entries << entry->text() + " " + native(entry->shortcut());
    EXPECT_EQ(entries, (QStringList{"Haken entfernen " + tick_key, "Pausieren " + pause_key, "Jetzt starten " + start_key,
                                    "Löschen " + delete_key}));
    menu->close();
    QAccessibleInterface* face = face_of(t.get());
    EXPECT_TRUE(in_tree(face, "Auswählen: job4"));
    EXPECT_TRUE(in_tree(face, "Alle auswählen"));
    EXPECT_EQ(cell_of(t.get(), 0, Col::Name)->tableCellInterface()->columnHeaderCells().value(0)->text(QAccessible::Name),
              "Name");
}

// The progress cell is heard as its bar shows it; a state as its words, without the sign before it.
TEST_F(QueueRowTest, TheProgressAndStateCellsSpeakWhatTheyShow) {
    auto t = table();
    t->update_task_row(1, QString::fromUtf8("\u23F3 Wartet auf Platz"));
    EXPECT_EQ(cell_of(t.get(), 0, Col::Status)->text(QAccessible::Name).toStdString(), "Wartet auf Platz");
    EXPECT_EQ(t->model()->index(0, Col::Status).data().toString(), QString::fromUtf8("\u23F3 Wartet auf Platz"));
    const std::pair<double, const char*> cases[] = {{0.0, "0.0%"}, {42.0, "42.0%"}, {99.95, "100.0%"}, {250.0, "100.0%"}};
    for (const auto& [progress, spoken] : cases) {
        t->update_task_row(2, {}, progress);
        EXPECT_EQ(cell_of(t.get(), 1, Col::Progress)->text(QAccessible::Name).toStdString(), spoken) << progress;
    }
    EXPECT_EQ(cell_of(t.get(), 0, Col::Progress)->text(QAccessible::Name).toStdString(), "0.0%");
}

// The cells are numbered as Qt numbers its own tables' (the view's focus and selection events
// name cells by that number), and a cell follows its row when rows above it go.
TEST_F(QueueRowTest, CellsAreNumberedAsQtsOwnAndFollowTheirRows) {
    auto t = table();
    show_active(*t, QSize(900, 300));
    QStandardItemModel same_shape(4, QueueTableModel::ColumnCount);
    QTableView qt_own;
    qt_own.setModel(&same_shape);
    qt_own.verticalHeader()->hide();
    QAccessibleInterface* own = face_of(&qt_own);
    QAccessibleInterface* face = face_of(t.get());
    ASSERT_EQ(face->childCount(), own->childCount());
    for (int i = 0; i < own->childCount(); ++i) {
        // The same kinds of cells, but a box cell is a tick box.
        QAccessibleTableCellInterface* cell = face->child(i)->tableCellInterface();
        const bool box = cell && cell->columnIndex() == Col::Select;
        EXPECT_EQ(face->child(i)->role(), box ? QAccessible::CheckBox : own->child(i)->role()) << i;
        EXPECT_EQ(face->indexOfChild(face->child(i)), i);
    }
    t->setCurrentIndex(t->model()->index(2, Col::Status));
    ASSERT_NE(face->focusChild(), nullptr);
    EXPECT_EQ(face->focusChild()->tableCellInterface()->rowIndex(), 2);

    QAccessibleInterface* second = cell_of(t.get(), 1, Col::Name);
    t->remove_task_row(1);
    EXPECT_EQ(cell_of(t.get(), 0, Col::Name), second);
    EXPECT_EQ(second->text(QAccessible::Name), "job2");
    EXPECT_EQ(second->tableCellInterface()->rowIndex(), 0);

    // A menu or a reader's action for a row that has gone since does nothing.
    std::unique_ptr<QMenu> menu(t->row_menu(3, nullptr));
    QAccessibleActionInterface* gone = cell_of(t.get(), 1, Col::Name)->actionInterface();
    gone->doAction(QStringLiteral("Delete"));
    t->remove_task_row(3);
    for (QAction* entry : menu->actions()) entry->trigger();
    QCoreApplication::processEvents();
    EXPECT_TRUE(reported[3].empty());

    // A reader's action waits until its call has returned, as a click waits for its event's end.
    cell_of(t.get(), 0, Col::Name)->actionInterface()->doAction(QStringLiteral("Delete"));
    EXPECT_TRUE(reported[2].empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(reported[2], std::vector<std::string>{"remove"});
}

// What the row keys leave for a screen reader: the notification a key says ("Pausiert: job2"),
// the state cell of a paused row, the select-all box (none, some, all, each heard as such, a press
// on some ticks all), the row after a deleted one, the row menu named by its row.
TEST_F(QueueRowTest, RowKeysLeaveWhatTheyDidForTheReader) {
    auto t = table();
    show_active(*t, QSize(900, 300));
    focus_row(*t, 1);  // on the name cell
    QTest::keySequence(t.get(), pinned(Action::Pause).key);
    EXPECT_EQ(announced(t.get()).toStdString(), "Pausiert: job2");
    EXPECT_EQ(cell_of(t.get(), 1, Col::Status)->text(QAccessible::Name).toStdString(), "Pausiert");
    EXPECT_EQ(t->status_text(2), "Pending");  // shown as the task reports it
    QTest::keySequence(t.get(), pinned(Action::Pause).key);
    EXPECT_EQ(announced(t.get()).toStdString(), "Pause beendet: job2");
    EXPECT_EQ(cell_of(t.get(), 1, Col::Status)->text(QAccessible::Name).toStdString(), "Wartend");
    QTest::keySequence(t.get(), pinned(Action::Start).key);
    EXPECT_EQ(announced(t.get()).toStdString(), "Gestartet: job2");
    // Off the box, Space says the new tick; on the box the box's state is heard (no notification).
    QTest::keySequence(t.get(), pinned(Action::Tick).key);
    EXPECT_EQ(announced(t.get()).toStdString(), "Angehakt: job2");
    t->setCurrentIndex(t->model()->index(1, Col::Select));
    QTest::keySequence(t.get(), pinned(Action::Tick).key);
    EXPECT_EQ(announced(t.get()).toStdString(), "Angehakt: job2");  // unchanged: nothing new was said
    EXPECT_FALSE(t->is_checked(2));

    // The select-all box: none, some, all, as its face reports them.
    QCheckBox* all = t->select_all_box();
    auto box_state = [&] {
        const QAccessible::State st = face_of(all)->state();
        return std::string(st.checkStateMixed ? "some" : st.checked ? "all" : "none");
    };
    EXPECT_EQ(box_state(), "none");
    t->set_checked(1, true);
    EXPECT_EQ(all->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(box_state(), "some");
    all->click();  // from some: all
    EXPECT_EQ(t->get_selected_ids().size(), 4u);
    EXPECT_EQ(box_state(), "all");
    all->click();  // from all: none
    EXPECT_TRUE(t->get_selected_ids().empty());
    EXPECT_EQ(box_state(), "none");

    // The row menu is heard as the row's.
    std::unique_ptr<QMenu> menu(t->row_menu(3, nullptr));
    EXPECT_EQ(menu->accessibleName().toStdString(), "job3");

    // Delete: the keyboard goes on to the row that took the deleted one's place, also from the
    // last row to the new last; the page removes the row (here at once).
    QObject::connect(t.get(), &QueueTable::task_remove_requested, t.get(), [&t](int id) { t->remove_task_row(id); });
    focus_row(*t, 1);
    QTest::keySequence(t.get(), pinned(Action::Delete).key);
    QCoreApplication::processEvents();
    EXPECT_EQ(t->id_at_row(t->currentIndex().row()), 3);
    EXPECT_EQ(t->currentIndex().column(), int(Col::Name));
    focus_row(*t, 2);
    QTest::keySequence(t.get(), pinned(Action::Delete).key);
    QCoreApplication::processEvents();
    EXPECT_EQ(t->id_at_row(t->currentIndex().row()), 3);
}

// A held key acts once; a key with another modifier is none of the row's.
TEST_F(QueueRowTest, AHeldKeyActsOnce) {
    auto t = table();
    show_active(*t, QSize(900, 300));
    focus_row(*t, 0);
    held_key(t.get(), Qt::Key_Delete);
    held_key(t.get(), Qt::Key_Space);
    EXPECT_TRUE(reported[1].empty());
    EXPECT_FALSE(t->is_checked(1));
    QTest::keyClick(t.get(), Qt::Key_P, Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_TRUE(reported[1].empty());
}

// Tab into the table lands on a row, also in a table refilled since, and that row is framed.
TEST_F(QueueRowTest, TabLandsOnAFramedRow) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* before = new QPushButton("before");
    layout->addWidget(before);
    std::unique_ptr<QueueTable> owned = table();
    QueueTable* t = owned.release();
    layout->addWidget(t);
    show_active(host, QSize(900, 340));
    auto tab_in = [&] {
        before->setFocus(Qt::TabFocusReason);
        QTest::keyClick(before, Qt::Key_Tab);
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::focusWidget(), t);
    };
    tab_in();
    EXPECT_EQ(t->currentIndex().row(), 0);
    const QRect row = t->visualRect(t->model()->index(0, Col::Name));
    const QPoint edge(row.center().x(), row.top());
    EXPECT_EQ(t->viewport()->grab().toImage().pixelColor(edge).name(), "#00d4ff");
    testing::save_screenshot(&host, "focus_row_table");
    before->setFocus(Qt::TabFocusReason);
    EXPECT_NE(t->viewport()->grab().toImage().pixelColor(edge).name(), "#00d4ff");

    for (int id = 1; id <= 4; ++id) t->remove_task_row(id);
    t->add_task_row(7, "again", "1 MB");
    tab_in();
    QTest::keyClick(t, Qt::Key_Space);
    EXPECT_TRUE(t->is_checked(7));
}

// ---------------------------------------------------------------------------------------------
// Both queue pages

class QueuePagesTest : public ::testing::Test {
protected:
    QueuePagesTest() {
        testing::gui_app();
        GuiWorkers::reopen();
        testing::apply_app_style();
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", "de");
    }
    ~QueuePagesTest() override {
        testing::wait_until([] { return GuiWorkers::running() == 0; }, std::chrono::seconds(30));
    }

    // The window with four upload tasks and four download jobs.
    std::unique_ptr<MainWindow> window() {
        Json jobs = Json::array();
        for (int i = 1; i <= 4; ++i) {
            const std::string name = "Nature.S0" + std::to_string(i);
            const fs::path nzb = tmp.write("nzb/" + name + ".nzb",
                                           "<?xml version=\"1.0\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">"
                                           "<file poster=\"a@b\" date=\"1\" subject=\"x\"><groups><group>alt.test</group>"
                                           "</groups><segments><segment bytes=\"100\" number=\"1\">m@x</segment>"
                                           "</segments></file></nzb>\n");
            jobs.push_back(Json{{"nzb", nzb.string()}, {"name", name}});
        }
        tmp.write("data/dl_queue.json", json_dump(jobs));
        for (int i = 0; i < 4; ++i) ctrl.add_task(TaskStatus::PENDING);
        auto win = testing::test_window(config, db, tr.get(), tmp.path(), dialogs, &ctrl);
        for (const UploadTaskSnapshot& task : ctrl.snapshots)
            Q_EMIT ctrl.task_added(task.id, QString::fromStdString(task.original_name), QStringLiteral("18.42 GB"));
        return win;
    }

    testing::ToolsTempDir tmp;
    ConfigManager config{tmp / "data"};
    Database db{tmp / "data"};
    std::unique_ptr<Translator> tr;
    testing::ScriptedDialogService dialogs;
    testing::FakeAppController ctrl;
};

struct QueuePage {
    PageId page;
    const char* table;
    const char* delete_ticked;
};
const QueuePage QUEUE_PAGES[] = {{PageId::Queue, "ulQueueTable", "ulDeleteSelBtn"},
                                 {PageId::Download, "dlTable", "dlDeleteSelBtn"}};

// On each page a row is ticked by Space and by a screen reader for "delete ticked", and deleted by
// its key and by a screen reader, as its box and its button do.
TEST_F(QueuePagesTest, RowsAreTickedAndDeletedByKeyAndScreenReader) {
    auto win = window();
    show_active(*win, QSize(1400, 900));
    for (const QueuePage& p : QUEUE_PAGES) {
        SCOPED_TRACE(p.table);
        win->pages()->setCurrentIndex(static_cast<int>(p.page));
        auto* table = win->findChild<QueueTable*>(p.table);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->task_count(), 4);
        const std::vector<int> ids = table->task_ids();
        EXPECT_TRUE(in_tree(face_of(table), "Auswählen: " + *table->get_task_name(ids[0])));
        EXPECT_EQ(cell_of(table, 0, Col::Name)->actionInterface()->actionNames().size(), 4);

        table->setFocus(Qt::TabFocusReason);
        table->setCurrentIndex(table->model()->index(0, Col::Name));
        QTest::keyClick(table, Qt::Key_Space);
        testing::save_screenshot(win.get(), QStringLiteral("focus_row_%1").arg(p.table));
        // The row's menu (the page's entries first) shows its entries without glyphs.
        std::unique_ptr<QMenu> menu(table->row_menu(ids[0], nullptr));
        for (QAction* entry : menu->actions()) {
            if (entry->isSeparator()) continue;
            EXPECT_EQ(entry->text(), spoken_words(entry->text())) << entry->text().toStdString();
        }
        QAccessibleActionInterface* second = cell_of(table, 1, Col::Select)->actionInterface();
        second->doAction(QAccessibleActionInterface::toggleAction());
        QCoreApplication::processEvents();
        EXPECT_EQ(table->get_selected_ids(), (std::vector<int>{ids[0], ids[1]}));
        win->findChild<QPushButton*>(p.delete_ticked)->click();
        EXPECT_EQ(table->task_ids(), (std::vector<int>{ids[2], ids[3]}));

        table->setCurrentIndex(table->model()->index(0, Col::Name));
        QTest::keyClick(table, Qt::Key_Delete);
        EXPECT_EQ(table->task_ids(), std::vector<int>{ids[3]});
        cell_of(table, 0, Col::Status)->actionInterface()->doAction(QStringLiteral("Delete"));
        QCoreApplication::processEvents();
        EXPECT_EQ(table->task_count(), 0);
    }
    // The upload page hands each deletion to the controller.
    EXPECT_TRUE(ctrl.snapshots.empty());
    // The upload page's add menu shows its entries without glyphs.
    QPushButton* add = nullptr;
    for (QPushButton* b : win->page(PageId::Queue)->findChildren<QPushButton*>())
        if (b->menu()) add = b;
    ASSERT_NE(add, nullptr);
    for (QAction* entry : add->menu()->actions()) EXPECT_EQ(entry->text(), spoken_words(entry->text())) << entry->text().toStdString();
}

// ---------------------------------------------------------------------------------------------
// Cards

class CardTest : public testing::PageTest {
protected:
    void SetUp() override {
        use_english();
        testing::apply_app_style();
        config->set("webhooks", Json::array({Json{{"id", "w1"}, {"name", "Alerts"}, {"provider", "Discord"}},
                                             Json{{"id", "w2"}, {"name", "Chat"}, {"provider", "Telegram"},
                                                  {"enabled", false}}}));
        config->set("vpn_profiles", Json::array({Json{{"id", "v1"}, {"name", "Stockholm"}, {"provider", "Mullvad"},
                                                      {"country", "Sweden"}, {"protocol", "wireguard"}},
                                                 Json{{"id", "v2"}, {"name", "Oslo"}, {"provider", "Mullvad"},
                                                      {"country", "Norway"}}}));
        config->set("forum_profiles", Json::array({Json{{"id", "f1"}, {"name", "Board"}, {"forum_url", "https://board.example"}},
                                                   Json{{"id", "f2"}, {"name", "Forum"}, {"enabled", false}}}));
    }
};

struct CardKind {
    const char* name;
    std::function<std::unique_ptr<QWidget>(const PageContext&)> page;
    std::function<std::vector<ActionCard*>(QWidget*)> cards;
    QAccessible::Role role;
    const char* spoken;  // the first card's name
    // What a card's action has done so far on the page.
    std::function<std::string(QWidget*, const testing::ScriptedDialogService&)> done;
};

template <class Page, class Card>
std::vector<ActionCard*> cards_in(QWidget* page, QVBoxLayout* Page::*layout) {
    std::vector<ActionCard*> out;
    for (Card* c : layout_widgets_of<Card>(static_cast<Page*>(page)->*layout)) out.push_back(c);
    return out;
}

std::string edits(const testing::ScriptedDialogService& d) { return std::to_string(d.calls_of("dialog").size()); }

const CardKind CARD_KINDS[] = {
    {"webhook", [](const PageContext& c) { return std::make_unique<WebhookTab>(c); },
     [](QWidget* p) { return cards_in<WebhookTab, WebhookCard>(p, &WebhookTab::_cards_layout); }, QAccessible::Button,
     "Edit: Alerts", [](QWidget*, const testing::ScriptedDialogService& d) { return edits(d); }},
    {"vpn", [](const PageContext& c) { return std::make_unique<VPNTab>(c); },
     [](QWidget* p) { return cards_in<VPNTab, VpnProfileCard>(p, &VPNTab::_profiles_layout); }, QAccessible::RadioButton,
     "Select: Stockholm",
     [](QWidget* p, const testing::ScriptedDialogService&) { return static_cast<VPNTab*>(p)->_selected_id.toStdString(); }},
    {"forum", [](const PageContext& c) { return std::make_unique<PosterTab>(c); },
     [](QWidget* p) { return cards_in<PosterTab, ProfileCard>(p, &PosterTab::_cards_layout); }, QAccessible::Button,
     "Edit: Board", [](QWidget*, const testing::ScriptedDialogService& d) { return edits(d); }},
};

// Each card is a Tab stop with a visible focus frame, named by what it does and described by what
// it shows; a click, Enter, Space and a screen reader's press each do what the click does.
TEST_F(CardTest, CardsAreReachedNamedAndActedOnByKeyAndScreenReader) {
    for (const CardKind& k : CARD_KINDS) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<QWidget> page = k.page(ctx);
        show_active(*page, QSize(1100, 800));
        std::vector<ActionCard*> cards = k.cards(page.get());
        ASSERT_EQ(cards.size(), 2u);

        // Tab goes from control to control through both cards and what they hold.
        cards[0]->setFocus(Qt::TabFocusReason);
        std::vector<QWidget*> stops;
        for (int i = 0; i < 8 && QApplication::focusWidget(); ++i) {
            stops.push_back(QApplication::focusWidget());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        EXPECT_NE(std::find(stops.begin(), stops.end(), cards[1]), stops.end());

        QAccessibleInterface* face = face_of(cards[0]);
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->role(), k.role);
        EXPECT_EQ(face->text(QAccessible::Name).toStdString(), k.spoken);
        EXPECT_FALSE(face->text(QAccessible::Description).isEmpty());
        EXPECT_TRUE(face->state().focusable);
        ASSERT_NE(face->actionInterface(), nullptr);
        EXPECT_TRUE(face->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));

        // The focus frame shows in the page's accent inside the card's border.
        cards[0]->setFocus(Qt::TabFocusReason);
        testing::save_screenshot(page.get(), QStringLiteral("focus_card_%1").arg(k.name));
        const QPoint ring(cards[0]->width() / 2, 2);
        EXPECT_EQ(cards[0]->grab().toImage().pixelColor(ring).name(), "#00d4ff");
        cards[1]->setFocus(Qt::TabFocusReason);
        EXPECT_NE(cards[0]->grab().toImage().pixelColor(ring).name(), "#00d4ff");

        // Alternating cards, so that a selection changes each time.
        const std::function<void(ActionCard*)> ways[] = {
            [](ActionCard* c) { QTest::mouseClick(c, Qt::LeftButton, {}, QPoint(5, 5)); },
            [](ActionCard* c) {
                c->setFocus(Qt::TabFocusReason);
                QTest::keyClick(c, Qt::Key_Return);
            },
            [](ActionCard* c) {
                c->setFocus(Qt::TabFocusReason);
                QTest::keyClick(c, Qt::Key_Space);
            },
            [](ActionCard* c) { face_of(c)->actionInterface()->doAction(QAccessibleActionInterface::pressAction()); },
        };
        for (size_t w = 0; w < std::size(ways); ++w) {
            const std::string before = k.done(page.get(), dialogs);
            ways[w](k.cards(page.get())[(w + 1) % 2]);
            // A screen reader's press waits until its call has returned.
            if (w == 3) {
                EXPECT_EQ(k.done(page.get(), dialogs), before);
            }
            QCoreApplication::processEvents();
            EXPECT_NE(k.done(page.get(), dialogs), before) << "way " << w;
        }
        // A held key or a key with a modifier does not act.
        const std::string before = k.done(page.get(), dialogs);
        k.cards(page.get())[0]->setFocus(Qt::TabFocusReason);
        held_key(k.cards(page.get())[0], Qt::Key_Return);
        k.cards(page.get())[0]->setFocus(Qt::TabFocusReason);
        QTest::keyClick(k.cards(page.get())[0], Qt::Key_Return, Qt::ControlModifier);
        QCoreApplication::processEvents();
        EXPECT_EQ(k.done(page.get(), dialogs), before);
    }
}

// The chosen VPN profile is heard as the checked one, and the keyboard stays on the card it chose
// with although the page builds its cards anew.
TEST_F(CardTest, TheChosenProfileIsCheckedAndKeepsTheFocus) {
    auto page = std::make_unique<VPNTab>(ctx);
    show_active(*page, QSize(1100, 800));
    auto cards = [&] { return layout_widgets_of<VpnProfileCard>(page->_profiles_layout); };
    cards()[1]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(cards()[1], Qt::Key_Space);
    QCoreApplication::processEvents();
    EXPECT_EQ(page->_selected_id, "v2");
    EXPECT_EQ(QApplication::focusWidget(), cards()[1]);
    EXPECT_TRUE(face_of(cards()[1])->state().checked);
    EXPECT_TRUE(face_of(cards()[1])->state().checkable);
    EXPECT_FALSE(face_of(cards()[0])->state().checked);
}

struct DotKind {
    const char* name;
    std::function<std::unique_ptr<QWidget>(const PageContext&)> page;
    std::function<std::vector<ActionCard*>(QWidget*)> cards;
    const char* dot;
    const char* key;  // the stored list
    const char* spoken;  // the first dot's name
};
const DotKind DOT_KINDS[] = {
    {"webhook", [](const PageContext& c) { return std::make_unique<WebhookTab>(c); },
     [](QWidget* p) { return cards_in<WebhookTab, WebhookCard>(p, &WebhookTab::_cards_layout); }, "whStatusDot", "webhooks",
     "On/off: Alerts"},
    {"forum", [](const PageContext& c) { return std::make_unique<PosterTab>(c); },
     [](QWidget* p) { return cards_in<PosterTab, ProfileCard>(p, &PosterTab::_cards_layout); }, "profileDot",
     "forum_profiles", "On/off: Board"},
};

// A card's on/off dot is a check button heard with its state, once: named by what it switches,
// not by what a press would do; Space and a screen reader switch it, and the keyboard stays on the
// dot of the rebuilt card, which keeps its name.
TEST_F(CardTest, StatusDotsAreCheckableAndSwitchByKey) {
    for (const DotKind& k : DOT_KINDS) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<QWidget> page = k.page(ctx);
        show_active(*page, QSize(1100, 800));
        auto dot = [&](size_t i) { return k.cards(page.get())[i]->findChild<QPushButton*>(k.dot); };
        auto enabled = [&](size_t i) { return config->get(k.key, Json())[i].value("enabled", true); };
        QAccessibleInterface* on = face_of(dot(0));
        EXPECT_EQ(on->role(), QAccessible::CheckBox);
        EXPECT_TRUE(on->state().checkable);
        EXPECT_TRUE(on->state().checked);
        EXPECT_FALSE(face_of(dot(1))->state().checked);
        EXPECT_EQ(on->text(QAccessible::Name).toStdString(), k.spoken);

        dot(0)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(dot(0), Qt::Key_Space);
        QCoreApplication::processEvents();
        EXPECT_FALSE(enabled(0));
        EXPECT_EQ(QApplication::focusWidget(), dot(0));
        testing::save_screenshot(page.get(), QStringLiteral("focus_dot_%1").arg(k.name));
        EXPECT_FALSE(face_of(dot(0))->state().checked);
        EXPECT_EQ(face_of(dot(0))->text(QAccessible::Name).toStdString(), k.spoken);
        face_of(dot(0))->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        QCoreApplication::processEvents();
        EXPECT_TRUE(enabled(0));
    }
}

// Deleting a card from the keyboard leaves the focus on the card that takes its place.
TEST_F(CardTest, AfterADeleteTheFocusGoesToTheNextCard) {
    auto page = std::make_unique<WebhookTab>(ctx);
    show_active(*page, QSize(1100, 800));
    auto cards = [&] { return layout_widgets_of<WebhookCard>(page->_cards_layout); };
    auto* del = cards()[0]->findChild<QPushButton*>("whDeleteBtn");
    del->setFocus(Qt::TabFocusReason);
    testing::save_screenshot(page.get(), "focus_delete_webhook");
    dialogs.buttons.push_back(QMessageBox::Yes);
    QTest::keyClick(del, Qt::Key_Space);
    QCoreApplication::processEvents();
    ASSERT_EQ(cards().size(), 1u);
    EXPECT_EQ(QApplication::focusWidget(), cards()[0]);
    EXPECT_EQ(cards()[0]->card_id(), "w2");
}

// ---------------------------------------------------------------------------------------------
// Feed tables: switches, preview ticks, deletes

struct FeedKind {
    const char* name;
    const char* key;
    const char* table;
    int delete_column;
};
const FeedKind FEED_KINDS[] = {{"rss", "remote_rss_feeds", "rssTable", 3}, {"newznab", "remote_nzn_feeds", "nznTable", 4}};

class FeedSwitchTest : public testing::PageTest {
protected:
    void SetUp() override { testing::apply_app_style(); }

    void two_feeds(const FeedKind& k) {
        config->set(k.key, Json::array({Json{{"name", "Series feed"}, {"url", "https://feed.example/rss"}},
                                        Json{{"name", "Films"}, {"url", "https://feed.example/films"}, {"enabled", false}}}));
    }
    Json feeds(const FeedKind& k) { return config->get(k.key, Json()); }
    // The page's table of this name, on its tab shown: keys reach a shown table only.
    static QTableWidget* shown_table(RemoteInputTab& page, const char* name) {
        auto* table = page.findChild<QTableWidget*>(name);
        for (int i = 0; table && i < page._tabs->count(); ++i)
            if (page._tabs->widget(i)->isAncestorOf(table)) page._tabs->setCurrentIndex(i);
        return table;
    }
    bool enabled(const FeedKind& k, size_t i) { return feeds(k)[i].value("enabled", true); }
    // Two items in the stored feed preview, which the page shows as it starts.
    void two_preview_items() {
        const fs::path file = dir.write("rss_preview.json",
                                        R"([{"guid": "g1", "title": "Nature.S01E01", "size_str": "4.2 GB"},)"
                                        R"( {"guid": "g2", "title": "Nature.S01E02", "size_str": "4.1 GB"}])");
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    }
};

// A feed's on/off box is a tick box of its table, named by what it switches (not "on" while it is
// off) and found in the tree; Space on the focused row and a click on the box switch it, a click
// beside the box does not.
TEST_F(FeedSwitchTest, SwitchesAreCellsHeardWithTheirStateAndSwitchedBySpace) {
    use_english();
    for (const FeedKind& k : FEED_KINDS) {
        SCOPED_TRACE(k.name);
        two_feeds(k);
        auto page = std::make_unique<RemoteInputTab>(ctx);
        show_active(*page, QSize(1200, 800));
        auto* table = shown_table(*page, k.table);
        ASSERT_NE(table, nullptr);
        QAccessibleInterface* series = cell_of(table, 0, 0);
        ASSERT_NE(series, nullptr);
        EXPECT_EQ(series->text(QAccessible::Name).toStdString(), "On/off: Series feed");
        EXPECT_EQ(series->role(), QAccessible::CheckBox);
        EXPECT_TRUE(series->state().checkable);
        EXPECT_TRUE(series->state().checked);
        EXPECT_FALSE(cell_of(table, 1, 0)->state().checked);
        EXPECT_TRUE(in_tree(face_of(table), "On/off: Films"));

        table->setFocus(Qt::TabFocusReason);
        table->setCurrentCell(1, 1);
        QTest::keyClick(table, Qt::Key_Space);
        testing::save_screenshot(page.get(), QStringLiteral("focus_switch_%1").arg(k.name));
        EXPECT_TRUE(enabled(k, 1));
        EXPECT_TRUE(cell_of(table, 1, 0)->state().checked);
        QTest::keyClick(table, Qt::Key_Space);
        EXPECT_FALSE(enabled(k, 1));
        held_key(table, Qt::Key_Space);
        EXPECT_FALSE(enabled(k, 1));

        const QRect box = table->visualRect(table->model()->index(0, 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, QPoint(box.left() + 2, box.center().y()));
        EXPECT_TRUE(enabled(k, 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, box.center());
        EXPECT_FALSE(enabled(k, 0));
        EXPECT_FALSE(series->state().checked);
    }
}

struct BoxCase {
    const char* table;
    const char* spoken;  // the first row's box cell
    const char* tick;    // the screen reader's toggle on the unticked box, and on the ticked one
    const char* untick;
};
const BoxCase BOX_CASES[] = {
    {"rssTable", "Ein/Aus: Films", "Einschalten", "Ausschalten"},
    {"nznTable", "Ein/Aus: Films", "Einschalten", "Ausschalten"},
    {"rssPreview", "Auswählen: Nature.S01E01", "Anhaken", "Haken entfernen"},
};

// Every box cell of the feed tables and the preview is ticked by a screen reader's toggle (Qt's own
// cells would select the cell), named by what it does now, from any cell of its row; Space on the
// focused row and a click on the box tick it as well.
TEST_F(FeedSwitchTest, EveryBoxCellTicksOnTheScreenReadersToggle) {
    use_language("de");
    // The unticked row first.
    config->set("remote_rss_feeds", Json::array({Json{{"name", "Films"}, {"url", "https://f.example/a"}, {"enabled", false}}}));
    config->set("remote_nzn_feeds", Json::array({Json{{"name", "Films"}, {"url", "https://f.example/b"}, {"enabled", false}}}));
    two_preview_items();
    auto page = std::make_unique<RemoteInputTab>(ctx);
    show_active(*page, QSize(1200, 800));
    for (const BoxCase& c : BOX_CASES) {
        SCOPED_TRACE(c.table);
        auto* table = shown_table(*page, c.table);
        ASSERT_NE(table, nullptr);
        QAccessibleInterface* box = cell_of(table, 0, 0);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(QAccessible::Name).toStdString(), c.spoken);
        EXPECT_TRUE(in_tree(face_of(table), QString::fromUtf8(c.spoken)));
        EXPECT_TRUE(box->state().checkable);
        EXPECT_FALSE(box->state().checked);
        QAccessibleActionInterface* actions = cell_of(table, 0, 1)->actionInterface();
        ASSERT_NE(actions, nullptr);
        const QString toggle = QAccessibleActionInterface::toggleAction();
        ASSERT_TRUE(actions->actionNames().contains(toggle));
        EXPECT_EQ(actions->localizedActionName(toggle).toStdString(), c.tick);
        EXPECT_EQ(actions->localizedActionDescription(toggle),
                  QStringLiteral("%1 (%2)").arg(QString::fromUtf8(c.tick), native(QKeySequence(Qt::Key_Space))));
        EXPECT_EQ(actions->keyBindingsForAction(toggle), QStringList{"Space"});

        QCoreApplication::processEvents();  // the row a tab change selected
        const QModelIndexList selected = table->selectionModel()->selectedIndexes();
        actions->doAction(toggle);
        EXPECT_FALSE(box->state().checked) << "the reader's call returns first";
        QCoreApplication::processEvents();
        EXPECT_TRUE(box->state().checked);
        EXPECT_EQ(table->selectionModel()->selectedIndexes(), selected) << "ticked, not selected";
        EXPECT_EQ(actions->localizedActionName(toggle).toStdString(), c.untick);

        table->setFocus(Qt::TabFocusReason);
        table->setCurrentCell(0, 1);
        QTest::keyClick(table, Qt::Key_Space);
        EXPECT_FALSE(box->state().checked);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(0, 0)).center());
        EXPECT_TRUE(box->state().checked);
    }
    // What the boxes did: the feeds are on, the first preview item is ticked for "download selected".
    EXPECT_TRUE(config->get("remote_rss_feeds", Json())[0].value("enabled", false));
    EXPECT_TRUE(config->get("remote_nzn_feeds", Json())[0].value("enabled", false));
    EXPECT_EQ(page->_rss_ticked_rows(), std::vector<int>{0});
}

// A feed row's delete is a row action: Delete on the focused row, a screen reader's action of any
// of its cells ("Entfernen: Series feed") and the mouse's button each ask and delete that feed;
// the button is no Tab stop, its cell is heard with the action and its key.
TEST_F(FeedSwitchTest, DeletingAFeedByKeyScreenReaderAndButton) {
    use_language("de");
    const QString del = native(QKeySequence(Qt::Key_Delete));
    for (const FeedKind& k : FEED_KINDS) {
        SCOPED_TRACE(k.name);
        config->set(k.key, Json::array({Json{{"name", "A"}, {"url", "https://a.example"}}, Json{{"name", "B"}, {"url", "https://b.example"}},
                                        Json{{"name", "C"}, {"url", "https://c.example"}},
                                        Json{{"name", "Series feed"}, {"url", "https://d.example"}}}));
        auto page = std::make_unique<RemoteInputTab>(ctx);
        show_active(*page, QSize(1200, 800));
        auto* table = shown_table(*page, k.table);
        ASSERT_NE(table, nullptr);
        auto names = [&] {
            std::vector<std::string> out;
            for (const Json& f : feeds(k)) out.push_back(f.value("name", ""));
            return out;
        };
        QAccessibleInterface* cell = cell_of(table, 3, 2);
        ASSERT_NE(cell, nullptr);
        QAccessibleActionInterface* actions = cell->actionInterface();
        ASSERT_NE(actions, nullptr);
        ASSERT_TRUE(actions->actionNames().contains("Delete"));
        EXPECT_EQ(actions->localizedActionName("Delete").toStdString(), "Entfernen: Series feed");
        EXPECT_EQ(actions->localizedActionDescription("Delete"), "Entfernen: Series feed (" + del + ")");
        EXPECT_EQ(actions->keyBindingsForAction("Delete"), QStringList{"Del"});
        EXPECT_EQ(cell_of(table, 3, k.delete_column)->text(QAccessible::Name), "Entfernen: Series feed (" + del + ")");
        auto* button = qobject_cast<QPushButton*>(table->cellWidget(3, k.delete_column));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);

        // Declined, nothing goes.
        table->setFocus(Qt::TabFocusReason);
        table->setCurrentCell(3, 1);
        dialogs.buttons.push_back(QMessageBox::No);
        QTest::keyClick(table, Qt::Key_Delete);
        EXPECT_EQ(names().size(), 4u);
        // The key on the focused row; the keyboard stays on the row that takes its place.
        table->setCurrentCell(1, 1);
        dialogs.buttons.push_back(QMessageBox::Yes);
        QTest::keyClick(table, Qt::Key_Delete);
        EXPECT_EQ(names(), (std::vector<std::string>{"A", "C", "Series feed"}));
        EXPECT_EQ(table->currentRow(), 1);
        held_key(table, Qt::Key_Delete);
        EXPECT_EQ(names().size(), 3u);
        // A screen reader's action, once its call has returned.
        dialogs.buttons.push_back(QMessageBox::Yes);
        cell_of(table, 2, 2)->actionInterface()->doAction("Delete");
        EXPECT_EQ(names().size(), 3u);
        QCoreApplication::processEvents();
        EXPECT_EQ(names(), (std::vector<std::string>{"A", "C"}));
        // The mouse's button.
        dialogs.buttons.push_back(QMessageBox::Yes);
        qobject_cast<QPushButton*>(table->cellWidget(0, k.delete_column))->click();
        EXPECT_EQ(names(), std::vector<std::string>{"C"});
    }
}

// ---------------------------------------------------------------------------------------------
// The backup history and the server's file list

class OtherTableTest : public testing::PageTest {
protected:
    void SetUp() override {
        use_language("de");
        testing::apply_app_style();
    }
};

// A backup's two buttons are row actions: Ctrl+M and Delete on the focused row and a screen
// reader's actions of each cell, named as the buttons; the buttons are the mouse's, no Tab stops.
TEST_F(OtherTableTest, BackupHistoryRowsAreMutedAndRemovedByKeyAndScreenReader) {
    auto page = std::make_unique<CloudBackupTab>(ctx);
    page->_backup_history.put("Fotos", {std::string("2026-05-02T10:00:00"), std::nullopt, false});
    page->_backup_history.put("Mails", {std::string("2026-05-01T10:00:00"), std::nullopt, false});
    page->_refresh_history_table();
    show_active(*page, QSize(1200, 900));
    ActionTable* table = page->_bk_table;
    const QString mute_key = native(QKeySequence(Qt::CTRL | Qt::Key_M));
    const QString del_key = native(QKeySequence(Qt::Key_Delete));
    QAccessibleActionInterface* actions = cell_of(table, 0, 1)->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionNames(), (QStringList{"Mute", "Delete"}));
    EXPECT_EQ(actions->localizedActionName("Mute").toStdString(), "Retention-Warnung stummschalten: Fotos");
    EXPECT_EQ(actions->localizedActionName("Delete").toStdString(), "Entfernen: Fotos");
    EXPECT_EQ(actions->keyBindingsForAction("Mute"), QStringList{"Ctrl+M"});
    EXPECT_EQ(cell_of(table, 0, 5)->text(QAccessible::Name),
              QStringLiteral("Retention-Warnung stummschalten: Fotos (%1), Entfernen: Fotos (%2)").arg(mute_key, del_key));
    for (QPushButton* b : table->cellWidget(0, 5)->findChildren<QPushButton*>()) EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);

    table->setFocus(Qt::TabFocusReason);
    table->setCurrentCell(0, 0);
    QTest::keyClick(table, Qt::Key_M, Qt::ControlModifier);
    EXPECT_TRUE(page->_backup_history.find("Fotos")->muted);
    EXPECT_EQ(table->currentRow(), 0) << "the keyboard stays on the row";
    EXPECT_EQ(cell_of(table, 0, 1)->actionInterface()->localizedActionName("Mute").toStdString(),
              "Retention-Warnung wieder einschalten: Fotos");
    cell_of(table, 0, 1)->actionInterface()->doAction("Mute");
    QCoreApplication::processEvents();
    EXPECT_FALSE(page->_backup_history.find("Fotos")->muted);

    table->setCurrentCell(1, 0);
    dialogs.buttons.push_back(QMessageBox::Yes);
    QTest::keyClick(table, Qt::Key_Delete);
    EXPECT_FALSE(page->_backup_history.find("Mails"));
    dialogs.buttons.push_back(QMessageBox::Yes);
    cell_of(table, 0, 3)->actionInterface()->doAction("Delete");
    QCoreApplication::processEvents();
    EXPECT_EQ(table->rowCount(), 0);
}

// A folder of the server's list opens on Return and by a screen reader's action of its row, as on
// a double click; a file offers no such action; the kind sign is heard in words.
TEST_F(OtherTableTest, ServerFoldersOpenByReturnAndScreenReader) {
    auto page = std::make_unique<RemoteInputTab>(ctx);
    page->_tabs->setCurrentIndex(2);
    show_active(*page, QSize(1200, 900));
    RemoteEntry folder;
    folder.name = "docs";
    folder.raw_name = "docs";
    folder.is_dir = true;
    RemoteEntry file;
    file.name = "a.txt";
    file.raw_name = "a.txt";
    page->_ftp_populate_table({folder, file});
    ActionTable* table = page->_ftp_file_table;
    EXPECT_EQ(cell_of(table, 0, 0)->text(QAccessible::Name).toStdString(), "Ordner");
    EXPECT_EQ(cell_of(table, 1, 0)->text(QAccessible::Name).toStdString(), "Datei");
    QAccessibleActionInterface* actions = cell_of(table, 0, 2)->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionNames(), QStringList{"Open"});
    EXPECT_EQ(actions->localizedActionName("Open").toStdString(), "Öffnen: docs");
    EXPECT_EQ(actions->keyBindingsForAction("Open"), QStringList{"Return"});
    EXPECT_TRUE(cell_of(table, 1, 2)->actionInterface()->actionNames().isEmpty());

    // Tab into the list selects nothing: the selection is what is downloaded.
    table->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    EXPECT_FALSE(table->selectionModel()->hasSelection());
    // Without a connection, opening says the connection is gone: it was tried.
    const QString lost = ctx._t("remote.ftp_lost_ftp");
    table->setCurrentCell(1, 1);
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_NE(page->_ftp_log->text(), lost);
    table->setCurrentCell(0, 1);
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_EQ(page->_ftp_log->text(), lost);
    page->_ftp_set_log("", "#ffffff");
    actions->doAction("Open");
    QCoreApplication::processEvents();
    EXPECT_EQ(page->_ftp_log->text(), lost);
}

// Space on a feed table without feeds does nothing.
TEST_F(FeedSwitchTest, SpaceOnAnEmptyTableDoesNothing) {
    auto page = std::make_unique<RemoteInputTab>(ctx);
    show_active(*page, QSize(1200, 800));
    for (const FeedKind& k : FEED_KINDS) {
        auto* table = page->findChild<QTableWidget*>(k.table);
        ASSERT_EQ(table->rowCount(), 0);
        table->setFocus(Qt::TabFocusReason);
        QTest::keyClick(table, Qt::Key_Space);
        EXPECT_EQ(table->rowCount(), 0);
    }
}

// Tab into a feed table shows the row Space switches.
TEST_F(FeedSwitchTest, TabIntoATableSelectsTheRowSpaceSwitches) {
    use_english();
    config->set("remote_rss_feeds", Json::array({Json{{"name", "Series feed"}, {"url", "https://feed.example/rss"}}}));
    auto page = std::make_unique<RemoteInputTab>(ctx);
    show_active(*page, QSize(1200, 800));
    auto* add = page->findChild<QPushButton*>("rssAddBtn");
    auto* table = page->findChild<QTableWidget*>("rssTable");
    add->setFocus(Qt::TabFocusReason);
    QTest::keyClick(add, Qt::Key_Backtab);
    QCoreApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), table);
    EXPECT_EQ(table->selectionModel()->selectedRows().value(0).row(), 0);
    QTest::keyClick(table, Qt::Key_Space);
    EXPECT_FALSE(config->get("remote_rss_feeds", Json())[0].value("enabled", true));
}

}  // namespace
}  // namespace nimbex
