#pragma once
// A recursive file-system observer on Linux inotify, one background thread per observed folder.
// New sub-folders get watches as they appear, moves inside the tree are paired by their cookie,
// an item moved in from outside is a creation, and a lost event queue (IN_Q_OVERFLOW) is
// repaired by rescanning the tree. stop() wakes the thread at once through an eventfd.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "src/utils/named_thread.h"

namespace nimbex {

struct FileSystemEvent {
    enum class Type { Created, Moved, Deleted };
    Type type = Type::Created;
    std::string src_path;   // the item (for a move: where it was)
    std::string dest_path;  // for a move: where it is now
    bool is_directory = false;
};

class FileSystemEventHandler {
public:
    virtual ~FileSystemEventHandler() = default;
    virtual void on_created(const FileSystemEvent&) {}
    virtual void on_moved(const FileSystemEvent&) {}
    virtual void on_deleted(const FileSystemEvent&) {}
};

class FolderObserver {
public:
    FolderObserver(std::shared_ptr<FileSystemEventHandler> handler, const std::filesystem::path& folder,
                   bool recursive, std::string thread_name = "FolderObserver");
    ~FolderObserver();  // stops; waits a bounded time, then lets the thread end on its own
    FolderObserver(const FolderObserver&) = delete;
    FolderObserver& operator=(const FolderObserver&) = delete;

    // Sets up the watches and starts the thread. Throws OsError when the folder cannot be watched.
    void start();
    void stop();
    // True when the thread has ended within the time-out.
    bool join_for(std::chrono::milliseconds timeout);
    bool running() const;

    struct State;

private:
    std::shared_ptr<State> _state;
    std::string _thread_name;
    NamedThread _thread;
};

}  // namespace nimbex
