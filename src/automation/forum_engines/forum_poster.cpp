/*
 * Runs one forum post from a profile record to an outcome and turns failures into a status instead
 * of an exception. The checks of record, timer, engine name and address come first, so a bad
 * profile ends before a request is sent; then login, text filling, the wait and the post follow in
 * that order on one engine object. The stop flag is handed to the engine and asked again between
 * steps. Small helpers read profile and template fields with their defaults.
 */
#include "src/automation/forum_engines/forum_poster.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "src/automation/forum_engines/registry.h"
#include "src/core/config_manager.h"

namespace nimbex {

namespace {

// A profile field as text: the default when missing or null, text as stored, anything else as it
// reads (a password stored as a number still logs in).
std::string field_text(const Json& profile, const char* key, const std::string& def) {
    const auto it = profile.find(key);
    if (it == profile.end() || it->is_null()) return def;
    return json_value_text(*it);
}

bool default_sleep(double seconds, const std::function<bool()>& should_stop) {
    using namespace std::chrono;
    // A fixed end time on the steady clock: the slices do not add up their delays, and a change of
    // the system time has no effect.
    const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    if (!should_stop) {
        std::this_thread::sleep_until(until);
        return true;
    }
    // Short slices: a stop during a wait of up to ten minutes ends it at once.
    while (steady_clock::now() < until) {
        if (should_stop()) return false;
        // The last slice is cut to what remains: 250 ms become about 100, 100 and 50.
        std::this_thread::sleep_for(std::min<steady_clock::duration>(milliseconds(100), until - steady_clock::now()));
    }
    // A stop set during the last slice still counts as an interruption.
    return !should_stop();
}

}  // namespace

ForumPostOptions ForumPostOptions::stop_on(const Event& stop) {
    ForumPostOptions o;
    o.should_stop = [&stop] { return stop.is_set(); };
    // Inverted, because wait_seconds reports that the event was set while sleep must report a full
    // wait.
    o.sleep = [&stop](double seconds) { return !stop.wait_seconds(seconds); };
    return o;
}

std::string forum_template_content(const Json& templates, const std::string& template_name) {
    if (!templates.is_array()) return {};
    std::string content;
    for (const auto& t : templates) {
        if (!t.is_object()) continue;
        const auto name = t.find("name");
        if (name != t.end() && name->is_string() && name->get_ref<const std::string&>() == template_name) {
            content = json_str(t, "content");
            break;
        }
    }
    // Reached for an unknown name and also for a named record whose content is empty; the first
    // record is then taken even if it is empty too.
    if (content.empty()) {
        for (const auto& t : templates) {
            if (!t.is_object()) continue;
            content = json_str(t, "content");
            break;
        }
    }
    return content;
}

bool forum_profile_enabled(const Json& profile) {
    if (!profile.is_object()) return false;
    const auto it = profile.find("enabled");
    return it == profile.end() || json_truthy(*it);
}

std::string forum_profile_mode(const Json& profile) {
    const std::string mode = profile.is_object() ? json_str(profile, "mode", "disabled") : "disabled";
    if (mode == "Automatisch") return "auto";
    if (mode == "Manuell") return "manual";
    if (mode == "Deaktiviert") return "disabled";
    return mode;
}

ForumPostOutcome post_to_forum(const Json& profile, const Json& post_data, const ConfigManager* config,
                               const ForumPostOptions& options) {
    auto stopped = [&] { return options.should_stop && options.should_stop(); };
    try {
        if (!profile.is_object()) return {ForumPostStatus::Error, "Forum profile is not a record.", std::nullopt};
        // Checked before anything is sent: a hand-edited timer must not fail the job after the login.
        Json timer = DEFAULT_ANTI_SPAM_SECONDS;
        if (const auto it = profile.find("anti_spam_timer"); it != profile.end() && !it->is_null()) {
            if (!it->is_number())
                return {ForumPostStatus::Error, "anti_spam_timer is not a number of seconds: " + json_value_text(*it),
                        std::nullopt};
            // Kept as JSON so that before_wait shows the number as stored, not the capped value
            // used for the wait.
            timer = *it;
        }

        // An unknown engine name here or a malformed address below throws, and the handler at the
        // end turns it into Error.
        auto engine = get_engine(field_text(profile, "engine", DEFAULT_FORUM_ENGINE));
        engine->set_abort_check(options.should_stop);
        const auto [base_url, forum_id] = engine->parse_forum_url(field_text(profile, "forum_url", ""));
        if (options.require_forum_id && forum_id.empty()) return {ForumPostStatus::NoForumId, "", std::nullopt};
        if (stopped()) return {ForumPostStatus::Stopped, "", std::nullopt};

        const auto login = engine->login(base_url, field_text(profile, "username", ""), field_text(profile, "password", ""));
        // A stop during the login comes back as a failed login, so the flag decides which of the
        // two is reported.
        if (!login.ok)
            return {stopped() ? ForumPostStatus::Stopped : ForumPostStatus::LoginFailed, login.message, std::nullopt};

        const Json templates = config ? config->get("posting_templates", Json::array()) : Json::array();
        const std::string body = BaseForumEngine::render_template(
            forum_template_content(templates, field_text(profile, "template_name", "")), post_data);
        const std::string subject =
            BaseForumEngine::render_template(field_text(profile, "subject_format", DEFAULT_SUBJECT_FORMAT), post_data);

        // A hand-edited timer of years still ends (and cannot overflow the clock).
        const double seconds = std::min(timer.get<double>(), 31536000.0);
        // Zero and negative timers skip the wait and its callback.
        if (seconds > 0) {
            if (options.before_wait) options.before_wait(json_value_text(timer));
            const bool waited = options.sleep ? options.sleep(seconds) : default_sleep(seconds, options.should_stop);
            // The flag is asked again after a full wait, since a stop may arrive at its very end
            // or options.sleep may not watch it.
            if (!waited || stopped()) {
                engine->logout();
                return {ForumPostStatus::Stopped, "", std::nullopt};
            }
        }

        auto post = engine->post_thread(forum_id, subject, body);
        engine->logout();
        // An accepted post without an address counts as PostFailed.
        if (post.ok && post.thread_url) return {ForumPostStatus::Posted, post.message, post.thread_url};
        return {stopped() ? ForumPostStatus::Stopped : ForumPostStatus::PostFailed, post.message, std::nullopt};
    } catch (const std::exception& e) {
        return {ForumPostStatus::Error, e.what(), std::nullopt};
    } catch (...) {
        return {ForumPostStatus::Error, "Unknown error", std::nullopt};
    }
}

}  // namespace nimbex
