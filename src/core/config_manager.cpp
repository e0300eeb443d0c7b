/*
 * Keeps the settings as one JSON document in memory and stores it as an encrypted token, with the
 * key in a separate file of the same folder. Construction makes the folder, reads or creates the
 * key, then lays the stored document over the built-in defaults. A change edits the document and
 * writes the whole file again. Readers and writers take the same recursive lock, and the functions
 * ending in _locked expect it to be held. When the settings file cannot be used, the defaults take
 * its place and _start_problem records what became of the file.
 */
#include "src/core/config_manager.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"
#include "src/utils/text_format.h"

namespace nimbex {

namespace {

// Created on first use, so it is ready even when a ConfigManager is built during another file's
// static initialisation.
const Logger& logger() {
    static const Logger log("src.core.config_manager");
    return log;
}

// ---------------------------------------------------------------------------------------------
// base64url with "=" padding, as Fernet keys and tokens use it.

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters, and a short last group is filled up with "=". A 32-byte key
// gives ten full groups and two bytes over, so 44 characters ending in one "=".
std::string b64url_encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        out += kB64Url[(v >> 6) & 63];
        out += kB64Url[v & 63];
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        // The byte is moved to the top of the 24-bit group: "M" (0x4D) splits into 19 and 16,
        // which gives "TQ==".
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += kB64Url[(v >> 18) & 63];
        out += kB64Url[(v >> 12) & 63];
        out += kB64Url[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Returns -1 for anything outside the alphabet, including "=" and the "+" and "/" of ordinary
// base64.
int b64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Strict decoding: the length is a multiple of 4, padding only at the end.
std::optional<std::string> b64url_decode(std::string_view in) {
    // Empty input passes and decodes to an empty string, so callers check the length themselves.
    if (in.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    unsigned acc = 0;
    int bits = 0;
    // At most two "=" were counted as padding; a third is met here as a character and refused.
    for (size_t i = 0; i < in.size() - pad; ++i) {
        int v = b64url_value(in[i]);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Bits gather until a byte is complete: after two characters 12 are held, 8 go out and 4
        // stay. Older bits may shift out at the top of acc, since only the lowest ones are still
        // read. For "TR==" the 4 left over are 0001, so it is refused, while "TQ==" leaves zeros.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero for a canonical encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

using text::trim;

// Returns the 32 raw bytes of the digest, not hex text.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
        throw std::runtime_error("HMAC failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

// Frees the context on the throwing paths of aes128cbc too.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Key and IV must be 16 bytes each; OpenSSL reads that many without seeing the length of the
// views.
std::string aes128cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("cipher context unavailable");
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1)
        throw std::runtime_error("cipher init failed");
    // Padding adds between 1 and 16 bytes, so 16 bytes of text become 32. The real length is known
    // only after the final step, and the string is cut to it.
    std::string out(in.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                         reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
        throw std::runtime_error("cipher update failed");
    // When decrypting, this step checks and removes the padding, so damaged data or a wrong key
    // can fail here.
    if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1)
        throw std::runtime_error("Invalid token: bad padding");
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Settings file text: 2-space indent, ": " separators, non-ASCII as itself.
std::string serialise(const Json& doc) {
    JsonDumpOptions o;
    o.indent = 2;
    o.ensure_ascii = false;
    return json_dump(doc, o);
}

// Walks a dotted path without creating anything; nullptr when a step is missing or null.
const Json* find_path(const Json& doc, std::string_view key) {
    // For "sabnzbd.port" the first round moves to the client object and the second returns its
    // port. The pointer leads into the document itself, so the callers hold the lock until they
    // have copied the value.
    const Json* cur = &doc;
    size_t start = 0;
    while (true) {
        size_t dot = key.find('.', start);
        std::string name(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(name);
        if (it == cur->end() || it->is_null()) return nullptr;
        cur = &*it;
        if (dot == std::string_view::npos) return cur;
        start = dot + 1;
    }
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Fernet

namespace fernet {

// Outer white space is allowed, such as a newline at the end of the key file. The result is the
// raw 32 bytes: signing key first, encryption key second.
std::string decode_key(std::string_view key_b64) {
    auto raw = b64url_decode(trim(key_b64));
    if (!raw || raw->size() != 32) throw std::runtime_error("Fernet key must be 32 url-safe base64-encoded bytes.");
    return *raw;
}

std::string generate_key() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source unavailable");
    std::string key = b64url_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    OPENSSL_cleanse(raw, sizeof raw);
    return key;
}

// Builds version byte, 8-byte time, IV, ciphertext and HMAC, then encodes them as text. A
// plaintext of 20 bytes gives 32 of ciphertext, 89 in all, and a token of 120 characters. Time and
// IV are parameters, so the same inputs give the same token.
std::string encrypt_with(std::string_view key_b64, std::string_view plaintext, std::uint64_t timestamp,
                         std::string_view iv) {
    if (iv.size() != 16) throw std::invalid_argument("Fernet IV must be 16 bytes");
    std::string key = decode_key(key_b64);
    std::string_view signing(key.data(), 16), encryption(key.data() + 16, 16);
    std::string body;
    body.reserve(1 + 8 + 16 + plaintext.size() + 16 + 32);
    body += static_cast<char>(0x80);
    // The time is written with its highest byte first, as the Fernet format demands.
    for (int shift = 56; shift >= 0; shift -= 8) body += static_cast<char>((timestamp >> shift) & 0xFF);
    body += iv;
    body += aes128cbc(true, encryption, iv, plaintext);
    // The HMAC is computed over the body as it stands before the append, so it covers everything
    // in front of it.
    body += hmac_sha256(signing, body);
    OPENSSL_cleanse(key.data(), key.size());
    return b64url_encode(body);
}

std::string encrypt(std::string_view key_b64, std::string_view plaintext) {
    // A new IV for each token keeps equal settings from giving equal ciphertext.
    unsigned char iv[16];
    if (RAND_bytes(iv, sizeof iv) != 1) throw std::runtime_error("random source unavailable");
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    return encrypt_with(key_b64, plaintext, secs, std::string_view(reinterpret_cast<char*>(iv), sizeof iv));
}

// Throws MalformedToken when the form is wrong and a plain runtime_error when the HMAC or the
// padding does not fit the key; _load_locked reports the two differently. The time in the token is
// not looked at, so a settings file does not expire.
std::string decrypt(std::string_view key_b64, std::string_view token) {
    std::string key = decode_key(key_b64);
    // The form first: what fails here is damaged whatever the key.
    if (trim(token).empty()) throw MalformedToken("the file is empty");
    auto data = b64url_decode(trim(token));
    if (!data) {
        // Token characters whose count does not add up: the end is missing.
        const bool token_text = std::all_of(token.begin(), token.end(), [](char c) {
            return b64url_value(c) >= 0 || c == '=' || std::isspace(static_cast<unsigned char>(c));
        });
        throw MalformedToken(token_text ? "it is cut short" : "it is not an encrypted settings text");
    }
    // version + time + IV + at least one cipher block + HMAC
    if (data->size() < 1 + 8 + 16 + 16 + 32 || (data->size() - (1 + 8 + 16 + 32)) % 16 != 0)
        throw MalformedToken("it is cut short");
    if (static_cast<unsigned char>((*data)[0]) != 0x80) throw MalformedToken("it is not an encrypted settings text");
    std::string_view all(*data);
    // The signed part includes version, time and IV, so a change to one of them is noticed as
    // well.
    std::string_view signed_part = all.substr(0, all.size() - 32);
    std::string_view mac = all.substr(all.size() - 32);
    std::string expect = hmac_sha256(std::string_view(key.data(), 16), signed_part);
    // Compared before anything is decrypted, and in a time that does not depend on where the bytes
    // differ.
    if (CRYPTO_memcmp(expect.data(), mac.data(), 32) != 0) throw std::runtime_error("Invalid token");
    // The IV starts after 1 version byte and 8 time bytes; the ciphertext follows at 25.
    std::string_view iv = all.substr(9, 16);
    std::string_view cipher = signed_part.substr(25);
    std::string plain;
    try {
        plain = aes128cbc(false, std::string_view(key.data() + 16, 16), iv, cipher);
    } catch (const std::exception&) {
        OPENSSL_cleanse(key.data(), key.size());
        throw std::runtime_error("Invalid token");
    }
    OPENSSL_cleanse(key.data(), key.size());
    return plain;
}

}  // namespace fernet

// -------------------------------------------------------------------------------------------------
// ConfigManager

ConfigManager::ConfigManager(std::filesystem::path config_dir)
    : _config_dir(std::move(config_dir)),
      _config_file(_config_dir / CONFIG_FILENAME),
      _key_file(_config_dir / KEY_FILENAME) {
    // The order matters: the key file needs the folder, and loading needs the key.
    std::lock_guard lk(_lock);
    _ensure_dir();
    _init_encryption();
    _load_locked();
}

// Returns a copy made under the lock, so later changes do not reach the caller. A stored null
// gives def, like a missing name.
Json ConfigManager::get(std::string_view key, const Json& def) const {
    std::lock_guard lk(_lock);
    const Json* v = find_path(_data, key);
    return v ? *v : def;
}

std::string ConfigManager::get_str(std::string_view key, std::string_view def) const {
    std::lock_guard lk(_lock);
    const Json* v = find_path(_data, key);
    return (v && v->is_string()) ? v->get<std::string>() : std::string(def);
}

long long ConfigManager::get_int(std::string_view key, long long def) const {
    std::lock_guard lk(_lock);
    const Json* v = find_path(_data, key);
    return v ? json_as_int(*v).value_or(def) : def;
}

// Integers count as numbers here, so a stored 20 is returned as 20.0, but the text "20" gives def.
double ConfigManager::get_double(std::string_view key, double def) const {
    std::lock_guard lk(_lock);
    const Json* v = find_path(_data, key);
    return (v && v->is_number()) ? v->get<double>() : def;
}

bool ConfigManager::get_bool(std::string_view key, bool def) const {
    std::lock_guard lk(_lock);
    const Json* v = find_path(_data, key);
    return (v && v->is_boolean()) ? v->get<bool>() : def;
}

// Creates the missing objects along a dotted path, then saves the whole document.
void ConfigManager::set(std::string_view key, Json value) {
    std::lock_guard lk(_lock);
    Json* cur = &_data;
    size_t start = 0;
    while (true) {
        size_t dot = key.find('.', start);
        std::string name(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            (*cur)[name] = std::move(value);
            break;
        }
        // A step that is new or holds something other than an object becomes an empty object, so
        // an older plain value there is lost. Later rounds add members only inside it, which keeps
        // the pointer valid.
        Json& next = (*cur)[name];
        if (!next.is_object()) next = Json::object();
        cur = &next;
        start = dot + 1;
    }
    _save_locked();
}

// Holding the lock throughout makes read, change and write one step for other threads. The
// callback works on a copy: if it throws, nothing is altered, and if it sets the same key itself,
// the final set overwrites that.
void ConfigManager::modify(std::string_view key, const std::function<void(Json&)>& change) {
    std::lock_guard lk(_lock);  // recursive: get and set take it again
    Json value = get(key);
    change(value);
    set(key, std::move(value));
}

Json ConfigManager::get_all() const {
    std::lock_guard lk(_lock);
    return _data;  // a deep copy
}

// Nested objects are merged: {"sabnzbd": {"port": 9000}} changes the port and keeps the host.
// Names are taken literally and not split at dots.
void ConfigManager::update(const Json& updates) {
    std::lock_guard lk(_lock);
    if (!updates.is_object()) {
        logger().error("Config update ignored: not a mapping.");
        return;
    }
    _deep_merge(_data, updates);
    _save_locked();
}

// Replaces each named value whole, so members can also disappear from a nested object. With the
// example of update, "sabnzbd" would hold only its port until the next load fills in the defaults.
void ConfigManager::replace_top_level(const Json& values) {
    std::lock_guard lk(_lock);
    if (!values.is_object()) {
        logger().error("Config update ignored: not a mapping.");
        return;
    }
    for (const auto& [key, value] : values.items()) _data[key] = value;
    _save_locked();
}

void ConfigManager::save() {
    std::lock_guard lk(_lock);
    _save_locked();
}

void ConfigManager::load() {
    std::lock_guard lk(_lock);
    _load_locked();
}

// Only the document returns to the defaults; the key stays, and the file is written with it again.
void ConfigManager::factory_reset() {
    std::lock_guard lk(_lock);
    logger().warning("FACTORY RESET initiated.");
    _data = DEFAULTS();
    _save_locked();
}

// Override wins, and only two objects are merged deeper; arrays, plain values and null replace
// what was there. Names found only in base stay.
void ConfigManager::_deep_merge(Json& base, const Json& override_) {
    if (!base.is_object() || !override_.is_object()) return;
    for (auto it = override_.begin(); it != override_.end(); ++it) {
        auto found = base.find(it.key());
        if (found != base.end() && found->is_object() && it.value().is_object()) {
            _deep_merge(*found, it.value());
        } else {
            base[it.key()] = it.value();  // an existing name keeps its place
        }
    }
}

void ConfigManager::_ensure_dir() {
    // The data folder is private (0700), created with its parents; a link of ours to a folder of
    // ours is followed.
    ensure_private_data_dir(_config_dir);
}

// Leaves the raw 32 bytes in _key. An unreadable key is not replaced by a new one, because a new
// key could not open the settings already stored.
void ConfigManager::_init_encryption() {
    if (paths::is_file(_key_file)) {
        std::string text = read_file(_key_file);
        _key = fernet::decode_key(trim(text));  // a malformed key stops construction
        // The key is private whatever mode an older copy or a restore left it with.
        std::filesystem::permissions(_key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    } else {
        std::string key = fernet::generate_key();
        // Written to a 0600 temporary file and renamed: the key is never readable by others.
        atomic_write_file(_key_file, key, 0600);
        logger().info("New encryption key generated.");
        _key = fernet::decode_key(key);
    }
}

// Returns an empty string when nothing failed, otherwise the error text. Standard exceptions are
// caught, so a setter whose write fails still keeps its change in memory.
std::string ConfigManager::_save_locked() {
    try {
        std::string text = serialise(_data);
        // The fernet functions take the key as text, so the raw bytes are encoded again.
        std::string token = fernet::encrypt(b64url_encode(_key), text);
        // Temporary file in the data folder, flushed, renamed over the old one (never torn);
        // after a factory reset nothing is written: the next start begins from the defaults.
        if (write_store_file(_config_file, token)) logger().debug("Config saved (encrypted).");
        return {};
    } catch (const std::exception& e) {
        logger().error("Failed to save config: {}", e.what());
        return e.what();
    }
}

void ConfigManager::_reset_after_bad_file(std::string_view why) {
    // The unreadable file is kept under a dated name; it is never overwritten by the defaults.
    _data = DEFAULTS();
    std::filesystem::path aside;
    // Moving the file away comes before saving. If that fails, nothing is saved, since the write
    // would replace the only copy of the user's file.
    if (keep_store_aside(_config_file, stores::SETTINGS.what, why, {}, &aside) != StoreLoad::KeptAside) {
        _start_problem = {SettingsProblem::Kind::NotKept, _config_file,
                          store_error_text(why) + "; it could not be set aside"};
    } else if (const std::string failed = _save_locked(); !failed.empty()) {
        _start_problem = {SettingsProblem::Kind::NotKept, _config_file, failed};
    } else {
        _start_problem = {SettingsProblem::Kind::KeptAside, aside, store_error_text(why)};
    }
}

void ConfigManager::_load_locked() {
    // Cleared on each load, so a problem from an earlier one does not outlive a good file.
    _start_problem.reset();
    std::error_code ec;
    // With an error code the call does not throw; a missing file simply does not count as existing
    // and goes on to the first-start branch below.
    const auto status = std::filesystem::status(_config_file, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        // A folder (or another kind of file) in its place is left as it is: nothing can be read
        // from it or stored over it.
        const std::string what = std::filesystem::is_directory(status) ? "it is a folder" : "it is not a regular file";
        logger().error("The settings file {} cannot be used ({}); the defaults are used and no change is stored.",
                       _config_file.string(), what);
        _data = DEFAULTS();
        _start_problem = {SettingsProblem::Kind::NotKept, _config_file, what};
        return;
    }
    if (!paths::is_file(_config_file)) {
        logger().info("No config file found, using defaults.");
        _data = DEFAULTS();
        // The defaults are written at once, so a folder that cannot be written to shows up at
        // start and not at the first change.
        if (const std::string failed = _save_locked(); !failed.empty())
            _start_problem = {SettingsProblem::Kind::NotKept, _config_file, failed};
        return;
    }
    std::string plain;
    // The specific handlers must stay above the general one, which would otherwise take their
    // errors and report a key mismatch.
    try {
        std::string token = read_file(_config_file);
        plain = fernet::decrypt(b64url_encode(_key), token);
    } catch (const OsError& e) {
        logger().error("Config load error: {}. Resetting to defaults.", e.what());
        _reset_after_bad_file(e.what());
        return;
    } catch (const fernet::MalformedToken& e) {
        logger().error("Config file is damaged ({}). Resetting to defaults.", e.what());
        _reset_after_bad_file(e.what());
        return;
    } catch (const std::exception&) {
        logger().error("Config decryption failed (key mismatch). Resetting to defaults.");
        _reset_after_bad_file("it does not open with the settings key");
        return;
    }
    Json stored;
    try {
        stored = json_parse(plain);
        // Only a file this store did not write can hold another top level; keep it aside as well.
        if (!stored.is_object()) throw std::runtime_error("settings document is not a JSON object");
    } catch (const std::exception& e) {
        // The decrypted text may hold passwords: the error never quotes it.
        logger().error("Config load error: {}. Resetting to defaults.", store_error_text(e.what()));
        _reset_after_bad_file(e.what());
        return;
    }
    // Starting from the defaults fills in settings the file does not have, and stored names
    // unknown to the defaults are kept. A file with only {"language": "de"} gives German and the
    // default for the rest.
    Json merged = DEFAULTS();
    _deep_merge(merged, stored);
    // The document is replaced only here, once reading, decrypting and parsing have succeeded.
    _data = std::move(merged);
    logger().info("Config loaded and decrypted.");
}

}  // namespace nimbex
