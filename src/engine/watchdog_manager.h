#pragma once
// Watch folders: a registry of up to ten folders, one recursive observer per watched folder,
// and the reports of new items lying directly inside a watch folder.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include "src/engine/folder_observer.h"

namespace nimbex {

inline constexpr int MAX_WATCH_FOLDERS = 10;

// Passes on new items whose parent is the watch folder itself. A symbolic link is passed on
// only when its target lies inside the watch folder, so a shared watch folder cannot be used
// to make the program post files from elsewhere.
class FolderEventHandler : public FileSystemEventHandler {
public:
    using Callback = std::function<void(int folder_id, const std::filesystem::path& path)>;
    FolderEventHandler(int folder_id, std::filesystem::path watch_root, Callback callback);

    void on_created(const FileSystemEvent& event) override;
    void on_moved(const FileSystemEvent& event) override;
    void _handle_new(const std::string& src_path, bool is_directory);

private:
    int _folder_id;
    std::filesystem::path _watch_root;
    Callback _callback;
};

// Whether an item found in a watch folder may be reported: anything but a symbolic link, and a
// link only when its final target lies strictly inside the watch folder.
bool watch_item_allowed(const std::filesystem::path& item, const std::filesystem::path& watch_root);

// A symbolic link of a watch-folder item that may not go into its archive (7-Zip stores links as
// links, and the recipient has only the archive).
struct ItemLink {
    enum class Fault {
        OutsideWatchFolder,  // the target is outside the watch folder, or cannot be resolved
        OutsideItem,         // the target is elsewhere in the watch folder (`shown`: relative to it)
        NotRestorable,       // the target is inside the item, but 7-Zip would not restore a link
                             // with this text (`shown`): absolute, with "..", or its own folder
    };
    std::filesystem::path link;
    Fault fault;
    std::filesystem::path shown;
};

// The first such link in the tree of a watch-folder item (the item itself included, links never
// followed while walking); std::nullopt when every link is a relative link to a place below its
// own folder inside the item, which the recipient gets back as a link. An
// item that is itself a link (to a place inside the watch folder) is judged by its target's tree.
// Checked before an item is packed.
std::optional<ItemLink> watch_item_bad_link(const std::filesystem::path& item,
                                            const std::filesystem::path& watch_root);

class WatchdogManager : public QObject {
    Q_OBJECT
public:
    WatchdogManager();
    ~WatchdogManager() override;

    // Throws std::invalid_argument when refused.
    int add_folder(const std::filesystem::path& folder_path);
    void remove_folder(int folder_id);
    // Throws std::invalid_argument for an unknown id, OsError when the folder cannot be watched.
    void start_watching(int folder_id);
    void stop_watching(int folder_id);
    void start_all();
    void stop_all();
    std::map<int, std::filesystem::path> get_folders() const;
    int folder_count() const;
    bool is_watching(int folder_id) const;

    void _on_file_detected(int folder_id, const std::filesystem::path& path);
    std::vector<std::filesystem::path> initial_scan(int folder_id);
    std::map<int, std::vector<std::filesystem::path>> initial_scan_all();

Q_SIGNALS:
    void file_detected(int folder_id, QString path);
    void scan_completed(int folder_id, int count);

private:
    struct Link;  // lets observer threads reach the manager only while it exists
    std::shared_ptr<Link> _link;
    std::map<int, std::unique_ptr<FolderObserver>> _observers;
    std::map<int, std::filesystem::path> _folders;
    std::map<int, std::shared_ptr<FolderEventHandler>> _handlers;
    int _next_id = 1;
    std::mutex _lock;                 // serialises add_folder and remove_folder
    mutable std::mutex _maps_mutex;   // guards the three maps against readers on other threads
};

}  // namespace nimbex
