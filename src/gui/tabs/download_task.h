#pragma once
// One job of the download queue: the NZB it downloads and the settings it was queued with (a
// snapshot: later changes of the settings do not reach a queued job).

#include <optional>
#include <string>

#include "src/utils/json_util.h"

namespace nimbex {

// Status words of a job; a job without a status waits.
inline constexpr const char* DL_DOWNLOADING = "Downloading";
inline constexpr const char* DL_COMPLETED = "Completed";
inline constexpr const char* DL_FAILED = "Failed";
inline constexpr const char* DL_EXTRACT_WARN = "ExtractWarn";
inline constexpr const char* DL_QUEUED = "Queued";
// The job's files are downloaded and wait under their delivery record: being moved into their
// folder, or waiting for room there or for the folder itself.
inline constexpr const char* DL_DELIVERING = "Delivering";
inline constexpr const char* DL_WAITING_ROOM = "\u23F3 Waiting for room";
inline constexpr const char* DL_WAITING_FOLDER = "\u23F3 Waiting for folder";
// Its files landed, but items of them are not in the result folder any more: the download failed.
inline constexpr const char* DL_INCOMPLETE = "\u26A0 Incomplete";

struct DownloadTask {
    int id = 0;
    std::string nzb;
    std::string name;
    long long size = 0;
    Json provider = Json::object();
    std::string output_dir;
    std::string temp_dir;
    std::string password;
    bool auto_extract = true;
    bool par_repair = true;
    bool cleanup_archives = true;
    bool delete_nzb = false;
    bool crc_check = true;
    long long max_connections = 0;
    double speed_limit = 0;
    long long retry_count = 3;
    bool rename_nzb = false;
    bool nzb_password = true;
    bool delete_junk = false;
    // Set once the job has run.
    std::optional<double> progress;
    std::optional<std::string> status;
    // The key its history row has: one per run, made when the run starts.
    std::string run_key;
    // While the job delivers: its delivery record, and where its files are.
    std::string delivery;
    std::string kept_in;

    // "Completed", "Failed", "ExtractWarn" or incomplete: the queue never starts it again.
    bool finished() const {
        return status && (*status == DL_COMPLETED || *status == DL_FAILED || *status == DL_EXTRACT_WARN ||
                          *status == DL_INCOMPLETE);
    }
    // Its files are downloaded and wait to reach their folder: it is not fetched again, and it
    // stays in the queue file until it is noted done.
    bool delivering() const {
        return status && (*status == DL_DELIVERING || *status == DL_WAITING_ROOM || *status == DL_WAITING_FOLDER);
    }
    bool startable() const { return !finished() && !delivering(); }
};

}  // namespace nimbex
