#pragma once
// A working folder that belongs to one live engine instance: <base>/run-<random>, beside the lock
// file <base>/run-<random>.lock that the instance holds (flock) for as long as it lives. Another
// prefix than "run-" names another kind of folder under the same rule (a download's temporary
// folder: nimbex_dl_<random>). Several instances of one user (a second data folder, tests, tools)
// can share a base such as the RAM folder without touching each other's folders, and a folder
// whose lock nobody holds is what an ended or crashed instance left behind.
#include <filesystem>
#include <string_view>
#include <vector>

namespace nimbex {

class InstanceFolder {
public:
    // Creates a fresh, private (0700) instance folder under `base`, which must exist, and takes
    // its lock. Throws OsError.
    explicit InstanceFolder(const std::filesystem::path& base, std::string_view prefix = "run-");
    // Removes the folder (never following a link) and its lock file, then lets go of the lock.
    ~InstanceFolder();
    InstanceFolder(const InstanceFolder&) = delete;
    InstanceFolder& operator=(const InstanceFolder&) = delete;

    // Lets go of the lock without removing anything: the folder holds what the user still needs
    // and stays until a later sweep finds its owner gone.
    void leave();

    const std::filesystem::path& path() const { return _path; }
    const std::filesystem::path& base() const { return _base; }

    // True while the instance that made `folder` still holds its lock (its lock file exists and
    // is locked). Never throws.
    static bool in_use(const std::filesystem::path& folder) noexcept;

    // Under `base`: removes every instance folder of ours whose owner is gone (its lock file free
    // or missing), with the lock file; folders of live instances and anything else stay.
    // Returns the folders removed. Never throws.
    static std::vector<std::filesystem::path> sweep_orphans(const std::filesystem::path& base,
                                                            std::string_view prefix = "run-") noexcept;

private:
    std::filesystem::path _base;
    std::filesystem::path _path;
    std::filesystem::path _lock_path;
    int _fd = -1;
};

}  // namespace nimbex
