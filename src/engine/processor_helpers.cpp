// Processor: per-task helpers (provider, password, header name, size, fingerprint) and the
// inject and cleanup steps around packing and upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>


#include <fmt/format.h>

#include "src/automation/auto_cleanup.h"
#include "src/automation/auto_inject.h"
#include "src/core/logging_manager.h"
#include "src/engine/processor.h"
#include "src/utils/data_stores.h"
#include "src/utils/header_generator.h"
#include "src/utils/instance_folder.h"
#include "src/utils/os_error.h"
#include "src/utils/password_generator.h"
#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
#include "src/utils/sha256.h"
#include "src/utils/store_file.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

bool truthy(const Json& v, bool def) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_discarded()) return def;
    return !v.empty();
}

// Regular files below `root` (links to files followed, links to folders not), as paths relative
// to root. Folders that cannot be listed are skipped.
void walk_files(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(root / rel, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::path child = rel / it->path().filename();
        std::error_code sec;
        const auto lst = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_symlink(lst)) {
            if (fs::is_regular_file(fs::status(it->path(), sec)) && !sec) out.push_back(child);
        } else if (fs::is_directory(lst)) {
            walk_files(root, child, out);
        } else if (fs::is_regular_file(lst)) {
            out.push_back(child);
        }
    }
}

// Component by component, each as a string of code points (byte order of UTF-8).
bool component_less(const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// Feeds a whole file in blocks; false on any read error.
bool feed_file(Sha256& sha, const fs::path& p, size_t block) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const int err = sha.feed_fd(fd, block);
    ::close(fd);
    return err == 0;
}

// <base>/kept, made when missing: private when the base is one of ours, else like the folders of
// a base the user chose.
fs::path make_kept_dir(const fs::path& base, bool own_base) {
    const fs::path kept = base / stores::KEPT_VOLUMES.within;
    if (own_base) {
        ensure_private_dir(kept);
    } else {
        std::error_code ec;
        fs::create_directories(kept, ec);
        if (ec) throw OsError(ec.value(), kept.string());
    }
    return kept;
}

// The log tail that names the file holding the kept volumes' password.
std::string password_note(const fs::path& file) {
    std::string note = "; their password is in ";
    note += file.native();
    return note;
}

// Writes the password of kept volumes beside them (0600); the log tail naming the file, or empty
// when it could not be written (a warning says so; the password itself is never logged). After a
// factory reset, which deleted every such file, none is written again.
std::string record_kept_password(const UploadTask& task, const fs::path& folder, const std::string& password) {
    if (password.empty()) return {};
    const fs::path file = folder / Processor::KEPT_PASSWORD_FILE;
    try {
        write_while_stores_open([&] { atomic_write_file(file, password + "\n", 0600); });
    } catch (const std::exception& e) {
        processor_log().warning("Task #{}: the archive password could not be kept beside the volumes: {}", task.id,
                                e.what());
        return {};
    }
    return password_note(file);
}

std::string kept_name(const UploadTask& task) {
    return paths::safe_component(task.original_name).value_or("task_" + std::to_string(task.id));
}

std::vector<std::string> string_list(const Json& v, const char* key) {
    if (v.is_null()) return {};
    if (!v.is_array()) throw std::runtime_error(fmt::format("Setting {} is not a list.", key));
    std::vector<std::string> out;
    for (const auto& e : v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}
}  // namespace

bool Processor::_config_flag(std::string_view key, bool def) const {
    const Json v = _get_config(key, def);
    return v.is_null() ? def : truthy(v, def);
}

// ---------------------------------------------------------------- provider, password, header

std::optional<Json> Processor::_get_primary_provider() const {
    const Json providers = _get_config("providers", Json::array());
    if (!providers.is_array() || providers.empty()) return std::nullopt;
    static const std::set<std::string> upload_usages{"upload", "Upload", "both", "Beides"};
    for (const auto& record : providers) {
        if (!record.is_object()) throw std::runtime_error("A provider entry in the settings is not a record.");
        if (record.contains("enabled") && !truthy(record["enabled"], true)) continue;
        const Json usage = record.contains("usage") ? record["usage"] : Json("both");
        if (usage.is_string() && upload_usages.count(usage.get<std::string>())) return record;  // a copy
    }
    return std::nullopt;
}

std::string Processor::_generate_password() const {
    const Json mode = _get_config("password_mode", "auto");
    if (mode.is_string() && mode.get<std::string>() == "manual") {
        const Json manual = _get_config("manual_password", "");
        const std::string pw = PasswordGenerator::manual(manual.is_string() ? manual.get<std::string>() : "");
        if (!pw.empty()) return pw;
        processor_log().warning("Manual password is empty — falling back to auto-generated password");
    }
    const Json length = _get_config("pw_auto_length", 16);
    const int len = length.is_number() ? static_cast<int>(std::clamp(length.get<double>(), -1e6, 1e6)) : 16;
    return PasswordGenerator::auto_(len, _config_flag("pw_auto_letters", true), _config_flag("pw_auto_digits", true),
                                    _config_flag("pw_auto_special", false));
}

std::string Processor::_generate_header() const { return HeaderGenerator::generate(); }

// ---------------------------------------------------------------- size and fingerprint

long long Processor::_get_source_size(const fs::path& path) const {
    if (paths::is_file(path)) {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        if (ec) throw OsError(ec.value(), path.string());
        return static_cast<long long>(size);
    }
    std::vector<fs::path> files;
    walk_files(path, {}, files);
    long long total = 0;
    for (const auto& rel : files) {
        std::error_code ec;
        const auto size = fs::file_size(path / rel, ec);
        if (ec) throw OsError(ec.value(), (path / rel).string());
        total += static_cast<long long>(size);
    }
    return total;
}

std::string Processor::_compute_hash(const fs::path& path) const {
    Sha256 sha;
    if (!paths::is_dir(path)) {
        if (!feed_file(sha, path, _HASH_BUF)) return "";
        return sha.hex();
    }
    // A folder: every file's relative path and size, then the content of the first file, so
    // two folders that only share a name and a first file do not match.
    std::vector<fs::path> files;
    walk_files(path, {}, files);
    if (files.empty()) return "";
    std::sort(files.begin(), files.end(), component_less);
    for (const auto& rel : files) {
        std::error_code ec;
        const auto size = fs::file_size(path / rel, ec);
        if (ec) return "";
        sha.update(rel.generic_string());
        sha.update(std::string_view("\0", 1));
        sha.update(std::to_string(size));
        sha.update(std::string_view("\n", 1));
    }
    if (!feed_file(sha, path / files.front(), _HASH_BUF)) return "";
    return sha.hex();
}

// ---------------------------------------------------------------- inject and cleanup

std::vector<fs::path> Processor::_auto_inject(const UploadTask& task, const fs::path& temp_dir) {
    if (!_config) return {};
    std::vector<std::string> all;
    for (const char* key : {"auto_inject_files", "include_files"}) {
        for (auto& entry : string_list(_get_config(key, Json::array()), key))
            if (std::find(all.begin(), all.end(), entry) == all.end()) all.push_back(std::move(entry));
    }
    if (all.empty()) return {};
    const AutoInject injector(all);
    if (injector.files().empty()) return {};
    fs::path dest;
    if (paths::is_dir(task.source_path)) {
        dest = task.source_path;
    } else {
        // Never into the user's folder beside a single file: the copies go into the working
        // folder and are packed from there together with the file.
        if (temp_dir.empty()) throw std::runtime_error("No working folder for the inject files.");
        dest = temp_dir / "inject";
        ensure_private_dir(dest);
    }
    std::vector<fs::path> injected = injector.inject(dest);
    if (!injected.empty())
        processor_log().info("Task #{}: {} Beilage-Datei(en) hinzugefügt.", task.id, injected.size());
    return injected;
}

bool Processor::_move_to_kept(const UploadTask& task, const std::vector<fs::path>& files, const fs::path& work_dir,
                              const std::string& password) {
    std::vector<fs::path> present;
    for (const auto& f : files)
        if (paths::is_file(f)) present.push_back(f);
    if (present.empty()) return true;
    bool ok = true;
    try {
        const fs::path base = _base_temp_dir();
        const fs::path kept = make_kept_dir(base, base == _data_dir() / stores::KEPT_VOLUMES.name);
        const std::string name = kept_name(task);
        // A second upload of the same name keeps its own folder ("name (2)").
        fs::path dest;
        for (int attempt = 0; attempt < 100; ++attempt) {
            dest = paths::unique_path(kept, name, "");
            if (::mkdir(dest.c_str(), 0700) == 0) break;
            if (errno != EEXIST) throw OsError::from_errno(dest);
            dest.clear();
        }
        if (dest.empty()) throw OsError(EEXIST, (kept / name).string());
        // Each file on its own: one that cannot be moved does not hold back the others.
        for (const auto& f : present) {
            try {
                paths::move_path(f, dest / f.filename());
            } catch (const std::exception& e) {
                processor_log().warning("Task #{}: could not keep {}: {}", task.id, paths::name(f), e.what());
                ok = false;
            }
        }
        processor_log().info("Task #{}: archives kept in {}{}", task.id, dest.string(),
                             record_kept_password(task, dest, password));
    } catch (const std::exception& e) {
        processor_log().warning("Task #{}: archives could not be kept: {}", task.id, e.what());
        ok = false;
    }
    // Nothing the user is to keep goes with the working folder.
    if (!ok) _set_work_dir_aside(task, work_dir, password);
    return ok;
}

void Processor::_set_work_dir_aside(const UploadTask& task, const fs::path& work_dir, const std::string& password) {
    struct stat st {};
    if (work_dir.empty() || ::lstat(work_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // The password travels with the folder's volumes.
    const bool password_kept = !record_kept_password(task, work_dir, password).empty();
    const auto note = [&](const fs::path& folder) {
        return password_kept ? password_note(folder / KEPT_PASSWORD_FILE) : std::string();
    };
    // Beside this instance's folder, on the same file system: a rename, which needs no room.
    fs::path base = work_dir.parent_path();
    {
        std::lock_guard lk(_work_mutex);
        for (const auto& [b, inst] : _instances)
            if (inst->path() == base) base = b;
    }
    try {
        const bool own_base = base == _ram_root() || base == _data_dir() / stores::KEPT_VOLUMES.name;
        const fs::path kept = make_kept_dir(base, own_base);
        const std::string name = kept_name(task);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path dest = paths::unique_path(kept, name, "");
            try {
                paths::rename_noreplace(work_dir, dest);
                processor_log().warning("Task #{}: the files that could not be kept are in {}{}", task.id,
                                        dest.string(), note(dest));
                return;
            } catch (const OsError& e) {
                if (e.err() != EEXIST) throw;
            }
        }
        throw OsError(EEXIST, (kept / name).string());
    } catch (const std::exception& e) {
        std::lock_guard lk(_work_mutex);
        _spared.insert(work_dir);
        processor_log().error("Task #{}: working folder left in place until the program ends: {} ({}){}", task.id,
                              work_dir.string(), e.what(), note(work_dir));
    }
}

void Processor::_cleanup(const fs::path& temp_dir, const UploadTask& task, const std::vector<fs::path>& archive_parts,
                         const std::vector<fs::path>& par_files) {
    const bool delete_originals = _config_flag("cleanup_originals", false);
    const AutoCleanup cleanup(delete_originals);
    std::vector<fs::path> files = archive_parts;
    files.insert(files.end(), par_files.begin(), par_files.end());
    if (_config_flag("cleanup_archives", true))
        cleanup.cleanup_archives(files);
    else
        _move_to_kept(task, files, temp_dir);
    if (delete_originals) cleanup.cleanup_originals(task.source_path);
    _cleanup_temp(temp_dir);
}

}  // namespace nimbex
