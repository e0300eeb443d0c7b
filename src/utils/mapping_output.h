#pragma once
// The per-session mapping export: one text file per run listing every posted archive with its
// obfuscated name and password. Every call rewrites the whole file from the session's list.
#include <filesystem>
#include <string>
#include <vector>

namespace nimbex {

class MappingOutput {
public:
    // Appends one entry (times are seconds since the epoch, written in local time) and rewrites
    // the session's export file in `output_dir` (created when missing). The file is written
    // atomically with mode 0600: it holds passwords. Returns the file's path.
    // Errors (OsError, std::invalid_argument for a non-finite time) reach the caller; an entry is
    // kept in the session even when the file write fails, so the next call writes it too.
    static std::filesystem::path write_archive_export(const std::filesystem::path& output_dir,
                                                      const std::string& original_name,
                                                      const std::string& archive_name, const std::string& password,
                                                      const std::vector<std::string>& newsgroups, double created_at,
                                                      double uploaded_at, const std::string& nzb_filename);

    // Tests only: forget the session, so the next call starts a new one.
    static void reset_session_for_tests();
};

}  // namespace nimbex
