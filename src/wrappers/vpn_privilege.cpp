/*
 * Decides how a privileged command is started and checks the helper program before it runs.
 * can_elevate_as and elevate_cmd_for hold the rules on plain arguments, while can_elevate and
 * elevate_cmd supply the live user id and PATH lookup. Callers locate the helper with helper_path,
 * pass it through check_helper and then run what elevate_cmd returns.
 */
#include "src/wrappers/vpn_privilege.h"

#include <unistd.h>

#include "src/constants.h"
#include "src/core/logging_manager.h"
#include "src/core/security_manager.h"
#include "src/utils/system_utils.h"

namespace nimbex::vpn {

bool pkexec_found() { return system_utils::find_on_path("pkexec").has_value(); }

bool can_elevate() { return can_elevate_as(geteuid()); }

bool can_elevate_as(unsigned euid) { return euid == 0 || pkexec_found(); }

std::vector<std::string> elevate_cmd_for(const std::vector<std::string>& cmd, bool is_root, bool pkexec) {
    if (is_root || !pkexec) return cmd;
    std::vector<std::string> out{"pkexec"};
    out.insert(out.end(), cmd.begin(), cmd.end());
    return out;
}

std::vector<std::string> elevate_cmd(const std::vector<std::string>& cmd) {
    bool root = geteuid() == 0;
    // PATH is searched only when the process is not root, as root needs no pkexec.
    return elevate_cmd_for(cmd, root, !root && pkexec_found());
}

std::filesystem::path helper_path(const std::filesystem::path& tunnel_program) {
    return tunnel_program.parent_path() / HELPER_NAME;
}

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::string expected_helper_digest() {
    if (const ToolDigests* table = binary_hashes_for("linux"))
        for (const auto& [name, digest] : *table)
            if (name == HELPER_NAME) return digest;
    return {};
}

void check_helper(const std::filesystem::path& helper, const std::string& expected) {
    // Hashed afresh on each call, so a file replaced since the last run is noticed.
    const std::string actual = SecurityManager::_compute_sha256(helper);
    // An empty expected digest is refused before the comparison, so a missing table entry stops
    // the helper from running.
    if (expected.empty() || !SecurityManager::_secure_compare(expected, actual)) {
        static const Logger logger("src.wrappers.vpn_privilege");
        logger.critical("INTEGRITY VIOLATION: {} (expected={}, actual={})", HELPER_NAME, expected, actual);
        throw BinaryIntegrityError(HELPER_NAME, expected.empty() ? "(none)" : expected, actual);
    }
}

}  // namespace nimbex::vpn
