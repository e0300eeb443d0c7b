// The installing half of the update checker: signed download, install with backup and rollback,
// and the hand-over to the window's restart.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <stdexcept>

#include "src/core/logging_manager.h"
#include "src/core/update_archive.h"
#include "src/core/update_checker.h"
#include "src/utils/http_client.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
#include "src/utils/sha256.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
    static const Logger l("src.core.update_checker");
    return l;
}

// Bytes gathered before each write to disk and each hash update, and so also the spacing of the
// progress calls.
constexpr size_t kChunk = 65536;
// The order matters: _install pairs its has[0] and has[1] with these two entries by index, and
// uses the names as step names too.
constexpr const char* kItems[] = {"src", "resources"};

// Strict decoding: a character outside the base64 alphabet gives nullopt instead of being skipped,
// which is Qt's default. Empty text still decodes successfully to zero bytes, so callers must
// check the length as well.
std::optional<std::string> base64_bytes(const std::string& text) {
    const auto result = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!result) return std::nullopt;
    return result.decoded.toStdString();
}

// Accepts upper and lower case digits, so callers lower the text before comparing or signing over
// it. The cast to unsigned char is needed because isxdigit is undefined for negative char values.
bool is_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Takes raw bytes, not base64. OpenSSL builds the key object from them and returns null if the
// length is wrong, which counts as a failed check here.
bool ed25519_verify(const std::string& key, const std::string& signature, const std::string& message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 hashes internally; OpenSSL refuses a digest
    // name for this key type.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a match. A mismatch gives 0 and other errors may be negative, so testing for
    // non-zero would accept an error as a good signature.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The last segment of the URL's path, without query or fragment ("" when the path ends in "/").
std::string url_file_name(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const size_t path = url.find('/', start);
    if (path == std::string::npos) return "";
    std::string p = url.substr(path);
    p = p.substr(0, p.find_first_of("?#"));
    return p.substr(p.rfind('/') + 1);
}

std::string file_digest(const fs::path& file) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so the digest
    // is that of the file itself.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw OsError(errno, file.string());
    Sha256 h;
    // The error code is kept in a variable so that the descriptor is closed before the throw on
    // failure too.
    const int err = h.feed_fd(fd);
    ::close(fd);
    if (err) throw OsError(err, file.string());
    return h.hex();
}

// Loops because write may take fewer bytes than asked; the pointer and the count move on by what
// was taken. A call interrupted by a signal is repeated, any other error throws.
void write_all(int fd, const char* data, size_t n, const fs::path& file) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw OsError(errno, file.string());
        data += w;
        n -= static_cast<size_t>(w);
    }
}

// Puts a copy of `src` in place of `dst` with one rename: a running program file is replaced,
// never written into.
void replace_file(const fs::path& src, const fs::path& dst) {
    // The copy is made beside the target, for example ".nimbex-durudovo.update-new", because
    // rename works only within one filesystem. A leftover from an interrupted run is removed
    // first.
    std::string tmp_name = ".";
    tmp_name += paths::name(dst);
    tmp_name += ".update-new";
    const fs::path tmp = dst.parent_path() / tmp_name;
    paths::remove_tree(tmp);
    paths::copy_tree(src, tmp);
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
        // errno is saved at once, since removing the temporary copy may overwrite it.
        const int err = errno;
        paths::remove_tree(tmp);
        throw OsError(err, tmp.string(), dst.string());
    }
}

// Removes the old tree first, so files that the new one no longer has do not linger. Unlike
// replace_file this is not one atomic step: a failure midway leaves dst missing or partial, so
// callers need another copy to restore from.
void replace_tree(const fs::path& src, const fs::path& dst) {
    if (!paths::remove_tree(dst)) throw OsError(EACCES, dst.string());
    paths::copy_tree(src, dst);
}

}  // namespace

// Returns true or throws with the reason; it never returns false, which is why download_update can
// ignore the result.
bool UpdateChecker::_signature_ok(const UpdateInfo& info) const {
    if (_options.public_key.empty()) throw std::runtime_error("this build has no update signing key; nothing is installed");
    const auto key = base64_bytes(_options.public_key);
    // The length is checked after decoding: 32 raw bytes for an Ed25519 key, and 64 for the
    // signature below.
    if (!key || key->size() != 32) throw std::runtime_error("the build's update signing key is malformed");
    if (!is_hex64(info.sha256)) throw std::runtime_error("the release publishes no valid SHA-256 digest");
    const auto signature = base64_bytes(info.signature);
    if (!signature || signature->size() != 64) throw std::runtime_error("the release publishes no valid signature");
    // This must match the signed text byte for byte, both newlines included. Signing version and
    // digest together keeps an archive signed for one version from being offered under another
    // number.
    const std::string message = info.version + "\n" + text::lower(info.sha256) + "\n";
    if (!ed25519_verify(*key, *signature, message)) throw std::runtime_error("the release signature does not match");
    return true;
}

// Runs in three stages: checks on the record alone, a streamed download that is hashed as it is
// written, then the digest comparison that enters the file in _verified. Any std::exception on the
// way ends in the one handler at the bottom, which logs it and returns nothing.
std::optional<fs::path> UpdateChecker::download_update(const UpdateInfo& info, ProgressFn progress_cb, AbortFn abort) {
    if (info.download_url.empty()) {
        log().error("No download URL in update info.");
        return std::nullopt;
    }
    // Declared outside the try so that the handler can close and delete what was opened. An empty
    // path or a descriptor of -1 means there is nothing to clean up yet.
    fs::path file;
    int fd = -1;
    try {
        // Everything that can be judged before a byte is fetched: no downgrade, a valid signature
        // over version and digest, https.
        if (!_is_newer(info.version))
            throw std::runtime_error("version " + info.version + " is not newer than the running " + _current);
        _signature_ok(info);
        if (text::lower(info.download_url.substr(0, 8)) != "https://")
            throw std::runtime_error("only https downloads are allowed");
        const std::string url_name = url_file_name(info.download_url);
        // The URL is outside input, so its last segment must pass safe_component before it becomes
        // part of a path. A URL path ending in "/" falls back to a name such as
        // "nimbex-2.1.0.zip".
        const auto name = paths::safe_component(url_name.empty() ? "nimbex-" + info.version + ".zip" : url_name);
        if (!name) throw std::runtime_error("the download has no usable file name");
        const fs::path folder = _data_dir / "updates";
        ensure_private_dir(folder);
        file = folder / *name;

        log().info("Downloading update: " + secrets::mask_url(info.download_url));
        // Each attempt starts from an empty file; a partial download is not resumed. Mode 0600
        // keeps a newly created file private to the user.
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw OsError(errno, file.string());

        Sha256 hash;
        std::string pending;
        unsigned long long received = 0, announced = 0;
        long status = 0;
        // Carries an error out of the callbacks, which can only answer true or false; it is
        // rethrown once perform has returned.
        std::optional<std::string> failure;
        // Writes and hashes the first n bytes of pending, then drops them, so n must not exceed
        // pending.size(). Progress is reported only if the server announced a length: 65536 of
        // 131072 bytes gives 50.
        auto write_chunk = [&](size_t n) {
            write_all(fd, pending.data(), n, file);
            hash.update(pending.data(), n);
            pending.erase(0, n);
            received += n;
            if (progress_cb && announced > 0) progress_cb(static_cast<double>(received) / announced * 100.0);
        };

        HttpRequest request;
        request.url = info.download_url;
        request.https_only = true;
        request.connect_timeout = _options.download_timeout;
        request.read_timeout = _options.download_timeout;
        // A limit on the whole transfer, beside the connect and read timeouts above, which a slow
        // but steady server would never reach.
        request.timeout = std::chrono::hours(2);
        // 4 GiB, that is 4 * 2^30 = 4294967296 bytes.
        request.max_body_bytes = 4ull << 30;
        request.abort_requested = abort;
        request.on_response = [&](long st, const std::vector<std::pair<std::string, std::string>>& headers) {
            status = st;
            if (st < 200 || st >= 300) return false;
            for (const auto& [key, value] : headers) {
                // Compares with the lower-case name only, so it relies on the client handing over
                // header names in lower case.
                if (key != "content-length") continue;
                const std::string v = text::trim(value);
                // The whole value must be one number that fits: "12x", an empty value or an
                // overflow stops the download with a failure message.
                const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), announced);
                if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
                    failure = "invalid Content-Length: " + value;
                    return false;
                }
            }
            return true;
        };
        request.on_data = [&](std::string_view data) {
            // Disk errors and exceptions from progress_cb are turned into a failure here, so they
            // do not unwind through the HTTP client.
            try {
                pending.append(data);
                while (pending.size() >= kChunk) write_chunk(kChunk);
                return true;
            } catch (const std::exception& e) {
                failure = e.what();
                return false;
            }
        };
        const HttpResponse response = HttpClient::perform(request);
        // The order picks the most telling message: a cancel first, then the callbacks' own
        // failure, then the HTTP status, and only then the client's general error, which may
        // merely say that a callback stopped the transfer.
        if (abort && abort()) throw std::runtime_error("the download was cancelled");
        if (failure) throw std::runtime_error(*failure);
        // A status of 0 means on_response never ran, so there is no HTTP answer to report and the
        // client's error below applies.
        if (status && (status < 200 || status >= 300))
            throw std::runtime_error("HTTP " + std::to_string(status) + " " + HttpClient::standard_reason(status));
        if (!response.error.empty()) throw std::runtime_error(response.error);
        if (!response.ok()) throw std::runtime_error("HTTP " + std::to_string(response.status) + " " + response.reason);
        // The remainder shorter than a chunk: after 70000 bytes, 65536 are written and 4464 still
        // wait here. Without this the file would be cut short and the digest would not match.
        if (!pending.empty()) write_chunk(pending.size());
        if (::fsync(fd) != 0) throw OsError(errno, file.string());
        // fd is cleared before the close, so a failing close does not lead the handler to close
        // the same number again.
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) throw OsError(errno, file.string());
        const std::string digest = hash.hex();
        // Only the published digest is lowered, so this relies on hex() giving lower-case digits.
        if (digest != text::lower(info.sha256))
            throw std::runtime_error("digest mismatch: the archive's SHA-256 is " + digest + ", the release publishes " +
                                     text::lower(info.sha256));
        {
            // The lock is needed because the download runs on a worker thread while apply_update
            // may read the map from another. The key is the exact path returned here, so
            // apply_update must be given that same path.
            std::lock_guard lk(_verified_lock);
            _verified[file] = digest;
        }
        log().info("Update downloaded: {} ({} bytes)", file.string(), received);
        return file;
    } catch (const std::exception& e) {
        if (fd >= 0) ::close(fd);
        // What is left is unverified: it goes.
        if (!file.empty()) ::unlink(file.c_str());
        log().error("Update download failed: {}", e.what());
        return std::nullopt;
    }
}

void UpdateChecker::_step(std::string_view name) const {
    if (_fault_hook) _fault_hook(name);
}

// Looks up the digest recorded by download_update, hashes the file again, and only then calls
// _install. A refusal here comes before anything installed has been touched.
bool UpdateChecker::apply_update(const fs::path& archive_path) {
    try {
        std::string verified;
        {
            std::lock_guard lk(_verified_lock);
            auto it = _verified.find(archive_path);
            if (it == _verified.end())
                throw std::runtime_error("the archive was not downloaded and verified in this run: " + archive_path.string());
            verified = it->second;
        }
        // The file has been lying on disk since the download, so its present content is compared,
        // not just its path.
        if (file_digest(archive_path) != verified)
            throw std::runtime_error("the archive changed after it was verified: " + archive_path.string());
    } catch (const std::exception& e) {
        log().error("Update apply failed: {}", e.what());
        return false;
    }
    const bool ok = _install(archive_path);
    if (ok) {
        // The entry goes only after success, so a failed install can be tried again without a new
        // download if the archive is unchanged.
        std::lock_guard lk(_verified_lock);
        _verified.erase(archive_path);
    }
    return ok;
}

bool UpdateChecker::_install(const fs::path& archive_path) {
    const fs::path extract = _data_dir / "update_extract";
    const fs::path backup = _data_dir / "update_backup";
    // Turns true only when the backup is complete. If copying the backup fails, nothing has been
    // replaced yet, and a rollback from a partial copy would damage a good install.
    bool backed_up = false;
    try {
        // 1: unpack and find what to install.
        make_fresh_private_dir(extract);
        const auto format = update_archive_format(paths::name(archive_path));
        if (!format) {
            log().error("Unknown archive format: " + archive_path.string());
            return false;
        }
        extract_update_archive(archive_path, *format, extract);
        fs::path root = extract;
        const auto top = paths::list_dir(extract);
        // An archive may wrap everything in one folder: a lone "nimbex-2.1.0/" becomes the root,
        // while src and resources side by side leave the root at the extract folder. A link is not
        // accepted as the wrapper.
        if (top.size() == 1 && paths::is_dir(top[0]) && !paths::is_symlink(top[0])) root = top[0];
        bool has[2] = {paths::is_dir(root / kItems[0]), paths::is_dir(root / kItems[1])};
        const bool has_launcher = paths::is_file(root / LAUNCHER_NAME);
        if (!has[0] && !has[1] && !has_launcher)
            throw std::runtime_error("the archive holds nothing to install (no src, resources or " +
                                     std::string(LAUNCHER_NAME) + ")");
        // The tool digests live in the program file: new tools need the program that knows them.
        if (has[1] && !has_launcher)
            throw std::runtime_error("the archive brings resources without the program file that checks them");

        // 2: back up what will be replaced, the program file included.
        _step("backup");
        // Starts empty, so a rollback cannot bring back files from an earlier update's backup.
        make_fresh_private_dir(backup);
        for (const char* item : kItems)
            if (paths::is_dir(_app_root / item)) paths::copy_tree(_app_root / item, backup / item);
        if (paths::is_file(launcher_path())) paths::copy_tree(launcher_path(), backup / LAUNCHER_NAME);
        backed_up = true;

        // 3 and 4: replace.
        for (int i = 0; i < 2; ++i) {
            if (!has[i]) continue;
            _step(kItems[i]);
            replace_tree(root / kItems[i], _app_root / kItems[i]);
        }
        // The program file comes last, after both trees are in place, so a failure while copying
        // them leaves the old one untouched.
        if (has_launcher) {
            _step("launcher");
            replace_file(root / LAUNCHER_NAME, launcher_path());
        }
    } catch (const std::exception& e) {
        log().error("Update apply failed: {}", e.what());
        if (backed_up) _rollback(backup);
        return false;
    }
    // 5: a clean-up that fails leaves a good install in place.
    try {
        // A separate try, because an exception in the block above would roll back an install that
        // has already succeeded.
        _step("cleanup");
        if (!paths::remove_tree(extract)) throw OsError(EACCES, extract.string());
        // An archive that is already gone counts as removed.
        if (::unlink(archive_path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, archive_path.string());
    } catch (const std::exception& e) {
        log().warning("Update clean-up failed: {}", e.what());
    }
    log().info("Update applied successfully!");
    return true;
}

// Restores only what the backup holds, using the same replace functions as the install. Failures
// are logged and not thrown, since _install calls this from inside its own exception handler.
void UpdateChecker::_rollback(const fs::path& backup_dir) {
    if (!paths::is_dir(backup_dir)) return;
    try {
        for (const char* item : kItems)
            if (paths::is_dir(backup_dir / item)) replace_tree(backup_dir / item, _app_root / item);
        if (paths::is_file(backup_dir / LAUNCHER_NAME)) replace_file(backup_dir / LAUNCHER_NAME, launcher_path());
        log().info("Rollback completed.");
    } catch (const std::exception& e) {
        log().critical("Rollback failed: {}", e.what());
    }
}

bool UpdateChecker::restart_app() {
    const fs::path launcher = launcher_path();
    // Checked before the hook runs, because the hook stops the running program and there must be
    // something to start afterwards.
    if (!paths::is_file(launcher) || ::access(launcher.c_str(), X_OK) != 0) {
        log().error("Cannot restart: the program file is missing or not executable: " + launcher.string());
        return false;
    }
    log().info("Restarting application...");
    // Calling an empty std::function would throw std::bad_function_call, so a missing hook is
    // reported as a refusal instead.
    if (!_restart_hook) {
        log().error("Cannot restart: no window to restart through.");
        return false;
    }
    return _restart_hook();
}

}  // namespace nimbex
