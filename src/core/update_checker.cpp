/*
 * Asks a list of endpoints for a JSON manifest and reports an update when its version is higher
 * than the running one. Construction loads the cache file, so should_check and get_cached have
 * data before any request is made. check_now takes the endpoints in order, turns the answer into
 * an UpdateInfo through _parse_response, compares versions with _is_newer and writes the result
 * with _save_cache. When no endpoint gives a usable answer, it falls back to the update held in
 * memory.
 */
#include "src/core/update_checker.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

#include "src/core/logging_manager.h"
#include "src/utils/data_stores.h"
#include "src/utils/http_client.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "src/utils/text_codec.h"
#include "src/utils/text_format.h"

#ifndef NIMBEX_UPDATE_PUBLIC_KEY
// Used when the build does not define the macro itself; a definition given to the compiler takes
// precedence.
#define NIMBEX_UPDATE_PUBLIC_KEY ""
#endif

namespace nimbex {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
    static const Logger l("src.core.update_checker");
    return l;
}

// A missing key and a value of another type both give an empty string, so callers need no type
// checks.
std::string str_member(const Json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Values of another type than the manifest's count as missing, so nothing later trips on them.
long long int_member(const Json& data, const char* key) {
    auto it = data.find(key);
    // true and false count as missing, not as 1 and 0.
    if (it == data.end() || it->is_boolean()) return 0;
    return json_as_int(*it).value_or(0);
}

bool bool_member(const Json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_boolean() && it->get<bool>();
}

// Python's int() on one piece: blanks around, an optional sign, decimal digits.
std::optional<long long> parse_piece(std::string_view s) {
    const std::string t = text::trim(s);
    // `v` points into `t`, so the trimmed copy has to live as long as the parsing does.
    std::string_view v = t;
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        // from_chars does not accept a leading plus, so the sign is taken off first and applied at
        // the end.
        v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    long long n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number must fill the whole piece: "3rc1" stops at "r" and gives nothing. A value too
    // large for long long fails through `ec`.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return negative ? -n : n;
}

std::string system_name() {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.sysname) : std::string("Linux");
}

}  // namespace

const std::string& built_in_update_key() {
    static const std::string key = NIMBEX_UPDATE_PUBLIC_KEY;
    return key;
}

// Units are powers of 1024, tested from the largest down: 1572864 gives "1.5 MB", 2048 gives "2
// KB" and 1023 gives "1023 B".
std::string UpdateInfo::size_str() const {
    const double n = static_cast<double>(size_bytes);
    if (n >= 1073741824.0) return text::fixed(n / 1073741824.0, 1) + " GB";
    if (n >= 1048576.0) return text::fixed(n / 1048576.0, 1) + " MB";
    if (n >= 1024.0) return text::fixed(n / 1024.0, 0) + " KB";
    return std::to_string(size_bytes) + " B";
}

UpdateChecker::UpdateChecker(std::string current_version, fs::path data_dir, fs::path app_root)
    : UpdateChecker(std::move(current_version), std::move(data_dir), std::move(app_root), Options{}) {}

// _cache_file is built from the member _data_dir, as the parameter has been moved from by then.
// Members initialise in the order of their declaration, so _data_dir must be declared before
// _cache_file.
UpdateChecker::UpdateChecker(std::string current_version, fs::path data_dir, fs::path app_root, Options options)
    : _current(std::move(current_version)),
      _data_dir(std::move(data_dir)),
      _app_root(std::move(app_root)),
      _cache_file(_data_dir / stores::UPDATE_CACHE.name),
      _options(std::move(options)) {
    _load_cache();
}

std::vector<long long> UpdateChecker::_parse_version(std::string_view v) {
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    std::vector<long long> out;
    size_t start = 0;
    while (out.size() < 3) {
        const size_t dot = v.find('.', start);
        const auto piece = parse_piece(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        // One unreadable piece voids the whole version: "1.x" becomes 0.0.0 and not 1, so such a
        // manifest does not count as newer than a running 1.4.2. An empty version ends here too.
        if (!piece) return {0, 0, 0};
        out.push_back(*piece);
        if (dot == std::string_view::npos) break;
        // A dot at the very end puts start at the size of the text, which substr still accepts;
        // the empty piece then voids the version.
        start = dot + 1;
    }
    return out;
}

bool UpdateChecker::_is_newer(std::string_view remote_version) const {
    // Vectors compare element by element as numbers, so 1.10.0 is newer than 1.9.3, which a text
    // comparison would get wrong.
    return _parse_version(remote_version) > _parse_version(_current);
}

bool UpdateChecker::should_check(int interval_hours) const {
    // With an interval of 24, a check is due once more than 86400 seconds have passed. A
    // _last_check of 0 makes it due at once.
    return text::now_epoch() - _last_check > interval_hours * 3600.0;
}

std::optional<UpdateInfo> UpdateChecker::get_cached() const {
    // Compared again on each call because the program may have been updated since the cache was
    // written; a cached version equal to the running one is no longer offered.
    if (_cached_info && _is_newer(_cached_info->version)) return _cached_info;
    return std::nullopt;
}

// Wrong or missing members become empty, 0 or false, and only a document that is not an object
// throws. The manifest's key is "mandatory", while the cache uses "is_mandatory", so the two
// readers are not interchangeable.
UpdateInfo UpdateChecker::_parse_custom(const Json& data) {
    if (!data.is_object()) throw std::invalid_argument("the manifest is not a JSON object");
    UpdateInfo info;
    info.version = str_member(data, "version");
    info.changelog = str_member(data, "changelog");
    info.download_url = str_member(data, "download_url");
    info.published = str_member(data, "published");
    info.size_bytes = int_member(data, "size_bytes");
    info.is_mandatory = bool_member(data, "mandatory");
    info.sha256 = str_member(data, "sha256");
    info.signature = str_member(data, "signature");
    return info;
}

std::optional<UpdateInfo> UpdateChecker::_parse_response(const Json& data) const {
    try {
        return _parse_custom(data);
    } catch (const std::exception& e) {
        log().debug("Update parse error: {}", e.what());
        return std::nullopt;
    }
}

// The first endpoint whose answer gets through the checks decides the result, and later ones are
// not asked. Every failure is thrown inside the loop, so the one catch logs it and moves on.
std::optional<UpdateInfo> UpdateChecker::check_now() {
    HttpRequest request;
    request.user_agent = "NimbexDurudovo/" + _current + " (" + system_name() + ")";
    request.headers = {{"Accept", "application/json"}};
    request.connect_timeout = _options.manifest_timeout;
    request.read_timeout = _options.manifest_timeout;
    // Connecting and each read have the plain limit, the whole request three times that: a setting
    // of 10 allows 30 in total.
    request.timeout = _options.manifest_timeout * 3;
    // 1 << 20 is 1048576 bytes, far more than a manifest of a few text fields needs.
    request.max_body_bytes = 1 << 20;
    request.https_only = true;
    for (const std::string& endpoint : _options.endpoints) {
        try {
            request.url = endpoint;
            const HttpResponse response = HttpClient::perform(request);
            // A transport failure arrives in `error` and a refusing server in the status; both
            // become exceptions so that the next endpoint gets its turn.
            if (!response.error.empty()) throw std::runtime_error(response.error);
            if (!response.ok())
                throw std::runtime_error("HTTP " + std::to_string(response.status) + " " + response.reason);
            // utf8_replace changes a text only where bytes are invalid, so any difference means a
            // damaged answer, refused before it is parsed.
            if (text::utf8_replace(response.body) != response.body)
                throw std::runtime_error("the answer is not valid UTF-8");
            const Json value = json_parse(response.body);
            const auto info = _parse_response(value);
            if (info && _is_newer(info->version)) {
                _cached_info = info;
                _save_cache(&*info);
                log().info("Update available: {} (current: {})", info->version, _current);
                return info;
            }
            // Without an argument only the time is written, so an update stored in the file by an
            // earlier check is dropped from it.
            _save_cache();
            log().info("No update available. Current: " + _current);
            return std::nullopt;
        } catch (const std::exception& e) {
            // The endpoint is masked before it reaches the log, as a URL can carry credentials.
            log().debug("Update check failed ({}): {}", secrets::mask_url(endpoint), e.what());
        }
    }
    log().warning("All update endpoints failed.");
    // The cache file is not written on this path, so the saved time of the last check stays as it
    // was.
    return get_cached();
}

// Replaces the whole document; a null `info` stores the check time alone. The keys must match
// those _load_cache reads.
void UpdateChecker::_save_cache(const UpdateInfo* info) {
    try {
        Json doc = Json::object();
        doc["last_check"] = text::now_epoch();
        if (info) {
            doc["version"] = info->version;
            doc["changelog"] = info->changelog;
            doc["download_url"] = info->download_url;
            doc["published"] = info->published;
            doc["size_bytes"] = info->size_bytes;
            doc["is_mandatory"] = info->is_mandatory;
            doc["sha256"] = info->sha256;
            doc["signature"] = info->signature;
        }
        JsonDumpOptions options;
        options.indent = 2;
        options.ensure_ascii = true;
        // Private, and renamed into place: a crash never leaves half a cache.
        write_store_file(_cache_file, json_dump(doc, options));
    } catch (const std::exception& e) {
        // Failing to save does not fail the check: the result still goes back to the caller of
        // check_now.
        log().debug("Update cache save error: {}", e.what());
    }
}

void UpdateChecker::_load_cache() {
    // The callback fills these locals, and the members change only after a complete load, so a
    // document that throws halfway leaves no mixed state.
    double last_check = 0.0;
    std::optional<UpdateInfo> info;
    const auto read = load_store_file(_cache_file, stores::UPDATE_CACHE.what, [&](const std::string& content) {
        const Json doc = json_parse(content);
        if (!doc.is_object()) throw std::invalid_argument("the cache is not a JSON object");
        auto last = doc.find("last_check");
        // A missing or non-numeric time becomes 0, which should_check treats as long ago.
        last_check = last != doc.end() && last->is_number() ? last->get<double>() : 0.0;
        // A cache without a version records a check that found nothing; the time is kept and no
        // update is held.
        if (!str_member(doc, "version").empty()) {
            UpdateInfo i;
            i.version = str_member(doc, "version");
            i.changelog = str_member(doc, "changelog");
            i.download_url = str_member(doc, "download_url");
            i.published = str_member(doc, "published");
            i.size_bytes = int_member(doc, "size_bytes");
            i.is_mandatory = bool_member(doc, "is_mandatory");
            i.sha256 = str_member(doc, "sha256");
            i.signature = str_member(doc, "signature");
            info = std::move(i);
        }
    });
    if (read != StoreLoad::Loaded) return;
    _last_check = last_check;
    _cached_info = std::move(info);
}

}  // namespace nimbex
