/*
 * Converts backup sources and history between stored JSON and structs, and answers questions about
 * them: which provider to use, which source is due, which backups near the end of their retention.
 * Readers replace or drop unusable values instead of failing, and writers produce a form the
 * readers accept. Times are naive seconds, so `now` and the stored dates must be on the same
 * clock.
 */
#include "src/engine/backup_records.h"

#include <cmath>

#include <fmt/format.h>

#include "src/utils/paths.h"
#include "src/utils/random_choice.h"
#include "src/utils/text_format.h"

namespace nimbex::backup {

// A linear search, as the vector keeps insertion order. The pointer refers into that vector, so a
// later put or erase may invalidate it.
HistoryEntry* History::find(const std::string& name) {
    for (auto& [n, e] : _items)
        if (n == name) return &e;
    return nullptr;
}

const HistoryEntry* History::find(const std::string& name) const {
    // Casting const away is sound because the other overload changes nothing.
    return const_cast<History*>(this)->find(name);
}

void History::put(const std::string& name, HistoryEntry entry) {
    // Overwriting in place keeps names unique, which lets erase stop at the first match.
    if (auto* e = find(name)) {
        *e = std::move(entry);
    } else {
        _items.emplace_back(name, std::move(entry));
    }
}

bool History::erase(const std::string& name) {
    for (auto it = _items.begin(); it != _items.end(); ++it) {
        if (it->first == name) {
            _items.erase(it);
            return true;
        }
    }
    return false;
}

namespace {

// A value of the wrong type counts as missing.
std::string str_field(const Json& rec, const char* key, const std::string& def) {
    auto it = rec.find(key);
    return it != rec.end() && it->is_string() ? it->get<std::string>() : def;
}

}  // namespace

std::vector<Source> sources_from_json(const Json& stored, std::vector<std::string>* warnings) {
    std::vector<Source> out;
    auto warn = [&](std::string w) {
        if (warnings) warnings->push_back(std::move(w));
    };
    // A setting that was never stored is normal, so it gives an empty list without a warning.
    if (stored.is_null()) return out;
    if (!stored.is_array()) {
        warn("backup_sources is not a list; ignored");
        return out;
    }
    size_t index = 0;
    for (const auto& el : stored) {
        // Raised before any `continue`, so warnings count entries from 1, including the dropped
        // ones.
        ++index;
        Source s;
        if (el.is_string()) {
            s.path = el.get<std::string>();  // oldest form: a folder path with the seven defaults
        } else if (el.is_object() && el.contains("path") && el["path"].is_string()) {
            s.path = el["path"].get<std::string>();
            // The default passed in is the member's own initial value, so the defaults live only
            // in Source.
            s.schedule = str_field(el, "schedule", s.schedule);
            s.last_backup = str_field(el, "last_backup", s.last_backup);
            s.mode = str_field(el, "mode", s.mode);
            s.type = str_field(el, "type", s.type);
            s.compression = str_field(el, "compression", s.compression);
            if (auto it = el.find("volume_mb"); it != el.end()) s.volume_mb = json_as_int(*it).value_or(s.volume_mb);
            // An empty object leaves the pointer null. source_to_json writes a null snapshot as an
            // empty object, so "no baseline" survives a round trip.
            if (auto it = el.find("snapshot"); it != el.end() && it->is_object() && !it->empty())
                s.snapshot = std::make_shared<const Snapshot>(snapshot_from_json(*it));
            if (auto it = el.find("has_changes"); it != el.end() && it->is_boolean()) s.has_changes = it->get<bool>();
            if (auto it = el.find("changed_subs"); it != el.end() && it->is_array())
                for (const auto& sub : *it)
                    if (sub.is_string()) s.changed_subs.push_back(sub.get<std::string>());
            s.change_count = json_int(el, "change_count", 0);
        } else {
            warn(fmt::format("backup_sources entry {} is neither a folder path nor a record with a path; ignored", index));
            continue;
        }
        // Checked after both branches, so it covers plain strings and records alike.
        if (s.path.empty()) {
            warn(fmt::format("backup_sources entry {} has an empty path; ignored", index));
            continue;
        }
        out.push_back(std::move(s));
    }
    return out;
}

Json source_to_json(const Source& s) {
    // Starts as an explicit array, so that no changes are stored as [] and not as null.
    Json subs = Json::array();
    for (const auto& c : s.changed_subs) subs.push_back(c);
    return Json{{"path", s.path},
                {"schedule", s.schedule},
                {"last_backup", s.last_backup},
                {"mode", s.mode},
                {"type", s.type},
                {"compression", s.compression},
                {"volume_mb", s.volume_mb},
                {"snapshot", s.snapshot ? snapshot_to_json(*s.snapshot) : Json::object()},
                {"has_changes", s.has_changes},
                {"changed_subs", std::move(subs)},
                {"change_count", s.change_count}};
}

Json sources_to_json(const std::vector<Source>& sources) {
    Json out = Json::array();
    for (const auto& s : sources) out.push_back(source_to_json(s));
    return out;
}

History history_from_json(const Json& stored, std::vector<std::string>* warnings) {
    History h;
    if (stored.is_null()) return h;
    if (!stored.is_object()) {
        if (warnings) warnings->push_back("backup_history is not a mapping; ignored");
        return h;
    }
    for (const auto& [name, rec] : stored.items()) {
        if (!rec.is_object()) {
            if (warnings) warnings->push_back(fmt::format("backup_history entry '{}' is not a record; ignored", name));
            continue;
        }
        HistoryEntry e;
        // Missing or non-text fields stay unset and the entry is kept; history_to_json then leaves
        // those keys out again.
        if (auto it = rec.find("date"); it != rec.end() && it->is_string()) e.date = it->get<std::string>();
        if (auto it = rec.find("nzb"); it != rec.end() && it->is_string()) e.nzb = it->get<std::string>();
        e.muted = json_bool(rec, "muted", false);
        h.put(name, std::move(e));
    }
    return h;
}

Json history_to_json(const History& history) {
    Json out = Json::object();
    for (const auto& [name, e] : history.items()) {
        Json rec = Json::object();
        if (e.date) rec["date"] = *e.date;
        if (e.nzb) rec["nzb"] = *e.nzb;
        rec["muted"] = e.muted;
        out[name] = std::move(rec);
    }
    return out;
}

int compression_level(const std::string& compression) {
    if (compression == COMP_NONE) return 0;
    if (compression == COMP_ULTRA) return 9;
    return 5;
}

namespace {

std::optional<Json> first_serving(const Json& providers, std::initializer_list<const char*> usages) {
    if (!providers.is_array()) return std::nullopt;
    // Order in the provider list decides, not the order of the usage words. The match is returned
    // as a copy, so it does not depend on `providers` staying alive.
    for (const auto& p : providers) {
        if (!p.is_object()) continue;
        auto it = p.find("usage");
        const std::string usage = it == p.end() ? "both" : it->is_string() ? it->get<std::string>() : std::string();
        for (const char* u : usages)
            if (usage == u) return p;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Json> upload_provider(const Json& providers) {
    return first_serving(providers, {"Upload", "Beides", "upload", "both"});
}

std::optional<Json> download_provider(const Json& providers) {
    return first_serving(providers, {"Download", "Beides", "download", "both"});
}

std::optional<double> schedule_interval(const std::string& schedule) {
    if (schedule == SCHED_24H) return 24 * 3600.0;
    if (schedule == SCHED_WEEKLY) return 7 * 86400.0;
    // A month is a fixed 30 days, whatever the calendar says.
    if (schedule == SCHED_MONTHLY) return 30 * 86400.0;
    return std::nullopt;
}

bool schedule_due(const Source& source, double now) {
    const auto interval = schedule_interval(source.schedule);
    if (!interval) return false;
    if (source.last_backup.empty()) return true;
    const auto last = text::parse_iso_naive(source.last_backup);
    // An unreadable date counts as due, so a damaged record leads to a backup and not to silence.
    if (!last) return true;
    // Reaching the interval exactly is enough: "Alle 24h" is due at 86400 seconds. A last backup
    // dated after `now` gives a negative age and is not due.
    return !(now - *last < *interval);
}

std::vector<RetentionNotice> retention_notices(const History& history, long long retention_days, double now) {
    std::vector<RetentionNotice> out;
    const double retention = static_cast<double>(retention_days) * 86400.0;
    // Notices begin 30 days before the limit: with 100 days of retention, from age 70. With less
    // than 30 days of retention the threshold is negative, so even a fresh backup gets one.
    const double threshold = retention - 30 * 86400.0;
    for (const auto& [name, e] : history.items()) {
        if (e.muted || !e.date) continue;
        const auto date = text::parse_iso_naive(*e.date);
        if (!date) continue;
        const double age = now - *date;
        if (age < threshold) continue;
        // Truncation goes toward zero on both sides of the limit. With 100 days of retention, age
        // 70 gives 30 days left and age 102.5 gives -2, reported as expired for 2 days. A
        // remainder under one day gives 0 and takes the expired branch.
        const long long d = static_cast<long long>(std::trunc((retention - age) / 86400.0));
        RetentionNotice n;
        n.name = name;
        if (d <= 0) {
            n.expired = true;
            n.days = -d;
            n.nzb = e.nzb.value_or("?");
        } else {
            n.days = d;
            n.backup_date = text::strftime_naive("%d.%m.%Y", *date);
        }
        out.push_back(std::move(n));
    }
    return out;
}

long long days_left(double backup_naive, double now, long long retention_days) {
    // Rounds the age down, not the remainder as retention_notices does, so the two can differ by
    // one: at age 75.5 of 100 this gives 25, the notice 24. Negative once retention has passed.
    return retention_days - text::floor_days(now - backup_naive);
}

std::optional<std::string> unit_name(const std::string& folder) {
    const std::string name = paths::name(folder);
    // A root folder has no last component, so it yields no unit name.
    if (name.empty()) return std::nullopt;
    return paths::safe_component(name);
}

std::string generate_password() { return random_choice::string_from(PASSWORD_ALPHABET, PASSWORD_LENGTH); }

}  // namespace nimbex::backup
