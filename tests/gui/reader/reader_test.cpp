// The program as a blind user meets it, heard through the real screen reader: each test starts the
// program (a fresh data folder, only a fresh update check on record, every address on this machine)
// on a virtual display inside a D-Bus session of its own, beside Orca with fresh preferences,
// presses keys as a user does and reads what Orca said from the "SPEECH OUTPUT" lines of its debug
// output. Each key waits for Orca to have dealt with what it caused, never for a fixed time.
// In German and Russian: every drop-down list of the pages and dialogs that have them is heard with
// its label and value and after Down with its new value; a queue row's tick, pause, start and
// delete keys, the select-all box and the row menu; a feed's switch and a preview tick; the admin
// dialog's inline error.
// Skipped where Orca, Xvfb, xdotool or dbus-run-session is not installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/core/config_manager.h"
#include "src/utils/json_util.h"
#include "src/utils/process_runner.h"
#include "src/utils/secure_fs.h"
#include "tests/support/tools_temp_dir.h"

extern char** environ;

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kProgram = fs::path(NIMBEX_TEST_APP_ROOT) / "nimbex-durudovo";
const fs::path kSession = fs::path(NIMBEX_TEST_SOURCE_DIR) / "gui" / "reader" / "reader_session.sh";

std::string read_file_or_empty(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool on_path(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
    return false;
}

// A port on 127.0.0.1 that nothing listens on: a download started in a test is refused there.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A child with its output in a file, in a process group of its own; ended by its pid only, and
// killed when the test process ends (a test ended by its time-out leaves nothing running).
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& log,
          const fs::path& cwd = {}) {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string var(*e);
            const std::string name = var.substr(0, var.find('='));
            if (!env.count(name)) vars.push_back(var);
        }
        for (const auto& [name, value] : env)
            if (!value.empty()) vars.push_back(name + "=" + value);
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();
        _pid = ::fork();
        if (_pid != 0) return;
        // The child: only calls that are safe after fork.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ~Child() { stop(SIGTERM, 30s); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return _pid; }
    bool running() {
        if (_pid <= 0) return false;
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            return false;
        }
        return true;
    }
    // Waits up to `limit` for the child to end; then signals it, and kills it after a while more.
    void stop(int sig, std::chrono::milliseconds limit) {
        if (!wait_end(limit) && _pid > 0) {
            ::kill(_pid, sig);
            if (!wait_end(20s) && _pid > 0) {
                ::kill(_pid, SIGKILL);
                wait_end(10s);
            }
        }
    }
    bool wait_end(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (running()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

private:
    pid_t _pid = -1;
};

// What Orca said, as its debug output tells it: a mark is a place in that output.
class OrcaLog {
public:
    explicit OrcaLog(fs::path file) : _file(std::move(file)) {}
    size_t mark() const { return read_file_or_empty(_file).size(); }
    std::string since(size_t mark) const {
        const std::string all = read_file_or_empty(_file);
        return mark < all.size() ? all.substr(mark) : std::string();
    }
    // The utterances since `mark`, without the echo of the keys pressed ("tab ") and the progress
    // bars' figures that Orca reads as they change ("42 percent.").
    std::vector<std::string> said(size_t mark) const {
        static const std::regex line(R"(SPEECH OUTPUT: (['"])(.*)\1 ?\{)");
        static const std::regex progress(R"(^\d+ percent\.?$)");
        std::vector<std::string> out;
        std::stringstream in(since(mark));
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (!std::regex_search(l, m, line)) continue;
            const std::string text = m[2];
            if (text.empty() || text.back() == ' ' || std::regex_match(text, progress)) continue;
            out.push_back(text);
        }
        return out;
    }
    std::string said_text(size_t mark) const {
        std::string out;
        for (const std::string& s : said(mark)) out += (out.empty() ? "" : " | ") + s;
        return out;
    }
    // Waits until Orca has written nothing for `quiet` (at most `limit`): it has dealt with what
    // came before.
    void settle(std::chrono::milliseconds quiet = 250ms, std::chrono::milliseconds limit = 20s) const {
        const auto end = Clock::now() + limit;
        size_t size = mark();
        auto still = Clock::now();
        while (Clock::now() < end) {
            std::this_thread::sleep_for(30ms);
            const size_t now = mark();
            if (now != size) {
                size = now;
                still = Clock::now();
            } else if (Clock::now() - still >= quiet) {
                return;
            }
        }
    }
    // Waits until what Orca wrote since `mark` satisfies `done`.
    bool wait(size_t mark, const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) const {
        const auto end = Clock::now() + limit;
        for (;;) {
            if (done(since(mark))) return true;
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(30ms);
        }
    }

private:
    fs::path _file;
};

const char* const FOCUS_DONE = "^^^^^ PROCESS OBJECT EVENT focus: ^^^^^";

// A word the tests listen for, as a German and a Russian user hear it.
struct Word {
    const char* de;
    const char* ru;
};

const struct {
    Word language_label{"Sprache", "Язык"};  // the settings' language list
    Word language_value{"Deutsch", "Русский"};
    Word look_in{"Suchen in", "Перейти к"};  // Qt's file dialog
    Word files_of_type{"Dateien des Typs", "Типы файлов"};
    Word pages[11] = {  // the page list, top to bottom
        {"Übersicht", "Панель"}, {"Upload-Warteschlange", "Очередь отправки"}, {"Downloads", "Скачивания"},
        {"Cloud-Backup", "Копии в облаке"}, {"Statistiken", "Статистика"}, {"VPN", "VPN"},
        {"Fernquellen", "Удалённые источники"}, {"Auto-Post", "Автопубликация"}, {"Webhooks", "Вебхуки"},
        {"Einstellungen", "Настройки"}, {"Support", "Поддержка"}};
    Word minimize{"Minimieren", "Свернуть"};  // the title bar's first button, where Tab goes after a page
    Word select{"Auswählen", "Выбрать"};  // a row's tick box: "Auswählen: <name>"
    Word select_all{"Alle auswählen", "Выбрать все"};
    Word paused{"Pausiert", "Пауза"};  // what a row key said: "<word>: <name>"
    Word unpaused{"Pause beendet", "Пауза снята"};
    Word started{"Gestartet", "Запущено"};
    Word paused_state{"Pausiert", "Пауза"};  // the state cell of a paused row
    Word first_menu_entry{"Passwort setzen", "Задать пароль"};
    Word on_off{"Ein/Aus", "Вкл./выкл."};  // a feed's switch: "<word>: <feed>"
    Word admin{"Admin", "Администрирование"};
    Word no_password{"Bitte ein Passwort eingeben.", "Введите пароль."};  // the admin dialog's error
    Word save{"Speichern", "Сохранить"};  // the admin dialog's save button
    Word browse{"Durchsuchen", "Обзор"};  // the download page's NZB file button
    Word speedtest{"Geschwindigkeitstest", "Тест скорости"};  // the dashboard's speed test button
    Word add_profile{"Profil hinzufügen", "Добавить профиль"};  // the VPN page's and the forum poster's
    Word add_upload{"Upload hinzufügen", "Добавить отправку"};  // the upload page's menu button
    Word choose_files{"Dateien wählen…", "Выбрать файлы…"};  // its first entry
} WORDS;

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class ReaderTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        for (const char* tool : {"orca", "Xvfb", "xdotool", "dbus-run-session", "script", "unshare"})
            if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
        _lang = GetParam();
        _dir = tmp / "session";
        fs::create_directories(_dir);
        // Orca refuses to start while another Orca of the user runs anywhere: each session sees its
        // own processes only (a process namespace of its own), so that tests run side by side.
        std::vector<std::string> argv{"unshare", "--kill-child"};
        if (::geteuid() != 0) argv.insert(argv.end(), {"--user", "--map-current-user"});
        argv.insert(argv.end(), {"--pid", "--fork", "--mount-proc", "dbus-run-session", "--", "bash", kSession.string(),
                                 _dir.string()});
        // A home and runtime folder of its own too: the accessibility bus puts its socket there, and
        // sessions side by side would take each other's.
        for (const char* sub : {"home", "xdg"}) {
            fs::create_directories(_dir / sub);
            fs::permissions(_dir / sub, fs::perms::owner_all);
        }
        _session = std::make_unique<Child>(argv,
                                           std::map<std::string, std::string>{{"LANG", "C.UTF-8"},
                                                                              {"HOME", (_dir / "home").string()},
                                                                              {"XDG_RUNTIME_DIR", (_dir / "xdg").string()}},
                                           _dir / "session.log");
        const auto env_file = _dir / "env";
        for (auto end = Clock::now() + 60s; !fs::exists(env_file) && Clock::now() < end;) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(env_file)) << read_file_or_empty(_dir / "session.log");
        std::stringstream env(read_file_or_empty(env_file));
        for (std::string l; std::getline(env, l);)
            if (const auto eq = l.find('='); eq != std::string::npos) _env[l.substr(0, eq)] = l.substr(eq + 1);
        _orca = std::make_unique<OrcaLog>(_dir / "orca.txt");
        ASSERT_TRUE(_orca->wait(0, [](const std::string& s) { return contains(s, "SPEECH OUTPUT: 'Screen reader on.'"); }, 90s))
            << "Orca did not start:\n" << read_file_or_empty(_dir / "session.log") << _orca->since(0).substr(0, 4000);
    }

    void TearDown() override {
        if (_program) _program->stop(SIGTERM, 0ms);
        _program.reset();
        if (_session) {
            std::ofstream(_dir / "stop").put('\n');
            _session->stop(SIGTERM, 30s);
        }
        if (HasFailure() && _orca) {
            // What Orca said in this test, and its whole record beside the pictures, for the one who
            // reads the failure.
            std::cerr << "Orca said:\n";
            for (const std::string& s : _orca->said(0)) std::cerr << "  " << s << "\n";
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            std::string name = std::string(info->test_suite_name()) + "." + info->name();
            for (char& c : name)
                if (c == '/') c = '_';
            const fs::path keep = fs::path(NIMBEX_TEST_APP_ROOT) / "reader" / name;
            fs::create_directories(keep);
            std::error_code ec;
            fs::copy_file(_dir / "orca.txt", keep / "orca.txt", fs::copy_options::overwrite_existing, ec);
            fs::copy_file(tmp / "program.log", keep / "program.log", fs::copy_options::overwrite_existing, ec);
            std::cerr << "Orca's record: " << (keep / "orca.txt").string() << "\n";
        }
    }

    // The program's data folder before its start: a fresh update check on record, the settings
    // given (the language always).
    void start(Json settings = Json::object()) {
        const fs::path home = tmp / "home";
        const fs::path data = home / ".nimbex-durudovo";
        ensure_private_data_dir(data);
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        atomic_write_file(data / "update_cache.json", "{\"last_check\": " + std::to_string(now.count()) + "}");
        settings["language"] = _lang;
        {
            ConfigManager config(data);
            config.update(settings);
        }
        for (const auto& [name, text] : _files) {
            fs::create_directories((data / name).parent_path());
            atomic_write_file(data / name, text);
        }
        fs::create_directories(tmp / "run");
        fs::permissions(tmp / "run", fs::perms::owner_all);
        std::map<std::string, std::string> env = _env;
        env["HOME"] = home.string();
        env["XDG_RUNTIME_DIR"] = (tmp / "run").string();
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        env["LANG"] = "C.UTF-8";
        for (const char* gone : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) env[gone] = "";
        const size_t mark = _orca->mark();
        // Started from its home, as from a desktop: the file dialog opens there.
        _program = std::make_unique<Child>(std::vector<std::string>{kProgram.string()}, env, tmp / "program.log", home);
        const auto found = xdotool({"search", "--sync", "--onlyvisible", "--name", "^Nimbex Durudovo v"}, 90s);
        ASSERT_FALSE(found.empty()) << read_file_or_empty(tmp / "program.log");
        _window = found.substr(0, found.find('\n'));
        xdotool({"windowfocus", "--sync", _window});
        // The window is heard, and the control that has the keyboard.
        ASSERT_TRUE(_orca->wait(mark, [](const std::string& s) { return contains(s, FOCUS_DONE); }, 60s))
            << _orca->said_text(mark);
    }

    // A word in the test's language.
    std::string w(const Word& word) const { return _lang == "de" ? word.de : word.ru; }

    std::string xdotool(std::vector<std::string> args, std::chrono::milliseconds limit = 30s) {
        args.insert(args.begin(), "xdotool");
        ProcessOptions o;
        o.env_set = {{"DISPLAY", _env["DISPLAY"]}};
        const auto r = ProcessRunner::run(args, o, limit);
        return r.output;
    }
    void press(const std::string& key) { xdotool({"key", "--clearmodifiers", key}); }

    // Presses `key` and waits until Orca has followed the focus it moved (one key may move it more
    // than once: into a table's cell, then to the control in it) and has gone quiet; what it said.
    std::string focus_by(const std::string& key, std::chrono::milliseconds limit = 10s) {
        const size_t mark = _orca->mark();
        press(key);
        _orca->wait(mark, [](const std::string& s) { return contains(s, FOCUS_DONE); }, limit);
        _orca->settle();
        return _orca->said_text(mark);
    }
    // Presses `key` until Orca says `what`, at most `max` times; what it said last.
    std::string until_heard(const std::string& key, const std::string& what, int max = 80) {
        std::string heard;
        for (int i = 0; i < max; ++i) {
            heard = focus_by(key);
            if (contains(heard, what)) return heard;
        }
        ADD_FAILURE() << "never heard \"" << what << "\" on " << key << "; last: " << heard;
        return heard;
    }
    // Presses `key` and waits until Orca has said `what` (or the time is up); what it said.
    std::string say(const std::string& key, const std::string& what, std::chrono::milliseconds limit = 30s) {
        const size_t mark = _orca->mark();
        press(key);
        _orca->wait(mark, [&](const std::string&) { return contains(_orca->said_text(mark), what); }, limit);
        _orca->settle();
        return _orca->said_text(mark);
    }

    // The page list, from wherever the keyboard is on the window, then the page at `index`.
    void page(int index) {
        until_heard("Tab", "List with");
        // The first page is heard unless it is the one shown, where Home stays.
        focus_by("Home");
        if (index > 0) until_heard("Down", w(WORDS.pages[index]), index + 2);
    }

    struct Heard {
        std::string label, value;  // on focus
        std::string changed;       // after Down, or Up at the last entry; empty: one entry only
    };
    // Walks the Tab stops from here until `end` is heard (at most `max`): every drop-down list met
    // is heard as "<label> combo box" with its value after it, and after Down (or Up, at its last
    // entry) with a new value, nothing else. Returns what each list was heard as.
    std::vector<Heard> every_list_until(const std::string& end, int max = 150) {
        std::vector<Heard> lists;
        for (int i = 0; i < max; ++i) {
            const std::string heard = focus_by("Tab");
            if (contains(heard, end)) return lists;
            if (std::optional<Heard> h = list_heard(heard)) lists.push_back(*h);
        }
        ADD_FAILURE() << "never came to \"" << end << "\"";
        return lists;
    }
    // A list that has just taken the focus, heard as `heard`: its label and value, and its new
    // value after Down (or Up, at its last entry). Nothing where no list took it.
    std::optional<Heard> list_heard(const std::string& heard) {
        static const std::regex combo(R"((?:^| \| )([^|]+?):? combo box\.? \| ([^|]+?)\.?(?: \||$))");
        if (!contains(heard, "combo box")) return std::nullopt;
        std::smatch m;
        if (!std::regex_search(heard, m, combo)) {
            ADD_FAILURE() << "a drop-down list is heard without its value: " << heard;
            return std::nullopt;
        }
        Heard h{m[1], m[2], {}};
        EXPECT_NE(h.label, h.value) << heard;
        h.changed = new_value("Down");
        if (h.changed.empty()) h.changed = new_value("Up");
        EXPECT_FALSE(contains(h.changed, "combo box") || contains(h.changed, " | ")) << h.label << ": " << h.changed;
        EXPECT_NE(h.changed, h.value) << h.label;
        return h;
    }
    // The lists of a dialog that has just opened (`opened`: what Orca said then): its Tab stops
    // round to the control that had the keyboard first.
    std::vector<Heard> every_list_of_dialog(const std::string& opened) {
        static const std::regex control(R"((?:^| \| )([^|]*(?:text|combo box|push button|check box|spin button))\.?(?: \||$))");
        std::smatch m;
        if (!std::regex_search(opened, m, control)) {
            ADD_FAILURE() << "no control heard as the dialog opened: " << opened;
            return {};
        }
        std::vector<Heard> lists;
        if (std::optional<Heard> first = list_heard(opened)) lists.push_back(*first);
        for (const Heard& h : every_list_until(m[1], 60)) lists.push_back(h);
        return lists;
    }
    // Each list of `lists` was heard with a new value after a key, but those whose closed box
    // holds one entry.
    static void all_changed(const std::vector<Heard>& lists, size_t at_least, const std::string& single = {}) {
        EXPECT_GE(lists.size(), at_least);
        for (const Heard& h : lists) {
            if (h.label == single) continue;
            EXPECT_FALSE(h.changed.empty()) << h.label << ": no new value heard after Down or Up";
        }
    }
    // Closes a dialog by Escape. Without a window manager no window takes the keyboard back when a
    // dialog goes, as a desktop's does: the window is given it, as the desktop would.
    void close_dialog() {
        const size_t mark = _orca->mark();
        press("Escape");
        xdotool({"windowfocus", "--sync", _window});
        _orca->wait(mark, [](const std::string& s) { return contains(s, FOCUS_DONE); }, 10s);
        _orca->settle();
    }
    static bool has(const std::vector<Heard>& lists, const std::string& label, const std::string& value = {}) {
        return std::any_of(lists.begin(), lists.end(), [&](const Heard& h) {
            return h.label == label && (value.empty() || h.value == value);
        });
    }
    // What a list says after `key` changed its value: its new entry takes the focus; empty when
    // nothing changed.
    std::string new_value(const std::string& key) {
        const size_t mark = _orca->mark();
        press(key);
        if (!_orca->wait(mark, [](const std::string& s) { return contains(s, FOCUS_DONE); }, 6s)) return {};
        _orca->settle();
        std::string said = _orca->said_text(mark);
        if (!said.empty() && said.back() == '.') said.pop_back();
        return said;
    }

    testing::ToolsTempDir tmp;
    std::string _lang;
    std::map<std::string, std::string> _files;  // data folder files to seed, by relative name
    std::map<std::string, std::string> _env;
    fs::path _dir;
    std::unique_ptr<Child> _session;
    std::unique_ptr<OrcaLog> _orca;
    std::unique_ptr<Child> _program;
    std::string _window;
};

const int kPort = closed_port();
// A provider on this machine where nothing listens, and feeds there too.
Json local_settings() {
    return Json{{"providers", Json::array({Json{{"name", "Eweka"}, {"host", "127.0.0.1"}, {"port", kPort}, {"ssl", false}}})},
                {"remote_rss_feeds",
                 Json::array({Json{{"name", "Series feed"}, {"url", "http://127.0.0.1:" + std::to_string(kPort) + "/rss"}},
                              Json{{"name", "Films"}, {"url", "http://127.0.0.1:" + std::to_string(kPort) + "/films"},
                                   {"enabled", false}}})}};
}

// The settings' lists: the provider form's and a provider row's usage, the language and the rest
// of the upload settings.
TEST_P(ReaderTest, SettingsListsSayLabelValueAndEachChange) {
    start(local_settings());
    page(9);
    until_heard("Tab", "page tab list");
    // The provider row's usage (no label beside it, named by its provider) and the form's.
    all_changed(every_list_until("page tab list"), 2);
    // From the tab bar on to the upload settings.
    focus_by("Right");
    const std::vector<Heard> upload = every_list_until("page tab list");
    all_changed(upload, 3);
    EXPECT_TRUE(has(upload, w(WORDS.language_label), w(WORDS.language_value)))
        << "the language list was not heard as \"" << w(WORDS.language_label) << ": combo box. " << w(WORDS.language_value) << "\"";
}

// The statistics' period, the support page's log level.
TEST_P(ReaderTest, StatisticsAndSupportListsSayLabelValueAndEachChange) {
    start();
    page(4);
    all_changed(every_list_until(w(WORDS.minimize)), 1);
    page(10);
    all_changed(every_list_until(w(WORDS.minimize)), 1);
}

// Qt's file dialog, opened from the download page: the folder list says the folder, the type list
// the type, and each its new one.
TEST_P(ReaderTest, FileDialogListsSayLabelValueAndEachChange) {
    start();
    page(2);
    until_heard("Tab", w(WORDS.browse) + " push button");
    const std::vector<Heard> lists = every_list_of_dialog(focus_by("space"));
    // Qt's closed folder list holds the folder shown alone (it fills when opened): heard with it.
    all_changed(lists, 2, w(WORDS.look_in));
    EXPECT_TRUE(has(lists, w(WORDS.look_in))) << "no list heard as \"" << w(WORDS.look_in) << "\"";
    EXPECT_TRUE(has(lists, w(WORDS.files_of_type))) << "no list heard as \"" << w(WORDS.files_of_type) << "\"";
}

// The dialogs with lists: the speed test's, a VPN profile's, a forum profile's; and the
// template's format.
TEST_P(ReaderTest, DialogListsSayLabelValueAndEachChange) {
    start();
    auto dialog = [this](const std::string& button) {
        until_heard("Tab", button + " push button");
        const std::vector<Heard> lists = every_list_of_dialog(focus_by("space"));
        close_dialog();
        return lists;
    };
    page(0);
    all_changed(dialog(w(WORDS.speedtest)), 3);
    page(5);
    all_changed(dialog(w(WORDS.add_profile)), 3);
    page(7);
    all_changed(dialog(w(WORDS.add_profile)), 3);
    // On to the templates: the page's tab bar, its next tab.
    until_heard("shift+Tab", "page tab list");
    focus_by("Right");
    all_changed(every_list_until(w(WORDS.minimize)), 1);
}

// Three jobs in the download queue, on a server of this machine where nothing listens.
std::map<std::string, std::string> three_jobs(const fs::path& home) {
    std::string queue = "[";
    for (const char* name : {"Natur.S01", "Natur.S02", "Natur.S03"}) {
        const fs::path nzb = home / "nzb" / (std::string(name) + ".nzb");
        fs::create_directories(nzb.parent_path());
        std::ofstream(nzb) << "<?xml version=\"1.0\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\"><file poster=\"a@b\" "
                              "date=\"1\" subject=\"x\"><groups><group>alt.test</group></groups><segments><segment "
                              "bytes=\"100\" number=\"1\">m@x</segment></segments></file></nzb>\n";
        queue += std::string(queue.size() > 1 ? "," : "") + "{\"nzb\": \"" + nzb.string() + "\", \"name\": \"" + name + "\"}";
    }
    return {{"dl_queue.json", queue + "]"}};
}

// A queue row's keys, each heard: Space ticks (the tick box says checked, not checked), Ctrl+P
// pauses and ends the pause (the state cell says paused), the menu key opens the row's menu on its
// first entry, Delete removes the row and the next row is heard, the select-all box says some,
// then all; Ctrl+S starts the row. Before that, the upload page's add menu opens on its first entry.
TEST_P(ReaderTest, QueueRowKeysAreHeard) {
    _files = three_jobs(tmp / "home");
    start(local_settings());
    page(1);
    until_heard("Tab", w(WORDS.add_upload) + " push button");
    EXPECT_TRUE(contains(say("space", w(WORDS.choose_files)), w(WORDS.choose_files)));
    focus_by("Escape");

    page(2);
    until_heard("Tab", "table with");
    const std::string tick = w(WORDS.select) + ": Natur.S02 check box";
    EXPECT_TRUE(contains(focus_by("Down"), tick + " not checked")) << tick;
    EXPECT_TRUE(contains(say("space", "checked"), "checked"));
    EXPECT_TRUE(contains(say("space", "not checked"), "not checked"));
    const std::string paused = w(WORDS.paused) + ": Natur.S02";
    EXPECT_TRUE(contains(say("ctrl+p", paused), paused));
    // The row read whole, from its name cell: its state is paused.
    EXPECT_TRUE(contains(focus_by("Right"), w(WORDS.paused_state) + "."));
    const std::string unpaused = w(WORDS.unpaused) + ": Natur.S02";
    EXPECT_TRUE(contains(say("ctrl+p", unpaused), unpaused));
    focus_by("Left");
    EXPECT_TRUE(contains(say("Menu", w(WORDS.first_menu_entry)), w(WORDS.first_menu_entry)));
    focus_by("Escape");
    // The row goes; the one that takes its place is heard.
    EXPECT_TRUE(contains(focus_by("Delete"), "Natur.S03"));
    focus_by("Up");
    EXPECT_TRUE(contains(say("space", "checked"), "checked"));
    const std::string all = w(WORDS.select_all) + " check box";
    EXPECT_TRUE(contains(focus_by("Tab"), all + " partially checked")) << all;
    EXPECT_TRUE(contains(say("space", "checked"), "checked"));
    focus_by("shift+Tab");
    const std::string started = w(WORDS.started) + ": Natur.S01";
    EXPECT_TRUE(contains(say("ctrl+s", started), started));
}

// A feed's switch and a preview tick, switched by Space, say their new state.
TEST_P(ReaderTest, FeedSwitchAndPreviewTickAreHeard) {
    _files = {{"rss_preview.json", R"([{"guid": "g1", "title": "Nature.S01E01", "size_str": "4.2 GB"},)"
                                   R"( {"guid": "g2", "title": "Nature.S01E02", "size_str": "4.1 GB"}])"}};
    start(local_settings());
    page(6);
    until_heard("Tab", "table with");
    const std::string films = w(WORDS.on_off) + ": Films check box";
    EXPECT_TRUE(contains(focus_by("Down"), films + " not checked")) << films;
    EXPECT_TRUE(contains(say("space", "checked"), "checked"));
    until_heard("Tab", "table with");
    const std::string item = w(WORDS.select) + ": Nature.S01E02 check box";
    EXPECT_TRUE(contains(focus_by("Down"), item + " not checked")) << item;
    EXPECT_TRUE(contains(say("space", "checked"), "checked"));
}

// The admin dialog's error under its fields is heard as it appears.
TEST_P(ReaderTest, AdminDialogErrorIsHeard) {
    start();
    until_heard("Tab", w(WORDS.admin) + " push button");
    focus_by("space");
    until_heard("Tab", w(WORDS.save) + " push button", 30);
    EXPECT_TRUE(contains(say("space", w(WORDS.no_password)), std::string("notification ") + w(WORDS.no_password)));
}

INSTANTIATE_TEST_SUITE_P(Languages, ReaderTest, ::testing::Values("de", "ru"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace nimbex
