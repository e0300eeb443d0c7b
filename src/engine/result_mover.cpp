// Moving the results out of the temporary folder.
#include <system_error>

#include <fmt/format.h>

#include "src/engine/archive_names.h"
#include "src/engine/usenet_downloader.h"
#include "src/utils/paths.h"

namespace nimbex {

namespace fs = std::filesystem;

std::string numbered_name(const std::string& name, unsigned long long k) {
    const std::string tag = fmt::format(" ({})", k);
    size_t dot = name.rfind('.');
    std::string stem = name, ext;
    if (dot != std::string::npos && dot != 0 && dot + 1 != name.size()) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    if (stem.size() + tag.size() + ext.size() <= paths::kMaxNameBytes) return stem + tag + ext;
    // Too long for the file system: the stem gives way, the counter and a short extension stay.
    if (ext.size() > 32) {
        stem = name;
        ext.clear();
    }
    return paths::utf8_byte_prefix(stem, paths::kMaxNameBytes - tag.size() - ext.size()) + tag + ext;
}

fs::path UsenetDownloader::_safe_dest(const fs::path& output_dir, const std::string& name) {
    fs::path first = output_dir / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(first, ec))) return first;
    for (unsigned long long counter = 1;; ++counter) {
        fs::path cand = output_dir / numbered_name(name, counter);
        if (!fs::exists(fs::symlink_status(cand, ec))) return cand;
    }
}

std::string move_to_free_name(const fs::path& item, const fs::path& dir, const LogFn& log) {
    const std::string name = item.filename().string();
    const fs::path dest = UsenetDownloader::_safe_dest(dir, name);
    std::string dest_name = dest.filename().string();
    if (dest_name != name) log(fmt::format("⚠ Duplikat: {} → {}", name, dest_name));
    paths::move_path(item, dest);
    return dest_name;
}

void UsenetDownloader::_cleanup_temp_dir(const fs::path& temp_dir) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(temp_dir, ec))) paths::remove_tree(temp_dir);
}

std::vector<std::string> UsenetDownloader::_move_results(const fs::path& temp_dir, const fs::path& output_dir,
                                                         const LogFn& log, bool keep_archives) {
    std::vector<std::string> moved_names;
    int skipped = 0;
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& item : entries) {
        std::string name = item.filename().string();
        auto st = fs::symlink_status(item, ec);
        if (!keep_archives && st.type() == fs::file_type::regular && archive_names::is_intermediate(name)) {
            std::error_code rm;
            if (fs::remove(item, rm)) ++skipped;
            continue;
        }
        // A hidden entry is delivered too, and named, since a file manager will not show it.
        if (name[0] == '.') log("ℹ Versteckte Datei übernommen: " + name);
        moved_names.push_back(move_to_free_name(item, output_dir, log));
    }
    if (skipped > 0) log(fmt::format("🗑 {} Zwischendatei(en) bereinigt.", skipped));
    std::error_code rm;
    if (!fs::remove(temp_dir, rm) || rm) paths::remove_tree(temp_dir);
    return moved_names;
}

}  // namespace nimbex
