#pragma once
// Carries an upload's archive password in the NZB file name: "<stem> {{ <password> }}.nzb".
#include <filesystem>
#include <string>

namespace nimbex {

class NZBHandler {
public:
    // The tagged file name for an NZB file name (stem of `nzb_name` + " {{ " + password + " }}.nzb").
    static std::string tagged_name(const std::filesystem::path& nzb_name, const std::string& password);

    // Moves the NZB into `output_dir` (created when missing) under its tagged name, replacing a file
    // of that name; returns the new path. A password holding "/" or NUL throws std::invalid_argument
    // before anything is touched; file-system failures throw OsError and leave the NZB in place.
    static std::filesystem::path tag_with_password(const std::filesystem::path& nzb_path, const std::string& password,
                                                   const std::filesystem::path& output_dir);
};

}  // namespace nimbex
