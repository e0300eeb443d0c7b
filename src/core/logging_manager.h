#pragma once
// Process-wide logging: named loggers (dotted hierarchy), one rotating file and standard error.
// Line format: "2026-01-02 03:04:05 [INFO    ] src.core.config_manager        │ message".
// Every line is passed through secrets::mask before it is written, and its control characters
// are shown escaped and bytes that are not UTF-8 as U+FFFD (text::escape_controls), so one record
// is always one line that hides nothing.
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nimbex {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

class Logger {
public:
    explicit Logger(std::string name) : _name(std::move(name)) {}
    const std::string& name() const { return _name; }

    void log(LogLevel level, std::string_view message) const;
    // True when a record of this level would be written anywhere (lets callers skip costly texts).
    bool enabled(LogLevel level) const;
    void debug(std::string_view m) const { log(LogLevel::Debug, m); }
    void info(std::string_view m) const { log(LogLevel::Info, m); }
    void warning(std::string_view m) const { log(LogLevel::Warning, m); }
    void error(std::string_view m) const { log(LogLevel::Error, m); }
    void critical(std::string_view m) const { log(LogLevel::Critical, m); }

    template <class... A> void debug(fmt::format_string<A...> f, A&&... a) const { if (enabled(LogLevel::Debug)) write(LogLevel::Debug, fmt::format(f, std::forward<A>(a)...)); }
    template <class... A> void info(fmt::format_string<A...> f, A&&... a) const { if (enabled(LogLevel::Info)) write(LogLevel::Info, fmt::format(f, std::forward<A>(a)...)); }
    template <class... A> void warning(fmt::format_string<A...> f, A&&... a) const { if (enabled(LogLevel::Warning)) write(LogLevel::Warning, fmt::format(f, std::forward<A>(a)...)); }
    template <class... A> void error(fmt::format_string<A...> f, A&&... a) const { if (enabled(LogLevel::Error)) write(LogLevel::Error, fmt::format(f, std::forward<A>(a)...)); }
    template <class... A> void critical(fmt::format_string<A...> f, A&&... a) const { if (enabled(LogLevel::Critical)) write(LogLevel::Critical, fmt::format(f, std::forward<A>(a)...)); }

private:
    // Writes a record whose level `enabled` has already passed.
    void write(LogLevel level, std::string_view message) const;
    std::string _name;
};

// Module constants.
inline constexpr const char* LOG_DIR_NAME = "logs";
inline constexpr const char* LOG_FILENAME = "nimbex.log";
inline constexpr long long MAX_LOG_SIZE = 5242880;
inline constexpr int BACKUP_COUNT = 5;
inline constexpr const char* LOG_FORMAT = "%(asctime)s [%(levelname)-8s] %(name)-30s │ %(message)s";
inline constexpr const char* LOG_DATE_FORMAT = "%Y-%m-%d %H:%M:%S";
// The HTTP client logs under this name (and names below it); setup_logging raises it to WARNING so
// the transfer chatter stays out of both outputs.
inline constexpr const char* HTTP_LIBRARY_LOGGER = "nimbex.http";

std::filesystem::path setup_logging(const std::filesystem::path& app_dir, LogLevel console_level = LogLevel::Info,
                                    LogLevel file_level = LogLevel::Debug);
std::filesystem::path get_log_dir(const std::filesystem::path& app_dir);
std::filesystem::path get_log_file(const std::filesystem::path& app_dir);
void cleanup_old_logs(const std::filesystem::path& app_dir, int max_age_days = 7);

// Closes the log file and returns to the state before setup_logging (INFO and above to standard
// error). For tests and the very end of the process.
void shutdown_logging();

// Level name as written in the line: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(LogLevel level);

// One formatted line (without masking and without the line feed), for a given time.
std::string format_log_line(double epoch_seconds, LogLevel level, std::string_view logger_name,
                            std::string_view message);

// Sets the threshold of one logger name and everything below it ("" is the root).
void set_logger_level(const std::string& name, LogLevel level);

// Tests: capture every record (after masking) in memory; returns the captured lines so far.
void log_capture_start();
std::string log_capture_take();
void log_capture_stop();

}  // namespace nimbex
