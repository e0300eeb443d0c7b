// Forum posts of finished uploads: manual profiles get the post queued on the poster page,
// automatic ones are posted one after another on the "auto-post" worker through the same posting
// routine the poster page uses.
#include "src/automation/forum_engines/forum_poster.h"
#include "src/app/app_controller.h"
#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/engine/processor_stages.h"
#include "src/utils/paths.h"
#include "src/utils/text_format.h"

namespace nimbex {

// Turns an upload task into a flat set of post fields and routes it by the mode of each enabled
// profile. The fields are built once, so all profiles of an upload get the same text and date. The
// worker receives copies of the fields and profiles and never touches the task or the controller.
// All it writes back is the time of a successful post, merged into the current profile list.
Json AppController::forum_post_data(const UploadTask& task) const {
    const std::string title = task.original_name;
    std::string filename = paths::name(task.source_path);
    // A path without a last component has no name to offer, so the title stands in.
    if (filename.empty()) filename = title;
    const std::string header = task._header_name().value_or(title);
    // The groups the upload went to: the task's own, else the setting's.
    const auto groups = ProcessorStages::_resolve_newsgroups(
        task.newsgroups, _config->get("newsgroups", Json("alt.binaries.boneless")));
    std::string newsgroup;
    // Joins with commas and no spaces: a.b and c.d become "a.b,c.d", and no groups give an empty
    // text.
    for (const auto& g : groups) newsgroup += (newsgroup.empty() ? "" : ",") + g;
    Json d = Json::object();
    d["title"] = title;
    d["filename"] = filename;
    d["password"] = task._password().value_or("");
    d["header"] = header;
    d["filesize"] = _format_size(static_cast<double>(task.file_size));
    d["nzb_name"] = header + ".nzb";
    d["date"] = text::strftime_local("%Y-%m-%d %H:%M", text::now_epoch());
    d["newsgroup"] = newsgroup;
    d["description"] = "";
    d["nfo_content"] = "";
    return d;
}

// Profiles that are disabled or have a mode other than these two are passed over. Manual ones are
// announced by signal on the calling thread, before any automatic post is submitted.
void AppController::_trigger_auto_post(const UploadTaskPtr& task) {
    const Json profiles = _config->get("forum_profiles", Json::array());
    if (!profiles.is_array()) return;
    std::vector<Json> autos, manuals;
    for (const auto& p : profiles) {
        if (!p.is_object() || !forum_profile_enabled(p)) continue;
        const std::string mode = forum_profile_mode(p);
        if (mode == "auto") autos.push_back(p);
        if (mode == "manual") manuals.push_back(p);
    }
    if (autos.empty() && manuals.empty()) return;
    const Json data = forum_post_data(*task);
    for (const auto& p : manuals) {
        Q_EMIT forum_post_queued(data, p);
        controller_log().info("Post queued (manual): '{}' \u2192 {}", json_str(data, "title"), json_str(p, "name", "?"));
    }
    // One job takes all automatic profiles, which is what keeps their posts in sequence. It
    // captures by value because this function has returned by the time it runs.
    if (!autos.empty())
        submit_worker("auto-post", [shared = _shared, data, autos] { post_to_forums(shared, data, autos); });
}

// A failure ends only its own profile and the loop moves on; a stop ends the whole run.
void AppController::post_to_forums(const SharedPtr& shared, const Json& post_data, const std::vector<Json>& profiles) {
    for (const Json& profile : profiles) {
        if (shared->stop.is_set()) return;
        const std::string name = json_str(profile, "name", "?");
        ForumPostOptions opt;
        opt.require_forum_id = true;
        opt.should_stop = [shared] { return shared->stop.is_set(); };
        // The callback returns true when the full time was slept and false when a stop cut it
        // short, hence the negated wait. A sleep function set in the timing replaces it.
        opt.sleep = shared->timing.forum_sleep
                        ? shared->timing.forum_sleep
                        : std::function<bool(double)>([shared](double s) { return !shared->stop.wait_seconds(s); });
        opt.before_wait = [name](const std::string& secs) {
            controller_log().info("Auto-Post '{}': Waiting {}s (anti-spam)...", name, secs);
        };
        const ForumPostOutcome out = post_to_forum(profile, post_data, shared->config, opt);
        switch (out.status) {
            case ForumPostStatus::Posted: {
                controller_log().info("Auto-Post '{}': \u2705 Thread posted \u2192 {}", name, out.thread_url.value_or("OK"));
                const std::string when = text::strftime_local("%d.%m.%Y %H:%M", text::now_epoch());
                // Written by id into the list as it stands now: edits made on the poster page
                // while this thread waited are kept.
                shared->config->modify("forum_profiles", [&](Json& list) {
                    if (!list.is_array()) return;
                    for (auto& p : list) {
                        // A profile with an id is found by it even if it was renamed during the
                        // wait. One without an id must be equal in every field, so an edited one
                        // gets no date. If the profile was deleted, nothing matches and the list
                        // stays as it is.
                        const bool same = profile.contains("id") ? (p.is_object() && p.contains("id") && p["id"] == profile["id"])
                                                                  : p == profile;
                        if (same) {
                            p["last_post"] = when;
                            break;
                        }
                    }
                });
                break;
            }
            case ForumPostStatus::NoForumId: controller_log().warning("Auto-Post '{}': No forum ID in URL.", name); break;
            case ForumPostStatus::LoginFailed:
                controller_log().warning("Auto-Post '{}': Login failed \u2014 {}", name, out.message);
                break;
            case ForumPostStatus::PostFailed: controller_log().warning("Auto-Post '{}': \u274C {}", name, out.message); break;
            // Returns instead of breaking, since the stop holds for the remaining profiles too.
            case ForumPostStatus::Stopped: controller_log().info("Auto-Post '{}': stopped at shutdown.", name); return;
            case ForumPostStatus::Error: controller_log().error("Auto-Post '{}': Error \u2014 {}", name, out.message); break;
        }
    }
}

}  // namespace nimbex
