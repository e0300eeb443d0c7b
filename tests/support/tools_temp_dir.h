#pragma once
// A temporary folder for one test, removed with everything in it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "src/utils/paths.h"

namespace nimbex::testing {

class ToolsTempDir {
public:
    explicit ToolsTempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string templ = (base / "nimbex-test-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        _path = templ;
    }
    // Opens up folders a test made read-only and never follows links out of the folder.
    ~ToolsTempDir() {
        std::error_code ec;
        std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        paths::remove_tree(_path);
    }
    ToolsTempDir(const ToolsTempDir&) = delete;
    ToolsTempDir& operator=(const ToolsTempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

    // Writes a file (parents created) and returns its path.
    std::filesystem::path write(const std::string& rel, const std::string& data = {}) const {
        const std::filesystem::path p = _path / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }

private:
    std::filesystem::path _path;
};

// Whole content of a file ("" when it cannot be read).
std::string slurp(const std::filesystem::path& p);

// Permission bits of a path, links followed (0 when it cannot be read).
unsigned mode_of(const std::filesystem::path& p);

// A child program started as any may be (fork and exec, no descriptor closed), running once the
// constructor returns; killed and reaped by its pid when it goes.
class SleepingChild {
public:
    SleepingChild();
    ~SleepingChild();
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;
    // -1 when it could not be started.
    int pid() const { return _pid; }

private:
    int _pid = -1;
};

}  // namespace nimbex::testing
