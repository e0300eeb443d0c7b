#include "src/gui/file_dialog.h"

#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QLocale>
#include <QScreen>
#include <QStyle>
#include <QTreeView>

#include <algorithm>
#include <optional>
#include <utility>

#include "src/gui/page_context.h"
#include "src/gui/widgets/size_words.h"
#include "src/i18n/translator.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

// The columns of Qt's file list.
enum Column { NAME = 0, SIZE = 1, TYPE = 2, DATE = 3 };

// The program's size text, its unit in the user's words: "448 Б", where Qt says "448 байты".
QString size_text(const Translator* words, qint64 bytes) {
    return size_words(words, text::size(static_cast<double>(bytes)));
}

// Qt's file list with its size, type and date texts in the program's language.
class FilesInLanguage : public QIdentityProxyModel {
public:
    FilesInLanguage(const QLocale& locale, const Translator* words, QString folder, QString drive, QObject* parent)
        : QIdentityProxyModel(parent),
          _locale(locale),
          _words(words),
          _folder(std::move(folder)),
          _drive(std::move(drive)) {}

    QVariant data(const QModelIndex& index, int role) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || !index.isValid()) return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        switch (index.column()) {
            case SIZE:
                return files->isDir(source) ? QString() : size_text(_words, files->size(source));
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
    const Translator* _words;
    QString _folder;
    QString _drive;
};

// Keeps the file list's size, type and date columns wide enough for their headers, for `samples`
// (a size, a type and a date in the language) and for what the folder shows; never narrows one
// the user widened. While the user has not sized the dialog, it widens as well to show every
// column, as far as its screen allows.
class ColumnFitter : public QObject {
public:
    ColumnFitter(QFileDialog* dialog, QTreeView* tree, QStringList samples)
        : QObject(dialog), _dialog(dialog), _tree(tree), _samples(std::move(samples)) {
        _fit_columns();
        dialog->installEventFilter(this);
        // Each folder shown brings its own types and sizes. One the dialog has read before (while
        // the user typed its path, or shown earlier) is not read again: it is measured when shown,
        // once the list holds its rows.
        if (auto* files = dialog->findChild<QFileSystemModel*>()) {
            connect(files, &QFileSystemModel::directoryLoaded, this, [this] { _fit(); });
            connect(files, &QFileSystemModel::rootPathChanged, this,
                    [this] { QMetaObject::invokeMethod(this, [this] { _fit(); }, Qt::QueuedConnection); });
        }
    }

protected:
    // First shown: laid out and placed, not yet on the screen.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show && !_shown) {
            _shown = true;
            _fit();
        }
        return false;
    }

private:
    void _fit() {
        _fit_columns();
        if (!_shown || (_sized_to && _dialog->width() != *_sized_to)) return;
        _fit_dialog();
        _sized_to = _dialog->width();
    }

    // What a column needs: its header, what it shows, and its sample.
    int _need(int column) const {
        const QAbstractItemView* view = _tree;  // the tree view hides its public column measure
        const QFontMetrics fm(_tree->font());
        const int margin = 2 * (_tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, _tree) + 1) +
                           fm.horizontalAdvance(QLatin1Char(' '));
        const int sample = fm.horizontalAdvance(_samples.value(column - SIZE)) + margin;
        return std::max({_tree->header()->sectionSizeHint(column), view->sizeHintForColumn(column), sample});
    }

    void _fit_columns() {
        QHeaderView* header = _tree->header();
        for (int column : {SIZE, TYPE, DATE}) {
            const int need = _need(column);
            if (need > header->sectionSize(column)) header->resizeSection(column, need);
        }
    }

    void _fit_dialog() {
        QHeaderView* header = _tree->header();
        // The last column stretches over what is left: what counts is what it needs.
        const int last = header->logicalIndex(header->count() - 1);
        int columns = 0;
        for (int c = 0; c < header->count(); ++c) {
            if (header->isSectionHidden(c)) continue;
            columns += c == last && header->stretchLastSection() && c != NAME ? _need(c) : header->sectionSize(c);
        }
        const int missing = columns - _tree->viewport()->width();
        const QScreen* screen = _dialog->screen();
        if (missing <= 0 || !screen) return;
        const QRect area = screen->availableGeometry();
        const QRect outer = _dialog->frameGeometry();
        const int frame = outer.width() - _dialog->width();
        const int width = std::min(_dialog->width() + missing, area.width() - frame);
        if (width <= _dialog->width()) return;
        // Wider about its centre, inside the screen.
        const int left =
            std::clamp(outer.center().x() - (width + frame) / 2, area.left(), area.right() + 1 - width - frame);
        _dialog->resize(width, _dialog->height());
        _dialog->move(left, outer.top());
    }

    QFileDialog* _dialog;
    QTreeView* _tree;
    QStringList _samples;
    bool _shown = false;
    std::optional<int> _sized_to;
};

void speak_language(QFileDialog& dialog, const PageContext& ctx) {
    auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    // The desktop's own dialog speaks the desktop's language; without a translator Qt's words stay.
    if (!tree || !ctx.translator) return;
    const QLocale locale(QString::fromStdString(ctx.translator->language()));
    const QString folder = ctx._t("file_dialog.folder");
    dialog.setProxyModel(new FilesInLanguage(locale, ctx.translator, folder, ctx._t("file_dialog.drive"), &dialog));
    // Qt sizes these columns for English texts ("128.88 GB", "mp3Folder", "10/29/81 02:02PM").
    const QStringList samples = {size_text(ctx.translator, 138'383'475'343LL), folder,
                                 locale.toString(QDateTime(QDate(2026, 12, 28), QTime(23, 59)), QLocale::ShortFormat)};
    new ColumnFitter(&dialog, tree, samples);
}

// Qt's labels "Look in" and "Files of type" stand beside their lists without naming them: a screen
// reader would hear those lists by their values alone.
void label_lists(QFileDialog& dialog) {
    const std::pair<const char*, const char*> pairs[] = {{"lookInLabel", "lookInCombo"}, {"fileTypeLabel", "fileTypeCombo"}};
    for (const auto& [label_name, list_name] : pairs) {
        auto* label = dialog.findChild<QLabel*>(QLatin1String(label_name));
        auto* list = dialog.findChild<QComboBox*>(QLatin1String(list_name));
        if (label && list && !label->buddy()) label->setBuddy(list);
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
    label_lists(*dialog);
    return dialog;
}

}  // namespace nimbex
