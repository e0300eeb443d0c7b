#pragma once
// The program's stored files in its data folder (settings, download queue, feed histories and
// previews, caches, known hosts): every reader at start and every writer of one goes through
// here, so that a damaged file is never written over and a factory reset stays done until the
// program starts again.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbex {

// False at program start; set by a factory reset (close_store_files) and never cleared during
// the run. While it is set, no stored file is written and the quit path saves nothing.
extern std::atomic<bool> _FACTORY_RESET_DONE;

// Writes a stored file with atomic_write_file (mode 0600), unless a factory reset ran in this
// process or the file is a damaged one that could not be moved aside: then nothing is written
// and the result is false. Throws OsError.
bool write_store_file(const std::filesystem::path& path, std::string_view data);

// Closes every store for the rest of the run: waits for the writes under way, then sets
// _FACTORY_RESET_DONE, so that no write ends after the caller goes on to delete the files.
void close_store_files();

// Runs `write`, which puts files into a folder of the data folder (the NZB cache), unless a
// factory reset ran in this process; a reset waits for it to end. False, with nothing run, once
// the stores are closed. `write` must not call write_store_file.
bool while_stores_open(const std::function<void()>& write);

// The text of the error a write refused after a factory reset reports.
inline constexpr const char* STORES_CLOSED_TEXT = "nothing is stored after a factory reset until the program restarts";

// while_stores_open for a caller that treats closed stores as its failure: nothing is run and
// std::runtime_error(STORES_CLOSED_TEXT) is thrown.
void write_while_stores_open(const std::function<void()>& write);

enum class StoreLoad {
    Missing,    // no file: the store starts empty
    Loaded,     // `parse` took the content
    KeptAside,  // unreadable; renamed to "<name>.bad-<YYYYmmdd-HHMMSS>", the store starts empty
    Held,       // unreadable and could not be renamed: left in place and never written in this run
};

// Reads the stored file `path` (`what` names it in the log, "download queue"). `parse` gets the
// whole content and throws when it cannot use all of it; it should change the store's state only
// once everything is read. A file that cannot be read or that `parse` refuses is kept aside with a
// WARNING line naming the new name, so that the empty state the store starts with never replaces it.
StoreLoad load_store_file(const std::filesystem::path& path, std::string_view what,
                          const std::function<void(const std::string& content)>& parse);

// The renaming step alone, for a store that reads and judges its file itself (the settings, the
// database). `why` ends the WARNING line when it is not empty. Each existing companion file
// (path + suffix, "-wal") goes aside with it, under the new name + suffix, before the file itself.
// `aside`, when given, receives the new name.
StoreLoad keep_store_aside(const std::filesystem::path& path, std::string_view what, std::string_view why = {},
                           std::span<const char* const> companions = {}, std::filesystem::path* aside = nullptr);

// Keeps `content` (the stored file as it was read) beside `path` as "<name>.bad-<YYYYmmdd-HHMMSS>",
// written as a copy (atomically, 0600) while `path` itself stays, with a WARNING line that ends in
// `why`. Returns the copy's name. When no copy can be made, `path` is held (never written in this
// run, so that its content is not lost) and nothing is returned.
std::optional<std::filesystem::path> copy_store_aside(const std::filesystem::path& path, std::string_view content,
                                                      std::string_view what, std::string_view why);

// A reading error's text without the piece of the file that a parse error quotes ("last read:
// ..."), which may be part of a password.
std::string store_error_text(std::string_view error);

// Temporary files of saves (atomic_write_file's ".<name>.tmp-<pid>-<random>", the feed's
// ".nzb-download-<pid>-<random>", and the older ".<name>.tmp-<random>") in `dir`, not in its
// subfolders, whose writer is no longer running: the process named in the file, or this process,
// whose own saves are over when it sweeps (at start, and after close_store_files). A file named
// by a live process other than this one is kept, unless `any_writer` (the factory reset, which has
// closed the stores: whatever is left holds data that is to go). Returns how many were removed;
// never throws.
int sweep_interrupted_saves(const std::filesystem::path& dir, bool any_writer = false);

}  // namespace nimbex
