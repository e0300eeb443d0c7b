#pragma once
// Writes the cloud backup's settings off the GUI thread: turning folder snapshots of many
// thousand files into the stored form and encrypting the settings file takes far longer than a
// frame. Each write hands in the whole state; a write still waiting is replaced by a newer one,
// so the store always ends with the latest state, in order.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/backup_records.h"
#include "src/utils/named_thread.h"

namespace nimbex {

class ConfigManager;

class BackupSettingsWriter {
public:
    struct State {
        std::vector<backup::Source> sources;
        backup::History history;
        bool no_newsgroup = true;
        bool retention_warn = true;
        long long retention_days = 5000;
        std::string nzb_dir;
        std::string password;  // "" removes a stored one
    };

    explicit BackupSettingsWriter(ConfigManager* config);
    // Writes what is still waiting, then ends its thread.
    ~BackupSettingsWriter();
    BackupSettingsWriter(const BackupSettingsWriter&) = delete;
    BackupSettingsWriter& operator=(const BackupSettingsWriter&) = delete;

    void write(State state);
    // Returns once everything handed in so far is in the store.
    void flush();
    // Drops a write that still waits and returns once a running one has ended (the store was
    // reset: what the page held before must not land in it).
    void discard();

    // The seven settings of a state, as one store write replaces them.
    static Json to_json(const State& state);

private:
    void _loop();

    ConfigManager* _config;
    std::mutex _m;
    std::condition_variable _cv;
    std::optional<State> _pending;
    bool _busy = false;
    bool _stop = false;
    NamedThread _thread;
};

}  // namespace nimbex
