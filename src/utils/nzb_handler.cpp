/*
 * Moves an NZB file into an output folder under a name that carries the password. The password is
 * checked first, then the folder is created and the file moved, and success is logged only after
 * the move.
 */
#include "src/utils/nzb_handler.h"

#include <stdexcept>
#include <system_error>

#include "src/core/logging_manager.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"

namespace nimbex {

namespace {
const Logger& log() {
    static const Logger logger("src.utils.nzb_handler");
    return logger;
}
}  // namespace

std::string NZBHandler::tagged_name(const std::filesystem::path& nzb_name, const std::string& password) {
    // For example, "show.nzb" with the password "abc" becomes "show {{ abc }}.nzb".
    return paths::stem(nzb_name) + " {{ " + password + " }}.nzb";
}

std::filesystem::path NZBHandler::tag_with_password(const std::filesystem::path& nzb_path, const std::string& password,
                                                    const std::filesystem::path& output_dir) {
    // A file name can carry neither a separator nor NUL; refuse before anything is created or moved.
    if (password.find('/') != std::string::npos || password.find('\0') != std::string::npos) {
        throw std::invalid_argument("password cannot be carried in a file name (it holds \"/\" or NUL)");
    }
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) throw OsError(ec.value(), output_dir.string());

    const std::string name = tagged_name(nzb_path, password);
    const std::filesystem::path dest = output_dir / name;
    paths::move_path(nzb_path, dest);

    // The name is built again with "***" in place of the password, because logging the real
    // destination would reveal it.
    log().info("NZB tagged: {}", tagged_name(nzb_path, "***"));
    return dest;
}

}  // namespace nimbex
