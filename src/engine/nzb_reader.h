#pragma once
// NZB 1.1 reader: the files of a post with their segments, and the password of the head.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbex {

struct NZBSegment {
    long long number = 1;
    long long bytes = 0;
    std::string message_id;  // as stored in the NZB: no angle brackets, trimmed
};

struct NZBFile {
    std::string subject;
    std::string poster;  // not filled by the reader
    long long date = 0;  // not filled by the reader
    std::vector<std::string> groups;
    std::vector<NZBSegment> segments;  // ascending by number, stable
    std::string filename;
    long long total_bytes = 0;
};

// Raised for an unreadable or malformed NZB; what() is the text shown after "NZB-Fehler: ".
class NzbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads every "file" of the NZB in document order. Entity declarations are refused and no
// external DTD or entity is ever loaded. Throws NzbError (or OsError for a read failure).
std::vector<NZBFile> parse_nzb(const std::filesystem::path& path);
// Same for a document already in memory (tests, fuzzing).
std::vector<NZBFile> parse_nzb_text(std::string_view document);

// The name a file is written under, from its subject line; each control character becomes "_".
std::string nzb_filename_from_subject(const std::string& subject);

// One read of an NZB for a download: its files and its head's password together.
struct NzbRead {
    std::vector<NZBFile> files;
    // As nzb_meta_password gives it: also found when only the file list is faulty.
    std::optional<std::string> meta_password;
    // Set when the file list could not be read: what parse_nzb would have thrown (the files are
    // then empty).
    std::optional<std::string> error;
    long long segment_count = 0;  // of all files
};
// Reads `path` once for parse_nzb's files and nzb_meta_password's password, with their results.
// Never throws a std::exception. Logs nothing: the caller logs a read it goes on with
// (log_nzb_read), at the point where it uses the files.
NzbRead read_nzb(const std::filesystem::path& path);
// The program log line parse_nzb writes for the files it read.
void log_nzb_read(const NzbRead& read);

// Text of the first head "meta" element of type "password" (any letter case) that has text,
// trimmed; std::nullopt when there is none or the file cannot be read or parsed. Never throws.
std::optional<std::string> nzb_meta_password(const std::filesystem::path& path);

// The download size an NZB declares: the sum of the "bytes" attributes of every element whose
// name ends in "segment" (a namespace does not matter; a missing attribute adds 0). std::nullopt
// for an unreadable or malformed file or a "bytes" value that is not a whole number. Streams the
// file; never throws.
std::optional<long long> nzb_declared_segment_bytes(const std::filesystem::path& path);

}  // namespace nimbex
