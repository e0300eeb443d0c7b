#pragma once
// Blocking client of one Newznab indexer's API: text search (JSON), NZB download by identifier,
// connection test and category list (XML). Every operation is one HTTP GET; failures are logged
// (with the API key masked) and become false, an empty list or no path.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/utils/json_util.h"

namespace nimbex {

struct NewznabCategory {
    std::string id;
    std::string name;
};

class NewznabAPI {
public:
    explicit NewznabAPI(std::string url, std::string api_key = {});

    bool test_connection() const;
    // Hits are objects with exactly the keys title, guid, link, size, category, pubDate (values as
    // the indexer gave them). An answer of an unexpected shape is logged and gives an empty list.
    // A failed search (no answer, a status other than 200, an unusable answer) also gives an empty
    // list; `error`, when given, then says why (key masked), so a caller never takes a failure for
    // "nothing found". It is left empty after a search that worked. `from_local`, when given, says
    // whether the answer came from this machine or its private network (HttpResponse::
    // reached_local_only), which alone lets the hits' links lead there.
    std::vector<Json> search(const std::string& query, const std::string& category = {}, int limit = 25,
                             std::string* error = nullptr, bool* from_local = nullptr) const;
    // Writes "<guid>.nzb" (made a safe single file name) into output_dir.
    std::optional<std::filesystem::path> download_nzb(const std::string& guid, const std::string& output_dir) const;
    std::vector<NewznabCategory> get_categories() const;

    const std::string& url() const { return _url; }

private:
    std::string _url;
    std::string _api_key;
};

}  // namespace nimbex
