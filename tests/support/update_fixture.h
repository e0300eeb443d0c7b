#pragma once
// Update releases made at test time: an Ed25519 signing key, archives written with libarchive
// (hostile entries included), and an HTTPS server that publishes them.
//
//   UpdateSigner signer;                                   // new key pair
//   auto zip = write_update_archive(dir / "u.zip", ArchiveKind::Zip, {{"pkg/src/a.txt", "new"}});
//   ReleaseServer srv;                                     // HTTPS with the shared test CA (trusted)
//   UpdateInfo info = srv.publish("/u.zip", slurp(zip), "1.2.0", signer);
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/core/update_checker.h"
#include "tests/support/https_test_server.h"

namespace nimbex::test {

class UpdateSigner {
public:
    UpdateSigner();  // a fresh key pair
    ~UpdateSigner();
    UpdateSigner(const UpdateSigner&) = delete;
    UpdateSigner& operator=(const UpdateSigner&) = delete;

    std::string public_key_base64() const;
    // Base64 Ed25519 signature over "<version>\n<sha256>\n".
    std::string sign(const std::string& version, const std::string& sha256) const;

private:
    void* _key = nullptr;  // EVP_PKEY*
};

enum class ArchiveKind { Zip, TarGz };

struct ArchiveEntry {
    enum class Type { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
    std::string name;
    std::string data;  // file content, or the link target
    Type type = Type::File;
    unsigned mode = 0644;
};

// Writes an archive with exactly these entries (names as given, nothing checked).
std::filesystem::path write_update_archive(const std::filesystem::path& file, ArchiveKind kind,
                                           const std::vector<ArchiveEntry>& entries);

std::string sha256_hex(const std::string& data);

// Serves release files over HTTPS (the shared test CA is trusted by HttpClient once made).
class ReleaseServer {
public:
    ReleaseServer();
    ~ReleaseServer();
    // Serves `body` at `path` and returns a manifest record for it, signed by `signer`.
    UpdateInfo publish(const std::string& path, const std::string& body, const std::string& version,
                       const UpdateSigner& signer);
    // Answers `path` with a handler of its own (redirects, cut bodies, ...).
    void route(const std::string& path, std::function<void(const httplib::Request&, httplib::Response&)> handler);
    std::string url(const std::string& path) const { return _server->url(path); }
    int requests(const std::string& path) const;

private:
    struct Files;
    std::unique_ptr<Files> _files;
    std::unique_ptr<HttpTestServer> _server;
};

// Makes HttpClient trust the shared test CA (idempotent).
void trust_test_ca();

}  // namespace nimbex::test
