#include "src/utils/store_file.h"

#include "src/utils/secure_fs.h"

namespace nimbex {

std::atomic<bool> _FACTORY_RESET_DONE{false};

bool write_store_file(const std::filesystem::path& path, std::string_view data) {
    // The one check every stored file passes: after a reset nothing deleted comes back.
    if (_FACTORY_RESET_DONE) return false;
    atomic_write_file(path, data, 0600);
    return true;
}

}  // namespace nimbex
