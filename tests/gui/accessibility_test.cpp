// What the keyboard and a screen reader meet: each field is announced by its own label (not the
// title of the group around it), each glyph button has a name, the "?" info buttons are no stops
// between the fields, and Return on a focused dialog button presses that button.
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QToolTip>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/core/admin_lock.h"
#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/gui/dialogs/admin_dialog.h"
#include "src/gui/dialogs/profile_dialog.h"
#include "src/gui/dialogs/unlock_dialog.h"
#include "src/gui/dialogs/vpn_profile_dialog.h"
#include "src/gui/dialogs/webhook_dialog.h"
#include "src/gui/gui_worker.h"
#include "src/gui/main_window.h"
#include "src/gui/widgets/info_tooltip.h"
#include "src/i18n/translator.h"
#include "tests/support/gui/fakes.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

QString spoken_name(QWidget* w) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    return face ? face->text(QAccessible::Name) : QString();
}

bool is_field(QWidget* w) {
    if (qobject_cast<QAbstractSpinBox*>(w->parentWidget()) || qobject_cast<QComboBox*>(w->parentWidget())) return false;
    return qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w);
}

// The titles of the group boxes around `w`.
QStringList group_titles(QWidget* w) {
    QStringList out;
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        if (auto* box = qobject_cast<QGroupBox*>(p)) out << box->title();
    return out;
}

class AccessibilityTest : public ::testing::Test {
protected:
    AccessibilityTest() {
        testing::gui_app();
        GuiWorkers::reopen();
        testing::apply_app_style();
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    }
    ~AccessibilityTest() override {
        testing::wait_until([] { return GuiWorkers::running() == 0; }, std::chrono::seconds(30));
    }

    std::unique_ptr<MainWindow> window() {
        WindowServices services;
        services.dialogs = &dialogs;
        services.admin_lock = std::make_unique<testing::FakeAdminLock>();
        services.tray_available = [] { return false; };
        auto win = std::make_unique<MainWindow>(NIMBEX_SOURCE_DIR, tmp / "data", nullptr, &config, &db, tr.get(),
                                                std::move(services));
        win->set_controller(&ctrl);
        win->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(win.get()));
        return win;
    }

    PageContext context() { return testing::window_test_context(config, db, tr.get(), tmp.path(), dialogs); }

    // Each tab of each tab widget under `scope` in turn (nested ones inside their tab).
    static void each_tab(QWidget* scope, const std::function<void(QWidget*)>& at) {
        QTabWidget* outer = nullptr;
        for (QTabWidget* t : scope->findChildren<QTabWidget*>()) {
            bool nested = false;
            for (QWidget* p = t->parentWidget(); p && p != scope; p = p->parentWidget())
                if (qobject_cast<QTabWidget*>(p)) nested = true;
            if (!nested) {
                outer = t;
                break;
            }
        }
        if (!outer) {
            QCoreApplication::processEvents();
            at(scope);
            return;
        }
        for (int i = 0; i < outer->count(); ++i) {
            outer->setCurrentIndex(i);
            each_tab(outer->widget(i), at);
        }
        outer->setCurrentIndex(0);
    }

    // Every visible field and button under `scope` that a screen reader would not name, or would
    // name by the group around it.
    static QStringList unnamed(QWidget* scope) {
        QStringList out;
        for (QWidget* w : scope->findChildren<QWidget*>()) {
            if (!w->isVisible() || !(is_field(w) || qobject_cast<QAbstractButton*>(w))) continue;
            // A table's corner button is the table's own, not a control of the page.
            if (w->inherits("QTableCornerButton")) continue;
            const QString name = spoken_name(w).trimmed();
            const QString what = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                           : w->objectName();
            if (name.isEmpty()) out << what + " has no name";
            else if (is_field(w) && group_titles(w).contains(name)) out << what + " is named by its group \"" + name + "\"";
        }
        return out;
    }

    testing::ToolsTempDir tmp;
    ConfigManager config{tmp / "data"};
    Database db{tmp / "data"};
    std::unique_ptr<Translator> tr;
    testing::ScriptedDialogService dialogs;
    testing::FakeAppController ctrl;
};

TEST_F(AccessibilityTest, ControlsCarryTheirOwnNames) {
    auto win = window();
    for (PageId id : {PageId::Settings, PageId::RemoteInput, PageId::Download}) {
        win->pages()->setCurrentIndex(static_cast<int>(id));
        each_tab(win->page(id), [&](QWidget* tab) {
            const QStringList missing = unnamed(tab);
            EXPECT_TRUE(missing.isEmpty()) << win->page(id)->objectName().toStdString() << ":\n  "
                                           << missing.join("\n  ").toStdString();
        });
    }
    // Labels as the form shows them, without their colon; a drop-down list by its label, not its
    // value; a field by its own label, not the drop zone, card title or tick box before it; a glyph
    // button by what it does for which field.
    const std::pair<const char*, const char*> expected[] = {
        {"ftpHost", "Host"},
        {"ftpPort", "Port"},
        {"ftpUser", "User name"},
        {"ftpPath", "Start folder"},
        {"langCombo", "Language"},
        {"nicenessCombo", "Priority"},
        {"provUsage", "Usage"},
        {"dlNzbPath", "NZB file or web address"},
        {"rsNzb", "NZB file"},
        {"bkPassword", "Backup password"},
        {"emailInput", "Sender"},
        {"nzbDirInputBrowse", "Choose folder: NZB folder"},
        {"mappingDirInputBrowse", "Choose folder: Mapping folder"},
        {"dlTempDirInputBrowse", "Choose folder: Temporary folder"},
        {"navList", "Pages"},
    };
    for (const auto& [name, spoken] : expected) {
        QWidget* control = win->findChild<QWidget*>(name);
        ASSERT_NE(control, nullptr) << name;
        EXPECT_EQ(spoken_name(control), spoken) << name;
    }
    // The "?" beside a field names the field, also where the field is named by its buddy label.
    // A button's sign is no part of the name ("+ Add files").
    const std::pair<const char*, const char*> helps[] = {
        {"ftpHost", "Help: Host"}, {"emailInput", "Help: Sender"}, {"includeFileBtn", "Help: Add files"}};
    for (const auto& [name, help] : helps) {
        QWidget* field = win->findChild<QWidget*>(name);
        ASSERT_NE(field, nullptr) << name;
        const auto infos = field->parentWidget()->findChildren<InfoTooltip*>();
        EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [&](QWidget* w) { return spoken_name(w) == help; })) << name;
    }
    for (const char* name : {"titleMinBtn", "titleMaxBtn", "titleCloseBtn"})
        EXPECT_FALSE(spoken_name(win->findChild<QWidget*>(name)).isEmpty()) << name;
}

// A drop-down list speaks the name it was given, its value as its value, and keeps what Qt's own
// description offers: its list and editor as children, a press that opens and closes the list.
TEST_F(AccessibilityTest, DropDownListsSpeakTheirNames) {
    QWidget window;
    auto* box = new QComboBox(&window);
    box->addItems({"English", "Deutsch"});
    box->setCurrentIndex(1);
    box->setAccessibleName("Language");
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::ComboBox);
    EXPECT_EQ(face->text(QAccessible::Name), "Language");
    EXPECT_EQ(face->text(QAccessible::Value), "Deutsch");
    ASSERT_EQ(face->childCount(), 1);
    EXPECT_EQ(face->child(0)->object(), box->view());
    EXPECT_EQ(face->indexOfChild(face->child(0)), 0);
    QAccessibleActionInterface* actions = face->actionInterface();
    ASSERT_NE(actions, nullptr);
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    EXPECT_TRUE(QTest::qWaitFor([&] { return box->view()->isVisible(); }, 10000));
    actions->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !box->view()->isVisible(); }, 10000));

    // An editable list: its editor is its second child and holds the focus; unnamed, it is
    // spoken by its value as Qt would.
    auto* edit = new QComboBox(&window);
    edit->setEditable(true);
    edit->setEditText("typed");
    QAccessibleInterface* edit_face = QAccessible::queryAccessibleInterface(edit);
    ASSERT_EQ(edit_face->childCount(), 2);
    EXPECT_EQ(edit_face->child(1)->object(), edit->lineEdit());
    EXPECT_EQ(edit_face->focusChild(), edit_face->child(1));
    EXPECT_EQ(edit_face->text(QAccessible::Name), "typed");
}

// A control that acts on one row or card says what a press does to which item, and follows when
// either changes: a renamed provider, a shown password, a profile switched off or on.
TEST_F(AccessibilityTest, RowControlsFollowWhatTheyActOn) {
    config.set("providers", Json::array({Json{{"name", "Eweka"}, {"host", "news.eweka.nl"}, {"port", 563}}}));
    config.set("forum_profiles", Json::array({Json{{"id", "f1"}, {"name", "Board"}, {"enabled", true}},
                                              Json{{"id", "f2"}, {"name", "Forum"}, {"enabled", false}}}));
    auto win = window();
    auto* providers = win->findChild<QTableWidget*>("providerTable");
    ASSERT_NE(providers, nullptr);
    ASSERT_EQ(providers->rowCount(), 1);
    providers->item(0, 0)->setText("Newshosting");
    auto* usage = providers->findChild<QComboBox*>("usageCombo");
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(spoken_name(usage).toStdString(), "Usage: Newshosting");

    auto* eye = win->findChild<QPushButton*>("bkEyeBtn");
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(spoken_name(eye).toStdString(), "Show password");
    eye->click();
    EXPECT_EQ(spoken_name(eye).toStdString(), "Hide password");

    QStringList dots;
    for (QPushButton* dot : win->findChildren<QPushButton*>("profileDot")) dots << spoken_name(dot);
    dots.sort();
    EXPECT_EQ(dots.join(" | ").toStdString(), "Switch off: Board | Switch on: Forum");
}

// The "?" buttons stay clickable but are no Tab stops: Tab goes from field to field, and each
// field carries its help text.
TEST_F(AccessibilityTest, InfoButtonsAreNoTabStops) {
    auto win = window();
    win->pages()->setCurrentIndex(static_cast<int>(PageId::Settings));
    bool any = false;
    each_tab(win->page(PageId::Settings), [&](QWidget* tab) {
        const QList<InfoTooltip*> infos = tab->findChildren<InfoTooltip*>();
        if (infos.isEmpty()) return;
        QWidget* first = nullptr;
        for (QWidget* w : tab->findChildren<QWidget*>())
            if (w->isVisible() && is_field(w) && w->isEnabled()) {
                first = w;
                break;
            }
        ASSERT_NE(first, nullptr);
        first->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        for (int i = 0; i < 60; ++i) {
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            EXPECT_EQ(qobject_cast<InfoTooltip*>(focus), nullptr) << "Tab stops at a \"?\" button";
            QTest::keyClick(focus, Qt::Key_Tab);
        }
        for (InfoTooltip* info : infos) {
            if (!info->isVisible()) continue;
            any = true;
            EXPECT_FALSE(spoken_name(info).isEmpty());
            QTest::mouseClick(info, Qt::LeftButton);
            EXPECT_EQ(QToolTip::text(), info->toolTip());
        }
    });
    EXPECT_TRUE(any);
    // The FTP host field carries the help of its "?" button.
    QWidget* host = win->findChild<QWidget*>("ftpHost");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->toolTip(), QString::fromStdString(tr->t("remote.tip_ftp_host")));
    EXPECT_EQ(host->accessibleDescription(), host->toolTip());
}

// Return on a focused dialog button presses that button, as in Qt's own dialogs.
TEST_F(AccessibilityTest, ReturnPressesTheFocusedDialogButton) {
    const PageContext ctx = context();
    AdminLock lock(&config);
    auto check = [](QDialog& d, const char* dialog_name) {
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        for (QPushButton* b : d.findChildren<QPushButton*>()) {
            if (!b->isVisible() || !b->isEnabled() || b->focusPolicy() == Qt::NoFocus) continue;
            QSignalSpy clicked(b, &QPushButton::clicked);
            b->setFocus(Qt::TabFocusReason);
            // The click may open a scripted question or close the dialog: the press is what counts.
            QTest::keyClick(b, Qt::Key_Return);
            EXPECT_EQ(clicked.count(), 1) << dialog_name << " " << b->objectName().toStdString() << " \""
                                          << b->text().toStdString() << "\"";
            if (!d.isVisible()) d.show();
        }
    };
    {
        UnlockDialog d(lock, tmp / "data", ctx);
        d._quit = [] {};
        check(d, "unlock");
    }
    {
        AdminDialog d(lock, ctx);
        check(d, "admin");
    }
    {
        AddVpnProfileDialog d(nullptr, ctx);
        check(d, "vpn profile");
    }
    {
        AddWebhookDialog d(nullptr, Json::object(), ctx);
        check(d, "webhook");
    }
    {
        ProfileDialog d(nullptr, Json::object(), Json::array(), ctx);
        check(d, "forum profile");
    }
}

}  // namespace
}  // namespace nimbex
