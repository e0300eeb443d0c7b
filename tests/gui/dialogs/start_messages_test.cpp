// What start-up tells in a box before the window exists, in every language: the folder another
// session's instance holds, a hand-over the running instance did not confirm with what was kept
// for it, and a start that cannot go on with the file and the reason. The box
// goes through the dialog service (scripted here: no test waits on it).
#include <gtest/gtest.h>

#include "src/constants.h"
#include "src/core/single_instance.h"
#include "src/gui/dialogs/start_messages.h"
#include "src/i18n/translator.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/gui/scripted_dialogs.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

TEST(StartMessages, TheyNameTheFolderOrTheFileAndTheReasonInEveryLanguage) {
    testing::gui_app();
    const fs::path folder = "/home/anna/.nimbex-durudovo";
    const fs::path file = folder / ".config_key";
    const std::string reason = "Fernet key must be 32 url-safe base64-encoded bytes.";
    for (const auto& [lang, name] : SUPPORTED_LANGUAGES) {
        SCOPED_TRACE(lang);
        const Translator tr(fs::path(NIMBEX_SOURCE_DIR) / "src/i18n/locales", lang);
        const StartMessage in_use = folder_in_use_message(&tr, folder);
        const StartMessage failed = start_failed_message(&tr, file, reason);
        const StartMessage failed_no_file = start_failed_message(&tr, {}, reason);
        EXPECT_EQ(in_use.title, QStringLiteral("Nimbex \u2014 ") + QString::fromStdString(tr.t("start.folder_in_use_title")));
        EXPECT_TRUE(in_use.text.contains(QString::fromStdString(folder.string()))) << in_use.text.toStdString();
        EXPECT_FALSE(in_use.text.startsWith("start.")) << in_use.text.toStdString();
        for (const StartMessage* m : {&failed, &failed_no_file}) {
            EXPECT_EQ(m->icon, QMessageBox::Critical);
            EXPECT_TRUE(m->text.contains(QString::fromStdString(reason))) << m->text.toStdString();
            EXPECT_FALSE(m->text.startsWith("start.")) << m->text.toStdString();
        }
        EXPECT_TRUE(failed.text.contains(QString::fromStdString(file.string()))) << failed.text.toStdString();
    }

    // A hand-over the running instance did not confirm: the folder, the bound, and what became of
    // the files (all kept, some kept, none to keep, none could be kept).
    struct Lost {
        HandOver sent;
        std::vector<std::string> shown;
    };
    const fs::path kept = folder / "handover" / "20261218-104300-4242";
    const Lost lost[] = {
        {{false, kept, 2, ""}, {kept.string()}},
        {{false, kept, 1, "b.nzb (No space left on device)"}, {kept.string(), "b.nzb (No space left on device)"}},
        {{false, {}, 0, ""}, {}},
        {{false, {}, 0, "No space left on device"}, {"No space left on device"}},
    };
    for (const auto& [lang, name] : SUPPORTED_LANGUAGES) {
        const Translator tr(fs::path(NIMBEX_SOURCE_DIR) / "src/i18n/locales", lang);
        for (const Lost& l : lost) {
            SCOPED_TRACE(std::string(lang) + " " + std::to_string(l.sent.kept) + " " + l.sent.keep_error);
            const StartMessage m = handover_lost_message(&tr, folder, l.sent);
            EXPECT_EQ(m.icon, QMessageBox::Warning);
            EXPECT_EQ(m.title, QStringLiteral("Nimbex \u2014 ") + QString::fromStdString(tr.t("start.handover_lost_title")));
            for (const std::string& part : l.shown) EXPECT_TRUE(m.text.contains(QString::fromStdString(part))) << m.text.toStdString();
            for (const std::string& part : {folder.string(), std::string("20")})
                EXPECT_TRUE(m.text.contains(QString::fromStdString(part))) << m.text.toStdString();
            EXPECT_FALSE(m.text.contains("start.handover")) << m.text.toStdString();  // no key without a text
            EXPECT_FALSE(m.text.contains('{')) << m.text.toStdString();
        }
    }

    testing::ScriptedDialogService dialogs;
    show_start_message(dialogs, start_failed_message(nullptr, file, reason));
    const auto shown = dialogs.calls_of("message");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].icon, QMessageBox::Critical);
    EXPECT_EQ(shown[0].default_button, QMessageBox::Ok);
}

}  // namespace
}  // namespace nimbex
