// The admin settings dialog and the unlock dialog over a real settings store and admin lock, with
// scripted message boxes: validation per button, what each action stores, the unlock and the
// factory reset; and the window owning the real lock.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "src/app/admin_lock.h"
#include "src/gui/dialogs/admin_dialog.h"
#include "src/gui/dialogs/unlock_dialog.h"
#include "src/core/logging_manager.h"
#include "src/engine/usenet_downloader.h"
#include "src/gui/main_window.h"
#include "tests/support/gui/screen_reader.h"
#include "tests/gui/tabs/tab_test_util.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::PageTest;
using testing::slurp;

// Most tests put a state into the fixture's lock, build a dialog on it, fill its fields through
// its members and click its buttons by object name. They then read the outcome from the dialog,
// the lock and the config store. The lock and the dialogs work on one store, so what a dialog
// saves can be read back through `config`. Questions the dialogs ask are answered from
// `dialogs.buttons` and `dialogs.texts`, which must be filled before the click, and are recorded
// in `dialogs.calls`. The reset tests also share one process-wide flag, which has to be cleared
// between tests.
constexpr int kFast = 1000;

class AdminDialogTest : public PageTest {
protected:
    // The flag outlives the test that set it. Left true, it would make the later checks that no
    // reset happened fail.
    void TearDown() override { _FACTORY_RESET_DONE = false; }
    // Built after the base class, so `config` already exists when the lock takes its pointer.
    AdminLock lock{config.get(), kFast};
};

// Gives nullptr when no such button exists. One test relies on that to show that the remove button
// is absent; the others click the result directly.
QPushButton* button(QWidget* w, const char* name) { return w->findChild<QPushButton*>(name); }

TEST_F(AdminDialogTest, ValidationForEachButton) {
    struct Case {
        // True puts "old-pw" into the lock before the dialog opens.
        bool stored;
        QString typed, repeated;
        const char* button;
        const char* error;  // nullptr: accepted
        // The password that must hold afterwards, also after a refused input; nullptr means that
        // none may be stored.
        const char* now_verifies;
        bool locked_after;
    };
    // Two code points but four UTF-16 units: counting QString's own length would pass this as four
    // characters, while the table expects it to be too short. `emoji4` has four code points and is
    // accepted.
    const QString emoji2 = QStringLiteral("\U0001F600\U0001F601");
    const QString emoji4 = emoji2 + emoji2;
    // The rows also fix the order of the checks: "abc" with "xyz" is both short and unequal, and
    // must report the length. Blanks alone count as empty, and " abcd\t" matches "abcd" once
    // trimmed. With a password stored, an empty first field keeps it, whatever the second field
    // holds.
    const std::vector<Case> cases = {
        {false, "", "", "adminSaveBtn", "adm.err_no_pw", nullptr, false},
        {false, "", "", "adminLockBtn", "adm.err_need_pw", nullptr, false},
        {false, "   ", "   ", "adminSaveBtn", "adm.err_no_pw", nullptr, false},
        {false, "   ", "", "adminLockBtn", "adm.err_need_pw", nullptr, false},
        {false, "abc", "abc", "adminSaveBtn", "adm.err_short", nullptr, false},
        {false, "abc", "xyz", "adminLockBtn", "adm.err_short", nullptr, false},
        {false, emoji2, emoji2, "adminSaveBtn", "adm.err_short", nullptr, false},
        {false, "abcd", "abcx", "adminSaveBtn", "adm.err_mismatch", nullptr, false},
        {false, "abcd", "abcd", "adminSaveBtn", nullptr, "abcd", false},
        {false, " abcd\t", "abcd", "adminLockBtn", nullptr, "abcd", true},
        {false, emoji4, emoji4, "adminSaveBtn", nullptr, "\U0001F600\U0001F601\U0001F600\U0001F601", false},
        {true, "", "", "adminSaveBtn", nullptr, "old-pw", false},
        {true, "", "whatever", "adminLockBtn", nullptr, "old-pw", true},
        {true, "abc", "abc", "adminSaveBtn", "adm.err_short", "old-pw", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString() + " / " + c.button);
        // All rows share one lock and store, so each starts by undoing the one before. A row that
        // follows a locking row expects `admin_locked` to be false, though nothing here resets
        // that key by hand.
        lock.remove_password();
        // With no list stored, the dialog ticks its default, page 7, which is why an accepted row
        // writes {7} below.
        config->set("admin_locked_tabs", nullptr);
        if (c.stored) lock.set_password("old-pw");
        AdminDialog dialog(lock, ctx);
        dialog._new_pw->setText(c.typed);
        dialog._confirm_pw->setText(c.repeated);
        button(&dialog, c.button)->click();
        if (c.error) {
            // Rejected is also the result of a dialog that was never finished, so this says that
            // the click did not accept it.
            EXPECT_EQ(dialog.result(), QDialog::Rejected);
            // The dialog is never shown here, so isVisible() would be false in either case;
            // isHidden() tells whether the label itself was hidden.
            EXPECT_FALSE(dialog._error_label->isHidden());
            EXPECT_EQ(dialog._error_label->text(), c.error);
            // Heard as it appears, where the keyboard is.
            EXPECT_EQ(testing::announced(&dialog), c.error);
        } else {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_TRUE(dialog._error_label->isHidden());
            EXPECT_EQ(config->get("admin_locked_tabs"), Json({7}));  // the boxes as they were
        }
        if (c.now_verifies) {
            EXPECT_TRUE(lock.verify_password(c.now_verifies));
        } else {
            EXPECT_FALSE(lock.has_password());
        }
        // The stored flag and the lock's own answer are checked separately, as they must agree.
        EXPECT_EQ(config->get_bool("admin_locked", false), c.locked_after);
        EXPECT_EQ(lock.is_locked(), c.locked_after);
    }
}

TEST_F(AdminDialogTest, ContentFollowsTheStoreAndTheBoxesBecomeTheList) {
    {
        AdminDialog dialog(lock, ctx);
        EXPECT_EQ(dialog.windowTitle(), "adm.title");
        EXPECT_EQ(dialog.findChild<QLabel*>("adminPwStatus")->text(), "adm.pw_not_set");
        EXPECT_EQ(button(&dialog, "rmPwBtn"), nullptr);
        std::vector<int> pages, checked;
        for (const auto& [page, box] : dialog._tab_checkboxes) {
            pages.push_back(page);
            if (box->isChecked()) checked.push_back(page);
        }
        // Pages 0, 2 and 4 have no box, so they cannot be chosen for locking here.
        EXPECT_EQ(pages, (std::vector<int>{1, 3, 5, 6, 7, 8, 9}));
        EXPECT_EQ(checked, std::vector<int>{7});
        EXPECT_EQ(dialog._tab_checkboxes.front().second->text(), QStringLiteral("  \U0001F4E4  nav.upload"));
        EXPECT_EQ(dialog._new_pw->echoMode(), QLineEdit::Password);
    }
    lock.set_password("abcd");
    // Of these three only 9 has a box. Pages 4 and 11 must neither tick another box nor survive
    // the save below, which writes just the ticked pages.
    lock.set_locked_tabs({4, 9, 11});
    AdminDialog dialog(lock, ctx);
    EXPECT_EQ(dialog.findChild<QLabel*>("adminPwStatus")->text(), "adm.pw_set");
    ASSERT_NE(button(&dialog, "rmPwBtn"), nullptr);
    for (const auto& [page, box] : dialog._tab_checkboxes) {
        EXPECT_EQ(box->isChecked(), page == 9) << page;
        // Changed only after the stored state of the same box was checked; this also unticks 9, so
        // the saved list is {1, 5}.
        box->setChecked(page == 1 || page == 5);
    }
    button(&dialog, "adminSaveBtn")->click();
    EXPECT_EQ(config->get("admin_locked_tabs"), Json({1, 5}));
    EXPECT_FALSE(lock.is_locked());  // saving does not switch the lock on
}

TEST_F(AdminDialogTest, RemovingThePasswordAsksFirst) {
    lock.set_password("abcd");
    lock.lock();
    lock.unlock("abcd");
    AdminDialog dialog(lock, ctx);
    // A valid new password waits in the fields, to show that the remove button does not store it:
    // after No the old one still verifies, after Yes there is none.
    dialog._new_pw->setText("efgh");
    dialog._confirm_pw->setText("efgh");
    // Used up in order: No for the first click, Yes for the second.
    dialogs.buttons = {QMessageBox::No, QMessageBox::Yes};
    button(&dialog, "rmPwBtn")->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(lock.verify_password("abcd"));
    button(&dialog, "rmPwBtn")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(lock.has_password());
    // An empty list, not a missing one: a missing list would bring back the default tick on page
    // 7.
    EXPECT_EQ(config->get("admin_locked_tabs"), Json::array());
    ASSERT_EQ(dialogs.calls_of("message").size(), 2u);
    EXPECT_EQ(dialogs.calls_of("message")[0].title, "adm.dlg_remove_title");
}

// Return in a password field saves what was typed; it never asks to remove the password.
TEST_F(AdminDialogTest, ReturnInAFieldSaves) {
    // With a password stored the remove button exists, so Return could reach it if it were the
    // default button.
    lock.set_password("abcd");
    AdminDialog dialog(lock, ctx);
    // Focus and the default button's handling of Return need a window that is really shown.
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog._new_pw->setFocus();
    dialog._new_pw->setText("efgh");
    dialog._confirm_pw->setText("efgh");
    dialogs.buttons = {QMessageBox::No};
    QTest::keyClick(dialog._new_pw, Qt::Key_Return);
    EXPECT_TRUE(dialogs.calls_of("message").empty());
    EXPECT_TRUE(lock.verify_password("efgh"));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(AdminDialogTest, UnlockWithThePassword) {
    lock.set_password("s3cret");
    lock.lock();
    {
        UnlockDialog dialog(lock, dir.path(), ctx);
        EXPECT_EQ(dialog.windowTitle(), "ulk.title");
        // Return in the password field presses the default button, so the "forgot" button must not
        // be it.
        EXPECT_TRUE(button(&dialog, "unlockOkBtn")->isDefault());
        EXPECT_FALSE(button(&dialog, "forgotBtn")->isDefault());
        dialog._pw_input->setText("   ");
        // Capture begins just before the click, so the text taken belongs to this attempt. Blank
        // input must be turned away before the lock is tried, and so leaves no failed-unlock line.
        log_capture_start();
        button(&dialog, "unlockOkBtn")->click();
        EXPECT_EQ(log_capture_take().find("Admin unlock failed"), std::string::npos);  // not even asked
        log_capture_stop();
        EXPECT_EQ(dialog._error_label->text(), "ulk.err_empty");
        EXPECT_EQ(dialog._pw_input->text(), "   ");
        // Return in the field with a wrong password: the wrong-password line, and no reset question.
        dialog._pw_input->setText("secret");
        QTest::keyClick(dialog._pw_input, Qt::Key_Return);
        EXPECT_EQ(dialog._error_label->text(), "ulk.err_wrong");
        // A wrong password is cleared from the field, while the blank input above was left as
        // typed.
        EXPECT_TRUE(dialog._pw_input->text().isEmpty());
        EXPECT_TRUE(dialogs.calls.empty());
        EXPECT_FALSE(dialog.was_unlocked());
        EXPECT_TRUE(lock.is_locked());
        // Surrounding blanks are dropped before the comparison.
        dialog._pw_input->setText(" s3cret ");
        button(&dialog, "unlockOkBtn")->click();
        EXPECT_TRUE(dialog.was_unlocked());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_FALSE(lock.is_locked());
    }
    // The block above left the lock open; it must be closed again for the cancel to prove
    // anything.
    lock.lock();
    UnlockDialog cancelled(lock, dir.path(), ctx);
    button(&cancelled, "unlockCancelBtn")->click();
    EXPECT_FALSE(cancelled.was_unlocked());
    EXPECT_TRUE(lock.is_locked());
}

TEST_F(AdminDialogTest, TheForgottenPasswordResetNeedsBothConfirmations) {
    lock.set_password("s3cret");
    lock.lock();
    // Written once, before the loop: the four refused rows must leave them alone, and the row that
    // resets has to come last because it deletes them.
    for (const char* name : {"nimbex.db", "nimbex.db-wal", "nimbex.db-shm", "dl_queue.json", "dl_temp/a/b.part"})
        dir.write(name, "x");
    // A working folder of the user's choosing: the reset finds it through the window's settings.
    config->set("temp_dir", (dir / "mine").string());
    const fs::path chosen_password = dir.write("mine/kept/Job/password.txt", "Pw-3");
    struct Case {
        const char* name;
        QMessageBox::StandardButton warning;
        // nullopt stands for a cancelled input. In the first row it is never used, since a No to
        // the warning ends the matter before the word is asked for.
        std::optional<QString> word;
        bool resets;
    };
    // The word is compared with its case but without surrounding blanks: "erase" fails, "  ERASE "
    // passes.
    for (const Case& c : std::vector<Case>{{"warning answered No", QMessageBox::No, std::nullopt, false},
                                           {"lower case word", QMessageBox::Yes, QStringLiteral("erase"), false},
                                           {"input cancelled", QMessageBox::Yes, std::nullopt, false},
                                           {"other word", QMessageBox::Yes, QStringLiteral("DELETE"), false},
                                           {"the word with blanks", QMessageBox::Yes, QStringLiteral("  ERASE "), true}}) {
        SCOPED_TRACE(c.name);
        // Cleared so that the counts below cover this row only.
        dialogs.calls.clear();
        // The Ok answers the closing report, which appears only after a reset.
        dialogs.buttons = {c.warning, QMessageBox::Ok};
        dialogs.texts = {c.word};
        UnlockDialog dialog(lock, dir.path(), ctx);
        // Points the reset's second root into the test's own folder, so that it does not work on a
        // real one.
        dialog._ram_root = dir / "ram";
        int quits = 0;
        // Replaces the real quit, so the test can go on and count the calls.
        dialog._quit = [&] { ++quits; };
        button(&dialog, "forgotBtn")->click();
        EXPECT_EQ(dialogs.calls_of("text").size(), c.warning == QMessageBox::Yes ? 1u : 0u);
        EXPECT_EQ(_FACTORY_RESET_DONE.load(), c.resets);
        EXPECT_EQ(fs::exists(dir / "nimbex.db-wal"), !c.resets);
        EXPECT_EQ(quits, c.resets ? 1 : 0);
        // A reset closes the matter without counting as an unlock.
        EXPECT_FALSE(dialog.was_unlocked());
        if (c.resets) {
            for (const char* gone : {"config.json", "nimbex.db", "nimbex.db-shm", "dl_queue.json", "dl_temp"})
                EXPECT_FALSE(fs::exists(dir / gone)) << gone;
            EXPECT_FALSE(fs::exists(chosen_password));
            // The warning and the closing report.
            ASSERT_EQ(dialogs.calls_of("message").size(), 2u);
            EXPECT_EQ(dialogs.calls_of("message")[1].title, "ulk.reset_done_title");
            EXPECT_EQ(dialogs.calls_of("message")[1].text, "ulk.reset_done_msg");
            EXPECT_EQ(dialogs.calls_of("message")[1].icon, QMessageBox::Information);
            EXPECT_EQ(dialogs.calls_of("text")[0].text, "ulk.confirm_msg");
            // Nothing is written back while the program ends.
            config->set("language", "it");
            EXPECT_FALSE(fs::exists(dir / "config.json"));
        }
    }
}

// What could not go is not called gone: a delivery record that another program holds keeps the
// job's password, and the reset's last box says so.
TEST_F(AdminDialogTest, AResetThatCouldNotForgetEverythingSaysSo) {
    config->set("dl_temp_dir", (dir / "mine dl").string());
    const fs::path delivery = dir / "mine dl" / (std::string(DL_TEMP_PREFIX) + "a1.delivery");
    dir.write("mine dl/" + delivery.filename().string() + "/record.json",
              R"({"nzb": "/in/a1.nzb", "job": {"name": "a1", "password": "Pw-5"}})");
    // The hold must last until the reset has run, so the result is kept in a variable for the
    // whole test.
    const auto held = UsenetDownloader::lock_delivery(delivery);
    ASSERT_TRUE(held);
    dialogs.buttons = {QMessageBox::Yes, QMessageBox::Ok};
    dialogs.texts = {QStringLiteral("ERASE")};
    UnlockDialog dialog(lock, dir.path(), ctx);
    dialog._ram_root = dir / "ram";
    int quits = 0;
    dialog._quit = [&] { ++quits; };
    dialog._on_forgot();
    ASSERT_EQ(dialogs.calls_of("message").size(), 2u);
    EXPECT_EQ(dialogs.calls_of("message")[1].text, "ulk.reset_partial_msg");
    EXPECT_EQ(dialogs.calls_of("message")[1].icon, QMessageBox::Warning);
    // A partial reset still counts as done: the flag is set and the program quits, just as after a
    // full one.
    EXPECT_TRUE(_FACTORY_RESET_DONE);
    EXPECT_EQ(quits, 1);
}

TEST_F(AdminDialogTest, AResetWithoutDataFolderDeletesNothing) {
    dir.write("nimbex.db", "x");
    dialogs.buttons = {QMessageBox::Yes, QMessageBox::Ok};
    dialogs.texts = {QStringLiteral("ERASE")};
    // An empty data folder. The file in `dir` shows that the reset does not fall back to another
    // place.
    UnlockDialog dialog(lock, {}, ctx);
    dialog._ram_root = dir / "ram";
    int quits = 0;
    dialog._quit = [&] { ++quits; };
    dialog._on_forgot();
    // The second box is the error instead of a report. The user has already confirmed twice by
    // then, yet the flag stays false and the program keeps running.
    ASSERT_EQ(dialogs.calls_of("message").size(), 2u);
    EXPECT_EQ(dialogs.calls_of("message")[1].icon, QMessageBox::Critical);
    EXPECT_EQ(dialogs.calls_of("message")[1].title, "ulk.err_datadir");
    EXPECT_TRUE(fs::exists(dir / "nimbex.db"));
    EXPECT_FALSE(_FACTORY_RESET_DONE);
    EXPECT_EQ(quits, 0);
}

TEST_F(AdminDialogTest, TheWindowOwnsTheRealLock) {
    // Written through the fixture's lock into the shared store, and before the window is built, so
    // that its own lock finds the password, page 9 and the locked state there.
    lock.set_password("s3cret");
    lock.set_locked_tabs({9});
    lock.lock();
    WindowServices services;
    services.dialogs = &dialogs;
    // Placeholders stand in for the real pages; this test needs only their numbers.
    services.page_factory = [](PageId id, const PageContext& c, QWidget* parent) { return new PlaceholderPage(c, id, parent); };
    MainWindow window(dir.path(), dir.path(), nullptr, config.get(), nullptr, nullptr, std::move(services));
    // Plays the user typing the right password. The cast to a reference throws if the window hands
    // over anything but an AdminLock.
    dialogs.on_unlock = [](IAdminLock& l) { return dynamic_cast<AdminLock&>(l).unlock("s3cret"); };
    auto* nav = window.nav_list();
    int webhooks_row = -1;
    // Rows and page numbers differ, so the row of page 9 has to be searched for.
    for (int r = 0; r < nav->count(); ++r)
        if (window.page_for_row(r) == 9) webhooks_row = r;
    EXPECT_TRUE(nav->item(webhooks_row)->text().endsWith(QStringLiteral("\U0001F512")));
    // Choosing a locked row asks for the unlock first. Once that succeeds the window moves on to
    // page 9 and the padlock leaves the row's text.
    nav->setCurrentRow(webhooks_row);
    EXPECT_EQ(dialogs.calls_of("unlock").size(), 1u);
    EXPECT_EQ(window.pages()->currentIndex(), 9);
    EXPECT_FALSE(nav->item(webhooks_row)->text().endsWith(QStringLiteral("\U0001F512")));
}

TEST_F(AdminDialogTest, Pictures) {
    use_english();
    testing::apply_app_style();
    lock.set_password("s3cret");
    lock.set_locked_tabs({1, 5, 7});
    AdminDialog admin(lock, ctx);
    admin._new_pw->setText("abc");
    admin._confirm_pw->setText("abc");
    // Clicked before the dialog is shown, so that the picture includes the error line for a short
    // password. Below, a wrong password does the same for the unlock dialog.
    button(&admin, "adminSaveBtn")->click();
    admin.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&admin));
    // Checks only that a picture was written, not what it looks like.
    EXPECT_TRUE(fs::exists(testing::save_screenshot(&admin, "admin_dialog")));
    UnlockDialog unlock(lock, dir.path(), ctx);
    unlock._pw_input->setText("wrong");
    button(&unlock, "unlockOkBtn")->click();
    unlock.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&unlock));
    EXPECT_TRUE(fs::exists(testing::save_screenshot(&unlock, "unlock_dialog")));
}

}  // namespace
}  // namespace nimbex
