#pragma once
// The one settings store: a nested, ordered JSON document, encrypted on disk as a Fernet token.
// Every operation runs under one store-wide lock; `get` hands back a copy.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/utils/data_stores.h"
#include "src/utils/json_util.h"

namespace nimbex {

inline constexpr const char* CONFIG_FILENAME = stores::SETTINGS.name;
inline constexpr const char* KEY_FILENAME = stores::SETTINGS_KEY.name;

// What the start found wrong with the settings file; the window tells it once.
struct SettingsProblem {
    enum class Kind {
        KeptAside,  // it could not be read: it was set aside as `file`, the defaults were stored anew
        NotKept,    // it cannot be read or written: the defaults are used and no change is stored
    };
    Kind kind;
    std::filesystem::path file;
    std::string reason;
};

class ConfigManager {
public:
    explicit ConfigManager(std::filesystem::path config_dir);

    // Dotted path; a missing or null value gives `def`.
    Json get(std::string_view key, const Json& def = nullptr) const;
    // Typed reads: a missing, null or wrongly typed value gives the default.
    std::string get_str(std::string_view key, std::string_view def = "") const;
    long long get_int(std::string_view key, long long def = 0) const;
    double get_double(std::string_view key, double def = 0.0) const;
    bool get_bool(std::string_view key, bool def = false) const;

    void set(std::string_view key, Json value);
    // Read-modify-write of one value under the store's lock, then saved: `change` gets the stored
    // value (null when missing) and edits it in place. Two threads editing one list never undo
    // each other's changes.
    void modify(std::string_view key, const std::function<void(Json&)>& change);
    Json get_all() const;
    void update(const Json& updates);
    // Sets each top-level key of `values` to its value whole (no merging into stored mappings, so
    // removed entries stay removed) and saves once.
    void replace_top_level(const Json& values);
    void save();
    void load();
    void factory_reset();

    static void _deep_merge(Json& base, const Json& override_);
    static const Json& DEFAULTS();

    const std::filesystem::path& config_dir() const { return _config_dir; }
    // Set when the settings file could not be read at load, or the defaults not stored.
    const std::optional<SettingsProblem>& start_problem() const { return _start_problem; }

private:
    void _ensure_dir();
    void _init_encryption();
    // The error of a failed save; "" when it was stored (or a factory reset keeps it from disk).
    std::string _save_locked();
    void _load_locked();
    void _reset_after_bad_file(std::string_view why);

    std::filesystem::path _config_dir, _config_file, _key_file;
    std::string _key;  // raw 32 bytes
    Json _data = Json::object();
    std::optional<SettingsProblem> _start_problem;
    mutable std::recursive_mutex _lock;
};

// Fernet tokens (url-safe base64 of 0x80 | time | IV | AES-128-CBC | HMAC-SHA256).
namespace fernet {
std::string generate_key();                                        // 44-char base64url text
std::string encrypt(std::string_view key_b64, std::string_view plaintext);          // token text
// Throws MalformedToken for text that is no token at all, std::runtime_error for a token that
// this key did not make (or whose bytes changed).
std::string decrypt(std::string_view key_b64, std::string_view token);
// Text that no key can read: empty, cut short, not base64url, or not a token of this format.
struct MalformedToken : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Encryption with a given time stamp and 16-byte IV: known-answer checks only.
std::string encrypt_with(std::string_view key_b64, std::string_view plaintext, std::uint64_t timestamp,
                         std::string_view iv);
// Decodes a Fernet key; throws std::runtime_error unless it is 32 bytes in base64url.
std::string decode_key(std::string_view key_b64);
}  // namespace fernet

}  // namespace nimbex
