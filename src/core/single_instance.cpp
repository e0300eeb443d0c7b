#include "src/core/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <QLocalServer>
#include <QLocalSocket>
#include <QStringDecoder>
#include <QTimer>

#include "src/core/logging_manager.h"
#include "src/utils/data_stores.h"
#include "src/utils/json_util.h"
#include "src/utils/os_error.h"
#include "src/utils/secret_mask.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
    static const Logger l("src.core.single_instance");
    return l;
}

// A real folder (not a link) owned by us and closed to everyone else.
bool private_dir(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

// What one connection has sent so far.
struct Incoming {
    QByteArray data;
    bool done = false;
};

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(QObject* parent, std::optional<fs::path> runtime_dir, fs::path data_dir)
    : QObject(parent), _data_dir(std::move(data_dir)) {
    if (!runtime_dir) runtime_dir = default_runtime_dir();
    if (runtime_dir) _socket_path = QString::fromStdString((*runtime_dir / _SOCKET_NAME).string());
}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (_folder_fd >= 0) ::close(_folder_fd);
}

std::optional<fs::path> SingleInstanceGuard::default_runtime_dir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && private_dir(xdg)) return fs::path(xdg);
    const fs::path dir = fs::path("/tmp") / ("nimbex-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    // Made by us now or in an earlier run: it must still be our own real folder.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
    return dir;
}

QByteArray SingleInstanceGuard::encode_args(const QStringList& args) {
    Json list = Json::array();
    for (const auto& a : args) list.push_back(a.toStdString());
    JsonDumpOptions opts;
    opts.ensure_ascii = true;
    return QByteArray::fromStdString(json_dump(list, opts));
}

bool SingleInstanceGuard::_probe() {
    if (_socket_path.isEmpty()) return false;
    auto* probe = new QLocalSocket(this);
    probe->connectToServer(_socket_path);
    const bool answered = probe->waitForConnected(500);
    if (answered) probe->disconnectFromServer();
    probe->deleteLater();
    return answered;
}

bool SingleInstanceGuard::_lock_folder() {
    if (_data_dir.empty() || _folder_fd >= 0) return true;
    const fs::path file = _data_dir / stores::INSTANCE_LOCK.name;
    // Close-on-exec: a restart's new image, and every tool program we start, must not hold it.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log().warning("Single instance: the lock file {} cannot be opened ({}); running without the folder lock.",
                      file.string(), OsError(errno, file.string()).strerror_text());
        _folder_fd = -2;
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        _folder_fd = fd;
        return true;
    }
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    log().warning("Single instance: the lock file {} cannot be locked ({}); running without the folder lock.",
                  file.string(), OsError(err, file.string()).strerror_text());
    _folder_fd = -2;
    return true;
}

bool SingleInstanceGuard::try_lock() {
    _folder_in_use = false;
    // A first instance answers on the socket, or holds the folder: while it starts (its lock
    // taken, its socket not listening yet) or ends (its socket closed, its lock not yet given up)
    // this start waits a little for either to change.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(SINGLE_INSTANCE_FOLDER_WAIT_MS);
    while (true) {
        if (_probe()) return false;
        if (_lock_folder()) break;
        if (std::chrono::steady_clock::now() >= give_up) {
            log().warning("Single instance: the data folder {} is in use by an instance that does not answer here "
                          "(another session?).",
                          _data_dir.string());
            _folder_in_use = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (_socket_path.isEmpty()) {
        // No private folder for the socket: run without forwarding rather than listen where
        // another user could reach or replace it.
        log().warning("Single instance: no private runtime folder; running without the instance guard.");
        return true;
    }
    // Nobody answered: a socket file left by a crashed instance is removed before listening.
    QLocalServer::removeServer(_socket_path);
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, &SingleInstanceGuard::_on_new_connection);
    if (!_server->listen(_socket_path)) {
        log().warning("Failed to start local server: {}", _server->errorString().toStdString());
        _server->deleteLater();
        _server = nullptr;
        // This start holds the data folder: it runs, only a later start cannot hand it its
        // arguments (it is refused in a window). Taken for a second start, it would end unseen.
        if (_folder_fd >= 0) {
            log().warning("Single instance: running without forwarding from later starts.");
            return true;
        }
        return false;
    }
    log().info("Single instance: primary lock acquired.");
    return true;
}

bool SingleInstanceGuard::send_args(const QStringList& args) {
    auto* socket = new QLocalSocket(this);
    socket->connectToServer(_socket_path);
    if (_socket_path.isEmpty() || !socket->waitForConnected(2000)) {
        log().warning("Could not connect to primary instance.");
        socket->deleteLater();
        return false;
    }
    socket->write(encode_args(args));
    socket->flush();
    socket->waitForBytesWritten(2000);
    socket->disconnectFromServer();
    if (socket->state() != QLocalSocket::UnconnectedState) socket->waitForDisconnected(2000);
    socket->deleteLater();
    log().info("Sent {} arg(s) to primary instance.", args.size());
    return true;
}

void SingleInstanceGuard::cleanup() {
    if (!_server) return;
    _server->close();
    _server->deleteLater();
    _server = nullptr;
}

void SingleInstanceGuard::_on_new_connection() {
    while (_server && _server->hasPendingConnections()) {
        QLocalSocket* socket = _server->nextPendingConnection();
        if (!socket) continue;
        // Only our own user may hand us arguments.
        struct ucred cred {};
        socklen_t len = sizeof cred;
        const int fd = static_cast<int>(socket->socketDescriptor());
        if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            log().warning("Refused a connection from another user (uid {}).", fd < 0 ? -1 : static_cast<long>(cred.uid));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Read without blocking until the sender closes; a silent or endless sender is dropped.
        auto in = std::make_shared<Incoming>();
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        auto read_more = [this, socket, in] {
            if (in->done) return;
            in->data += socket->readAll();
            if (in->data.size() > SINGLE_INSTANCE_MAX_MESSAGE) {
                in->done = true;
                log().warning("Invalid data from secondary instance: message larger than {} bytes",
                              SINGLE_INSTANCE_MAX_MESSAGE);
                socket->abort();
                socket->deleteLater();
            }
        };
        auto closed = [this, socket, in, read_more] {
            read_more();
            if (in->done) return;
            in->done = true;
            _finish(socket, in->data);
        };
        connect(socket, &QLocalSocket::readyRead, this, read_more);
        connect(socket, &QLocalSocket::disconnected, this, closed);
        connect(timer, &QTimer::timeout, this, [this, socket, in] {
            if (in->done) return;
            in->done = true;
            if (!in->data.isEmpty())
                log().warning("Invalid data from secondary instance: message not complete after {} ms",
                              SINGLE_INSTANCE_READ_MS);
            socket->abort();
            socket->deleteLater();
        });
        timer->start(SINGLE_INSTANCE_READ_MS);
        if (socket->state() == QLocalSocket::UnconnectedState) QTimer::singleShot(0, this, closed);
    }
}

void SingleInstanceGuard::_finish(QLocalSocket* socket, const QByteArray& data) {
    socket->deleteLater();
    if (data.isEmpty()) return;  // a probe
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(data);
    if (utf8.hasError()) {
        log().warning("Invalid data from secondary instance: not UTF-8");
        return;
    }
    QStringList args;
    std::vector<std::string> shown;
    try {
        const Json j = json_parse(text.toStdString());
        if (!j.is_array()) throw std::runtime_error("not a JSON array of strings");
        for (const auto& v : j) {
            if (!v.is_string()) throw std::runtime_error("not a JSON array of strings");
            args << QString::fromStdString(v.get<std::string>());
            shown.push_back(secrets::mask_nzb_reference(v.get<std::string>()));
        }
    } catch (const std::exception& e) {
        log().warning("Invalid data from secondary instance: {}", e.what());
        return;
    }
    log().info("Received args from secondary instance: {}", text::quoted_list(shown));
    Q_EMIT message_received(args);
}

}  // namespace nimbex
