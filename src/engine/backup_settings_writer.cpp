/*
 * Keeps one background thread that saves the newest settings state. write() leaves a state in
 * _pending, _loop() takes it out and stores it with the lock released, and flush() and discard()
 * wait on the same condition variable until the loop is idle. _m guards _pending, _busy and _stop.
 */
#include "src/engine/backup_settings_writer.h"

#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"

namespace nimbex {

BackupSettingsWriter::BackupSettingsWriter(ConfigManager* config) : _config(config) {
    // Started in the body, after every other member is built, since the loop uses the mutex and
    // flags at once.
    _thread = NamedThread("BackupSettings", [this] { _loop(); }, "src.engine.backup_settings_writer");
}

BackupSettingsWriter::~BackupSettingsWriter() {
    {
        std::lock_guard lk(_m);
        _stop = true;
    }
    _cv.notify_all();
    _thread.join();  // the loop writes what is pending before it ends
}

Json BackupSettingsWriter::to_json(const State& s) {
    return Json{
        {"backup_sources", backup::sources_to_json(s.sources)},
        {"backup_no_newsgroup", s.no_newsgroup},
        {"backup_retention_warn", s.retention_warn},
        {"backup_retention_days", s.retention_days},
        {"backup_nzb_dir", s.nzb_dir},
        {"backup_history", backup::history_to_json(s.history)},
        {"backup_password", s.password},
    };
}

void BackupSettingsWriter::write(State state) {
    {
        std::lock_guard lk(_m);
        _pending = std::move(state);
    }
    // The loop and flush() callers share _cv: notify_one could wake only a flusher and leave the
    // state waiting.
    _cv.notify_all();
}

void BackupSettingsWriter::flush() {
    std::unique_lock lk(_m);
    _cv.wait(lk, [this] { return !_pending && !_busy; });
}

void BackupSettingsWriter::discard() {
    std::unique_lock lk(_m);
    _pending.reset();
    _cv.wait(lk, [this] { return !_busy; });
}

void BackupSettingsWriter::_loop() {
    std::unique_lock lk(_m);
    while (true) {
        _cv.wait(lk, [this] { return _pending || _stop; });
        if (!_pending) return;
        State s = std::move(*_pending);
        _pending.reset();
        // Set under the same lock that empties _pending, so flush() cannot find both clear while a
        // save is still running.
        _busy = true;
        lk.unlock();
        try {
            // One write; the history replaces the stored one whole, so removed entries stay removed.
            if (_config) _config->replace_top_level(to_json(s));
        } catch (const std::exception& e) {
            Logger("src.engine.backup_settings_writer").error(std::string("Backup settings not saved: ") + e.what());
        }
        lk.lock();
        _busy = false;
        _cv.notify_all();
    }
}

}  // namespace nimbex
