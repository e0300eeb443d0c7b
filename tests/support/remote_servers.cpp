/*
 * Reads the accounts and ports of already running FTP, FTPS and SSH servers from a state
 * directory, and turns them into connection parameters for tests. get() yields null when a file or
 * a port is missing, so callers must check it before use.
 */
#include "tests/support/remote_servers.h"

#include <QByteArray>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace nimbex::test {

namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::unique_ptr<RemoteServers> load() {
    const char* env = std::getenv("NIMBEX_REMOTE_STATE");
    // A variable set to an empty string counts as unset.
    const fs::path state = env && *env ? fs::path(env) : fs::path("/tmp/nimbex-remote-servers");
    for (const char* f : {"user", "password", "home", "key_user", "key_password", "key_home", "ports"})
        if (!fs::exists(state / f)) return nullptr;
    auto s = std::make_unique<RemoteServers>();
    s->state = state;
    s->user = first_line(state / "user");
    s->password = first_line(state / "password");
    s->home = first_line(state / "home");
    s->key_user = first_line(state / "key_user");
    s->key_password = first_line(state / "key_password");
    s->key_home = first_line(state / "key_home");
    std::ifstream ports(state / "ports");
    std::map<std::string, int> p;
    for (std::string line; std::getline(ports, line);) {
        const auto eq = line.find('=');
        // A line "ftp=2121" stores 2121 under "ftp"; lines without "=" are skipped, and a value
        // that doesn't start with a number makes std::stoi throw.
        if (eq != std::string::npos) p[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    }
    // operator[] gives 0 for a name that wasn't listed, which the check below turns into null.
    s->ftp_port = p["ftp"];
    s->ftps_port = p["ftps"];
    s->ssh_port = p["ssh"];
    if (!s->ftp_port || !s->ftps_port || !s->ssh_port) return nullptr;
    return s;
}

}  // namespace

const RemoteServers* RemoteServers::get() {
    // Loaded once per process, a null result included: servers set up after the first call go
    // unnoticed.
    static const std::unique_ptr<RemoteServers> servers = load();
    return servers.get();
}

std::string RemoteServers::ssh_host_key() const {
    std::istringstream fields(first_line(state / "ssh_host_ed25519_key.pub"));
    std::string type, b64;
    // The line holds the key type, then the key in base64; only the decoded key bytes are
    // returned.
    fields >> type >> b64;
    return QByteArray::fromBase64(QByteArray::fromStdString(b64)).toStdString();
}

RemoteParams RemoteServers::params(RemoteProtocol protocol, int port) const {
    RemoteParams p;
    p.protocol = protocol;
    p.host = "127.0.0.1";
    p.port = port;
    p.user = user;
    p.password = password;
    return p;
}

RemoteParams RemoteServers::sftp_key_user() const {
    RemoteParams p = sftp();
    p.user = key_user;
    p.password = key_password;
    return p;
}

}  // namespace nimbex::test
