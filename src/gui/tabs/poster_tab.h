#pragma once
// The forum poster page, first sub-page of the auto-post page: the forum profiles as cards (add,
// edit, switch on or off, delete; setting `forum_profiles`) and the queue of finished uploads that
// wait for a manual post. The queue lives in memory only; each post runs on a worker through the
// one posting routine the controller's automatic post uses too.
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include <QString>

#include "src/gui/page.h"
#include "src/gui/page_hooks.h"
#include "src/utils/json_util.h"

class QFrame;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace nimbex {

class PosterTab : public Page, public ForumPostQueue {
    Q_OBJECT
public:
    // One queued manual post: the upload's post data and the target profile as they came, and a
    // serial that identifies the item while it moves in the queue.
    struct QueuedPost {
        std::uint64_t serial = 0;
        Json upload;
        Json profile;
    };

    explicit PosterTab(const PageContext& ctx, QWidget* parent = nullptr);

    // ---- forum profiles (poster_tab.cpp)
    // The stored profiles and templates; elements that are not records are left out.
    Json _get_profiles() const;
    Json _get_templates() const;
    void _rebuild_cards();
    void reload_stored() override { _rebuild_cards(); }
    void _add_profile();
    void _edit_profile(const QString& pid);
    void _toggle_profile(const QString& pid);
    void _delete_profile(const QString& pid);
    // Enabled profiles in manual or automatic mode, older mode labels read as their modes.
    Json get_manual_profiles() const;
    Json get_auto_profiles() const;

    // ---- manual post queue (poster_queue.cpp)
    void add_to_queue(const Json& upload_data, const Json& profile) override;
    void _rebuild_queue();
    QFrame* _build_queue_card(int idx, const QueuedPost& item);
    // Starts the item's post on a worker; a press on an item whose post runs does nothing.
    void _post_from_queue(int idx);
    void _remove_from_queue(int idx);
    const std::vector<QueuedPost>& _queue() const { return _post_queue; }
    bool _is_posting(std::uint64_t serial) const { return _in_flight.count(serial) != 0; }
    std::size_t _posts_running() const { return _in_flight.size(); }
    // Names every item still queued in the log (at quit: the queue is not kept).
    void _log_unposted() const;
    // Tests: the anti-spam wait (seconds; false when interrupted). Default: the worker's stop-aware sleep.
    void set_post_sleeper(std::function<bool(double)> sleeper) { _sleeper = std::move(sleeper); }

    QWidget* _cards_widget = nullptr;
    QVBoxLayout* _cards_layout = nullptr;
    QWidget* _queue_widget = nullptr;
    QVBoxLayout* _queue_layout = nullptr;
    QLabel* _queue_empty_label = nullptr;

private:
    void _setup_ui();
    // Changes the stored list under the store's lock (a non-list reads as empty) and saves it.
    void _modify_profiles(const std::function<void(Json& profiles)>& change);
    void _warn_no_id();
    void _on_post_finished(std::uint64_t serial, bool posted);

    std::vector<QueuedPost> _post_queue;
    std::set<std::uint64_t> _in_flight;
    std::uint64_t _next_serial = 1;
    std::function<bool(double)> _sleeper;
    mutable bool _warned_profiles = false;
    mutable bool _warned_templates = false;
};

}  // namespace nimbex
