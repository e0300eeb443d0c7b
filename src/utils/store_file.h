#pragma once
// The program's stored files in its data folder (settings, download queue, feed histories and
// previews, caches, known hosts): every writer of one goes through here, so that a factory reset
// stays done until the program starts again.
#include <atomic>
#include <filesystem>
#include <string_view>

namespace nimbex {

// False at program start; set by a factory reset and never cleared during the run. While it is
// set, no stored file is written and the quit path saves nothing.
extern std::atomic<bool> _FACTORY_RESET_DONE;

// Writes a stored file with atomic_write_file (mode 0600), unless a factory reset ran in this
// process: then nothing is written and the result is false. Throws OsError.
bool write_store_file(const std::filesystem::path& path, std::string_view data);

}  // namespace nimbex
