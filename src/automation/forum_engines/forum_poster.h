#pragma once
// The one routine that posts a finished upload to a forum profile: the manual post of the poster
// page and the controller's automatic post both go through it, so their steps cannot drift.
//
//   get_engine(profile.engine) -> parse_forum_url(profile.forum_url) -> [board id check]
//   -> login -> body from the posting template, subject from subject_format (render_template)
//   -> anti-spam wait (interruptible) -> post_thread -> logout
//
// It logs nothing itself: the outcome carries what the caller's log lines need.
#include <functional>
#include <optional>
#include <string>

#include "src/utils/json_util.h"
#include "src/utils/sync.h"

namespace nimbex {

class ConfigManager;

inline constexpr const char* DEFAULT_FORUM_ENGINE = "vBulletin";
inline constexpr const char* DEFAULT_SUBJECT_FORMAT = "{filename}";
inline constexpr int DEFAULT_ANTI_SPAM_SECONDS = 30;

enum class ForumPostStatus {
    Posted,       // the board took the post and named the new thread's address (thread_url)
    NoForumId,    // require_forum_id and the board address has no "f": nothing was sent
    LoginFailed,  // login refused or its transfer failed (engine's message): no wait, no post, no logout
    PostFailed,   // post refused or failed, or no thread address came back (engine's message); logged out
    Stopped,      // the stop flag ended the job (message: the engine's, or empty after the wait); nothing posted
    Error,        // anything else: unknown engine, malformed address, unusable record (message: the error's
                  // text, e.g. "Unknown forum engine: XenForo"); no logout
};

struct ForumPostOutcome {
    ForumPostStatus status = ForumPostStatus::Error;
    std::string message;
    std::optional<std::string> thread_url;
    bool posted() const { return status == ForumPostStatus::Posted; }
};

struct ForumPostOptions {
    // The automatic post skips a board address without a board id; the manual post lets the
    // engine's refusal speak.
    bool require_forum_id = false;
    // Stop flag (quit): polled by the engine's requests and by the default wait.
    std::function<bool()> should_stop;
    // The anti-spam wait: returns false when it was interrupted. Default: waits in short slices
    // while should_stop stays false (a plain sleep without a stop flag). Tests inject their own.
    std::function<bool(double seconds)> sleep;
    // Called right before a wait of more than 0 s with its seconds as text ("30", "2.5"), for the
    // caller's "Waiting ...s (anti-spam)..." line.
    std::function<void(const std::string& seconds_text)> before_wait;

    // should_stop and sleep bound to one stop event (the worker's quit flag): the wait ends the
    // moment the event is set. The event must outlive the post.
    static ForumPostOptions stop_on(const Event& stop);
};

// Posts `post_data` (ForumPostData, ordered) to the forum of `profile` (ForumProfile). Fields read,
// with their defaults when missing: engine "vBulletin", forum_url "", username "", password "",
// template_name "", subject_format "{filename}", anti_spam_timer 30 (a present field is used as
// stored, also when empty or 0). The posting templates are read from `config` (nullable) after the
// login. Never throws.
ForumPostOutcome post_to_forum(const Json& profile, const Json& post_data, const ConfigManager* config,
                               const ForumPostOptions& options = {});

// The body template: `content` of the first record whose `name` is exactly `template_name`; when
// that gives no text, the first record's `content`; "" without records. Elements that are not
// records are skipped; a value that is not a list counts as empty.
std::string forum_template_content(const Json& templates, const std::string& template_name);

// `enabled` by Python's truth rule, missing counting as true.
bool forum_profile_enabled(const Json& profile);
// `mode` with the older German labels mapped ("Automatisch" -> "auto", "Manuell" -> "manual",
// "Deaktiviert" -> "disabled"); any other text unchanged; "disabled" when missing or not text.
std::string forum_profile_mode(const Json& profile);

}  // namespace nimbex
