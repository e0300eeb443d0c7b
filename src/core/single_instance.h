#pragma once
// One instance per data folder, and a way to hand it the arguments of a later start. The first
// process holds a lock (flock) on a file in its data folder for as long as it runs, and listens
// on a per-user local socket in a private runtime folder; a later start connects, sends its
// arguments as one JSON array of strings and exits, and the first announces them through
// `message_received`. A start that finds the data folder held by an instance it cannot reach (one
// of another session, with another runtime folder) must not run: `folder_in_use` says so.
#include <filesystem>
#include <memory>
#include <optional>

#include <QObject>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace nimbex {

inline constexpr const char* _SOCKET_NAME = "nimbex-uploader-single-instance";
// A message larger than this is not an argument list: it is dropped.
inline constexpr int SINGLE_INSTANCE_MAX_MESSAGE = 64 * 1024;
// A sender that has not closed its connection by then is dropped.
inline constexpr int SINGLE_INSTANCE_READ_MS = 2000;
// How long a start whose data folder is held waits for the holder's socket to answer (it may be
// starting up) or for its lock to go (it may be ending).
inline constexpr int SINGLE_INSTANCE_FOLDER_WAIT_MS = 3000;

class SingleInstanceGuard : public QObject {
    Q_OBJECT
public:
    // `runtime_dir`: where the socket lives; by default $XDG_RUNTIME_DIR when it is a private
    // folder of ours, else /tmp/nimbex-<uid> (made 0700 and checked). `data_dir`: the data folder
    // whose lock file the first instance holds; empty: no folder lock (the socket alone).
    explicit SingleInstanceGuard(QObject* parent = nullptr,
                                 std::optional<std::filesystem::path> runtime_dir = std::nullopt,
                                 std::filesystem::path data_dir = {});
    // Lets go of the folder lock (the program itself ends without it: the lock goes with the process).
    ~SingleInstanceGuard() override;

    // True: this process is the first instance on its data folder, holds the folder's lock and
    // listens. False: another instance answered (send_args reaches it), the server could not
    // start, or the data folder is held by an instance that did not answer (folder_in_use).
    bool try_lock();
    // After a false try_lock: the data folder belongs to a running instance this start cannot
    // reach, so nothing can be handed over; the caller says so and ends.
    bool folder_in_use() const { return _folder_in_use; }
    const std::filesystem::path& data_dir() const { return _data_dir; }
    // Sends one message to the first instance; false when no connection could be made.
    bool send_args(const QStringList& args);
    // Gives up the socket (shutdown); safe to repeat.
    void cleanup();

    // The socket's full path ("" when no private folder could be found).
    QString socket_path() const { return _socket_path; }
    // The folder for the socket: $XDG_RUNTIME_DIR when ours and 0700, else /tmp/nimbex-<uid>.
    // std::nullopt when neither is a safe folder.
    static std::optional<std::filesystem::path> default_runtime_dir();
    // The JSON array a second instance sends: ASCII only, ", " between the strings.
    static QByteArray encode_args(const QStringList& args);

Q_SIGNALS:
    void message_received(QStringList args);

private:
    void _on_new_connection();
    void _finish(QLocalSocket* socket, const QByteArray& data);

    // Whether another instance answers on the socket (a first instance that listens).
    bool _probe();
    // Takes the data folder's lock: true once held, also when there is no folder to lock or its
    // lock file cannot be opened (warned); false while another process holds it.
    bool _lock_folder();

    QString _socket_path;
    QLocalServer* _server = nullptr;
    std::filesystem::path _data_dir;
    int _folder_fd = -1;
    bool _folder_in_use = false;
};

}  // namespace nimbex
