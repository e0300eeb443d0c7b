// The file and folder pickers as DialogService makes them, offscreen (Qt's own dialog, as under X11
// without a platform theme): Qt's words, our word for a folder, dates and sizes in the chosen
// language, and columns that hold their headers and texts.
#include <utime.h>

#include <QAbstractItemModel>
#include <QDateTime>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include <filesystem>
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
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.lang; }

const Case CASES[] = {
    {"de", "Suchen in:", "Größe", "Änderungsdatum", "Ordner", "05.03.26 14:07", "2,00 KiB"},
    {"ru", "Перейти к:", "Размер", "Дата изменения", "Папка", "05.03.2026 14:07", "2,00 KiB"},
};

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
        install_qt_translations(GetParam().lang);
        tr = std::make_unique<Translator>(fs::path(NIMBEX_SOURCE_DIR) / "src" / "i18n" / "locales", GetParam().lang);
        ctx.translator = tr.get();
        const QDateTime when(QDate(2026, 3, 5), QTime(14, 7));
        fs::create_directories(tmp / "files" / "Archiv");
        tmp.write("files/notes.txt", std::string(2048, 'x'));
        set_mtime(tmp / "files" / "Archiv", when);
        set_mtime(tmp / "files" / "notes.txt", when);
    }
    ~FileDialogTest() override { install_qt_translations("en"); }

    // The dialog on the temporary folder as DialogService makes it, not yet shown.
    std::unique_ptr<QFileDialog> made_dialog() {
        auto dialog = make_file_dialog(nullptr, ctx, FilePick::OpenFile, "Choose",
                                       QString::fromStdString((tmp / "files").string()), {});
        tree = dialog->findChild<QTreeView*>("treeView");
        return dialog;
    }

    // The dialog shown, once its two entries are listed with their types.
    std::unique_ptr<QFileDialog> shown_dialog() {
        auto dialog = made_dialog();
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        EXPECT_NE(tree, nullptr);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const QAbstractItemModel* m = tree->model();
                const QModelIndex root = tree->rootIndex();
                if (m->rowCount(root) != 2) return false;
                for (int r = 0; r < 2; ++r)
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

INSTANTIATE_TEST_SUITE_P(Languages, FileDialogTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.lang); });

}  // namespace
}  // namespace nimbex
