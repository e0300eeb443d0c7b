// Split-archive name repair: the volumes of one 7-Zip or RAR set get one common stem.
#include <algorithm>

#include <fmt/format.h>

#include "src/core/logging_manager.h"
#include "src/engine/archive_names.h"
#include "src/engine/usenet_downloader.h"
#include "src/utils/os_error.h"
#include "src/utils/paths.h"

namespace nimbex {

namespace fs = std::filesystem;

namespace {

struct Volume {
    unsigned long long number;
    fs::path path;
};

using SplitFn = std::optional<archive_names::VolumeEnding> (*)(std::string_view);

// One pass over one kind of volume.
std::vector<fs::path> fix_kind(const std::vector<fs::path>& files, SplitFn split, int width, const char* infix,
                               const char* tail, const char* summary, const LogFn& log) {
    std::vector<Volume> parts;
    std::vector<fs::path> updated;
    for (const auto& f : files) {
        std::string name = f.filename().string();
        auto v = split(name);
        // Any number of up to 18 digits fits in unsigned long long, so stoull cannot overflow; a
        // file with a longer one passes through unrenamed.
        if (v && v->digits.size() <= 18) {
            parts.push_back({std::stoull(std::string(v->digits)), f});
        } else {
            updated.push_back(f);
        }
    }
    // A lone volume has no other to agree with, so it keeps its name.
    if (parts.size() < 2) {
        for (auto& p : parts) updated.push_back(p.path);
        return updated;
    }
    // The lowest-numbered volume gives the stem for all the others; among equal numbers the one
    // listed first comes first.
    std::stable_sort(parts.begin(), parts.end(), [](const Volume& a, const Volume& b) { return a.number < b.number; });
    const std::string first_name = parts.front().path.filename().string();
    const std::string first_base(split(first_name)->base);
    int renamed = 0;
    for (const auto& p : parts) {
        // The width is a minimum: with the stem "abc", number 7 becomes "abc.7z.007" or
        // "abc.part07.rar", and RAR number 100 becomes "abc.part100.rar".
        std::string target = fmt::format("{}{}{:0{}}{}", first_base, infix, p.number, width, tail);
        fs::path new_name = p.path.parent_path() / target;
        if (p.path.filename().string() == target) {
            updated.push_back(p.path);
            continue;
        }
        // A failed rename does not stop the pass: the old path goes into the result, so the list
        // still names every volume.
        auto keep_old = [&](const std::exception& e) {
            download_log().warning("Rename {} → {}: {}", p.path.filename().string(), new_name.filename().string(),
                                   e.what());
            updated.push_back(p.path);
        };
        try {
            paths::rename_noreplace(p.path, new_name);
            ++renamed;
            updated.push_back(new_name);
        } catch (const OsError& e) {
            keep_old(e);
        } catch (const fs::filesystem_error& e) {
            keep_old(e);
        }
    }
    // The summary is a format string chosen at run time; its placeholders take the number of
    // renamed files, then the stem.
    if (renamed > 0) log(fmt::format(fmt::runtime(summary), renamed, first_base));
    return updated;
}

}  // namespace

// The second pass works on the first one's result, so the returned list carries the new paths of
// both kinds. Each pass puts the files it does not handle first, in their given order, and its
// volumes after them by number.
std::vector<fs::path> UsenetDownloader::_fix_split_names(const std::vector<fs::path>& files, const LogFn& log) {
    auto pass1 = fix_kind(files, archive_names::split_7z_volume, 3, ".7z.", "", "🔄 {} Split-Parts umbenannt (→ {}.7z.*)",
                          log);
    return fix_kind(pass1, archive_names::split_rar_part, 2, ".part", ".rar",
                    "🔄 {} RAR-Parts umbenannt (→ {}.part*.rar)", log);
}

}  // namespace nimbex
