#include "src/core/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringDecoder>
#include <QTimer>

#include "src/core/logging_manager.h"
#include "src/utils/data_stores.h"
#include "src/utils/json_util.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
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

// The record a kept hand-over is complete with, written last: its arguments in order, each NZB
// file as the name of its copy beside the record.
constexpr const char* kKeptRecord = "handover.json";

std::vector<std::string> masked(const QStringList& args) {
    std::vector<std::string> out;
    for (const auto& a : args) out.push_back(secrets::mask_nzb_reference(a.toStdString()));
    return out;
}

bool is_link(const QString& arg) { return arg.startsWith("nzblnk:", Qt::CaseInsensitive); }

// Whether the other end of a connection has closed it (its sender stopped waiting).
bool peer_closed(QLocalSocket* socket) {
    if (socket->state() != QLocalSocket::ConnectedState) return true;
    const int fd = static_cast<int>(socket->socketDescriptor());
    char c;
    return fd < 0 || ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The pid a kept hand-over's folder is named with ("<stamp>-<pid>"); 0 when none.
long writer_of(const std::string& folder) {
    const auto dash = folder.rfind('-');
    if (dash == std::string::npos) return 0;
    try {
        return std::stol(folder.substr(dash + 1));
    } catch (...) {
        return 0;
    }
}

bool process_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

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

bool SingleInstanceGuard::is_nzb_file(const QString& arg) {
    return arg.endsWith(".nzb", Qt::CaseInsensitive) && paths::is_file(arg.toStdString());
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
        return _first();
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
            return _first();
        }
        return false;
    }
    log().info("Single instance: primary lock acquired.");
    return _first();
}

bool SingleInstanceGuard::_first() {
    // Once the event loop runs: what later starts kept while no instance answered them.
    QTimer::singleShot(0, this, [this] {
        if (_server) log().info("Single instance: answering later starts.");
        deliver_kept();
    });
    return true;
}

QLocalSocket* SingleInstanceGuard::_send(const QStringList& args) {
    auto* socket = new QLocalSocket(this);
    socket->connectToServer(_socket_path);
    if (_socket_path.isEmpty() || !socket->waitForConnected(2000)) {
        log().warning("Could not connect to primary instance.");
        socket->deleteLater();
        return nullptr;
    }
    // The line break ends the message: the first instance answers it without waiting for a close.
    socket->write(encode_args(args) + '\n');
    socket->flush();
    return socket;
}

bool SingleInstanceGuard::_confirmed(QLocalSocket* socket, int ms) {
    const QByteArray confirmation(SINGLE_INSTANCE_CONFIRMATION);
    auto answered = [socket, &confirmation] {
        // What has arrived on the connection and was not read into its buffer yet, without waiting.
        if (socket->state() == QLocalSocket::ConnectedState) socket->waitForReadyRead(0);
        return socket->peek(confirmation.size()) == confirmation;
    };
    if (!answered() && socket->state() == QLocalSocket::ConnectedState && ms > 0) {
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        limit.setTimerType(Qt::PreciseTimer);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(socket, &QLocalSocket::readyRead, &loop, [&] {
            if (socket->bytesAvailable() >= confirmation.size()) loop.quit();
        });
        QObject::connect(socket, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
        limit.start(ms);
        loop.exec();
    }
    return answered();
}

bool SingleInstanceGuard::send_args(const QStringList& args) { return _hand_over(args, false).confirmed; }

HandOver SingleInstanceGuard::hand_over(const QStringList& args) { return _hand_over(args, true); }

HandOver SingleInstanceGuard::_hand_over(const QStringList& args, bool keep) {
    HandOver out;
    QLocalSocket* socket = _send(args);
    out.confirmed = socket && _confirmed(socket, _confirm_ms);
    if (!out.confirmed && socket)
        log().warning("The primary instance did not confirm the {} arg(s) within {} s.", args.size(),
                      _confirm_ms / 1000);
    if (!out.confirmed && keep) {
        // Kept before the connection closes: a first instance that finds it closed picks them up.
        out = _keep(args);
        // It may have answered while they were kept: then it has them, and the copies go.
        if (socket && _confirmed(socket, 0)) {
            if (!out.kept_in.empty()) paths::remove_tree(out.kept_in);
            out = HandOver{};
            out.confirmed = true;
        }
    }
    if (socket) {
        socket->abort();
        socket->deleteLater();
    }
    if (out.confirmed) log().info("Sent {} arg(s) to primary instance.", args.size());
    return out;
}

HandOver SingleInstanceGuard::_keep(const QStringList& args) const {
    HandOver out;
    QStringList kept_args;
    for (const QString& a : args)
        if (is_nzb_file(a) || is_link(a)) kept_args << a;
    if (kept_args.isEmpty()) return out;
    if (_data_dir.empty()) {
        out.keep_error = "no data folder";
        return out;
    }
    const fs::path base = _data_dir / stores::HANDOVERS.name;
    std::vector<std::string> failed;
    try {
        ensure_private_dir(base);
        const fs::path folder =
            base / (text::strftime_local("%Y%m%d-%H%M%S", text::now_epoch()) + "-" + std::to_string(::getpid()));
        ensure_private_dir(folder);
        out.kept_in = folder;
        Json record = Json::array();
        for (const QString& a : kept_args) {
            const std::string arg = a.toStdString();
            if (is_link(a)) {
                record.push_back({{"link", arg}});
                ++out.kept;
                continue;
            }
            try {
                std::string name = paths::safe_component(paths::name(fs::absolute(arg))).value_or("handed over.nzb");
                // Two files of one name in one hand-over: the second gets a number.
                for (int n = 1; fs::exists(fs::symlink_status(folder / name)); ++n)
                    name = paths::stem(name) + " (" + std::to_string(n) + ")" + paths::suffix(name);
                atomic_write_file(folder / name, read_file(arg), 0600);
                record.push_back({{"nzb", name}});
                ++out.kept;
            } catch (const std::exception& e) {
                failed.push_back(secrets::mask_nzb_reference(arg) + " (" + e.what() + ")");
            }
        }
        JsonDumpOptions opts;
        opts.ensure_ascii = true;
        atomic_write_file(folder / kKeptRecord, json_dump(record, opts), 0600);
    } catch (const std::exception& e) {
        failed.push_back(e.what());
    }
    for (const std::string& f : failed) out.keep_error += (out.keep_error.empty() ? "" : "; ") + f;
    if (out.kept > 0)
        log().warning("Kept {} NZB file(s) and link(s) for the primary instance in {}: {}", out.kept,
                      out.kept_in.string(), text::quoted_list(masked(kept_args)));
    if (!out.keep_error.empty()) log().error("Could not keep for the primary instance: {}", out.keep_error);
    return out;
}

void SingleInstanceGuard::deliver_kept() {
    if (_data_dir.empty()) return;
    // A slot of message_received that runs an event loop (a dialog) may let another call in: it
    // only asks for one more look once this one is done, so nothing is opened twice.
    if (_delivering) {
        _deliver_again = true;
        return;
    }
    _delivering = true;
    do {
        _deliver_again = false;
        _deliver_kept_once();
    } while (_deliver_again);
    _delivering = false;
}

void SingleInstanceGuard::_deliver_kept_once() {
    const fs::path base = _data_dir / stores::HANDOVERS.name;
    for (const fs::path& folder : paths::list_dir(base)) {
        const std::string name = paths::name(folder);
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || name.rfind('.', 0) == 0) continue;
        QStringList args;
        if (paths::is_file(folder / kKeptRecord)) {
            try {
                for (const Json& item : json_read_file(folder / kKeptRecord)) {
                    if (item.contains("link")) args << QString::fromStdString(item.at("link").get<std::string>());
                    // Only the name of a copy beside the record.
                    const std::string nzb = item.value("nzb", std::string());
                    if (paths::is_safe_component(nzb) && paths::is_file(folder / nzb))
                        args << QString::fromStdString((folder / nzb).string());
                }
            } catch (const std::exception& e) {
                log().warning("Single instance: the kept hand-over {} cannot be read ({}); its NZB files are opened.",
                              folder.string(), e.what());
                args.clear();
            }
        } else if (process_alive(writer_of(name))) {
            continue;  // still being written
        }
        if (args.isEmpty()) {
            // No record: a start that ended while it kept them; its NZB copies are whole.
            for (const fs::path& f : paths::list_dir(folder))
                if (is_nzb_file(QString::fromStdString(f.string()))) args << QString::fromStdString(f.string());
        }
        if (!args.isEmpty()) {
            log().info("Opening what a later start kept for this instance: {}", text::quoted_list(masked(args)));
            Q_EMIT message_received(args);
        }
        paths::remove_tree(folder);
    }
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
        // Read without blocking until the message's line break (its sender waits for the
        // answer) or until the sender closes (one that does not wait); a silent or endless sender
        // is dropped.
        auto in = std::make_shared<Incoming>();
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        auto read_more = [this, socket, in] {
            if (in->done) return;
            in->data += socket->readAll();
            if (const auto end = in->data.indexOf('\n'); end >= 0 && end <= SINGLE_INSTANCE_MAX_MESSAGE) {
                in->done = true;
                _take(socket, in->data.left(end));
            } else if (in->data.size() > SINGLE_INSTANCE_MAX_MESSAGE) {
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

std::optional<QStringList> SingleInstanceGuard::_parse(const QByteArray& data) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(data);
    if (utf8.hasError()) {
        log().warning("Invalid data from secondary instance: not UTF-8");
        return std::nullopt;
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
        return std::nullopt;
    }
    log().info("Received args from secondary instance: {}", text::quoted_list(shown));
    return args;
}

void SingleInstanceGuard::_finish(QLocalSocket* socket, const QByteArray& data) {
    socket->deleteLater();
    if (data.isEmpty()) return;  // a probe
    if (const auto args = _parse(data)) Q_EMIT message_received(*args);
}

void SingleInstanceGuard::_take(QLocalSocket* socket, const QByteArray& message) {
    if (peer_closed(socket)) {
        // Its sender gave up waiting and kept what it held in the data folder before it closed.
        socket->abort();
        socket->deleteLater();
        log().warning("A later start stopped waiting before this instance answered; what it kept is opened now.");
        deliver_kept();
        return;
    }
    const auto args = _parse(message);
    if (!args) {
        socket->abort();  // unanswered: its sender keeps what it held
        socket->deleteLater();
        return;
    }
    // Answered before it is acted on, so that a sender near its time-out has the answer as early
    // as can be and keeps nothing.
    socket->write(SINGLE_INSTANCE_CONFIRMATION);
    socket->flush();
    socket->disconnectFromServer();
    if (socket->state() == QLocalSocket::UnconnectedState)
        socket->deleteLater();
    else
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    Q_EMIT message_received(*args);
}

}  // namespace nimbex
