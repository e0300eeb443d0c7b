/*
 * Talks to one indexer over HTTP GET, with the API key as a query parameter. Searches are read as
 * JSON and checked level by level before hits are built, while categories come from XML through a
 * small handler that gathers them. Downloads are written to disk under a name derived from the
 * identifier. The methods are const and share only the address and key set by the constructor;
 * since the key is part of the request address, error texts from requests pass through api::hide
 * before they are logged or returned.
 */
#include "src/api/newznab_api.h"

#include <stdexcept>

#include <fmt/format.h>

#include "src/api/client_util.h"
#include "src/api/xml_reader.h"
#include "src/core/logging_manager.h"
#include "src/utils/http_client.h"
#include "src/utils/paths.h"
#include "src/utils/secret_mask.h"
#include "src/utils/secure_fs.h"
#include "src/utils/store_file.h"

namespace nimbex {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const Logger& logger() {
    static const Logger l("src.api.newznab_api");
    return l;
}

// The general limit for an answer, 32 MiB; NZB downloads pass the larger 512 MiB one instead.
constexpr size_t kMaxAnswerBytes = 32u * 1024 * 1024;
constexpr size_t kMaxNzbBytes = 512u * 1024 * 1024;

// Collects "category" elements in document order, whatever their depth. Only attributes matter, so
// text and end tags are ignored; a missing id or name stays an empty string.
class CategoryHandler : public xml::Handler {
public:
    std::vector<NewznabCategory> found;
    void start_element(const xml::Name& name, const std::vector<xml::Attribute>& atts, int) override {
        if (!name.is("category")) return;
        NewznabCategory c;
        if (const auto* id = xml::find_attribute(atts, "id")) c.id = *id;
        if (const auto* n = xml::find_attribute(atts, "name")) c.name = *n;
        found.push_back(std::move(c));
    }
    void end_element(const xml::Name&, int) override {}
    void text(std::string_view, int) override {}
};

// Returns a reference, so the fallback must outlive its use. A literal such as "" makes a
// temporary Json that lasts to the end of the full expression: enough to copy it into a hit, not
// enough to bind it to a reference kept for later.
const Json& member_or(const Json& obj, const char* key, const Json& fallback) {
    const auto it = obj.find(key);
    return it == obj.end() ? fallback : *it;
}

}  // namespace

NewznabAPI::NewznabAPI(std::string url, std::string api_key)
    : _url(api::strip_trailing_slashes(std::move(url))), _api_key(std::move(api_key)) {
    secrets::remember(_api_key);
}

namespace {

// `base` must have no trailing slash, which the constructor sees to. The size limit is set on the
// request itself, before it is performed.
HttpResponse api_get(const std::string& base, const api::Params& params, std::chrono::milliseconds timeout,
                     size_t max_bytes = kMaxAnswerBytes) {
    HttpRequest r = api::make_request("GET", base + "/api?" + api::form_encode(params), timeout);
    r.max_body_bytes = max_bytes;
    return HttpClient::perform(r);
}

}  // namespace

// Success means that the request got status 200; the body is not examined. A transport error is
// logged, another status just gives false.
bool NewznabAPI::test_connection() const {
    const HttpResponse r = api_get(_url, {{"t", "caps"}, {"apikey", _api_key}, {"o", "json"}}, 10s);
    if (!r.error.empty()) {
        logger().error("Newznab: Connection error: {}", api::hide(r.error, {_api_key}));
        return false;
    }
    if (r.status != 200) return false;
    logger().info("Newznab: Connected to {}", _url);
    return true;
}

std::vector<Json> NewznabAPI::search(const std::string& query, const std::string& category, int limit,
                                     std::string* error, bool* from_local) const {
    // Shared way out for failures: stores the reason if the caller asked for one and gives the
    // empty list.
    auto failed = [&](const std::string& why) {
        if (error) *error = why;
        return std::vector<Json>{};
    };
    // Clears a reason left from an earlier call, so a non-empty string afterwards belongs to this
    // search.
    if (error) error->clear();
    api::Params params{{"t", "search"}, {"q", query}, {"apikey", _api_key}, {"o", "json"},
                       {"limit", std::to_string(limit)}};
    if (!category.empty()) params.emplace_back("cat", category);
    const HttpResponse r = api_get(_url, params, 15s);
    // Set before the failure checks, so the caller's flag is written even when the search fails.
    if (from_local) *from_local = r.reached_local_only;
    if (!r.error.empty()) {
        const std::string why = api::hide(r.error, {_api_key});
        logger().error("Newznab: Search error: {}", why);
        return failed(why);
    }
    if (r.status != 200) return failed(fmt::format("HTTP status {}", r.status));
    try {
        const Json doc = json_parse(r.body);
        if (!doc.is_object()) throw std::runtime_error("the answer is not a JSON object");
        // Static because member_or hands back references to them, which are still used in later
        // statements.
        static const Json empty_object = Json::object();
        static const Json empty_list = Json::array();
        const Json& channel = member_or(doc, "channel", empty_object);
        if (!channel.is_object()) throw std::runtime_error("\"channel\" is not an object");
        // A copy, unlike the references around it, because the next step may replace it.
        Json items = member_or(channel, "item", empty_list);
        // A single hit may come as a bare object: {"title": "x"} becomes [{"title": "x"}], and the
        // loop below handles both forms.
        if (items.is_object()) items = Json::array({items});
        if (!items.is_array()) throw std::runtime_error("\"item\" is neither a list nor an object");
        std::vector<Json> hits;
        for (const Json& item : items) {
            // One malformed item fails the whole search; the hits already built are dropped with
            // the exception.
            if (!item.is_object()) throw std::runtime_error("an item is not an object");
            const Json& enclosure = member_or(item, "enclosure", empty_object);
            if (!enclosure.is_object()) throw std::runtime_error("an enclosure is not an object");
            const Json& attributes = member_or(enclosure, "@attributes", empty_object);
            if (!attributes.is_object()) throw std::runtime_error("enclosure attributes are not an object");
            Json hit = Json::object();
            hit["title"] = member_or(item, "title", "");
            hit["guid"] = member_or(item, "guid", "");
            hit["link"] = member_or(item, "link", "");
            // The size comes from the enclosure's attributes, not from the item. A missing length
            // gives the number 0, while a length sent as a string stays a string.
            hit["size"] = member_or(attributes, "length", 0);
            hit["category"] = member_or(item, "category", "");
            hit["pubDate"] = member_or(item, "pubDate", "");
            hits.push_back(std::move(hit));
        }
        return hits;
    } catch (const std::exception& e) {
        const std::string why = api::hide(e.what(), {_api_key});
        logger().error("Newznab: Search error: {}", why);
        return failed(why);
    }
}

namespace {

// The identifier comes from the indexer: "/" and "%" become "_" (nothing in the name decodes into a
// separator or a dot later) and controls too; join_inside keeps it one name inside the folder.
std::string guid_file_name(std::string_view guid) {
    // For example "ab/c%2Fd" becomes "ab_c_2Fd.nzb". Different identifiers can end up with the
    // same name: "a/b" and "a%b" both give "a_b.nzb".
    std::string name = paths::replace_controls(guid);
    for (char& c : name)
        if (c == '/' || c == '%') c = '_';
    return name + ".nzb";
}

}  // namespace

// Gives the path of the written file. A status other than 200 returns no path without a log line;
// other failures are thrown inside and logged by the catch block.
std::optional<fs::path> NewznabAPI::download_nzb(const std::string& guid, const std::string& output_dir) const {
    try {
        const HttpResponse r =
            api_get(_url, {{"t", "get"}, {"id", guid}, {"apikey", _api_key}}, 30s, kMaxNzbBytes);
        if (!r.error.empty()) throw std::runtime_error(r.error);
        if (r.status != 200) return std::nullopt;
        std::optional<fs::path> target;
        write_while_stores_open([&] {
            // The folder is prepared before the name is joined to it and the file is written into
            // it.
            ensure_private_dir(output_dir);
            target = paths::join_inside(output_dir, guid_file_name(guid));
            if (!target) throw std::runtime_error("unusable NZB identifier");
            // Mode 0600 lets only the owner read and write the file.
            atomic_write_file(*target, r.body, 0600);
        });
        logger().info("Newznab: Downloaded NZB → {}", paths::name(*target));
        return *target;
    } catch (const std::exception& e) {
        logger().error("Newznab: Download error: {}", api::hide(e.what(), {_api_key}));
        return std::nullopt;
    }
}

// Asks for the same "caps" as test_connection but without o=json, because the answer is parsed as
// XML here.
std::vector<NewznabCategory> NewznabAPI::get_categories() const {
    const HttpResponse r = api_get(_url, {{"t", "caps"}, {"apikey", _api_key}}, 10s);
    if (!r.error.empty()) {
        logger().error("Newznab: Categories error: {}", api::hide(r.error, {_api_key}));
        return {};
    }
    if (r.status != 200) return {};
    CategoryHandler h;
    const std::string err = xml::parse(r.body, h);
    // A parse error discards the categories gathered up to that point, so a partial list is not
    // returned.
    if (!err.empty()) {
        logger().error("Newznab: Categories error: {}", err);
        return {};
    }
    // The move must be spelled out: a member of a local object is not moved from implicitly on
    // return.
    return std::move(h.found);
}

}  // namespace nimbex
