// The poster page's manual post queue: one card per finished upload waiting for a manual post,
// and the worker that posts it.
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "src/automation/forum_engines/forum_poster.h"
#include "src/gui/accessible_names.h"
#include "src/gui/gui_worker.h"
#include "src/gui/plain_text.h"
#include "src/gui/stored_records.h"
#include "src/gui/style_color.h"
#include "src/gui/tabs/poster_tab.h"
#include "src/gui/tabs/poster_tab_log.h"
#include "src/gui/tabs/poster_vocabulary.h"
#include "src/gui/widgets/card_page.h"

namespace nimbex {

using namespace poster_ui;

namespace {

// Holds the uploads waiting for a manual post, draws them as cards and posts one on a worker when
// its button is pressed. Cards and their buttons know an item by its position, so every change of
// the queue redraws all of them; a running post knows its item by serial, which stays the same
// when positions shift. `_in_flight` holds the serials being posted and disables their buttons. A
// worker gets a copy of its item and hands back a completion that clears the mark: a posted item
// leaves the queue, any other outcome leaves it there for another try.
std::string title_of(const Json& upload) { return record_text(upload, "title", "?").toStdString(); }
std::string name_of(const Json& profile) { return record_text(profile, "name", "?").toStdString(); }

}  // namespace

// There is no check for duplicates: the same upload queued twice becomes two items with their own
// serials, posted and removed independently.
void PosterTab::add_to_queue(const Json& upload_data, const Json& profile) {
    _post_queue.push_back({_next_serial++, upload_data, profile});
    _rebuild_queue();
    poster_log().info("Post queued: '{}' \u2192 {}", title_of(upload_data), name_of(profile));
}

// Can run inside the click handler of a button on one of these very cards, so the old cards must
// not be destroyed on the spot while that button is still delivering its signal.
void PosterTab::_rebuild_queue() {
    card_page::clear_deferred(_queue_layout);
    // The label, if there was one, went with the cleared layout; the pointer must not outlive it.
    _queue_empty_label = nullptr;
    if (_post_queue.empty()) {
        _queue_empty_label = new QLabel(_t("poster.no_queue"));
        _queue_empty_label->setObjectName("queueEmpty");
        _queue_empty_label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; padding: 12px;").arg(_TEXT_DIM));
        _queue_empty_label->setAlignment(Qt::AlignCenter);
        _queue_layout->addWidget(_queue_empty_label);
        return;
    }
    for (size_t i = 0; i < _post_queue.size(); ++i)
        _queue_layout->addWidget(_build_queue_card(static_cast<int>(i), _post_queue[i]));
}

// A card is valid only while the queue's positions stand. With items A, B, C, removing A puts B at
// 0, but B's old card would still say 1 and act on C; the rebuild after each change prevents that.
QFrame* PosterTab::_build_queue_card(int idx, const QueuedPost& item) {
    const QString name = QStringLiteral("queueCard_%1").arg(idx);
    auto* card = new QFrame();
    card->setObjectName(name);
    card->setFixedHeight(56);
    // The frame style is tied to the object name because QLabel is itself a QFrame: a bare QFrame
    // rule would draw the border and background around the labels inside as well.
    card->setStyleSheet(QStringLiteral("QFrame#%1 {  background: %2; border: 1px solid %3;  border-left: 3px solid %4; "
                                       "border-radius: 8px;}QLabel { border: none; background: transparent; }")
                            .arg(name, _BG_CARD, _BORDER, _YELLOW));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(10);

    auto* info = new QVBoxLayout();
    info->setSpacing(1);
    const QString title = record_text(item.upload, "title", "?");
    // What the row's buttons act on, for a screen reader: the upload and the profile it goes to.
    const QString profile = record_text(item.profile, "name", "?");
    const QString spoken = _t("a11y.post_item", {{"title", title.toStdString()}, {"profile", profile.toStdString()}});
    auto* first = new QLabel();
    first->setObjectName("queueTitle");
    // QLabel detects rich text by default, so a title holding tags could be shown formatted
    // instead of as written.
    set_plain_text(first, QStringLiteral("\U0001F4C4 ") + title);
    first->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: bold;").arg(_TEXT));
    auto* second = new QLabel();
    second->setObjectName("queueTarget");
    set_plain_text(second, QStringLiteral("\u2192 ") + record_text(item.profile, "name", "?") + " (" +
                               record_text(item.profile, "engine", "?") + ")");
    second->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;").arg(_TEXT_DIM));
    info->addWidget(first);
    info->addWidget(second);
    // The stretch gives the spare width to the text column; the buttons keep to the right edge.
    row->addLayout(info, 1);

    auto* post_btn = new QPushButton(_t("poster.post_btn"));
    post_btn->setObjectName("queuePostBtn");
    post_btn->setAccessibleName(name_for(ctx(), post_btn->text(), spoken));
    post_btn->setCursor(Qt::PointingHandCursor);
    // 90 wide at least: "Опубликовать" needs more.
    post_btn->setMinimumWidth(90);
    post_btn->setFixedHeight(30);
    // %3 stands twice, for the border and for the hover background; a single argument fills both.
    post_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; "
                                           "border-radius: 6px; font-size: 11px; font-weight: bold; padding: 0; }"
                                           "QPushButton:hover { background: %3; }"
                                           "QPushButton:disabled { background: transparent; color: %4; "
                                           "border-color: %5; }")
                                .arg(rgba(_GREEN, 0x20), _GREEN, rgba(_GREEN, 0x40), _TEXT_DIM, _BORDER));
    // One press, one thread: the button waits while this item's post runs.
    post_btn->setEnabled(!_is_posting(item.serial));
    connect(post_btn, &QPushButton::clicked, this, [this, idx] { _post_from_queue(idx); });
    row->addWidget(post_btn);

    auto* del_btn = new QPushButton(QStringLiteral("\U0001F5D1"));
    del_btn->setObjectName("queueDeleteBtn");
    del_btn->setAccessibleName(name_for(ctx(), _t("a11y.remove"), spoken));
    del_btn->setFixedSize(30, 30);
    del_btn->setCursor(Qt::PointingHandCursor);
    del_btn->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; "
                                          "font-size: 14px; padding: 0; }"
                                          "QPushButton:hover { background: rgba(255,23,68,0.15); border-radius: 15px; }")
                               .arg(_RED));
    // Stays enabled while the item is being posted. Removing it then takes away only the queue
    // entry: the worker goes on with its own copy, and its completion finds nothing left to erase.
    connect(del_btn, &QPushButton::clicked, this, [this, idx] { _remove_from_queue(idx); });
    row->addWidget(del_btn);
    return card;
}

void PosterTab::_remove_from_queue(int idx) {
    // The negative test must come first: cast to size_t, -1 would become a huge number.
    if (idx < 0 || static_cast<size_t>(idx) >= _post_queue.size()) return;
    _post_queue.erase(_post_queue.begin() + idx);
    _rebuild_queue();
}

void PosterTab::_post_from_queue(int idx) {
    if (idx < 0 || static_cast<size_t>(idx) >= _post_queue.size()) return;
    // A copy, not a reference: the queue can grow, shrink or move its elements while the post is
    // running.
    const QueuedPost item = _post_queue[static_cast<size_t>(idx)];
    if (_is_posting(item.serial)) return;
    // Marked before the rebuild, so the new card is drawn with its button disabled, and before the
    // start, so the completion always has a mark to clear.
    _in_flight.insert(item.serial);
    _rebuild_queue();

    // Read here, so the worker uses these locals and not the page's members; `this` is captured
    // only for the completion. The config is a plain pointer and has to outlive the worker.
    const ConfigManager* config = ctx().config;
    const auto sleeper = _sleeper;
    const bool started = GuiWorkers::start(
        this, "manual-post",
        [this, item, config, sleeper](const WorkerStop& stop) -> GuiWorkers::Completion {
            ForumPostOptions options;
            options.should_stop = stop.check();
            // A sleeper set on the page takes precedence; otherwise waits go through the worker's
            // stop object, which the lambda copies.
            options.sleep = sleeper ? sleeper : [stop](double seconds) { return stop.sleep_for(seconds); };
            options.before_wait = [](const std::string& seconds) {
                poster_log().info("Manual post: Waiting {}s (anti-spam)...", seconds);
            };
            const ForumPostOutcome outcome = post_to_forum(item.profile, item.upload, config, options);
            // The cases differ only in what they log; whether the item leaves the queue is decided
            // by `posted()` below.
            switch (outcome.status) {
                case ForumPostStatus::Posted:
                    // A post can succeed without a thread address, missing or empty; the line then
                    // says "OK".
                    poster_log().info("Manual post: \u2705 Thread posted \u2192 {}",
                                      outcome.thread_url && !outcome.thread_url->empty() ? *outcome.thread_url : "OK");
                    break;
                case ForumPostStatus::LoginFailed:
                    poster_log().warning("Manual post: Login failed \u2014 {}", outcome.message);
                    break;
                case ForumPostStatus::PostFailed:
                case ForumPostStatus::NoForumId:
                    poster_log().warning("Manual post: \u274C {}", outcome.message);
                    break;
                case ForumPostStatus::Stopped:
                    poster_log().warning("Manual post abandoned at quit: '{}' \u2192 {}", title_of(item.upload),
                                         name_of(item.profile));
                    break;
                case ForumPostStatus::Error:
                    poster_log().error("Manual post error: {}", outcome.message);
                    break;
            }
            const bool posted = outcome.posted();
            // Only the serial and the result travel back, since the item's position may have
            // changed by then.
            const std::uint64_t serial = item.serial;
            return [this, serial, posted] { _on_post_finished(serial, posted); };
        },
        "src.gui.tabs.poster_tab");
    // With no worker there is no completion to clear the mark, and the button would stay disabled
    // for good.
    if (!started) {
        _in_flight.erase(item.serial);
        _rebuild_queue();
    }
}

// The mark goes whatever the outcome, so after a failure the rebuilt card has a working button
// again.
void PosterTab::_on_post_finished(std::uint64_t serial, bool posted) {
    _in_flight.erase(serial);
    if (posted) {
        // The very item that was posted, wherever it stands now; gone if the user deleted it.
        const auto it = std::find_if(_post_queue.begin(), _post_queue.end(),
                                     [serial](const QueuedPost& q) { return q.serial == serial; });
        // Erasing the end iterator would be undefined behaviour, and that is what the search gives
        // for an item deleted meanwhile.
        if (it != _post_queue.end()) _post_queue.erase(it);
    }
    _rebuild_queue();
}

// Only logs; the queue is left as it is. An item whose post is still running is listed too,
// because it leaves the queue only in `_on_post_finished`.
void PosterTab::_log_unposted() const {
    for (const auto& item : _post_queue) {
        poster_log().warning("Manual post still queued at quit, not posted: '{}' \u2192 {}", title_of(item.upload),
                             name_of(item.profile));
    }
}

}  // namespace nimbex
