#pragma once
// Qt's own texts (standard buttons such as Yes, No, Cancel, Save; file and input dialogs) in the
// program's language: Qt's catalogue "qtbase_<lang>" from the system's Qt translations folder,
// installed on the application beside the program's own translator.
#include <string>

namespace nimbex {

// Installs the catalogue of `language`, replacing the one installed before; English needs none.
// False when the catalogue is missing: Qt's texts then stay English.
bool install_qt_translations(const std::string& language);

}  // namespace nimbex
