// Tidying after a finished download: the NZB renamed after its content (with the password tag)
// and junk files removed from what the run delivered.
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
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

// A password as it goes into the new name, and as the next import reads it back from there.
struct NamePassword {
    std::string written;
    std::string read;
};

// The password of the stem's first "{{ }}" tag, found as detection reads the stem (decoded once)
// but taken as written there, so the new name carries exactly what the old one carried. A
// blank-only tag gives one blank, so the renamed NZB keeps a tag.
std::optional<NamePassword> tag_password(const std::string& stem) {
    const pwtags::Decoded d = pwtags::percent_decode_once(stem);
    const auto hits = pwtags::read(d.text, {pwtags::Form::DoubleBrace});
    if (hits.empty()) return std::nullopt;
    const pwtags::Hit& h = hits.front();
    if (h.pw_begin == h.pw_end) return NamePassword{" ", ""};
    const size_t b = d.raw_at(h.pw_begin), e = d.raw_at(h.pw_end);
    return NamePassword{stem.substr(b, e - b), d.text.substr(h.pw_begin, h.pw_end - h.pw_begin)};
}

// The job's own password: the name carries it as it is.
NamePassword job_password(const std::string& pw) {
    const size_t b = pw.find_first_not_of(' '), e = pw.find_last_not_of(' ');
    return {pw, b == std::string::npos ? "" : pw.substr(b, e - b + 1)};
}

std::string clean_content_name(const std::string& content) {
    std::string out;
    for (char c : content) {
        if (c == '(' || c == ')') continue;
        out += std::string_view("<>:/\\|?*\"").find(c) != std::string_view::npos ? '_' : c;
    }
    return text::trim(paths::replace_controls(out));
}

// The NZB's new name: the base, with the password tag when there is a password. A rename never
// makes a tag: when the base's own text would read as one (as written or decoded), its tags go;
// a password no file name can carry, or that would read back as another, refuses the rename.
std::string renamed_nzb_name(const std::string& base, const std::optional<NamePassword>& pw) {
    const bool unfit = pw && (pw->written.find_first_of("/\\") != std::string::npos ||
                              paths::replace_controls(pw->written) != pw->written);
    if (unfit) throw std::invalid_argument("the password holds a separator or a control character");
    auto build = [&](const std::string& b) {
        return pw ? NZBHandler::tagged_name(b + ".nzb", pw->written) : b + ".nzb";
    };
    auto reads_back = [&](const std::string& name) {
        const std::string stem = paths::stem(name);
        if (!pw) return pwtags::tag_spans(stem).empty();
        const pwtags::Found found = pwtags::first_password(stem);
        return found.any && found.password == pw->read;
    };
    std::string name = build(base);
    if (!reads_back(name)) {
        const std::string plain = text::trim(pwtags::strip(base));
        if (plain.empty()) throw std::invalid_argument("the name holds nothing but password tags");
        name = build(plain);
    }
    if (!reads_back(name)) throw std::invalid_argument("the password would not read back from the file name");
    return name;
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
    // Both bases are names as written: nothing decoded becomes part of a file name.
    const std::string base =
        task.rename_nzb ? clean_content_name(content_name) : text::trim(strip_password_tags(stem));
    if (base.empty()) return;
    const std::optional<NamePassword> password =
        !task.password.empty() ? std::optional(job_password(task.password)) : tag_password(stem);
    try {
        const std::string new_name = renamed_nzb_name(base, task.nzb_password ? password : std::nullopt);
        // The new name stays in the NZB's own folder.
        const fs::path folder = nzb.parent_path();
        auto inside = [&](const std::string& name) {
            const auto p = paths::join_inside(folder, name);
            if (!p) throw std::invalid_argument("the name cannot be a file name");
            return *p;
        };
        fs::path target = inside(new_name);
        if (target == nzb) return;
        const std::string t_stem = paths::stem(new_name), t_ext = paths::suffix(new_name);
        for (unsigned long long n = 1;; ++n) {
            try {
                paths::rename_noreplace(nzb, target);
                break;
            } catch (const OsError& e) {
                if (e.err() != EEXIST) throw;
            }
            target = inside(t_stem + " (" + std::to_string(n) + ")" + t_ext);
        }
        // The page log never shows the password itself.
        std::string shown = target.filename().string();
        if (task.nzb_password && password && !text::trim(password->written).empty())
            if (const size_t p = shown.find(password->written); p != std::string::npos)
                shown.replace(p, password->written.size(), _mask_pw(password->written));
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
