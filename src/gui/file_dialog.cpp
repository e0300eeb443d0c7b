#include "src/gui/file_dialog.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QStyle>
#include <QTreeView>

#include <algorithm>

#include "src/gui/page_context.h"
#include "src/i18n/translator.h"

namespace nimbex {

namespace {

// The columns of Qt's file list.
enum Column { NAME = 0, SIZE = 1, TYPE = 2, DATE = 3 };

// Qt's file list with its size, type and date texts in the program's language.
class FilesInLanguage : public QIdentityProxyModel {
public:
    FilesInLanguage(const QLocale& locale, QString folder, QString drive, QObject* parent)
        : QIdentityProxyModel(parent), _locale(locale), _folder(std::move(folder)), _drive(std::move(drive)) {}

    QVariant data(const QModelIndex& index, int role) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || !index.isValid()) return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        switch (index.column()) {
            case SIZE:
                return files->isDir(source) ? QString() : _locale.formattedDataSize(files->size(source));
            case TYPE:
                if (!files->isDir(source)) break;
                return files->fileInfo(source).isRoot() ? _drive : _folder;
            case DATE:
                return _locale.toString(files->lastModified(source), QLocale::ShortFormat);
            default:
                break;
        }
        return QIdentityProxyModel::data(index, role);
    }

private:
    QLocale _locale;
    QString _folder;
    QString _drive;
};

// Widens the size, type and date columns to what their header and `samples` need; never narrows
// them (the user may have widened one).
void widen_columns(QTreeView* tree, const QStringList& samples) {
    QHeaderView* header = tree->header();
    const QAbstractItemView* view = tree;  // the tree view hides its public column measure
    const QFontMetrics fm(tree->font());
    const int margin = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1) +
                       fm.horizontalAdvance(QLatin1Char(' '));
    for (int column : {SIZE, TYPE, DATE}) {
        int need = std::max(header->sectionSizeHint(column), view->sizeHintForColumn(column));
        if (column - SIZE < samples.size()) need = std::max(need, fm.horizontalAdvance(samples[column - SIZE]) + margin);
        if (need > header->sectionSize(column)) header->resizeSection(column, need);
    }
}

void speak_language(QFileDialog& dialog, const PageContext& ctx) {
    auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!tree) return;  // the desktop's own dialog speaks the desktop's language
    const QLocale locale(QString::fromStdString(ctx.translator ? ctx.translator->language() : "en"));
    const QString folder = ctx._t("file_dialog.folder");
    dialog.setProxyModel(new FilesInLanguage(locale, folder, ctx._t("file_dialog.drive"), &dialog));
    // Qt sizes these columns for English texts ("128.88 GB", "mp3Folder", "10/29/81 02:02PM").
    const QStringList samples = {locale.formattedDataSize(138'383'475'343LL), folder,
                                 locale.toString(QDateTime(QDate(2026, 12, 28), QTime(23, 59)), QLocale::ShortFormat)};
    widen_columns(tree, samples);
    // Each folder shown brings its own types and sizes: the columns grow to hold them.
    if (auto* files = dialog.findChild<QFileSystemModel*>()) {
        QObject::connect(files, &QFileSystemModel::directoryLoaded, tree, [tree, samples] { widen_columns(tree, samples); });
    }
}

}  // namespace

std::unique_ptr<QFileDialog> make_file_dialog(QWidget* parent, const PageContext& ctx, FilePick pick,
                                              const QString& caption, const QString& dir, const QString& filter) {
    auto dialog = std::make_unique<QFileDialog>(parent, caption, dir, filter);
    switch (pick) {
        case FilePick::OpenFile:
            dialog->setFileMode(QFileDialog::ExistingFile);
            break;
        case FilePick::OpenFiles:
            dialog->setFileMode(QFileDialog::ExistingFiles);
            break;
        case FilePick::SaveFile:
            dialog->setAcceptMode(QFileDialog::AcceptSave);
            break;
        case FilePick::Folder:
            dialog->setFileMode(QFileDialog::Directory);
            dialog->setOption(QFileDialog::ShowDirsOnly);
            break;
    }
    speak_language(*dialog, ctx);
    return dialog;
}

}  // namespace nimbex
