#pragma once
// The file and folder pickers. Qt's own dialog (used where the desktop offers none) takes its
// dates and sizes from the system's locale and has no word of its own for "Folder" in most
// languages; built here, it speaks the program's language and its columns hold their texts.

#include <memory>

#include <QString>

class QFileDialog;
class QWidget;

namespace nimbex {

struct PageContext;

enum class FilePick { OpenFile, OpenFiles, SaveFile, Folder };

// A picker of the given kind, not yet shown; the caller runs it and reads selectedFiles().
std::unique_ptr<QFileDialog> make_file_dialog(QWidget* parent, const PageContext& ctx, FilePick pick,
                                              const QString& caption, const QString& dir, const QString& filter);

}  // namespace nimbex
