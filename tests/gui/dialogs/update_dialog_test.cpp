// The update dialog offscreen: its states with a scripted checker (blocking, failing, reporting
// progress, recording the restart), once with the real checker against a local HTTPS release
// server, and what the dialog shows of an update (info row, changelog without HTML or images).
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextList>

#include <atomic>

#include <gtest/gtest.h>

#include "src/gui/dialogs/update_dialog.h"
#include "src/utils/sync.h"
#include "tests/gui/tabs/tab_test_util.h"
#include "tests/support/recording_http_server.h"
#include "tests/support/update_fixture.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::wait_until;

// A checker whose answers are fields; a download can be held until `release` is set.
class ScriptedChecker : public IUpdateChecker {
public:
    // Reported in this order at the start of each download, before any hold, so a held download
    // already shows the last value.
    std::vector<double> progress;
    // Atomic, as the test's thread sets it while the dialog's worker may be reading it.
    std::atomic<bool> hold{false};
    Event release;
    // Just a value to hand on: apply_update below ignores the path, so the file need not exist.
    std::optional<fs::path> result = fs::path("/tmp/nimbex-1.2.0.zip");
    std::string throw_text;
    bool installs = true;
    bool restarts = true;
    std::atomic<int> downloads{0}, applies{0}, restart_calls{0};

    // The steps have a fixed order: count, report progress, hold, then throw or return. A set
    // throw_text therefore wins over result, and a held download can still fail after its release.
    std::optional<fs::path> download_update(const UpdateInfo&, ProgressFn cb, AbortFn abort) override {
        ++downloads;
        for (double p : progress)
            if (cb) cb(p);
        // Waits in steps of 20 ms so that an abort is noticed while the download is held. An
        // aborted download returns nothing, just like a failed one.
        while (hold && !release.wait_for(std::chrono::milliseconds(20)))
            if (abort && abort()) return std::nullopt;
        if (!throw_text.empty()) throw std::runtime_error(throw_text);
        return result;
    }
    bool apply_update(const fs::path&) override {
        ++applies;
        return installs;
    }
    bool restart_app() override {
        ++restart_calls;
        return restarts;
    }
};

class UpdateDialogTest : public testing::PageTest {
protected:
    // The changelog has one level 2 heading and a list of two items, which the formatting test
    // counts. The address is never fetched by the scripted checker.
    UpdateInfo info() const {
        UpdateInfo i;
        i.version = "1.2.0";
        i.changelog = "## Changes\n\n- faster uploads\n- fixes";
        i.download_url = "https://example.invalid/u.zip";
        return i;
    }
    // Takes the seven characters "#rrggbb" from the first '#' on, so it relies on the text colour
    // being the first colour in the style sheet.
    static QString style_colour(QLabel* l) { return l->styleSheet().mid(l->styleSheet().indexOf('#'), 7); }
    // Gives false when the worker is still busy after 20 seconds, so callers assert it before they
    // look at the final state.
    bool settled(UpdateDialog& d) { return wait_until([&] { return !d.busy(); }, std::chrono::seconds(20)); }

    // A member of the fixture, so it outlives the dialogs in the test bodies, whose workers call
    // into it.
    ScriptedChecker checker;
};

// No language is chosen here, so the labels show the bare translation keys and the test does not
// depend on wording.
TEST_F(UpdateDialogTest, StatesTextsAndOneHandlerPerState) {
    UpdateDialog d(checker, info(), ctx);
    EXPECT_EQ(d.windowTitle(), "upd.title");
    EXPECT_EQ(d._update_btn->text(), "upd.update_now");
    EXPECT_EQ(d._skip_btn->text(), "upd.skip");
    EXPECT_TRUE(d._progress_bar->isHidden());
    EXPECT_TRUE(d._status->isHidden());

    // Has to be set before the click, or the worker could be through before the downloading state
    // is looked at.
    checker.hold = true;
    checker.progress = {0.7, 50.0, 99.9};
    d._update_btn->click();
    EXPECT_EQ(d._update_btn->text(), "upd.downloading");
    EXPECT_FALSE(d._update_btn->isEnabled());
    EXPECT_FALSE(d._skip_btn->isEnabled());
    EXPECT_FALSE(d._progress_bar->isHidden());
    EXPECT_EQ(d._status->text(), "upd.dl_running");
    EXPECT_EQ(style_colour(d._status), "#8888aa");
    // The values arrive from the worker, so the test waits for the last one. Once the bar shows
    // it, the download is held and the state stands still.
    ASSERT_TRUE(wait_until([&] { return d._progress_bar->value() == 99; }));  // 99.9 shows 99
    checker.release.set();
    ASSERT_TRUE(settled(d));
    EXPECT_EQ(d._status->text(), "upd.installed_ok");
    EXPECT_EQ(style_colour(d._status), "#00e676");
    EXPECT_EQ(d._progress_bar->value(), 100);
    EXPECT_EQ(d._update_btn->text(), "upd.restart_now");
    EXPECT_TRUE(d._update_btn->isEnabled());
    EXPECT_EQ(d._skip_btn->text(), "upd.restart_later");
    EXPECT_TRUE(d._skip_btn->isEnabled());
    EXPECT_EQ(checker.applies.load(), 1);
    // Restart now: the window's restart, once, and nothing else.
    d._update_btn->click();
    // The same button first started the download and now restarts. A handler left over from the
    // first state would raise downloads to 2.
    EXPECT_EQ(checker.restart_calls.load(), 1);
    EXPECT_EQ(checker.downloads.load(), 1);
    EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST_F(UpdateDialogTest, FailuresAndARetryThatStartsOneDownload) {
    use_english();
    struct Case {
        const char* name;
        std::optional<fs::path> result;
        std::string throws;
        bool installs;
        QString shown;
    };
    // One row for each way to fail: no file, an exception whose text is shown to the user, and a
    // refused installation. The second row has a valid path too, which shows that the exception
    // decides.
    for (const Case& c : std::vector<Case>{
             {"nothing downloaded", std::nullopt, "", true, QStringLiteral("\u274C Download failed.")},
             {"error from the checker", fs::path("/x.zip"), "disk full", true, QStringLiteral("\u274C disk full")},
             {"install refused", fs::path("/x.zip"), "", false,
              QStringLiteral("\u274C The update could not be verified or installed; nothing was changed.")}}) {
        SCOPED_TRACE(c.name);
        // Each row has its own checker, with counters at 0 and a release that is not yet set. It
        // is declared before the dialog that uses it.
        ScriptedChecker failing;
        failing.result = c.result;
        failing.throw_text = c.throws;
        failing.installs = c.installs;
        UpdateDialog d(failing, info(), ctx);
        d._update_btn->click();
        ASSERT_TRUE(settled(d));
        EXPECT_EQ(d._status->text(), c.shown);
        EXPECT_EQ(style_colour(d._status), "#ff5252");
        EXPECT_EQ(d._update_btn->text(), "\U0001F501 Try again");
        EXPECT_TRUE(d._update_btn->isEnabled());
        EXPECT_EQ(d._skip_btn->text(), "Skip");
        EXPECT_TRUE(d._skip_btn->isEnabled());
        // A retry: one new download, the bar back at 0, the status still red.
        failing.hold = true;
        d._update_btn->click();
        EXPECT_EQ(d._progress_bar->value(), 0);
        EXPECT_EQ(d._status->text(), "Downloading and checking the update\u2026");
        EXPECT_EQ(style_colour(d._status), "#ff5252");
        failing.release.set();
        ASSERT_TRUE(settled(d));
        // One download for the first click and one for the retry. If each failure connected the
        // button once more, the retry would start two and the count would be 3.
        EXPECT_EQ(failing.downloads.load(), 2);
    }
}

TEST_F(UpdateDialogTest, WithoutALengthTheBarJumpsAndAMandatoryUpdateIsTheSame) {
    UpdateInfo mandatory = info();
    mandatory.is_mandatory = true;
    UpdateDialog d(checker, mandatory, ctx);
    // The scripted progress is empty here, as with a download of unknown length: the bar has to
    // stay at 0 while it runs and go straight to 100 at the end.
    checker.hold = true;
    d._update_btn->click();
    // Gives the event loop time to deliver a progress update, should one have been sent, before
    // the bar is checked.
    QTest::qWait(50);
    EXPECT_EQ(d._progress_bar->value(), 0);
    checker.release.set();
    ASSERT_TRUE(settled(d));
    EXPECT_EQ(d._progress_bar->value(), 100);
    // Skipping works as for any update; a restart that cannot run keeps the dialog open.
    checker.restarts = false;
    d._update_btn->click();
    EXPECT_EQ(d._status->text(), "upd.restart_failed");
    EXPECT_NE(d.result(), QDialog::Accepted);
    d._skip_btn->click();
    EXPECT_EQ(d.result(), QDialog::Rejected);
}

TEST_F(UpdateDialogTest, ClosedDuringTheDownloadItStillInstallsAndThenGoes) {
    // On the heap, as the dialog is to delete itself. The QPointer turns null when that happens
    // and is the only way to tell from outside.
    auto* d = new UpdateDialog(checker, info(), ctx);
    QPointer<UpdateDialog> alive(d);
    checker.hold = true;
    d->_update_btn->click();
    d->reject();  // Escape
    d->delete_when_idle();
    // Forces pending deferred deletions to happen now. A dialog that asked for its deletion too
    // early would be gone here, with its worker still held.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive);  // never destroyed while its worker runs
    checker.release.set();
    ASSERT_TRUE(wait_until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !alive;
    }));
    // Closing does not abort: an aborted download would have returned no file, and apply_update
    // would not have been called.
    EXPECT_EQ(checker.applies.load(), 1);
}

// The real checker with a signing key and a release server made here, into a temporary root.
class UpdateDialogRealTest : public UpdateDialogTest {
protected:
    // Builds a small installed program with known old contents, so the tests can tell afterwards
    // which files were replaced.
    UpdateDialogRealTest() {
        dir.write("app/src/i18n/locales/en.json", "old");
        dir.write("app/nimbex-durudovo", "old program");
        fs::create_directories(dir / "data");
    }
    // Packs new versions of both files under one versioned top folder and publishes the archive
    // with a signature by the given signer. The signer passed in decides whether the checker
    // accepts it.
    UpdateInfo release(const test::UpdateSigner& by) {
        const fs::path zip = test::write_update_archive(
            dir / "u.zip", test::ArchiveKind::Zip,
            {{"nimbex-1.2.0/src/i18n/locales/en.json", "new"}, {"nimbex-1.2.0/nimbex-durudovo", "new program", {}, 0755}});
        return releases.publish("/nimbex-1.2.0.zip", slurp(zip), "1.2.0", by);
    }
    UpdateChecker real() {
        UpdateChecker::Options o;
        // No addresses to ask for releases: the update is handed to the dialog directly, and the
        // checker only downloads, verifies and installs.
        o.endpoints = {};
        // The checker knows this one key, so an archive signed by anyone else must be refused.
        o.public_key = signer.public_key_base64();
        return UpdateChecker("1.1.0", dir / "data", dir / "app", o);
    }
    test::UpdateSigner signer;
    test::ReleaseServer releases;
};

TEST_F(UpdateDialogRealTest, ASignedArchiveInstalls) {
    // Hides the fixture's scripted checker of the same name; from here on the dialog works with
    // the real one.
    UpdateChecker checker = real();
    UpdateDialog d(checker, release(signer), ctx);
    d._update_btn->click();
    ASSERT_TRUE(settled(d));
    EXPECT_EQ(d._status->text(), "upd.installed_ok");
    // The files land directly in the program's folder, without the archive's "nimbex-1.2.0" level.
    EXPECT_EQ(slurp(dir / "app/src/i18n/locales/en.json"), "new");
    EXPECT_EQ(slurp(dir / "app/nimbex-durudovo"), "new program");
}

TEST_F(UpdateDialogRealTest, ARefusedArchiveReplacesNothing) {
    UpdateChecker checker = real();
    // A second signer with a key of its own. The archive has the same contents as the accepted
    // one, so the signature alone makes the difference.
    test::UpdateSigner stranger;
    UpdateDialog d(checker, release(stranger), ctx);
    d._update_btn->click();
    ASSERT_TRUE(settled(d));
    EXPECT_EQ(d._update_btn->text(), "upd.retry");
    EXPECT_EQ(style_colour(d._status), "#ff5252");
    // Both files are checked, as a refusal must not leave a half replaced program behind.
    EXPECT_EQ(slurp(dir / "app/src/i18n/locales/en.json"), "old");
    EXPECT_EQ(slurp(dir / "app/nimbex-durudovo"), "old program");
}

TEST_F(UpdateDialogTest, InfoRowVariants) {
    use_english();
    struct Case {
        std::string published;
        long long size;
        bool date_shown;
        QString size_text;  // empty: no size label
    };
    // An empty date and a size of 0 mean unknown and get no label. The date is shown as given,
    // even "gestern", without being parsed. 5242880 bytes are 5 times 1048576 and read "5.0 MB";
    // 1023 is below the first step of 1024 and stays in bytes.
    for (const Case& c : std::vector<Case>{{"", 0, false, {}},
                                           {"2026-03-01", 0, true, {}},
                                           {"", 5242880, false, "Size: 5.0 MB"},
                                           {"gestern", 1023, true, "Size: 1023 B"}}) {
        UpdateInfo i = info();
        i.published = c.published;
        i.size_bytes = c.size;
        UpdateDialog d(checker, i, ctx);
        EXPECT_EQ(d.findChild<QLabel*>("updInstalled")->text(), "Installed: 1.1.0");
        auto* date = d.findChild<QLabel*>("updPublished");
        EXPECT_EQ(date != nullptr, c.date_shown);
        if (date) {
            EXPECT_EQ(date->text(), QString::fromStdString("Published: " + c.published));
        }
        auto* size = d.findChild<QLabel*>("updSize");
        // A missing label counts as an empty text, so a single comparison covers both the absent
        // label and a wrong one.
        EXPECT_EQ(size ? size->text() : QString(), c.size_text);
    }
}

// The caption above the changelog speaks the user's language; English keeps its word.
TEST_F(UpdateDialogTest, TheChangelogCaptionIsTranslated) {
    const std::pair<const char*, QString> cases[] = {
        {"en", QStringLiteral("\U0001F4CB  Changelog")},
        {"de", QStringLiteral("\U0001F4CB  \u00C4nderungsprotokoll")},
        {"ru", QStringLiteral("\U0001F4CB  \u0421\u043F\u0438\u0441\u043E\u043A \u0438\u0437\u043C\u0435\u043D\u0435\u043D\u0438\u0439")},
    };
    for (const auto& [lang, caption] : cases) {
        // The language is set before the dialog is built, because the caption is read right after
        // construction.
        use_language(lang);
        UpdateDialog d(checker, info(), ctx);
        auto* label = d.findChild<QLabel*>("updChangelogCaption");
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), caption) << lang;
    }
}

TEST_F(UpdateDialogTest, TheChangelogIsFormattedButLoadsNothing) {
    {
        UpdateDialog d(checker, info(), ctx);
        QTextDocument* doc = d._changelog->document();
        // The heading must be a real heading block and the lines after it a real list, not
        // Markdown signs shown as text.
        EXPECT_EQ(doc->firstBlock().blockFormat().headingLevel(), 2);
        EXPECT_EQ(doc->firstBlock().text(), "Changes");
        QTextList* list = doc->firstBlock().next().textList();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count(), 2);
        EXPECT_TRUE(d._changelog->isReadOnly());
    }
    {
        UpdateInfo empty = info();
        empty.changelog.clear();
        UpdateDialog d(checker, empty, ctx);
        // An empty changelog shows a note instead of a blank field; the key appears because no
        // language is chosen.
        EXPECT_EQ(d._changelog->toPlainText(), "upd.no_details");
    }
    test::RecordingHttpServer server;
    UpdateInfo hostile = info();
    // Two ways to pull in a picture, an HTML tag and a Markdown image, both pointing at the
    // recording server, so a load by either would be seen there.
    hostile.changelog = "<b>bold</b> <img src=\"" + server.base_url() + "/a.png\">\n\n![pic](" + server.base_url() +
                        "/b.png) and [a link](" + server.base_url() + "/c)";
    UpdateDialog d(checker, hostile, ctx);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    // A load might start only once the text is laid out and painted, so the dialog is shown and
    // given a moment before the requests are counted.
    QTest::qWait(100);
    // The tags stay visible as typed, which shows that HTML inside the changelog is not
    // interpreted. Of the link, the text remains.
    EXPECT_TRUE(d._changelog->toPlainText().contains("<b>bold</b>"));
    EXPECT_TRUE(d._changelog->toPlainText().contains("a link"));
    EXPECT_TRUE(server.requests().empty());
    // Goes through each piece of text in each block, since an image may sit anywhere in a line.
    // Even a placeholder for a picture that was not loaded would be found.
    for (QTextBlock b = d._changelog->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) EXPECT_FALSE(it.fragment().charFormat().isImageFormat());
}

TEST_F(UpdateDialogTest, Picture) {
    use_english();
    testing::apply_app_style();
    UpdateInfo i = info();
    i.published = "2026-03-01";
    i.size_bytes = 48234496;
    i.changelog = "## What's new in 1.2.0\n\n- Uploads resume after a lost connection\n- The speed test shows "
                  "upload as n/a where a server takes no uploads\n- Faster PAR2 on AVX-512\n\n### Fixes\n\n"
                  "- The tray icon no longer hides a closing window\n- Clearer errors for damaged NZB files";
    UpdateDialog d(checker, i, ctx);
    // Keeps the download running so that the picture shows the dialog at work: 42.5 percent is cut
    // to 42, and the test waits for that value first.
    checker.hold = true;
    checker.progress = {42.5};
    d._update_btn->click();
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    ASSERT_TRUE(wait_until([&] { return d._progress_bar->value() == 42; }));
    EXPECT_TRUE(fs::exists(testing::save_screenshot(&d, "update_dialog")));
    // The held worker has to finish before the test ends, as the dialog is destroyed when the
    // function returns.
    checker.release.set();
    ASSERT_TRUE(settled(d));
}

}  // namespace
}  // namespace nimbex
