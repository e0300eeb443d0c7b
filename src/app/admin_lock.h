#pragma once
// The admin lock: an admin password verifier, a lock flag and the locked pages in the settings
// store, the unlock state of the current run (never stored), and the factory reset that deletes
// the user data files. It keeps honest users out of chosen pages; it is not access control (the
// settings key lies beside the settings file).
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "src/app/i_admin_lock.h"
#include "src/utils/data_stores.h"
#include "src/utils/store_file.h"

namespace nimbex {

class ConfigManager;

// Iterations of PBKDF2-HMAC-SHA256 in new verifiers (each verifier carries its own count).
inline constexpr int ADMIN_PBKDF2_ITERATIONS = 600000;

class AdminLock : public IAdminLock {
public:
    // Reads nothing yet; `config` outlives the lock. `iterations`: the count of new verifiers.
    explicit AdminLock(ConfigManager* config, int iterations = ADMIN_PBKDF2_ITERATIONS);

    // A new salted verifier "pbkdf2_sha256$<count>$<salt hex>$<key hex>" (fresh salt each call).
    static std::string _hash(const std::string& pw, int iterations = ADMIN_PBKDF2_ITERATIONS);

    bool has_password() const override;
    // Whether `pw`, used as given, matches the stored verifier (salted, or the older bare SHA-256).
    bool verify_password(const std::string& pw) const;
    void set_password(const std::string& pw);
    // Clears the password, the lock flag and the page list; the run counts as unlocked.
    void remove_password();

    // A password is set, the stored flag is on and the lock was not opened in this run.
    bool is_locked() const override;
    void lock();
    // Opens the lock for this run when `pw` is right. An older unsalted verifier is stored salted then.
    bool unlock(const std::string& pw);

    std::vector<int> get_locked_tabs() const override;
    void set_locked_tabs(const std::vector<int>& tabs);
    bool is_tab_locked(int page_idx) const override;

    // Closes the stores (_FACTORY_RESET_DONE: no stored file is written again in this run), then
    // deletes what the list of stores marks for it in the data folder and the RAM folder
    // `ram_root`: the settings with their key, the database with its journal files, the download
    // queue, the feed files, known hosts, the record of chosen folders, the update cache and
    // folders, the kept copies of damaged stores, the NZB caches and fetched NZBs, the upload NZBs,
    // mappings and backup NZBs, the upload and backup working folders with the kept volumes, the
    // download temp folder, and the RAM folder's kept volumes and ended working folders. In the
    // folders the user chose outside the data folder, now or before (`config` and the record),
    // only the secrets go: the temporary files of saves, the kept volumes' password files, and the
    // job's password and NZB path from a delivery record the version before wrote (the record
    // stays, so a later start that uses the folder again finishes its delivery; one that cannot be
    // rewritten goes, its files kept under a "kept-" name beside it); so do all of those in the
    // data folder, whichever process wrote them. The
    // logs, the instance lock and the quarantine (the user's own files) stay. The caller has
    // stopped every download and upload run first. False when something that should go or be
    // changed could not be (the log names each).
    static bool factory_reset(const std::filesystem::path& data_dir, const ConfigManager* config = nullptr,
                              const std::filesystem::path& ram_root = stores::ram_root());

private:
    ConfigManager* _config;
    int _iterations;
    bool _unlocked = false;
};

}  // namespace nimbex
