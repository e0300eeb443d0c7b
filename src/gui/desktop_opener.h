#pragma once
// Hands URLs, folders and new mails to the desktop's programs (tests record them instead).

#include <filesystem>

#include <QString>
#include <QUrl>

namespace nimbex {

class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    // Each returns false when the desktop program could not be started (the reason is logged).
    virtual bool open_url(const QUrl& url) = 0;
    virtual bool open_folder(const std::filesystem::path& folder) = 0;
    virtual bool open_mail(const QString& to, const QString& subject = {}, const QString& body = {}) = 0;
    // Opens a folder and returns once the desktop has taken it (bounded); for worker threads,
    // where what comes next must follow the folder.
    virtual bool open_folder_and_wait(const std::filesystem::path& folder) { return open_folder(folder); }
};

// xdg-open with an argv, never a shell; it returns at once.
class SystemDesktopOpener : public DesktopOpener {
public:
    bool open_url(const QUrl& url) override;
    bool open_folder(const std::filesystem::path& folder) override;
    bool open_mail(const QString& to, const QString& subject, const QString& body) override;
    bool open_folder_and_wait(const std::filesystem::path& folder) override;
};

}  // namespace nimbex
