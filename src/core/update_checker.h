#pragma once
// The update checker: asks the update manifest whether a newer version exists (at most every six
// hours, the outcome kept in update_cache.json), downloads a release archive that is signed with
// the build's Ed25519 key and matches its published digest, installs it under the application
// root with a backup and a rollback, and restarts the program through the window.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/utils/json_util.h"

namespace nimbex {

// The manifest endpoint (https only).
inline constexpr const char* UPDATE_URL = "https://nimbex-durudovo.org/api/update.json";
// The program file at the application root: what an update replaces and a restart starts.
inline constexpr const char* LAUNCHER_NAME = "nimbex-durudovo";
// The signing key compiled into this build (base64 of the 32 raw Ed25519 bytes); empty: updates
// are shown but never installed.
const std::string& built_in_update_key();

// One available update, as the manifest or the cache gives it.
struct UpdateInfo {
    std::string version;
    std::string changelog;  // Markdown
    std::string download_url;
    std::string published;  // shown as given
    long long size_bytes = 0;
    bool is_mandatory = false;  // carried along; nothing depends on it
    std::string sha256;         // the archive's digest, 64 hex digits
    std::string signature;      // Ed25519 over "<version>\n<sha256 lower case>\n", base64

    // "0 B", "1023 B", "1 KB", "1024 KB", "1.0 MB", "1.5 GB" (steps of 1024).
    std::string size_str() const;
};

// What the update dialog asks of the checker (tests give a fake).
class IUpdateChecker {
public:
    using ProgressFn = std::function<void(double percent)>;
    using AbortFn = std::function<bool()>;
    virtual ~IUpdateChecker() = default;
    // The verified archive's path, or nothing (the reason is logged). Blocks; for a worker thread.
    virtual std::optional<std::filesystem::path> download_update(const UpdateInfo& info, ProgressFn progress_cb = {},
                                                                 AbortFn abort = {}) = 0;
    // Installs an archive that download_update verified in this process; false leaves (or puts
    // back) the installed program as it was.
    virtual bool apply_update(const std::filesystem::path& archive_path) = 0;
    // Hands over to the window's restart; false (nothing done) when the launcher is missing or
    // not executable, or the restart was refused.
    virtual bool restart_app() = 0;
};

class UpdateChecker : public IUpdateChecker {
public:
    struct Options {
        std::vector<std::string> endpoints{UPDATE_URL};
        std::string public_key = built_in_update_key();  // base64 of 32 raw bytes; empty: install nothing
        std::chrono::milliseconds manifest_timeout{10000};  // connect and each read
        std::chrono::milliseconds download_timeout{60000};  // connect and each read
    };

    UpdateChecker(std::string current_version, std::filesystem::path data_dir, std::filesystem::path app_root);
    UpdateChecker(std::string current_version, std::filesystem::path data_dir, std::filesystem::path app_root,
                  Options options);

    // Checking (GUI thread, except check_now).
    bool should_check(int interval_hours = 6) const;
    std::optional<UpdateInfo> get_cached() const;
    // Asks the endpoints; a record only when newer than the running version. Never throws.
    std::optional<UpdateInfo> check_now();

    static std::vector<long long> _parse_version(std::string_view v);
    bool _is_newer(std::string_view remote_version) const;
    std::optional<UpdateInfo> _parse_response(const Json& data) const;
    static UpdateInfo _parse_custom(const Json& data);
    void _load_cache();
    void _save_cache(const UpdateInfo* info = nullptr);

    // Installing.
    std::optional<std::filesystem::path> download_update(const UpdateInfo& info, ProgressFn progress_cb = {},
                                                         AbortFn abort = {}) override;
    bool apply_update(const std::filesystem::path& archive_path) override;
    void _rollback(const std::filesystem::path& backup_dir);
    bool restart_app() override;

    // The window's restart call (its save-and-stop, then main starts the launcher).
    void set_restart_hook(std::function<bool()> hook) { _restart_hook = std::move(hook); }
    std::filesystem::path launcher_path() const { return _app_root / LAUNCHER_NAME; }
    // Tests: called with "backup", "src", "resources", "launcher", "cleanup" before each step of
    // an install; a throw there is a failure of that step.
    void set_fault_hook(std::function<void(std::string_view step)> hook) { _fault_hook = std::move(hook); }

    const std::filesystem::path& data_dir() const { return _data_dir; }
    const std::filesystem::path& app_root() const { return _app_root; }

    std::string _current;
    std::filesystem::path _data_dir;
    std::filesystem::path _app_root;
    std::filesystem::path _cache_file;
    double _last_check = 0;
    std::optional<UpdateInfo> _cached_info;

private:
    bool _signature_ok(const UpdateInfo& info) const;
    void _step(std::string_view name) const;
    bool _install(const std::filesystem::path& archive_path);

    Options _options;
    std::function<bool()> _restart_hook;
    std::function<void(std::string_view)> _fault_hook;
    // Archives that passed signature and digest in this process, with their digest.
    mutable std::mutex _verified_lock;
    std::map<std::filesystem::path, std::string> _verified;
};

}  // namespace nimbex
