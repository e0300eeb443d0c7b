#pragma once
// OpenVPN tunnel: the `openvpn` program of the tool folder, started with root rights through our
// helper program (pkexec, or directly when we are root), its output turned into signals.
// Only processes that the helper started for this user are ever stopped, by pid.
#include <QObject>
#include <QString>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/utils/named_thread.h"

namespace nimbex {

// The started child and the lock that serialises every use of it: the monitor reads its output
// while a teardown waits for it on another thread.
struct OpenVPNChild;

class OpenVPNWrapper : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool is_connected READ is_connected)

public:
    // Throws std::runtime_error "OpenVPN binary not found: <path>" when the path names no file.
    explicit OpenVPNWrapper(const std::filesystem::path& binary_path);
    ~OpenVPNWrapper() override;

    bool is_connected();
    void connect(const std::string& config_path, const std::string& auth_user = {}, const std::string& auth_pass = {});
    // Blocks until the tunnel is down; always ends with disconnected() (queued to our thread).
    void disconnect();

    // Sends `sig` to `pid`, falling back on the helper through pkexec when refused.
    void _elevated_kill(int pid, int sig);
    void _safe_emit_disconnected();

    // The helper command that starts openvpn (before elevation).
    std::vector<std::string> _start_command(const std::string& config_path,
                                            const std::optional<std::filesystem::path>& auth_file) const;
    // Writes the 0600 credentials file in /tmp ("nimbex_ovpn_*.auth"); throws OsError.
    static std::filesystem::path _write_auth_file(const std::string& user, const std::string& pass,
                                                  const std::filesystem::path& dir = "/tmp");
    // Decimal pids, one per line; other lines are skipped.
    static std::vector<int> _parse_pids(const std::string& output);
    // Handles one raw output line of the child: relay it and act on the three marks.
    void _handle_output_line(const std::string& raw);
    std::filesystem::path helper() const;
    std::optional<std::filesystem::path> auth_file() const;
    // The digest the helper must have before it is run (the tool table's; tests put a stand-in's).
    void _set_helper_digest(std::string digest) { _helper_digest = std::move(digest); }

Q_SIGNALS:
    void connected();
    void disconnected();
    void error(const QString& message);
    void log_line(const QString& line);

private Q_SLOTS:
    void _emit_disconnected_signal();

private:
    void _kill_stale_openvpn();
    void _cleanup_auth();
    void _monitor(std::shared_ptr<OpenVPNChild> child);
    void _kill_process_tree(const std::shared_ptr<OpenVPNChild>& child);
    void _cleanup_orphaned_openvpn();
    // Pids of live openvpn processes the helper started for us; std::nullopt when it found none.
    std::optional<std::vector<int>> own_processes();

    std::string _binary;
    std::string _helper_digest;
    std::mutex _process_mutex;
    std::shared_ptr<OpenVPNChild> _process;
    NamedThread _monitor_thread;
    std::atomic<bool> _running{false};
    mutable std::mutex _auth_mutex;
    std::optional<std::filesystem::path> _auth_file;
    std::mutex _disconnect_lock;
};

}  // namespace nimbex
