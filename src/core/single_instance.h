#pragma once
// One instance per user: the first process listens on a local socket in a private runtime folder;
// a later start connects, sends its arguments as one JSON array of strings and exits, and the
// first announces them through `message_received`.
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

class SingleInstanceGuard : public QObject {
    Q_OBJECT
public:
    // `runtime_dir`: where the socket lives; by default $XDG_RUNTIME_DIR when it is a private
    // folder of ours, else /tmp/nimbex-<uid> (made 0700 and checked).
    explicit SingleInstanceGuard(QObject* parent = nullptr,
                                 std::optional<std::filesystem::path> runtime_dir = std::nullopt);
    ~SingleInstanceGuard() override;

    // True: this process is the first instance and listens. False: another instance answered,
    // or the server could not start; the caller behaves as a second instance.
    bool try_lock();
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

    QString _socket_path;
    QLocalServer* _server = nullptr;
};

}  // namespace nimbex
