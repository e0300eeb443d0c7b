// The built-in settings document. Member order is the file's member order; integers stay integers.
#include "src/core/config_manager.h"

namespace nimbex {

namespace {

// Loading lays the stored file over this document, so a setting missing from an older file takes
// its value from here. The JSON type matters as well: get_bool accepts only true or false, so a 0
// here would make it return its caller's default.
Json make_defaults() {
    Json d = Json::object();
    // General
    d["version"] = "1.1.0";
    d["language"] = "en";
    d["first_run"] = true;
    d["autostart"] = false;
    d["minimize_to_tray"] = false;
    d["start_minimized"] = false;
    // Processing
    d["processing_mode"] = "sequential";
    d["concurrency"] = 1;
    d["expert_mode"] = false;
    // Packing
    d["part_size_mode"] = "auto";
    d["part_size_mb"] = 100;
    // Null counts as not set: get and its typed forms then return the default their caller passes.
    d["part_size_divider"] = nullptr;
    d["compression_method"] = "LZMA2";
    d["dictionary_size"] = "64m";
    d["word_size"] = 64;
    d["solid_blocks"] = true;
    d["encrypt_headers"] = true;
    // PAR2
    d["par2_redundancy"] = 10;
    d["par2_block_size"] = nullptr;
    d["par2_distribution"] = "balanced";
    // Archive passwords
    d["password_mode"] = "auto";
    d["password_length"] = 16;
    d["password_charset"] = "alphanumeric_special";
    d["password_manual"] = "";
    // Posting
    d["providers"] = Json::array();
    // A stored array replaces this one whole, so a user's single group is not joined by these two.
    d["newsgroups"] = Json::array({"alt.binaries.boneless", "alt.binaries.test"});
    d["random_email"] = true;
    d["fixed_email"] = "";
    d["article_size"] = 768000;
    d["thread_pool_size"] = 1;
    // Output
    d["nzb_output_dir"] = "";
    d["mapping_output_dir"] = "";
    d["mapping_format"] = "txt";
    // Watch folders
    d["watch_folders"] = Json::array();
    // VPN
    d["vpn_enabled"] = false;
    d["vpn_config_path"] = "";
    d["vpn_type"] = "openvpn";
    d["vpn_kill_switch"] = true;
    d["vpn_auth_user"] = "";
    d["vpn_auth_pass"] = "";
    d["vpn_profiles"] = Json::array();
    d["vpn_active_profile_id"] = "";
    // Disk and memory
    d["disk_guard_enabled"] = true;
    // This and the next value equal DISK_GUARD_DEFAULT_FREE_GB and DISK_EMERGENCY_PERCENT but are
    // written out here, so a change to one side does not reach the other.
    d["disk_guard_min_free_gb"] = 20;
    d["disk_emergency_percent"] = 90;
    d["ram_mode_enabled"] = true;
    // Inject and cleanup
    d["auto_inject_files"] = Json::array();
    d["cleanup_archives"] = true;
    d["cleanup_originals"] = false;
    d["cleanup_logs_days"] = 7;
    // Forum posting, notifications and templates
    d["forum_profiles"] = Json::array();
    d["forum_anti_spam_seconds"] = 30;
    d["webhooks"] = Json::array();
    d["posting_templates"] = Json::array();
    // Download clients
    auto client = [](int port) {
        // Objects are merged member by member on load, so a stored client with only a host keeps
        // the port given here.
        Json c = Json::object();
        c["enabled"] = false;
        c["host"] = "";
        c["port"] = port;
        return c;
    };
    auto login_client = [&](int port) {
        // Starts from the plain client, so the login members follow enabled, host and port in the
        // file.
        Json c = client(port);
        c["username"] = "";
        c["password"] = "";
        return c;
    };
    d["qbittorrent"] = login_client(8080);
    Json sab = client(8080);
    sab["api_key"] = "";
    d["sabnzbd"] = sab;
    d["nzbget"] = login_client(6789);
    Json myjd = Json::object();
    myjd["enabled"] = false;
    myjd["email"] = "";
    myjd["password"] = "";
    myjd["device"] = "";
    d["myjdownloader"] = myjd;
    // Indexers and feeds
    d["newznab_indexers"] = Json::array();
    // An object, not an array: update can add or change names in it but not remove them; set or
    // replace_top_level can.
    d["rss_category_mapping"] = Json::object();
    // Cloud backup, process priority and administration
    d["cloud_backup_mode"] = false;
    d["cloud_backup_never_delete"] = true;
    d["process_niceness"] = 0;
    d["admin_mode_password"] = "";
    return d;
}

}  // namespace

const Json& ConfigManager::DEFAULTS() {
    // Built once, on the first call, and shared by reference; ConfigManager copies it before
    // changing anything.
    static const Json defaults = make_defaults();
    return defaults;
}

}  // namespace nimbex
