#pragma once
// Writes the NZB 1.1 index of an upload, byte for byte as downloaders expect it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbex {

// One posted article.
struct SegmentRecord {
    std::string message_id;  // without angle brackets
    int64_t bytes = 0;       // article length in wire form
    int64_t number = 0;      // segment number within its file
    std::string filename;
    std::string subject;
};

inline constexpr const char* kNzbNamespace = "http://www.newzbin.com/DTD/2003/nzb";
inline constexpr const char* kNzbDoctype =
    "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" \"http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd\">";

// The document text. Throws std::invalid_argument for text XML 1.0 cannot hold (control
// characters other than tab, LF, CR; invalid UTF-8).
std::string nzb_document(const std::vector<std::string>& newsgroups, const std::vector<SegmentRecord>& segments,
                         const std::string& poster);

// Writes the NZB file (parent folders created, an existing file replaced as a whole) and
// returns `output_path`. Nothing is written when the text is refused. Throws on failure.
std::filesystem::path _generate_nzb(const std::vector<std::string>& newsgroups,
                                    const std::vector<SegmentRecord>& segments,
                                    const std::filesystem::path& output_path, const std::string& poster);

}  // namespace nimbex
