// Tidying after a finished download: the NZB renamed after its content (with the password tag)
// and junk files removed from what the run delivered.
#include <functional>
#include <set>
#include <system_error>

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/engine/password_detect.h"
#include "src/gui/tabs/download_tab.h"
#include "src/gui/tabs/download_tab_util.h"
#include "src/utils/nzb_handler.h"
#include "src/utils/os_error.h"
#include "src/utils/password_tags.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"
#include "src/gui/plural.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

// The password of the stem's first "{{ }}" tag, as the reader finds it; a blank-only tag gives one
// blank, so the renamed NZB keeps a tag.
std::string tag_password(const std::string& stem) {
    const std::string decoded = pwtags::percent_decode_once(stem).text;
    const auto hits = pwtags::read(decoded, {pwtags::Form::DoubleBrace});
    if (hits.empty()) return "";
    const std::string inner = decoded.substr(hits.front().pw_begin, hits.front().pw_end - hits.front().pw_begin);
    return inner.empty() ? " " : inner;
}

std::string clean_content_name(const std::string& content) {
    std::string out;
    for (char c : content) {
        if (c == '(' || c == ')') continue;
        out += std::string_view("<>:/\\|?*\"").find(c) != std::string_view::npos ? '_' : c;
    }
    return text::trim(out);
}

// A file counts as junk by its extension: from the last dot on, lower-cased; a name whose only
// dot leads it, or that ends in a dot, has none.
bool is_junk_name(const std::string& name, const std::set<std::string>& extensions) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
    return extensions.count(text::lower(name.substr(dot))) > 0;
}

}  // namespace

void DownloadTab::_rename_nzb_to_content(const DownloadTask& task, const std::string& content_name) {
    const fs::path nzb = task.nzb;
    if (task.nzb.empty() || !paths::is_file(nzb)) return;
    if (!task.rename_nzb && !task.nzb_password) return;
    const std::string stem = paths::stem(nzb);
    const std::string base =
        task.rename_nzb ? clean_content_name(content_name) : text::trim(strip_password_tags(stem));
    if (base.empty()) return;
    const std::string password = !task.password.empty() ? task.password : tag_password(stem);
    try {
        std::string new_name;
        if (task.nzb_password && !password.empty()) {
            // A file name can carry neither a separator nor NUL.
            if (password.find('/') != std::string::npos || password.find('\0') != std::string::npos)
                throw std::invalid_argument("the password holds \"/\" or NUL and cannot be part of a file name");
            new_name = NZBHandler::tagged_name(fs::path(base + ".nzb"), password);
        } else {
            new_name = base + ".nzb";
        }
        fs::path target = nzb.parent_path() / new_name;
        if (target == nzb) return;
        const std::string t_stem = paths::stem(new_name), t_ext = paths::suffix(new_name);
        for (unsigned long long n = 1;; ++n) {
            try {
                paths::rename_noreplace(nzb, target);
                break;
            } catch (const OsError& e) {
                if (e.err() != EEXIST) throw;
            }
            target = nzb.parent_path() / (t_stem + " (" + std::to_string(n) + ")" + t_ext);
        }
        // The page log never shows the password itself.
        std::string shown = target.filename().string();
        if (!text::trim(password).empty())
            if (const size_t p = shown.find(password); p != std::string::npos)
                shown.replace(p, password.size(), _mask_pw(password));
        _log(_t("dl.nzb_renamed", {{"name", shown}}));
    } catch (const std::exception& e) {
        _log(_t("dl.nzb_rename_fail", {{"err", e.what()}}));
    }
}

void DownloadTab::_delete_junk_files(const fs::path& folder, const std::vector<std::string>& names,
                                     const fs::path& output_dir) {
    if (!_config) return;
    std::set<std::string> extensions;
    const Json stored = _config->get("dl_junk_extensions", Json::array({".txt", ".html", ".url", ".nfo", ".info"}));
    if (stored.is_array())
        for (const Json& e : stored)
            if (e.is_string()) extensions.insert(e.get<std::string>());
    if (extensions.count(".html")) extensions.insert(".htm");
    if (extensions.empty() || folder.empty()) return;
    const fs::path base = paths::normal(fs::absolute(output_dir));
    int deleted = 0;
    auto remove_one = [&](const fs::path& p) {
        std::error_code ec;
        if (fs::remove(p, ec) && !ec) {
            ++deleted;
            dl_tab_log().debug("Junk deleted: {}", p.filename().string());
        } else {
            dl_tab_log().debug("Failed to delete junk {}: {}", p.filename().string(), ec.message());
        }
    };
    // Walks one delivered entry; links are never followed (a link to a junk file goes itself).
    std::function<void(const fs::path&)> walk = [&](const fs::path& p) {
        std::error_code ec;
        const auto st = fs::symlink_status(p, ec);
        if (ec) return;
        if (fs::is_directory(st)) {
            std::vector<fs::path> children;
            for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
            for (const auto& c : children) walk(c);
            return;
        }
        if (!is_junk_name(p.filename().string(), extensions)) return;
        if (fs::is_regular_file(st) || (fs::is_symlink(st) && fs::is_regular_file(fs::status(p, ec)))) remove_one(p);
    };
    for (const std::string& name : names) {
        if (!paths::is_safe_component(name)) continue;
        const fs::path entry = paths::normal(fs::absolute(folder / name));
        // What the run delivered lies inside the job's output folder; nothing else is touched.
        if (!paths::is_inside(entry, base) || entry == base) continue;
        walk(entry);
    }
    if (deleted > 0) _log(_tn(ctx(), "dl.junk_deleted", deleted));
}

}  // namespace nimbex
