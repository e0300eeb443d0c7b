#pragma once
// The elevation rule both VPN wrappers share: privileged steps run our helper program
// `nimbex-vpn-helper` from the tool folder, through pkexec, or directly when we are root.
#include <filesystem>
#include <string>
#include <vector>

namespace nimbex::vpn {

inline constexpr const char* HELPER_NAME = "nimbex-vpn-helper";

// True when the process runs as root or pkexec is found along PATH (looked up on every call).
bool can_elevate();
// The same test for a given effective user id.
bool can_elevate_as(unsigned euid);
// cmd unchanged for root; "pkexec" in front when pkexec is found; otherwise unchanged.
std::vector<std::string> elevate_cmd(const std::vector<std::string>& cmd);
std::vector<std::string> elevate_cmd_for(const std::vector<std::string>& cmd, bool is_root, bool pkexec_found);
bool pkexec_found();

// The helper lies beside the tunnel program in the tool folder.
std::filesystem::path helper_path(const std::filesystem::path& tunnel_program);

std::string join_words(const std::vector<std::string>& words);

// The helper's SHA-256 in the program's tool digest table ("" when the table has none).
std::string expected_helper_digest();
// Checked right before every run of the helper: throws BinaryIntegrityError when the file's
// digest is not `expected` (an empty `expected` matches nothing), OsError when it cannot be read.
void check_helper(const std::filesystem::path& helper, const std::string& expected);

}  // namespace nimbex::vpn
