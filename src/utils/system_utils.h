#pragma once
// Operating-system conveniences: platform, start at login, process priority, and handing a folder
// or a new mail to the desktop.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbex::system_utils {

// "windows" on Windows, "linux" everywhere else (macOS included).
std::string get_platform();
// The same rule for a given system name ("Windows", "Darwin", "Linux").
std::string platform_for(std::string_view system_name);

// Keeps or removes the XDG autostart entry ~/.config/autostart/nimbex-durudovo.desktop.
// `app_path` empty: the running program's own executable. Throws on file errors.
void set_autostart(bool enable, const std::string& app_path = {});
void _autostart_linux(bool enable, const std::string& app_path);
std::filesystem::path autostart_file();

// Shows a folder in the desktop's file manager through xdg-open (argv, no shell); waits for
// xdg-open to return (bounded). Throws when xdg-open cannot be started.
void open_file_manager(const std::filesystem::path& path);

// Hands a URL or an absolute path to the desktop through xdg-open and returns at once. A target
// that begins with "-" (which xdg-open would read as an option) is refused with EINVAL. Throws
// OsError when xdg-open cannot be started.
void open_with_desktop(const std::string& target);

// Replaces the running process with `exe` started with `argv` (argv[0] included); the process
// keeps its id. Every descriptor above standard error is marked close-on-exec first, so the new
// image inherits only standard input, output and error. Returns only when that failed, with the
// reason (the descriptors are still open then).
std::string replace_process(const std::filesystem::path& exe, const std::vector<std::string>& argv);

// The running program's file as a restart would start it again: the target of /proc/self/exe,
// when it is still there as an executable regular file. Otherwise nullopt, with the reason in
// `reason`.
std::optional<std::filesystem::path> restart_executable(std::string* reason = nullptr);

// Raises the nice value of the calling process by `niceness` (`pid` is not used on Linux).
void set_process_niceness(int pid = 0, int niceness = 0);

// "mailto:<to>?subject=<enc>&body=<enc>" with RFC 3986 percent-encoding of the two values.
std::string build_mailto_url(const std::string& to, const std::string& subject, const std::string& body);
std::string percent_encode(std::string_view text);
// Hands a new mail to the desktop through xdg-open and returns at once. Throws when xdg-open
// cannot be started.
void open_mail_client(const std::string& to, const std::string& subject = {}, const std::string& body = {});

// Looks a program up along PATH, as the shell does: the first executable regular file.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Starts a program that is not waited for: it runs in its own session with standard input,
// output and error on /dev/null, and is never left as a zombie of ours. Throws OsError when it
// cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

}  // namespace nimbex::system_utils
