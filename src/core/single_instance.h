#pragma once
// One instance per data folder, and a way to hand it the arguments of a later start. The first
// process holds a lock (flock) on a file in its data folder for as long as it runs, and listens
// on a per-user local socket in a private runtime folder; a later start connects, sends its
// arguments as one JSON array of strings ended by a line break, and waits for the first to
// confirm them before it exits; the first confirms and announces them through
// `message_received`. What a first instance does not confirm in time (it hangs, or has just
// ended) is kept in its data folder, where it picks it up as soon as it reads that hand-over, or
// at its next start. A start that finds the data folder held by an instance it cannot reach (one
// of another session, with another runtime folder) must not run: `folder_in_use` says so.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
// How long a later start waits for the first instance to confirm its arguments. A first instance
// that is still starting answers once its event loop runs; one that takes longer still gets them,
// from the data folder.
inline constexpr int SINGLE_INSTANCE_CONFIRM_MS = 20000;
// What the first instance answers to a message it has taken.
inline constexpr const char* SINGLE_INSTANCE_CONFIRMATION = "ok\n";

// What became of a later start's arguments.
struct HandOver {
    bool confirmed = false;  // the first instance took them
    // Not confirmed: the folder in the data folder that keeps the NZB files and links among them
    // for the first instance (empty when there were none), how many it keeps, and why some could
    // not be kept ("" when all were).
    std::filesystem::path kept_in;
    int kept = 0;
    std::string keep_error;
};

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
    // Sends one message to the first instance and waits for its confirmation; false when no
    // connection could be made or no confirmation came.
    bool send_args(const QStringList& args);
    // send_args, and when the first instance does not confirm, keeps the NZB files (copies) and
    // nzblnk: links among `args` in the data folder, where the first picks them up.
    HandOver hand_over(const QStringList& args);
    // The first instance: what later starts kept in the data folder, announced through
    // `message_received` and then removed. Runs once the event loop runs after try_lock, and
    // whenever a later start is found to have stopped waiting.
    void deliver_kept();
    // How long send_args and hand_over wait for the confirmation (a test of a first instance that
    // does not answer shortens it).
    void set_confirm_wait(int ms) { _confirm_ms = ms; }
    // Gives up the socket (shutdown); safe to repeat.
    void cleanup();

    // The socket's full path ("" when no private folder could be found).
    QString socket_path() const { return _socket_path; }
    // The folder for the socket: $XDG_RUNTIME_DIR when ours and 0700, else /tmp/nimbex-<uid>.
    // std::nullopt when neither is a safe folder.
    static std::optional<std::filesystem::path> default_runtime_dir();
    // The JSON array a second instance sends: ASCII only, ", " between the strings.
    static QByteArray encode_args(const QStringList& args);
    // Whether an argument names an NZB file: ends with ".nzb" in any letter case and is an
    // existing regular file (links followed).
    static bool is_nzb_file(const QString& arg);

Q_SIGNALS:
    void message_received(QStringList args);

private:
    void _on_new_connection();
    // The argument list a message holds; std::nullopt (warned) when it is not one.
    std::optional<QStringList> _parse(const QByteArray& data);
    // A message without a line break, which its sender closed: taken as it is, with no answer.
    void _finish(QLocalSocket* socket, const QByteArray& data);
    // A message ended by a line break, whose sender waits: confirmed, then announced; one whose
    // sender has stopped waiting is not acted on (its sender kept what it held).
    void _take(QLocalSocket* socket, const QByteArray& message);
    // Sends and waits for the confirmation; with `keep`, keeps what was not confirmed.
    HandOver _hand_over(const QStringList& args, bool keep);
    void _deliver_kept_once();
    // After a time-out: what the sender holds, kept in the data folder.
    HandOver _keep(const QStringList& args) const;
    // Connects to the first instance and sends the message; nullptr when no connection was made.
    QLocalSocket* _send(const QStringList& args);
    // Waits up to `ms` for the confirmation, serving events (a first instance in this process
    // answers meanwhile); 0: takes only what has arrived.
    static bool _confirmed(QLocalSocket* socket, int ms);

    // try_lock's end for a first instance: schedules the first event loop turn's work.
    bool _first();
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
    int _confirm_ms = SINGLE_INSTANCE_CONFIRM_MS;
    bool _delivering = false, _deliver_again = false;
};

}  // namespace nimbex
