#pragma once
// The real FTP, FTPS and SSH servers that tests/support/remote_servers.sh starts on 127.0.0.1
// (ctest starts them as a fixture): their ports, the throwaway user and its fixture files, the
// test CA of the FTPS certificate and sshd's log.
#include <filesystem>
#include <string>

#include "src/utils/remote_session.h"

namespace nimbex::test {

struct RemoteServers {
    std::filesystem::path state;
    std::string user;
    std::string password;
    std::filesystem::path home;
    int ftp_port = 0;
    int ftps_port = 0;
    int ssh_port = 0;

    // The servers' state, or null when the script has not started them.
    static const RemoteServers* get();

    std::filesystem::path fixtures() const { return home / "fixtures"; }
    std::filesystem::path ca_file() const { return state / "ca.pem"; }
    std::filesystem::path sshd_log() const { return state / "sshd.log"; }
    // The sshd host key in its wire form.
    std::string ssh_host_key() const;
    RemoteParams params(RemoteProtocol protocol, int port) const;
    RemoteParams sftp() const { return params(RemoteProtocol::Sftp, ssh_port); }
    // The FTP server without TLS, with plain FTP chosen (as a user must, to log in there).
    RemoteParams ftp() const {
        RemoteParams p = params(RemoteProtocol::Ftp, ftp_port);
        p.plain_ftp = true;
        return p;
    }
    RemoteParams ftps() const { return params(RemoteProtocol::Ftp, ftps_port); }
};

}  // namespace nimbex::test

// Skips the test when the FTP/SSH servers do not run (the binary started outside ctest).
#define NIMBEX_REQUIRE_REMOTE_SERVERS()                                                                     \
    do {                                                                                                    \
        if (!::nimbex::test::RemoteServers::get())                                                          \
            GTEST_SKIP() << "FTP/SSH test servers not running (bash tests/support/remote_servers.sh start)"; \
    } while (0)
