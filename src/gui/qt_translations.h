#pragma once
// Qt's own texts (standard buttons such as Yes, No, Cancel, Save; file and input dialogs) in the
// program's language: Qt's catalogue "qtbase_<lang>" from the system's Qt translations folder,
// installed on the application beside the program's own translator.
#include <string>

namespace nimbex {

class Translator;

// Installs the catalogue of `language`, replacing the one installed before; English needs none.
// With the program's texts, Qt's file dialog also names a folder as the program does: Qt says
// "directory" in some of its texts and "folder" in others, in several languages both at once
// ("Verzeichnis" beside "Ordner", "Каталог" beside "Папка"). The texts are copied.
// False when the catalogue is missing: Qt's texts then stay English.
bool install_qt_translations(const std::string& language, const Translator* words = nullptr);

}  // namespace nimbex
