// The program's entry routine: prepares the process, checks the tool programs before anything
// else is opened, lets only one instance run on the data folder before its settings and database
// are opened, builds the shared services and the controller in a fixed order, runs the event loop
// and shuts down in order. Each start-up step is one function; a start that fails says why in a
// box where one can be seen.
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <QSocketNotifier>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include "src/constants.h"
#include "src/app/admin_lock.h"
#include "src/app/app_controller.h"
#include "src/core/config_manager.h"
#include "src/core/database.h"
#include "src/core/logging_manager.h"
#include "src/core/security_manager.h"
#include "src/core/single_instance.h"
#include "src/core/ssl_helper.h"
#include "src/core/update_checker.h"
#include "src/engine/native_durudovo.h"
#include "src/engine/usenet_downloader.h"
#include "src/gui/combo_popup_fix.h"
#include "src/gui/dialog_service.h"
#include "src/gui/dialogs/start_messages.h"
#include "src/gui/first_frame.h"
#include "src/gui/main_window.h"
#include "src/gui/accessible_names.h"
#include "src/gui/qt_translations.h"
#include "src/gui/scroll_guard.h"
#include "src/gui/tabs/download_tab.h"
#include "src/i18n/translator.h"
#include "src/utils/data_stores.h"
#include "src/utils/nzblnk_parser.h"
#include "src/utils/secret_mask.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "src/utils/system_utils.h"
#include "src/utils/text_codec.h"
#include "src/utils/text_format.h"

namespace fs = std::filesystem;
using namespace nimbex;

namespace {

// What the start-up steps build and the handlers of the running program use.
struct Startup {
    fs::path app_root;
    fs::path data_dir;
    std::unique_ptr<SecurityManager> security;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<Translator> tr;
    std::unique_ptr<Database> db;
    QApplication* app = nullptr;
    SingleInstanceGuard* instance_guard = nullptr;
    std::unique_ptr<AppController> controller;
    MainWindow* window = nullptr;
    QStringList args;  // the arguments after the program name that QApplication left
    std::unique_ptr<UpdateChecker> updater;
    std::vector<std::string> argv;  // the whole command line before QApplication took its options
};

const Logger& log() {
    static const Logger l("nimbex.main");
    return l;
}

// Ends the process at once: the log is complete on disk, nothing else runs.
[[noreturn]] void end_process(int code) {
    shutdown_logging();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

// ---------------------------------------------------------------------------------------------
// Paths and the fatal-error dialog

// The folder that holds the program file (links resolved): the tree with resources/ and src/.
fs::path get_app_root() { return fs::canonical("/proc/self/exe").parent_path(); }

// ~/.nimbex-durudovo, private (0700). Judged before anything is written into it: a link of ours to
// a folder of ours is followed, any other link or foreign folder is refused with its reason.
fs::path get_data_dir() {
    const char* home = std::getenv("HOME");
    fs::path base;
    if (home && *home) {
        base = home;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        base = pw->pw_dir;
    } else {
        throw std::runtime_error("No home directory: HOME is not set and the account has none.");
    }
    const fs::path dir = base / ".nimbex-durudovo";
    ensure_private_data_dir(dir);
    return dir;
}

// Whether a socket at `path` accepts a connection (a leftover socket file of an ended server does not).
bool unix_socket_answers(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Connects to the X server the way the toolkit will (libxcb, loaded only for this look): a display
// that cannot be reached or refuses us (a dead "ssh -X" forwarding) would make the toolkit abort.
bool x11_display_answers() {
    void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;  // without libxcb the toolkit's X11 back end cannot start either
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    const auto connect = reinterpret_cast<Connect>(::dlsym(lib, "xcb_connect"));
    const auto has_error = reinterpret_cast<HasError>(::dlsym(lib, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(lib, "xcb_disconnect"));
    bool ok = false;
    if (connect && has_error && disconnect) {
        void* conn = connect(nullptr, nullptr);  // DISPLAY and XAUTHORITY as the toolkit reads them
        ok = conn && has_error(conn) == 0;
        if (conn) disconnect(conn);
    }
    ::dlclose(lib);
    return ok;
}

// Whether a window system is there to show anything: starting the toolkit without one would
// abort the process instead of letting it report and exit.
bool display_available() {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    std::string platform = env("QT_QPA_PLATFORM");
    platform = platform.substr(0, platform.find_first_of(":;"));
    auto x11 = [&] { return !env("DISPLAY").empty() && x11_display_answers(); };
    auto wayland = [&] {
        std::string w = env("WAYLAND_DISPLAY");
        if (w.empty()) return false;
        if (w[0] == '/') return unix_socket_answers(w);
        return unix_socket_answers((fs::path(env("XDG_RUNTIME_DIR")) / w).string());
    };
    if (platform.empty()) return x11() || wayland();
    if (platform == "xcb") return x11();
    if (platform == "wayland" || platform.rfind("wayland-", 0) == 0) return wayland();
    return true;  // offscreen, minimal, vnc, eglfs, linuxfb: no window system needed
}

// Whether a window shown now is seen by anyone: not on the toolkit's offscreen or minimal back
// end, where a box would wait for ever for a click that cannot come.
bool windows_seen() {
    std::string platform;
    if (QGuiApplication::instance()) {
        platform = QGuiApplication::platformName().toStdString();
    } else if (const char* v = std::getenv("QT_QPA_PLATFORM")) {
        platform = v;
        platform = platform.substr(0, platform.find_first_of(":;"));
    }
    return platform != "offscreen" && platform != "minimal";
}

void write_stderr(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

// A message of start-up in a box through the program's dialogs, made with its own application
// object when none exists yet. False when no box can be shown (no display, nobody to see it).
bool show_start_box(const StartMessage& message) {
    try {
        if (!display_available() || !windows_seen()) return false;
        std::unique_ptr<QApplication> own;
        static int own_argc = 1;
        static char own_name[] = "nimbex-durudovo";
        static char* own_argv[] = {own_name, nullptr};
        if (!QApplication::instance()) own = std::make_unique<QApplication>(own_argc, own_argv);
        QtDialogService dialogs;
        show_start_message(dialogs, message);
        return true;
    } catch (...) {
        return false;
    }
}

// Shows a critical message box; without one the text goes to standard error, beginning "FATAL: ".
void _show_fatal_error(const std::string& title, const std::string& message) {
    const StartMessage box{QMessageBox::Critical, QString::fromStdString("Nimbex \u2014 " + title),
                           QString::fromStdString(message)};
    if (!show_start_box(box)) write_stderr("FATAL: " + title + "\n" + message + "\n");
}

// An error that ends start-up, with the file it concerns (empty: none in particular).
struct StartFailure : std::runtime_error {
    StartFailure(fs::path file_, const std::string& reason) : std::runtime_error(reason), file(std::move(file_)) {}
    fs::path file;
};

// Runs one step of start-up; an error in it names `file`.
template <class F>
void about(const fs::path& file, F&& step) {
    try {
        step();
    } catch (const StartFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw StartFailure(file, e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Start-up steps

// Step 1: on a Wayland session with no platform chosen, the X11 back end when the xcb-cursor
// library is installed, else Wayland without client-side decorations.
bool xcb_cursor_installed() {
    std::vector<fs::path> dirs = {"/usr/lib", "/usr/lib64", "/lib", "/lib64", "/usr/local/lib"};
    for (const auto& base : {fs::path("/usr/lib"), fs::path("/lib")})
        for (const auto& sub : paths::list_dir(base))
            if (paths::name(sub).find("-linux-") != std::string::npos) dirs.push_back(sub);
    for (const auto& dir : dirs)
        for (const auto& f : paths::list_dir(dir))
            if (paths::name(f).rfind("libxcb-cursor.so", 0) == 0) return true;
    return false;
}

void step_display_backend() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (!session || std::string(session) != "wayland" || std::getenv("QT_QPA_PLATFORM")) return;
    if (xcb_cursor_installed()) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        ::setenv("QT_QPA_PLATFORM", "wayland", 1);
        ::setenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1", 0);
    }
}

// Set once the log file is open: from then on an error that ends start-up is logged too.
bool g_logging_ready = false;

// Step 3. setup_logging judges the log folder before it opens its file.
void step_logging(const Startup& s) {
    setup_logging(s.data_dir);
    g_logging_ready = true;
    const std::string rule(60, '=');
    log().info(rule);
    log().info("  NIMBEX DURUDOVO \u2014 Starting up");
    log().info("  App root: " + s.app_root.string());
    log().info("  Data dir: " + s.data_dir.string());
    log().info(rule);
}

// Step 5: every tool program must be there and unchanged before anything else is opened.
void step_tool_check(Startup& s) {
    try {
        s.security = std::make_unique<SecurityManager>(s.app_root);
        s.security->verify_all();
        log().info(s.security->summary());
        return;
    } catch (const BinaryIntegrityError& e) {
        log().critical("SECURITY VIOLATION: {}", e.what());
        _show_fatal_error("Security Violation", std::string("Binary integrity check failed!\n\n") + e.what() +
                                                    "\n\nThe application cannot start. This may indicate tampering.");
    } catch (const BinaryMissingError& e) {
        log().critical("MISSING BINARY: {}", e.what());
        _show_fatal_error("Missing Binary", std::string("A required binary was not found:\n\n") + e.what() +
                                                "\n\nPlease reinstall the application.");
    } catch (const std::exception& e) {
        log().critical("Security check failed unexpectedly: {}", e.what());
        _show_fatal_error("Startup Error", std::string("Security check encountered an unexpected error:\n\n") + e.what());
    }
    end_process(1);
}

// Before the settings and the database are opened: without a display the toolkit would abort at
// step 10, so the program says so and ends here, having written nothing but its log.
void step_display_check() {
    if (display_available()) return;
    log().critical("No display: the window cannot be shown.");
    _show_fatal_error("Startup Error",
                      "No display was found or it cannot be reached (DISPLAY and WAYLAND_DISPLAY are not usable), "
                      "so the window cannot be shown.");
    end_process(1);
}

fs::path locales_dir(const Startup& s) { return s.app_root / "src" / "i18n" / "locales"; }

// The database, or when it cannot be opened (a damaged file that cannot be set aside, a folder
// that cannot be changed) an empty one in memory: the program runs and says so in its window,
// keeps no history in this run, and leaves the files as they are.
void step_database(Startup& s) {
    const fs::path file = s.data_dir / DB_FILENAME;
    try {
        s.db = std::make_unique<Database>(s.data_dir);
    } catch (const std::exception& e) {
        log().error("The database {} cannot be opened ({}); it is left as it is, and this run keeps no history.",
                    file.string(), e.what());
        about(file, [&] { s.db = Database::stand_in(file, e.what()); });
    }
    log().info("Database initialized.");
}

// Steps 6 to 9, once this start holds the data folder: settings, old logs, texts, database.
void step_services(Startup& s) {
    // The settings fail to open only over their key (a damaged settings file is set aside).
    about(s.data_dir / KEY_FILENAME, [&] { s.config = std::make_unique<ConfigManager>(s.data_dir); });
    log().info("Config loaded. Language: " + json_value_text(s.config->get("language")));
    about(s.data_dir / "logs",
          [&] { cleanup_old_logs(s.data_dir, static_cast<int>(s.config->get_int("cleanup_logs_days", 7))); });
    about(locales_dir(s),
          [&] { s.tr = std::make_unique<Translator>(locales_dir(s), s.config->get_str("language", "en")); });
    step_database(s);
    // Qt's own buttons and dialogs speak the chosen language too (a language change restarts).
    install_qt_translations(s.tr->language(), s.tr.get());
    install_accessibility();
}

// Step 10: the application object, which needs a display.
void step_application(Startup& s, int& argc, char** argv) {
    ::setenv("RESOURCE_NAME", "nimbex-uploader", 0);
    s.app = new QApplication(argc, argv);
    QApplication::setApplicationName("Nimbex Durudovo");
    QApplication::setOrganizationName("Nimbex");
    QApplication::setDesktopFileName("nimbex-uploader");
    // The window ends the loop itself when it really closes: a dialog closed while the window sits
    // in the tray must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    // What the toolkit left of the command line: its own options are gone.
    for (int i = 1; i < argc; ++i) s.args << QString::fromLocal8Bit(argv[i]);
}

// Texts for what start-up tells before the settings give the language.
std::unique_ptr<Translator> start_translator(const Startup& s) {
    auto tr = std::make_unique<Translator>(locales_dir(s), start_language());
    if (QCoreApplication::instance()) install_qt_translations(tr->language(), tr.get());
    return tr;
}

// What a start that ends here tells: in a box, or on standard error where none can be seen.
void tell(const StartMessage& message) {
    if (!show_start_box(message)) write_stderr(message.title.toStdString() + "\n" + message.text.toStdString() + "\n");
}

// Step 11, before anything a first instance owns is opened or swept: one instance per data
// folder. A second start forwards its arguments to the first and ends (says so in a window when
// the first does not confirm them); one that finds the folder held by an instance it cannot reach
// (another session) says so in a window and ends.
void step_single_instance(Startup& s) {
    s.instance_guard = new SingleInstanceGuard(s.app, std::nullopt, s.data_dir);
    if (s.instance_guard->try_lock()) return;
    if (s.instance_guard->folder_in_use()) {
        log().warning("Not started: another instance runs on the data folder {}.", s.data_dir.string());
        tell(folder_in_use_message(start_translator(s).get(), s.data_dir));
        end_process(1);
    }
    if (!s.args.isEmpty()) log().info("Another instance running. Forwarding {} arg(s).", s.args.size());
    // Handed over only when the first confirms; else what it would have opened is kept for it.
    const HandOver sent = s.instance_guard->hand_over(s.args);
    if (!sent.confirmed) tell(handover_lost_message(start_translator(s).get(), s.data_dir, sent));
    log().info("Exiting secondary instance.");
    end_process(sent.confirmed ? 0 : 1);
}

// Once this start holds the instance lock: the temporary files that a killed run's saves left
// (the queue's copy holds archive passwords), in every folder the list of stores says such saves
// write to, the folders the settings chose included.
// The folders the settings name now are noted first, so that a factory reset reaches them after
// the settings have changed.
void step_sweep_interrupted_saves(const Startup& s) {
    stores::Places places{s.data_dir, stores::if_own_folder(stores::ram_root()), {}};
    places.setting = [config = s.config.get()](const char* key) { return config->get_str(key, ""); };
    stores::note_chosen_folders(places);
    places.former = stores::chosen_folders_record(s.data_dir);
    stores::sweep_interrupted_saves(places);
}

// Step 12.
void step_window_icon(const Startup& s) {
    const fs::path icon_file = s.app_root / ICON_PATH;
    if (!paths::is_file(icon_file)) return;
    const QPixmap pixmap(QString::fromStdString(icon_file.string()));
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(pixmap.scaled(QSize(size, size), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    QApplication::setWindowIcon(icon);
}

// Step 13.
void step_style_sheet(const Startup& s) {
    const fs::path qss = s.app_root / STYLE_PATH;
    if (!paths::is_file(qss)) return;
    // The sheet names its pictures as "style:<file>", beside it.
    QDir::addSearchPath(QStringLiteral("style"), QString::fromStdString(qss.parent_path().string()));
    s.app->setStyleSheet(QString::fromUtf8(QByteArray::fromStdString(read_file(qss))));
}

// Step 14: the wheel guard and the dark combo pop-ups, for every widget from its first event on.
void step_event_filters(Startup& s) {
    s.app->installEventFilter(new ScrollGuard(s.app));
    s.app->installEventFilter(new ComboPopupFix(s.app));
}

// Step 15.
void step_controller(Startup& s) {
    s.controller = std::make_unique<AppController>(s.app_root, s.data_dir, s.config.get(), s.db.get(),
                                                   s.security.get(), s.tr.get());
}

// Step 16: the window with all its pages, not shown yet.
void step_window(Startup& s) {
    s.window = new MainWindow(s.app_root, s.data_dir, s.security.get(), s.config.get(), s.db.get(), s.tr.get());
}

// Step 17: assigning the controller wires the pages to it.
void step_assign_controller(Startup& s) { s.window->set_controller(s.controller.get()); }

// Once the event loop runs: what start-up set aside (a damaged database) is told once in the window.
void step_start_notices(Startup& s) {
    QTimer::singleShot(0, s.window, [window = s.window] { window->show_start_notices(); });
}

// Step 20: shown, or kept in the tray when asked to and a tray is there to bring it back.
void step_show_window(Startup& s) {
    if (s.config->get_bool("start_minimized", false) && s.window->can_hide_to_tray()) {
        s.window->hide();
        log().info("Started minimized to system tray.");
    } else {
        s.window->show();
    }
    log().info("GUI launched. Nimbex Durudovo is ready.");
}

// Step 4, once: the process-wide HTTPS client trusts the CA bundle. Until then a request trusts
// the system's store, which is the same bundle on this platform; the first request of start-up,
// the deferred update check, makes sure of it.
void ensure_https_trust() {
    static bool done = false;
    if (done) return;
    done = true;
    patch_urllib_ssl();
}

// After step 20: what the first frame does not need waits until it is drawn (checking the CA
// bundle reads every certificate in it).
void step_after_first_frame(Startup& s) { when_first_drawn(s.window, [] { ensure_https_trust(); }); }

// The command-line arguments a handler acts on: existing .nzb files and usable nzblnk: links.
struct OpenableArgs {
    QStringList nzb_files;
    std::vector<std::pair<QString, NzbLink>> links;
};

OpenableArgs classify_args(const QStringList& args) {
    OpenableArgs out;
    for (const QString& a : args) {
        if (SingleInstanceGuard::is_nzb_file(a)) out.nzb_files << a;
    }
    for (const QString& a : args) {
        if (!a.startsWith("nzblnk:", Qt::CaseInsensitive)) continue;
        if (auto link = parse_nzblnk(a.toStdString())) out.links.emplace_back(a, *link);
    }
    return out;
}

std::vector<std::string> masked(const QStringList& list) {
    std::vector<std::string> out;
    // NZB paths may carry a password tag, links a password: neither reaches the log.
    for (const auto& a : list) out.push_back(secrets::mask_nzb_reference(a.toStdString()));
    return out;
}

// Forwarded arguments of a second start: the window comes to the front and opens them at once.
void on_secondary_args(Startup& s, const QStringList& args) {
    log().info("Received args from secondary instance: {}", text::quoted_list(masked(args)));
    s.window->show();
    s.window->raise();
    s.window->activateWindow();
    const OpenableArgs open = classify_args(args);
    if (!open.nzb_files.isEmpty()) s.window->open_nzb_files(open.nzb_files);
    for (const auto& [arg, link] : open.links) s.window->handle_nzblnk(link);
}

// Step 18.
void step_connect_forwarding(Startup& s) {
    QObject::connect(s.instance_guard, &SingleInstanceGuard::message_received, s.app,
                     [&s](const QStringList& args) { on_secondary_args(s, args); });
}

// Step 19.
void step_start_controller(Startup& s) { s.controller->start(); }

// A found update: the update dialog over the window.
void offer_update(Startup& s, const UpdateInfo& info) {
    s.window->page_context().dialog_service().update_dialog(s.window, *s.updater, info);
}

// The update step: a due check runs on a worker thread (the window waits for it at quit); a check
// that is not due shows the cached result when it is newer, without asking anyone.
void run_update_step(Startup& s) {
    ensure_https_trust();
    UpdateChecker& checker = *s.updater;
    if (!checker.should_check(6)) {
        if (const auto info = checker.get_cached()) offer_update(s, *info);
        return;
    }
    auto result = std::make_shared<std::optional<UpdateInfo>>();
    QThread* thread = QThread::create([&checker, result] { *result = checker.check_now(); });
    thread->setObjectName("UpdateCheck");
    s.window->set_update_thread(thread);
    QObject::connect(thread, &QThread::finished, s.window, [&s, thread, result] {
        thread->deleteLater();
        if (*result) offer_update(s, **result);
    });
    thread->start();
}

// Step 21: the update checker, and 3000 ms later the update step. A restart after an update goes
// through the window's save-and-stop; main then starts the program file again.
void schedule_update_check(Startup& s) {
    s.updater = std::make_unique<UpdateChecker>(APP_VERSION, s.data_dir, s.app_root);
    s.updater->set_restart_hook([window = s.window] { return window->request_restart(); });
    QTimer::singleShot(3000, s.window, [&s] { run_update_step(s); });
}

// Step 22: NZB files and links given on the command line reach the window 500 ms after the event
// loop starts: the files together, then each link, in argument order.
void step_command_line(Startup& s) {
    const OpenableArgs open = classify_args(s.args);
    if (!open.nzb_files.isEmpty()) {
        log().info("NZB file(s) passed via CLI: {}", text::quoted_list(masked(open.nzb_files)));
        QTimer::singleShot(500, s.window, [window = s.window, files = open.nzb_files] { window->open_nzb_files(files); });
    }
    for (const auto& [arg, link] : open.links) {
        // Masked before it is cut: a cut password would no longer be recognised.
        log().info("NZBLNK URI passed via CLI: {}...",
                   std::string(text::utf8_prefix(secrets::mask_nzb_reference(arg.toStdString()), 60)));
        QTimer::singleShot(500, s.window, [window = s.window, link = link] { window->handle_nzblnk(link); });
    }
}

// After the loop: a restart asked for through the window (its save-and-stop routine and the
// shutdown handler have run) replaces this process with a fresh start of the same program.
// Everything has stopped by now; when the exec fails the program just exits with its settings saved.
void restart_if_asked(const Startup& s) {
    if (!s.window || !s.window->restart_requested()) return;
    std::string reason;
    const auto exe = system_utils::restart_executable(&reason);
    if (!exe) {
        log().error("Restart failed: {}", reason);
        return;
    }
    log().info("Restarting Nimbex Durudovo.");
    const std::string error = system_utils::replace_process(*exe, s.argv);
    log().error("Restart failed: {}", error);
}

// The shutdown handler: guard, controller, then the database and the settings. It says "shut
// down cleanly" only when every step did its work and no download outlived its stop (the
// download page has cancelled and waited for its run by now).
void on_about_to_quit(Startup& s) {
    bool clean = true;
    try {
        s.instance_guard->cleanup();
    } catch (...) {
    }
    try {
        s.controller->stop();
    } catch (const std::exception& e) {
        clean = false;
        log().warning("Controller stop error: {}", e.what());
    }
    if (_FACTORY_RESET_DONE) {
        log().info("Factory reset was performed \u2014 skipping config save.");
    } else {
        // Each on its own: a database that fails to close must not cost the settings.
        try {
            s.db->close();
        } catch (const std::exception& e) {
            clean = false;
            log().warning("Config/DB save error on exit: {}", e.what());
        }
        try {
            s.config->save();
        } catch (const std::exception& e) {
            clean = false;
            log().warning("Config/DB save error on exit: {}", e.what());
        }
    }
    for (const auto& folder : UsenetDownloader::runs_in_progress()) {
        clean = false;
        log().warning("A download was still running at exit; the next start finishes its delivery if it had "
                      "begun, else removes its temporary folder {}.",
                      folder.empty() ? std::string("(none yet)") : folder.string());
    }
    // Its failed save is logged already: the file does not hold the queue as it stands.
    if (DownloadTab::queue_unsaved()) clean = false;
    if (const int left = NativeDurudovo::threads_left_running(); left > 0) {
        clean = false;
        log().warning("{} upload thread(s) that did not end in time were still running at exit.", left);
    }
    if (clean)
        log().info("Nimbex Durudovo shut down cleanly.");
    else
        log().warning("Nimbex Durudovo shut down, but not cleanly (see the lines above).");
}

// SIGINT and SIGTERM: the user or the system has already answered, so the window's save-and-stop
// routine runs without a question (a logout or a service stop would otherwise end in SIGKILL).
int g_signal_pipe[2] = {-1, -1};

void on_quit_signal(int sig) {
    const char b = static_cast<char>(sig);
    (void)!::write(g_signal_pipe[1], &b, 1);
}

// Right after the instance lock: a SIGINT or SIGTERM that comes while start-up runs is acted on as
// soon as the event loop runs, so the shutdown handler still runs.
void install_quit_signals(Startup& s) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0) return;
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, s.app);
    QObject::connect(notifier, &QSocketNotifier::activated, s.app, [&s] {
        char b[16];
        const ssize_t n = ::read(g_signal_pipe[0], b, sizeof b);
        if (n <= 0) return;
        static bool seen = false;  // a second signal while stopping changes nothing
        if (seen) return;
        seen = true;
        const int sig = b[0];
        log().info("Received {}: stopping without a question.", sig == SIGINT ? "SIGINT" : "SIGTERM");
        if (s.window) {
            s.window->request_quit(false);
        } else {
            QCoreApplication::quit();
        }
    });
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

// Step 23.
void step_connect_shutdown(Startup& s) {
    QObject::connect(s.app, &QCoreApplication::aboutToQuit, s.app, [&s] { on_about_to_quit(s); });
}

// The start-up sequence up to the event loop. Start-up takes the data folder (step 11) before it
// opens the settings and the database (steps 6 to 9), so that a second start opens nothing the
// first one owns; the application object it needs for that comes first (step 10).
void start(Startup& s, int& argc, char** argv) {
    step_display_backend();                                 // 1
    s.argv.assign(argv, argv + argc);
    s.app_root = get_app_root();                            // 2
    s.data_dir = get_data_dir();
    step_logging(s);                                        // 3
    step_tool_check(s);                                     // 5
    step_display_check();
    step_application(s, argc, argv);                        // 10
    step_single_instance(s);                                // 11
    step_services(s);                                       // 6-9
    step_sweep_interrupted_saves(s);
    install_quit_signals(s);
    step_window_icon(s);                                    // 12
    step_style_sheet(s);                                    // 13
    step_event_filters(s);                                  // 14
    step_controller(s);                                     // 15
    step_window(s);                                         // 16
    step_assign_controller(s);                              // 17
    step_connect_forwarding(s);                             // 18
    step_start_controller(s);                               // 19
    step_show_window(s);                                    // 20
    step_after_first_frame(s);                              // 4, once the window is drawn
    step_start_notices(s);
    schedule_update_check(s);                               // 21
    step_command_line(s);                                   // 22
    step_connect_shutdown(s);                               // 23
}

// An error that ends start-up: in the log once the log runs (its console line carries the text
// to standard error), else on standard error; and in a box naming the file and the reason
// wherever one can be seen. The files stay as they are. Exit status 1.
[[noreturn]] void fail_start(const Startup& s, const std::exception& e) {
    const auto* failure = dynamic_cast<const StartFailure*>(&e);
    const fs::path file = failure ? failure->file : fs::path();
    if (g_logging_ready) {
        if (file.empty())
            log().critical("Start-up failed: {}", e.what());
        else
            log().critical("Start-up failed: {} ({})", e.what(), file.string());
    } else {
        write_stderr(std::string("Error: ") + e.what() + "\n");
    }
    try {
        std::unique_ptr<Translator> own;
        const Translator* tr = s.tr.get();
        if (!tr && !s.app_root.empty()) tr = (own = start_translator(s)).get();
        show_start_box(start_failed_message(tr, file, e.what()));
    } catch (...) {
    }
    end_process(1);
}

int run(int argc, char** argv) {
    Startup s;
    try {
        start(s, argc, argv);
    } catch (const std::exception& e) {
        fail_start(s, e);
    }
    const int exit_code = QApplication::exec();             // 24
    restart_if_asked(s);
    end_process(exit_code);                                 // 25
}

}  // namespace

int main(int argc, char** argv) {
    run(argc, argv);
    return 0;
}
