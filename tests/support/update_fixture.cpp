/*
 * Makes signed update releases and serves them over HTTPS. publish() stores a body under its path,
 * hashes it, signs the version together with that hash, and returns a record pointing at the
 * server's own URL. The server's request callback and the test's calls share one set of maps
 * behind a mutex, keyed by request path. Archives are written separately, straight to disk, and
 * their bytes reach the server as a body the test passes in.
 */
#include "tests/support/update_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QByteArray>

#include <map>
#include <mutex>
#include <stdexcept>

#include "src/utils/http_client.h"
#include "src/utils/sha256.h"

namespace nimbex::test {

namespace fs = std::filesystem;

namespace {

std::string b64(const unsigned char* data, size_t n) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(n)).toBase64().toStdString();
}

}  // namespace

UpdateSigner::UpdateSigner() {
    EVP_PKEY* key = nullptr;
    // The context is needed just for generation and is freed on both paths; freeing a null one
    // does nothing.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
        EVP_PKEY_CTX_free(ctx);
        throw std::runtime_error("Ed25519 key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    _key = key;
}

UpdateSigner::~UpdateSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(_key)); }

std::string UpdateSigner::public_key_base64() const {
    // Raw Ed25519 public keys are 32 bytes with no DER wrapping, which gives 44 Base64 characters.
    unsigned char raw[32];
    size_t n = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(_key), raw, &n) != 1) throw std::runtime_error("no public key");
    return b64(raw, n);
}

std::string UpdateSigner::sign(const std::string& version, const std::string& sha256) const {
    // The version is part of the signed text, so a signature does not verify for the same archive
    // under another version.
    const std::string msg = version + "\n" + sha256 + "\n";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL offers it
    // through the one-shot call. n goes in as the buffer size and comes out as the signature
    // length, 64.
    const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(_key)) == 1 &&
                    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("signing failed");
    return b64(sig, n);
}

fs::path write_update_archive(const fs::path& file, ArchiveKind kind, const std::vector<ArchiveEntry>& entries) {
    archive* a = archive_write_new();
    if (kind == ArchiveKind::Zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_add_filter_gzip(a);
        // Restricted pax writes plain ustar headers and adds pax records where an entry needs
        // them.
        archive_write_set_format_pax_restricted(a);
    }
    if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(std::string("archive: ") + archive_error_string(a));
    for (const ArchiveEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        // A fixed time keeps the entries' timestamps independent of the clock.
        archive_entry_set_mtime(entry, 1700000000, 0);
        using T = ArchiveEntry::Type;
        switch (e.type) {
            case T::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size goes into the header ahead of the data, and libarchive cuts off data
                // beyond it.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case T::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case T::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            // A hard link is a regular file entry that names its target and carries no content,
            // hence size 0 and no data write below.
            case T::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.data.c_str());
                archive_entry_set_size(entry, 0);
                break;
            case T::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
            case T::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        // libarchive's failures are negative and ARCHIVE_WARN is the mildest checked here: a
        // warning passes, while ARCHIVE_FAILED and ARCHIVE_FATAL lie below it and throw.
        if (archive_write_header(a, entry) < ARCHIVE_WARN)
            throw std::runtime_error(std::string("archive header: ") + archive_error_string(a));
        if (e.type == T::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the archive's tail, such as the zip central directory, so the file is not
    // complete before this.
    archive_write_close(a);
    archive_write_free(a);
    return file;
}

std::string sha256_hex(const std::string& data) {
    Sha256 h;
    h.update(data);
    return h.hex();
}

void trust_test_ca() { HttpClient::set_extra_ca_file(shared_test_ca().cert_path().string()); }

// The mutex guards all three maps, since requests arrive on the server's threads while the test
// publishes, routes or counts.
struct ReleaseServer::Files {
    mutable std::mutex m;
    std::map<std::string, std::string> bodies;
    std::map<std::string, int> hits;
    std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> handlers;
};

ReleaseServer::ReleaseServer()
    : _files(std::make_unique<Files>()), _server(std::make_unique<HttpTestServer>(shared_test_ca().localhost_cert())) {
    trust_test_ca();
    Files* files = _files.get();
    // One pattern takes all GET paths, so bodies and handlers added after the start are found
    // without registering new routes.
    _server->routes().Get(".*", [files](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lk(files->m);
        // Counted before the lookup, so requests that end in 404 or go to a handler count too.
        ++files->hits[req.path];
        if (auto h = files->handlers.find(req.path); h != files->handlers.end()) {
            // The handler is copied and runs without the lock, so it may itself call publish(),
            // route() or requests() without deadlocking. It takes precedence over a body at the
            // same path.
            auto handler = h->second;
            lk.unlock();
            handler(req, res);
            return;
        }
        auto it = files->bodies.find(req.path);
        if (it == files->bodies.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "application/octet-stream");
    });
    _server->start();
}

// The server stops while the maps still exist, because its callback holds a plain pointer to them.
ReleaseServer::~ReleaseServer() { _server->stop(); }

UpdateInfo ReleaseServer::publish(const std::string& path, const std::string& body, const std::string& version,
                                  const UpdateSigner& signer) {
    {
        // Publishing again at the same path replaces the body; the lock is released before hashing
        // and signing.
        std::lock_guard lk(_files->m);
        _files->bodies[path] = body;
    }
    UpdateInfo info;
    info.version = version;
    info.download_url = url(path);
    info.sha256 = sha256_hex(body);
    info.signature = signer.sign(version, info.sha256);
    info.size_bytes = static_cast<long long>(body.size());
    return info;
}

void ReleaseServer::route(const std::string& path,
                          std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    std::lock_guard lk(_files->m);
    _files->handlers[path] = std::move(handler);
}

// Uses find, so asking about a path that had no request gives 0 without adding an entry.
int ReleaseServer::requests(const std::string& path) const {
    std::lock_guard lk(_files->m);
    auto it = _files->hits.find(path);
    return it == _files->hits.end() ? 0 : it->second;
}

}  // namespace nimbex::test
