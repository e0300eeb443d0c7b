/*
 * Shows the watched folders as rows with a switch each and carries a flipped switch through to the
 * settings and the running watcher. Two settings drive it: one lists the folders, the other names
 * those turned off, and the path text is what links them. Loading only reads them; a toggle edits
 * the second list first and then, if a controller is set, has the watcher reloaded and the upload
 * list rebuilt.
 */
#include "src/gui/tabs/dashboard_folders_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "src/core/config_manager.h"
#include "src/app/i_app_controller.h"
#include "src/gui/accessible_names.h"
#include "src/gui/page_context.h"
#include "src/gui/plain_text.h"
#include "src/gui/widgets/eliding_label.h"
#include "src/gui/widgets/toggle_switch.h"

namespace nimbex {

namespace {

// The folder texts of a list setting, exactly as stored (other elements are passed over).
std::vector<QString> folder_list(const ConfigManager* config, const char* key) {
    // No config, a missing key and a value that is not an array all give an empty list, so callers
    // need no checks of their own.
    std::vector<QString> out;
    if (!config) return out;
    const Json list = config->get(key, Json::array());
    if (!list.is_array()) return out;
    for (const Json& v : list) {
        if (v.is_string()) out.push_back(QString::fromStdString(v.get<std::string>()));
    }
    return out;
}

}  // namespace

DashFoldersCard::DashFoldersCard(const PageContext& ctx, std::function<void()> refresh_queue, QWidget* parent)
    : DashCard(ctx._t("dashboard.watched_folders"), parent), _ctx(ctx), _refresh_queue(std::move(refresh_queue)) {
    setObjectName("dashFoldersCard");
    _folder_container = new QVBoxLayout();
    _folder_container->setSpacing(4);
    card_layout()->addLayout(_folder_container);
    // Must come after the container is in place, since loading clears and fills it.
    _load_watch_folders();
}

void DashFoldersCard::_load_watch_folders() {
    // Old rows go first, so the method can be called again at any time without doubling the list.
    clear_layout(_folder_container);
    const std::vector<QString> folders = folder_list(_ctx.config, "watch_folders");
    const std::vector<QString> disabled = folder_list(_ctx.config, "watch_folders_disabled");
    if (folders.empty()) {
        auto* hint = new QLabel(_ctx._t("dashboard.no_watchfolders"));
        hint->setObjectName("dashNoFolders");
        hint->setAlignment(Qt::AlignCenter);
        hint->setStyleSheet("color: #555577; font-size: 12px; padding: 16px; background: transparent; border: none;");
        _folder_container->addWidget(hint);
        return;
    }
    for (const QString& path : folders) {
        auto* row = new QFrame();
        row->setObjectName("dashFolderRow");
        row->setStyleSheet(
            "QFrame { background: #0d0d1a; border: 1px solid #1e2a44; border-radius: 6px; padding: 4px 8px; }");
        auto* lay = new QHBoxLayout(row);
        lay->setContentsMargins(8, 4, 8, 4);
        // A path wider than the card keeps its start and its last folder, with "…" between them;
        // the tooltip shows it whole.
        auto* label = new ElidingLabel(Qt::ElideMiddle);
        label->setObjectName("dashFolderPath");
        label->setText(path);
        set_plain_tooltip(label, path);
        label->setStyleSheet("color: #aaaacc; font-size: 12px; background: transparent; border: none;");
        lay->addWidget(label, 1);
        auto* sw = new ToggleSwitch(nullptr, "#00d4ff", "#2a2a44", "#ffffff", 40, 20);
        sw->setObjectName("dashFolderSwitch");
        sw->setAccessibleName(name_for(_ctx, _ctx._t("a11y.watch_folder"), path));
        {
            // Drawn in place at once, without the slide a user's click shows.
            const QSignalBlocker blocker(sw);
            // On unless the path is in the disabled list: with folders /a and /b and only /b
            // disabled, /a starts on and /b off. The comparison is on exact text, so "/b/" would
            // not match "/b".
            sw->setChecked(std::find(disabled.begin(), disabled.end(), path) == disabled.end());
        }
        // Connected after the first position is set: building rows never reaches the handler.
        connect(sw, &QCheckBox::stateChanged, this,
                [this, path](int state) { _toggle_folder(path, state != Qt::Unchecked); });
        lay->addWidget(sw);
        _folder_container->addWidget(row);
    }
}

// The choice is stored before the controller is asked for, so it is kept even when none is set.
void DashFoldersCard::_toggle_folder(const QString& path, bool enabled) {
    if (!_ctx.config) return;
    const std::string p = path.toStdString();
    // Edits the stored list in place. Turning /b off appends it only if absent, so repeating the
    // call adds no duplicate; turning it on erases the entry found. A stored value that is not an
    // array is replaced by an empty one first, as the search and push_back need an array.
    _ctx.config->modify("watch_folders_disabled", [&](Json& list) {
        if (!list.is_array()) list = Json::array();
        auto it = std::find(list.begin(), list.end(), Json(p));
        if (enabled && it != list.end()) list.erase(it);
        if (!enabled && it == list.end()) list.push_back(p);
    });
    if (!_controller) return;
    if (!enabled) {
        const int removed = _controller->remove_tasks_from_folder(path);
        // The running watcher would keep queueing new entries of this folder until restarted.
        _controller->reload_watchdog();
        // The upload list is rebuilt only if tasks really left the queue. The callback is tested
        // too, because calling an empty std::function throws.
        if (removed > 0 && _refresh_queue) _refresh_queue();
    } else {
        // Turning a folder on yields no count of changed tasks, so the upload list is rebuilt
        // every time.
        _controller->reload_watchdog();
        if (_refresh_queue) _refresh_queue();
    }
}

}  // namespace nimbex
