#pragma once
// Article building for uploads: the wire form of one yEnc article (header lines, yEnc part
// lines, CR LF line ends, dot-stuffing, ISO 8859-1 text), its queue item, and the random
// poster address and Message-ID.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbex {

struct ArticleItem {
    std::string article;     // complete article in wire form, without the terminating "." line
    std::string message_id;  // without angle brackets
    int64_t bytes = 0;       // article.size()
    int64_t raw_bytes = 0;   // file bytes carried
    int64_t number = 0;      // segment number within its file, from 1
    std::string filename;    // base name, as given
    std::string subject;     // Subject header value, as given
    int _requeue_count = 0;  // times put back after a failure
};

// What one article needs beyond its data.
struct ArticleSpec {
    std::string poster;                   // From header value
    std::vector<std::string> newsgroups;  // joined with "," in the header
    std::string filename;
    int64_t file_num = 1;
    int64_t total_files = 1;
    int64_t file_size = 0;
    int64_t file_segments = 1;
    int64_t seg_num = 1;
    int64_t offset = 0;  // position of the segment's first byte
};

inline constexpr const char* kMessageIdDomain = "nimbex.local";
inline constexpr const char* kDefaultPoster = "poster@nimbex.invalid";

// "[03/12] - "name" yEnc (007/150) 123456"
std::string make_subject(const ArticleSpec& spec);
// 32 hex digits of a random version-4 UUID, "@", the fixed domain.
std::string make_message_id();
// "Wed, 16 Dec 2026 19:20:00 GMT" for a time in seconds since the epoch (UTC).
std::string rfc5322_date(int64_t epoch_seconds);
// UTF-8 text to ISO 8859-1 bytes: characters above 255 and invalid bytes become "?".
std::string to_latin1(std::string_view utf8);
// Replaces every CR LF "." by CR LF "..".
void dot_stuff(std::string& text);

// Builds the article for one segment; throws std::invalid_argument when a header value holds
// CR, LF or NUL (it would change the article's header). `buffer` may bring the storage of an
// earlier article to reuse.
ArticleItem build_article(const ArticleSpec& spec, std::string_view chunk, std::string buffer = {});

// 12 characters from a-z0-9, "@", one of four fixed pseudo-domains (strong random source).
std::string random_email();

}  // namespace nimbex
