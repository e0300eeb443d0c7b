/*
 * Passes web and mail addresses, folders and new mails on to system_utils, and turns its
 * exceptions into a logged warning and a false result. URLs are first checked against a short list
 * of schemes, and folders are made absolute.
 */
#include "src/gui/desktop_opener.h"

#include <exception>

#include "src/core/logging_manager.h"
#include "src/utils/system_utils.h"

namespace nimbex {

namespace {

const Logger& log() {
    static const Logger l("src.gui.desktop_opener");
    return l;
}

// True means only that `f` returned without throwing. `what` completes the log line, as in "Could
// not open the folder: ..."; an exception not derived from std::exception passes through to the
// caller.
template <class F> bool guarded(const char* what, F&& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        log().warning("Could not open {}: {}", what, e.what());
        return false;
    }
}

}  // namespace

bool SystemDesktopOpener::open_url(const QUrl& url) {
    // Only web and mail addresses: a file: URL could start a program on the desktop's say.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https" && scheme != "mailto")) {
        log().warning("Refused to open a URL with scheme '{}'.", scheme.toStdString());
        return false;
    }
    return guarded("the URL", [&] { system_utils::open_with_desktop(url.toString(QUrl::FullyEncoded).toStdString()); });
}

bool SystemDesktopOpener::open_folder(const std::filesystem::path& folder) {
    // The path is made absolute inside the lambda because that call can throw too, and must end as
    // false like a failed start.
    return guarded("the folder", [&] { system_utils::open_with_desktop(std::filesystem::absolute(folder).string()); });
}

bool SystemDesktopOpener::open_folder_and_wait(const std::filesystem::path& folder) {
    return guarded("the folder", [&] { system_utils::open_file_manager(std::filesystem::absolute(folder)); });
}

bool SystemDesktopOpener::open_mail(const QString& to, const QString& subject, const QString& body) {
    return guarded("the mail client",
                   [&] { system_utils::open_mail_client(to.toStdString(), subject.toStdString(), body.toStdString()); });
}

}  // namespace nimbex
