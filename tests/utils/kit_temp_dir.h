#pragma once
// A temporary folder for one test, removed (without following links) when the test ends.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"

namespace nimbex::testing {

class KitTempDir {
public:
    KitTempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "nimbex-kit-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
        _path = tmpl;
    }
    ~KitTempDir() { paths::remove_tree(_path); }
    KitTempDir(const KitTempDir&) = delete;
    KitTempDir& operator=(const KitTempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }
    // Writes a file with the given content (parents must exist).
    std::filesystem::path write(const std::string& name, std::string_view content) const {
        const auto p = _path / name;
        atomic_write_file(p, content, 0644);
        return p;
    }

private:
    std::filesystem::path _path;
};

}  // namespace nimbex::testing
