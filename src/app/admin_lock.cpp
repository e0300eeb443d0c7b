/*
 * Guards pages of the app with an admin password and carries out the factory reset. The password
 * verifier, the lock switch and the list of locked pages live in the configuration, while
 * _unlocked holds the unlocking in memory; a page counts as locked when these agree and it is not
 * one of the open pages. The reset works without an AdminLock's state: it collects the stores'
 * places, closes the store files, removes secrets first and then deletes the stores, noting
 * failures and carrying on.
 */
#include "src/app/admin_lock.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/engine/usenet_downloader.h"
#include "src/utils/os_error.h"
#include "src/utils/data_stores.h"
#include "src/utils/instance_folder.h"
#include "src/utils/paths.h"
#include "src/utils/sha256.h"

namespace nimbex {

namespace {

namespace fs = std::filesystem;

const Logger& log() {
    static const Logger l("src.core.admin_lock");
    return l;
}

// Dashboard, download, statistics and support: never locked, whatever the stored list says.
bool always_open(int page) { return page == 0 || page == 2 || page == 4 || page == 10; }
// Applies as long as no list is stored. A stored empty list is a choice of its own and does not
// bring this one back.
const std::vector<int> DEFAULT_LOCKED{7};

// First field of the stored verifier, "pbkdf2_sha256$iterations$salt$key". verify_password()
// refuses a four-part value that names another scheme.
constexpr const char* kScheme = "pbkdf2_sha256";

// High half first, in lower case: the byte 0xAB becomes "ab". is_lower_hex() would reject capitals
// when the verifier is read back.
std::string to_hex(const unsigned char* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// True for an empty string as well, so callers that need content check for it separately.
bool is_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Expects input that passed is_lower_hex(), as nibble() does not check its character: "1f" gives 1
// << 4 | 15, the byte 31. A last digit without a partner would be dropped, so the caller tests for
// an even length.
std::string from_hex(std::string_view s) {
    std::string out;
    out.reserve(s.size() / 2);
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(nibble(s[i]) << 4 | nibble(s[i + 1]));
    return out;
}

std::string pbkdf2(const std::string& pw, const std::string& salt, int iterations, size_t length) {
    std::string key(length, '\0');
    if (PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(length),
                          reinterpret_cast<unsigned char*>(key.data())) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return key;
}

// Equal length and content, in a time that does not depend on where they differ.
bool same_bytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Keeps empty fields: "a$$b" gives three parts and an empty string one. The field count therefore
// shows whether a verifier has its full form.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t i = s.find(sep, start);
        out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
        if (i == std::string_view::npos) break;
        start = i + 1;
    }
    return out;
}

// Turns the stored JSON into page numbers and drops what cannot be locked: [0, 7, true] becomes
// [7], since 0 is an open page and true is not taken for a number. Anything but an array gives an
// empty list.
std::vector<int> without_always_open(const Json& stored) {
    std::vector<int> out;
    if (!stored.is_array()) return out;
    for (const Json& v : stored) {
        const auto n = json_as_int(v);
        // The range test has to precede the casts below; a huge number could otherwise be cut down
        // to the index of a real page.
        if (!n || v.is_boolean() || *n < INT32_MIN || *n > INT32_MAX) continue;
        if (!always_open(static_cast<int>(*n))) out.push_back(static_cast<int>(*n));
    }
    return out;
}

std::string list_text(const std::vector<int>& tabs) {
    std::string out = "[";
    for (size_t i = 0; i < tabs.size(); ++i) out += (i ? ", " : "") + std::to_string(tabs[i]);
    return out + "]";
}

}  // namespace

AdminLock::AdminLock(ConfigManager* config, int iterations) : _config(config), _iterations(iterations) {}

// Builds a new verifier with a fresh 16-byte salt, so hashing the same password twice gives
// different texts. Salt and key take 32 and 64 hex digits. Throws when no random bytes are
// available, rather than going on with a predictable salt.
std::string AdminLock::_hash(const std::string& pw, int iterations) {
    unsigned char salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("No random bytes for the password salt");
    const std::string salt_bytes(reinterpret_cast<const char*>(salt), sizeof salt);
    const std::string key = pbkdf2(pw, salt_bytes, iterations, 32);
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + to_hex(salt, sizeof salt) + "$" +
           to_hex(reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

bool AdminLock::has_password() const { return _config && !_config->get_str("admin_pw_hash", "").empty(); }

// Accepts two stored forms, a bare SHA-256 digest and the salted PBKDF2 one. A missing or
// malformed verifier refuses the password, and an exception on the way is logged and refuses it
// too.
bool AdminLock::verify_password(const std::string& pw) const {
    if (!_config) return false;
    const std::string stored = _config->get_str("admin_pw_hash", "");
    if (stored.empty()) return false;
    try {
        // The two forms cannot be confused: the salted one contains '$', which is no hex digit.
        if (stored.size() == 64 && is_lower_hex(stored)) {
            Sha256 h;
            h.update(pw);
            return same_bytes(h.hex(), stored);
        }
        const auto fields = split(stored, '$');
        if (fields.size() != 4 || fields[0] != kScheme) return false;
        int iterations = 0;
        const auto& count = fields[1];
        const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
        // The number must fill the whole field and be positive: "1000x" stops at the x and is
        // refused.
        if (ec != std::errc() || end != count.data() + count.size() || iterations <= 0) return false;
        // Salt and key must be non-empty whole bytes. An empty key would make the expected length
        // 0, and a comparison of nothing with nothing would accept any password.
        for (const std::string* hex : {&fields[2], &fields[3]})
            if (hex->empty() || hex->size() % 2 || !is_lower_hex(*hex)) return false;
        const std::string expected = from_hex(fields[3]);
        // Uses the iteration count and key length from the stored text rather than _iterations, so
        // verifiers made with other settings keep working.
        return same_bytes(pbkdf2(pw, from_hex(fields[2]), iterations, expected.size()), expected);
    } catch (const std::exception& e) {
        log().error("Admin password check failed: {}", e.what());
        return false;
    }
}

// Stores the verifier without engaging the lock: admin_locked and _unlocked stay as they are until
// lock() is called.
void AdminLock::set_password(const std::string& pw) {
    if (!_config) return;
    _config->set("admin_pw_hash", _hash(pw, _iterations));
    log().info("Admin password set/changed.");
}

void AdminLock::remove_password() {
    if (!_config) return;
    // The three settings change in one update. The empty hash reads as no password, and the
    // explicit empty list keeps get_locked_tabs() from falling back to its default.
    _config->update(Json{{"admin_pw_hash", ""}, {"admin_locked", false}, {"admin_locked_tabs", Json::array()}});
    _unlocked = true;
    log().info("Admin password removed. All tabs unlocked.");
}

// unlock() leaves the stored admin_locked at true and sets just _unlocked, so the order of the
// tests matters: the unlocking in memory overrides the stored switch.
bool AdminLock::is_locked() const {
    if (!has_password() || _unlocked) return false;
    return _config->get_bool("admin_locked", false);
}

void AdminLock::lock() {
    // Without a password there would be nothing to unlock with, so the call does nothing.
    if (!has_password()) return;
    _config->set("admin_locked", true);
    _unlocked = false;
    log().info("Admin lock activated.");
}

bool AdminLock::unlock(const std::string& pw) {
    if (!verify_password(pw)) {
        log().warning("Admin unlock failed: wrong password.");
        return false;
    }
    _unlocked = true;
    log().info("Admin lock unlocked.");
    // An older bare SHA-256 verifier is replaced by a salted one now that the password is known.
    if (_config->get_str("admin_pw_hash", "").find('$') == std::string::npos) {
        _config->set("admin_pw_hash", _hash(pw, _iterations));
        log().info("Admin password verifier upgraded to the salted form.");
    }
    return true;
}

std::vector<int> AdminLock::get_locked_tabs() const {
    if (!_config) return DEFAULT_LOCKED;
    const Json stored = _config->get("admin_locked_tabs", nullptr);
    // Null stands for a list that was not stored and gives the default; an empty array passes
    // through and locks no page.
    if (stored.is_null()) return DEFAULT_LOCKED;
    return without_always_open(stored);
}

// Open pages are dropped before saving; get_locked_tabs() filters again on reading, because the
// stored list may have come about in another way.
void AdminLock::set_locked_tabs(const std::vector<int>& tabs) {
    std::vector<int> kept;
    for (int t : tabs)
        if (!always_open(t)) kept.push_back(t);
    if (_config) _config->set("admin_locked_tabs", Json(kept));
    log().info("Admin locked tabs updated: " + list_text(kept));
}

// With the default list and an engaged lock, page 7 is locked, page 3 is not, and page 0 is
// answered before the list is read.
bool AdminLock::is_tab_locked(int page_idx) const {
    if (!is_locked() || always_open(page_idx)) return false;
    const auto tabs = get_locked_tabs();
    return std::find(tabs.begin(), tabs.end(), page_idx) != tabs.end();
}

namespace {

// The entry in its own place, and its kept copies of damaged files (".bad-") with their companions.
void delete_stored_file(const stores::Store& store, const stores::Places& places, bool& all_gone) {
    const fs::path file = stores::own_place(store, places);
    const std::string name = file.filename().string();
    std::vector<std::string> names{name};
    for (const char* c : store.companions)
        if (c) names.push_back(name + c);
    // The matches are gathered first and deleted afterwards. For a file a.json, the names a.json,
    // a.json plus a companion's ending, and those starting with "a.json.bad-" qualify; a name such
    // as a.json2 does not.
    std::vector<fs::path> doomed;
    for (const fs::path& entry : paths::list_dir(file.parent_path())) {
        const std::string entry_name = entry.filename().string();
        const bool listed = std::find(names.begin(), names.end(), entry_name) != names.end();
        if (listed || entry_name.rfind(name + ".bad-", 0) == 0) doomed.push_back(entry);
    }
    for (const fs::path& path : doomed) {
        struct stat st {};
        // lstat looks at a link itself, so a link is removed and its target stays. Directories and
        // entries that have vanished meanwhile are skipped without counting as failures.
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (::unlink(path.c_str()) != 0) {
            log().error("Failed to delete {}: {}", path.string(), OsError(errno, path.string()).what());
            all_gone = false;
            continue;
        }
        log().info("Deleted: " + path.string());
    }
}

// Whatever can go goes.
void delete_stored_folder(const stores::Store& store, const stores::Places& places, bool& all_gone) {
    const fs::path dir = stores::own_place(store, places);
    struct stat st {};
    // A folder that was not there has nothing left to delete and leaves all_gone untouched.
    if (::lstat(dir.c_str(), &st) != 0) return;
    if (paths::remove_tree(dir)) {
        log().info("Deleted: " + dir.string());
        return;
    }
    log().error("Failed to delete all of {}", dir.string());
    all_gone = false;
}

void delete_secret_file(const fs::path& secret, bool& all_gone) {
    struct stat st {};
    // Touches regular files alone; a link, a folder or an absent file under that name is passed
    // over and does not count as a failure.
    if (::lstat(secret.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::unlink(secret.c_str()) == 0) {
        log().info("Deleted: " + secret.string());
        return;
    }
    log().error("Failed to delete {}: {}", secret.string(), OsError(errno, secret.string()).what());
    all_gone = false;
}

// A delivery's record where the delivery stays: what it holds of a secret goes, the delivery
// stays one that a later start finishes (or its files wait under a kept- name).
void forget_record_secrets(const fs::path& dir, const fs::path& record, bool& all_gone) {
    // The downloader does the rewriting; this function logs its outcome. Of the four outcomes,
    // Failed alone clears all_gone, because a secret may then still be on disk.
    const RecordScrub done = UsenetDownloader::forget_record_secrets(dir);
    switch (done.outcome) {
        case RecordScrub::Clean:
            return;
        case RecordScrub::Rewritten:
            log().info("Password and NZB path removed from the delivery record {}", record.string());
            return;
        case RecordScrub::Removed:
            log().info("Deleted: {} ({})", record.string(), done.error);
            if (!done.kept.empty()) log().warning("The files of that delivery are kept in {}", done.kept.string());
            if (!done.staged.empty())
                log().warning("Part of them waits in the hidden folder {}", done.staged.string());
            return;
        case RecordScrub::Failed:
            log().error("Failed to take the password out of {}: {}", record.string(), done.error);
            if (!done.kept.empty()) log().warning("The files of that delivery are kept in {}", done.kept.string());
            all_gone = false;
            return;
    }
}

// The secrets in each folder inside the entry's places, the chosen ones included (there the rest
// stays: the volumes in a folder the user chose open for nobody without their password), with the
// temporary files of their saves.
void delete_secrets(const stores::Store& store, const stores::Places& places, bool& all_gone) {
    const fs::path own = stores::own_place(store, places);
    for (const fs::path& folder : stores::folders_inside(store, places)) {
        const std::string name = folder.filename().string();
        // The rest stays when the folder does not lie directly in the store's own place, or when
        // the reset keeps the store. Its delivery record is then scrubbed rather than deleted;
        // where the folder goes anyway, the record can simply be deleted.
        const bool rest_stays = folder.parent_path() != own || store.reset == stores::OnReset::Keep;
        bool holds = false;
        for (const stores::Secret& secret : store.secrets) {
            if (!secret.file || !stores::name_matches(name, secret.folders)) continue;
            if (secret.scrub == stores::Scrub::DeliveryRecord && rest_stays)
                forget_record_secrets(folder, folder / secret.file, all_gone);
            else
                delete_secret_file(folder / secret.file, all_gone);
            holds = true;
        }
        // Sweeps temporary files just in folders whose name matched one of the store's secrets;
        // other folders in a place chosen by the user are left alone.
        if (holds) nimbex::sweep_interrupted_saves(folder, true);
    }
}

// Working folders of ended instances (ours among them, now that everything has stopped); a live
// instance of another data folder keeps its own.
void delete_ended_folders(const stores::Store& store, const stores::Places& places) {
    for (const fs::path& gone : InstanceFolder::sweep_orphans(stores::own_place(store, places)))
        log().info("Deleted: " + gone.string());
}

// Entries without a file name do not count, in keeping with delete_secrets(), which skips them.
bool has_secrets(const stores::Store& store) {
    return std::any_of(store.secrets.begin(), store.secrets.end(), [](const stores::Secret& s) { return s.file; });
}

}  // namespace

// Returns true when nothing failed to go. The order carries the work: places are read while their
// records still exist, then the stores are closed, then secrets are removed, then whole stores.
// The given config has to outlive the call, since the lookup in places reads from it.
bool AdminLock::factory_reset(const fs::path& data_dir, const ConfigManager* config, const fs::path& ram_root) {
    // Handed by reference to the deleting helpers, which can clear it but do not set it again, so
    // one failure is remembered to the end while the work continues.
    bool all_gone = true;
    log().warning("FACTORY RESET initiated!");
    stores::Places places{data_dir, stores::if_own_folder(ram_root), {}};
    if (config) places.setting = [config](const char* key) { return config->get_str(key, ""); };
    // Read before anything goes: the folders the settings named before, which they no longer name.
    places.former = stores::chosen_folders_record(data_dir);
    // Closed before anything goes: a save under way ends first, and nothing the running program
    // still holds (queue, feeds, caches, settings) writes a deleted file back.
    close_store_files();
    // Where the user chose a folder of their own, only what holds a secret goes from it: the
    // temporary files of saves, the password files of kept volumes and what delivery records of
    // the version before hold of their jobs.
    for (const stores::Store* store : stores::ALL)
        if (has_secrets(*store)) delete_secrets(*store, places, all_gone);
    // Covers the stores' places in general, after the loop above has dealt with the folders that
    // hold secrets.
    stores::sweep_interrupted_saves(places, true);
    for (const stores::Store* store : stores::ALL) {
        // Stores marked Keep lose no more than the secrets taken out above, and those out of reach
        // of the known places are passed over.
        if (store->reset == stores::OnReset::Keep || !stores::in_reach(*store, places)) continue;
        // Tested before the folder case, so that a store whose live instances must keep their
        // folders is not removed as a whole.
        if (store->reset == stores::OnReset::DeleteEnded)
            delete_ended_folders(*store, places);
        else if (store->folder)
            delete_stored_folder(*store, places, all_gone);
        else
            delete_stored_file(*store, places, all_gone);
    }
    if (!all_gone) log().error("Factory reset: some files could not be deleted or changed (see above).");
    log().warning("Factory reset complete. App will restart fresh.");
    // The closing log line appears either way; the caller learns of leftovers from this value.
    return all_gone;
}

}  // namespace nimbex
