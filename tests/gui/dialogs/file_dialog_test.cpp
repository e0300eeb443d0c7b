// The file and folder pickers as DialogService makes them, offscreen (Qt's own dialog, as under X11
// without a platform theme): Qt's words, our word for a folder, dates and sizes in the chosen
// language, and columns that hold their headers and texts.
#include <utime.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "src/gui/file_dialog.h"
#include "src/gui/page_context.h"
#include "src/gui/qt_translations.h"
#include "src/i18n/translator.h"
#include "tests/support/gui/fit_check.h"
#include "tests/support/gui/gui_app.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* lang;
    const char* look_in;  // Qt's own label
    const char* size_header;
    const char* date_header;
    const char* folder;  // the program's word
    const char* date;    // 5 March 2026, 14:07 local time
    const char* size;    // 2048 bytes
    const char* small;   // 448 bytes
    const char* medium;  // 5 MiB
    const char* big;     // 1.5 GiB
    const char* others;  // Qt's other word for a folder, which the dialog never shows
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.lang; }

const Case CASES[] = {
    {"de", "Suchen in:", "Größe", "Änderungsdatum", "Ordner", "05.03.26 14:07", "2.00 KB", "448 B", "5.00 MB", "1.50 GB",
     "erzeichnis"},
    {"ru", "Перейти к:", "Размер", "Дата изменения", "Папка", "05.03.2026 14:07", "2.00 КБ", "448 Б", "5.00 МБ", "1.50 ГБ",
     "аталог"},
    {"es", "Ver en:", "Tamaño", "Última modificación", "Carpeta", "5/3/26 14:07", "2.00 KB", "448 B", "5.00 MB", "1.50 GB",
     "irectorio"},
    {"en", "Look in:", "Size", "Date Modified", "Folder", "3/5/26 2:07 PM", "2.00 KB", "448 B", "5.00 MB", "1.50 GB",
     "irector"},
};

void sparse(const fs::path& p, std::uintmax_t size) {
    std::ofstream(p, std::ios::binary).flush();
    fs::resize_file(p, size);
}

void set_mtime(const fs::path& p, const QDateTime& when) {
    const time_t t = static_cast<time_t>(when.toSecsSinceEpoch());
    const utimbuf times{t, t};
    ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

class FileDialogTest : public ::testing::TestWithParam<Case> {
protected:
    FileDialogTest() {
        testing::gui_app();
        // Qt's dialog keeps its column widths and history in the user's Qt settings: a fresh
        // store of its own, so that it starts from Qt's widths and leaves the user's alone.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString((tmp / "config").string()));
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", GetParam().lang);
        install_qt_translations(GetParam().lang, tr.get());
        ctx.translator = tr.get();
        const QDateTime when(QDate(2026, 3, 5), QTime(14, 7));
        fs::create_directories(tmp / "files" / "Archiv");
        tmp.write("files/notes.txt", std::string(2048, 'x'));
        tmp.write("files/small.txt", std::string(448, 'x'));
        // Larger files of other types, without their bytes on the disk.
        sparse(tmp / "files" / "Nature.S01.nzb", 5LL << 20);
        sparse(tmp / "files" / "Nature.S01E01.mkv", 3LL << 29);
        for (const char* name : {"Archiv", "notes.txt", "small.txt", "Nature.S01.nzb", "Nature.S01E01.mkv"})
            set_mtime(tmp / "files" / name, when);
    }
    ~FileDialogTest() override { install_qt_translations("en"); }

    // The dialog on a folder (the temporary one) as DialogService makes it, not yet shown.
    std::unique_ptr<QFileDialog> made_dialog(FilePick pick = FilePick::OpenFile, const char* folder = "files",
                                             const QString& filter = {}) {
        auto dialog =
            make_file_dialog(nullptr, ctx, pick, "Choose", QString::fromStdString((tmp / folder).string()), filter);
        tree = dialog->findChild<QTreeView*>("treeView");
        return dialog;
    }

    // The dialog shown, once its `entries` are listed with their types.
    std::unique_ptr<QFileDialog> shown_dialog(FilePick pick = FilePick::OpenFile, const char* folder = "files",
                                              int entries = 5, const QString& filter = {}) {
        auto dialog = made_dialog(pick, folder, filter);
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        EXPECT_NE(tree, nullptr);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const QAbstractItemModel* m = tree->model();
                const QModelIndex root = tree->rootIndex();
                if (m->rowCount(root) != entries) return false;
                for (int r = 0; r < entries; ++r)
                    if (m->index(r, 2, root).data().toString().isEmpty()) return false;
                return true;
            },
            30000));
        QCoreApplication::processEvents();
        return dialog;
    }

    // The texts of the row of `name`.
    QStringList row(const QString& name) const {
        const QAbstractItemModel* m = tree->model();
        const QModelIndex root = tree->rootIndex();
        for (int r = 0; r < m->rowCount(root); ++r) {
            if (m->index(r, 0, root).data().toString() != name) continue;
            QStringList cells;
            for (int c = 0; c < 4; ++c) cells << m->index(r, c, root).data().toString();
            return cells;
        }
        return {};
    }

    testing::ToolsTempDir tmp;
    std::unique_ptr<Translator> tr;
    PageContext ctx;
    QTreeView* tree = nullptr;
};

TEST_P(FileDialogTest, SpeaksTheChosenLanguage) {
    const Case& c = GetParam();
    auto dialog = shown_dialog();
    ASSERT_NE(tree, nullptr);
    QStringList labels;
    for (QLabel* label : dialog->findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains(c.look_in)) << labels.join(" | ").toStdString();
    const QAbstractItemModel* m = tree->model();
    EXPECT_EQ(m->headerData(1, Qt::Horizontal).toString(), c.size_header);
    EXPECT_EQ(m->headerData(3, Qt::Horizontal).toString(), c.date_header);
    const QStringList folder = row("Archiv");
    ASSERT_EQ(folder.size(), 4);
    EXPECT_EQ(folder[1], "");
    EXPECT_EQ(folder[2], c.folder);
    EXPECT_EQ(folder[3], c.date);
    const QStringList file = row("notes.txt");
    ASSERT_EQ(file.size(), 4);
    EXPECT_EQ(file[1], c.size);
    EXPECT_EQ(file[3], c.date);
    // Sizes are the program's own texts, in the language's unit words ("448 Б", not "448 байты"),
    // from bytes to gigabytes.
    EXPECT_EQ(row("small.txt").value(1), c.small);
    EXPECT_EQ(row("Nature.S01.nzb").value(1), c.medium);
    EXPECT_EQ(row("Nature.S01E01.mkv").value(1), c.big);
}

// One word for a folder in each language: the program's, in the list, the labels, the buttons'
// tips, the list box of types and the context menu (Qt's catalogues say "Verzeichnis" beside
// "Ordner", "Каталог" beside "Папка"); a new folder is named with it.
TEST_P(FileDialogTest, OneWordForAFolder) {
    const Case& c = GetParam();
    for (FilePick pick : {FilePick::Folder, FilePick::OpenFile}) {
        auto dialog = shown_dialog(pick, "files", pick == FilePick::Folder ? 1 : 5);
        ASSERT_NE(tree, nullptr);
        QStringList texts{dialog->windowTitle()};
        for (QLabel* label : dialog->findChildren<QLabel*>()) texts << label->text();
        for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
            texts << button->text() << button->toolTip() << button->accessibleName() << button->whatsThis();
        for (QComboBox* combo : dialog->findChildren<QComboBox*>())
            for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
        for (QAction* action : dialog->findChildren<QAction*>()) texts << action->text() << action->toolTip();
        const QAbstractItemModel* m = tree->model();
        for (int col = 0; col < m->columnCount(tree->rootIndex()); ++col) {
            texts << m->headerData(col, Qt::Horizontal).toString();
            for (int r = 0; r < m->rowCount(tree->rootIndex()); ++r) texts << m->index(r, col, tree->rootIndex()).data().toString();
        }
        QStringList others;
        for (const QString& text : texts)
            if (text.contains(QString::fromUtf8(c.others))) others << text;
        EXPECT_TRUE(others.isEmpty()) << c.lang << ": " << others.join(" | ").toStdString();
        if (pick == FilePick::Folder) {
            EXPECT_TRUE(texts.contains(ctx._t("file_dialog.folder_label"))) << texts.join(" | ").toStdString();
            EXPECT_TRUE(texts.contains(ctx._t("file_dialog.folders"))) << texts.join(" | ").toStdString();
        }
    }
    // A new folder made in the dialog takes the same word.
    auto dialog = shown_dialog();
    auto* make = dialog->findChild<QToolButton*>("newFolderButton");
    ASSERT_NE(make, nullptr);
    make->click();
    const fs::path made = tmp / "files" / ctx._t("file_dialog.new_folder").toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::is_directory(made); }, 30000)) << made;
}

// No header is cut, from the start (a large folder takes a while to list), and the size, type and
// date columns hold what the folder shows once it is listed.
TEST_P(FileDialogTest, ColumnsHoldTheirTexts) {
    {
        auto fresh = made_dialog();
        ASSERT_NE(tree, nullptr);
        for (int column : {1, 2, 3})
            EXPECT_GE(tree->header()->sectionSize(column), tree->header()->sectionSizeHint(column)) << column;
        // A file of a hundred gigabytes and more fits its size column before the folder is listed.
        const QString big = QLocale(GetParam().lang).formattedDataSize(123'456'789'012LL);
        EXPECT_GT(tree->header()->sectionSize(1), QFontMetrics(tree->font()).horizontalAdvance(big)) << big.toStdString();
    }
    auto dialog = shown_dialog();
    ASSERT_NE(tree, nullptr);
    std::vector<testing::CutText> cuts;
    // Qt's own labels carry mnemonics on purpose.
    for (const testing::CutText& cut : testing::find_cut_texts(dialog.get()))
        if (!cut.where.contains(QLatin1String("mnemonic"))) cuts.push_back(cut);
    EXPECT_TRUE(cuts.empty()) << testing::describe(cuts).toStdString();
    const QAbstractItemView* view = tree;
    for (int column : {1, 2, 3}) {
        EXPECT_GE(tree->header()->sectionSize(column), tree->header()->sectionSizeHint(column)) << column;
        EXPECT_GE(tree->header()->sectionSize(column), view->sizeHintForColumn(column)) << column;
    }
    // The dialog grew to show every column, and stays on its screen.
    EXPECT_EQ(tree->horizontalScrollBar()->maximum(), 0);
    EXPECT_TRUE(dialog->screen()->availableGeometry().contains(dialog->frameGeometry()));
    // A size the user chose stays when another folder is shown.
    dialog->resize(500, dialog->height());
    auto* files = dialog->findChild<QFileSystemModel*>();
    ASSERT_NE(files, nullptr);
    QSignalSpy loaded(files, &QFileSystemModel::directoryLoaded);
    dialog->setDirectory(QString::fromStdString((tmp / "files" / "Archiv").string()));
    ASSERT_TRUE(loaded.wait(30000));
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog->width(), 500);
}

// Each size, type and date stands whole in its column, however long a file type reads in the
// language ("NewzBin usenet index"), whichever way the folder came to be shown: here one whose
// listing the dialog had already read while the user typed its path.
TEST_P(FileDialogTest, EveryCellShowsItsWholeText) {
    for (int i = 1; i <= 40; ++i) fs::create_directories(tmp / "nzbs" / ("Season " + std::to_string(i)));
    tmp.write("nzbs/Nature.Documentary.S01.2160p.WEB-DL.nzb", std::string(48213, 'x'));
    tmp.write("nzbs/Nature.Documentary.S01.2160p.WEB-DL.nfo", std::string(2200, 'x'));
    tmp.write("nzbs/notes.txt", std::string(448, 'x'));
    const QString nzbs = QString::fromStdString((tmp / "nzbs").string());
    auto dialog = shown_dialog(FilePick::OpenFile, "nzbs/Season 1", 0, ctx._t("file_dialog.nzb_files") + " (*.nzb)");
    ASSERT_NE(tree, nullptr);
    auto* files = dialog->findChild<QFileSystemModel*>();
    ASSERT_NE(files, nullptr);
    // The path typed into the name field: the dialog reads the folder to complete it.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    QTest::keyClicks(name, nzbs + "/Na");
    ASSERT_TRUE(QTest::qWaitFor([&] { return files->rowCount(files->index(nzbs)) == 41; }, 30000));
    name->clear();
    dialog->setDirectory(nzbs);
    const QAbstractItemModel* m = tree->model();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m->rowCount(tree->rootIndex()) == 41; }, 30000));
    const QFontMetrics fm(tree->font());
    const int margin = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
    auto cut = [&] {
        QStringList out;
        const QModelIndex shown = tree->rootIndex();
        for (int r = 0; r < m->rowCount(shown); ++r)
            for (int column : {1, 2, 3}) {
                const QString text = m->index(r, column, shown).data().toString();
                const int need = fm.horizontalAdvance(text) + margin;
                const int has = tree->header()->sectionSize(column);
                if (need > has) out << QStringLiteral("\"%1\" needs %2, has %3").arg(text).arg(need).arg(has);
            }
        return out;
    };
    // As soon as the folder shows, not once the dialog happens to read it again.
    QCoreApplication::processEvents();
    EXPECT_TRUE(cut().isEmpty()) << cut().join("\n").toStdString();
    if (std::string(GetParam().lang) == "de" || std::string(GetParam().lang) == "ru") {
        tree->scrollToBottom();
        testing::save_screenshot(dialog.get(), QStringLiteral("file_dialog_types-") + GetParam().lang);
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, FileDialogTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.lang); });

}  // namespace
}  // namespace nimbex
