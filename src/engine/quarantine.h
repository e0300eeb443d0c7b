#pragma once
// Three strikes: counts the failures of each source path and, at the third, moves the source out
// of the way into the quarantine folder and records it in the database.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/constants.h"

namespace nimbex {

class Database;


class QuarantineManager {
public:
    // Creates the folder (private, with parents). Throws OsError when it cannot.
    explicit QuarantineManager(std::filesystem::path quarantine_dir, Database* database = nullptr);

    // True only when this failure reached the limit and the source now lies in quarantine.
    bool record_failure(const std::filesystem::path& source_path, const std::string& error = {});
    // True when the source was moved into quarantine.
    bool quarantine(const std::filesystem::path& source_path, const std::string& reason);
    int get_retry_count(const std::filesystem::path& source_path) const;
    void reset_retries(const std::filesystem::path& source_path);
    // Entries of the quarantine folder sorted by name. Throws OsError when it cannot be listed.
    std::vector<std::filesystem::path> list_quarantined() const;
    // Moves an item (one name of the quarantine folder) back; never replaces an existing item.
    bool restore(const std::string& quarantine_name, const std::filesystem::path& restore_to);

    const std::filesystem::path& quarantine_dir() const { return _quarantine_dir; }

private:
    std::filesystem::path _quarantine_dir;
    Database* _db;
    mutable std::mutex _counts_mutex;
    std::map<std::string, int> _retry_counts;
};

}  // namespace nimbex
