// The one list of stores and folders: the start's sweep reaches every folder saves write to, the
// ones the settings chose outside the data folder and each kept task's folder included.
#include "src/utils/data_stores.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "src/utils/paths.h"
#include "src/utils/secure_fs.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;

pid_t ended_child() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(DataStores, TheStartSweepReachesEveryFolderSavesWriteTo) {
    testing::ToolsTempDir tmp;
    const std::string dead = "-" + std::to_string(ended_child()) + "-0123456789abcdef";
    const std::string live = "-1-0123456789abcdef";  // pid 1 runs: its save may be under way
    const std::map<std::string, std::string> settings = {{"nzb_output_dir", (tmp / "mine/nzbs").string()},
                                                         {"mapping_output_dir", (tmp / "mine/maps").string()},
                                                         {"backup_nzb_dir", (tmp / "mine/bnzb").string()},
                                                         {"temp_dir", (tmp / "mine/work").string()}};
    stores::Places places{tmp / "data", tmp / "ram", [&](const char* key) {
                              const auto it = settings.find(key);
                              return it == settings.end() ? std::string() : it->second;
                          }};
    const std::vector<std::string> gone = {
        "data/.dl_queue.json.tmp" + dead,
        "data/nzb_cache/.nzb-download" + dead.substr(0, dead.find('-', 1)) + "-Ab12Cd",
        "data/dl_tmp/.a.nzb.tmp" + dead,
        "data/nzb/.Job.nzb.tmp" + dead,
        "data/mappings/.Job.txt.tmp" + dead,
        "data/backup_nzb/.Unit.nzb.tmp" + dead,
        "data/temp/kept/Job/.password.txt.tmp" + dead,
        "ram/kept/Job/.password.txt.tmp" + dead,
        "mine/nzbs/.Job.nzb.tmp" + dead,
        "mine/maps/.Job.txt.tmp" + dead,
        "mine/bnzb/.Unit.nzb.tmp" + dead,
        "mine/work/kept/Job (2)/.password.txt.tmp" + dead,
    };
    const std::vector<std::string> kept = {
        "mine/nzbs/.Job.nzb.tmp" + live,
        "mine/work/kept/Job/.password.txt.tmp" + live,
        "mine/nzbs/Job.nzb",
        "mine/work/.password.txt.tmp" + dead,         // the working folder itself is no kept task's
        "mine/elsewhere/.password.txt.tmp" + dead,    // reached only through a link: never swept
    };
    for (const auto& name : gone) tmp.write(name, "pw");
    for (const auto& name : kept) tmp.write(name, "pw");
    fs::create_directory_symlink(tmp / "mine/elsewhere", tmp / "mine/work/kept/link");

    EXPECT_EQ(stores::sweep_interrupted_saves(places), int(gone.size()));
    for (const auto& name : gone) EXPECT_FALSE(fs::exists(tmp / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(tmp / name)) << name;
    // The reset, which closed the stores first, takes the live writers' files too.
    EXPECT_EQ(stores::sweep_interrupted_saves(places, true), 2);
    EXPECT_FALSE(fs::exists(tmp / ("mine/nzbs/.Job.nzb.tmp" + live)));
}

TEST(DataStores, AChosenFolderIsOnlyOneThatDiffersFromTheOwnPlace) {
    testing::ToolsTempDir tmp;
    std::string chosen;
    stores::Places places{tmp / "data", tmp / "ram", [&](const char*) { return chosen; }};
    EXPECT_EQ(stores::own_place(stores::KEPT_VOLUMES, places), tmp / "data/temp/kept");
    EXPECT_EQ(stores::own_place(stores::RAM_KEPT_VOLUMES, places), tmp / "ram/kept");
    EXPECT_EQ(stores::own_place(stores::DATA_FOLDER, places), tmp / "data");
    EXPECT_FALSE(stores::chosen_place(stores::UPLOAD_NZBS, places));  // unset
    chosen = (tmp / "data/nzb/").string();
    EXPECT_FALSE(stores::chosen_place(stores::UPLOAD_NZBS, places));  // the own place, spelt otherwise
    chosen = (tmp / "work").string();
    EXPECT_EQ(stores::chosen_place(stores::KEPT_VOLUMES, places), tmp / "work/kept");
    EXPECT_FALSE(stores::chosen_place(stores::DATABASE, places));  // no setting moves it
}

// The record keeps every folder a setting has named (not the own place, each once), so that a
// folder the settings no longer name still counts as chosen; a damaged record is set aside.
TEST(DataStores, TheRecordOfChosenFoldersKeepsFormerValues) {
    testing::ToolsTempDir tmp;
    std::map<std::string, std::string> settings;
    stores::Places places{tmp / "data", {}, [&](const char* key) {
                              const auto it = settings.find(key);
                              return it == settings.end() ? std::string() : it->second;
                          }};
    fs::create_directories(tmp / "data");
    stores::note_chosen_folders(places);
    EXPECT_FALSE(fs::exists(tmp / "data" / stores::CHOSEN_FOLDERS.name));  // nothing chosen: nothing written
    for (const std::string& value : {(tmp / "a").string(), (tmp / "b").string(), (tmp / "a").string(),
                                     (tmp / "data/dl_temp").string(), std::string()}) {
        settings["dl_temp_dir"] = value;
        stores::note_chosen_folders(places);
    }
    settings["temp_dir"] = (tmp / "w").string();
    stores::note_chosen_folders(places);
    const auto record = stores::chosen_folders_record(tmp / "data");
    EXPECT_EQ(record.at("dl_temp_dir"), (std::vector<std::string>{(tmp / "a").string(), (tmp / "b").string()}));
    EXPECT_EQ(record.at("temp_dir"), std::vector<std::string>{(tmp / "w").string()});

    places.former = record;
    settings["dl_temp_dir"] = (tmp / "b/").string();  // now, and before: counted once
    EXPECT_EQ(stores::chosen_places(stores::DOWNLOAD_TEMP, places), (std::vector<fs::path>{tmp / "b/", tmp / "a"}));
    EXPECT_EQ(stores::chosen_places(stores::KEPT_VOLUMES, places), std::vector<fs::path>{tmp / "w/kept"});

    atomic_write_file(tmp / "data" / stores::CHOSEN_FOLDERS.name, "{\"dl_temp_dir\": \"/x\"}");
    EXPECT_TRUE(stores::chosen_folders_record(tmp / "data").empty());
    EXPECT_FALSE(fs::exists(tmp / "data" / stores::CHOSEN_FOLDERS.name));
}

// The RAM folder is looked at only when it is a real folder of ours: through a link someone put
// in its place, or in another user's folder, nothing is swept or deleted.
TEST(DataStores, OnlyARealFolderOfOursCountsAsTheRamFolder) {
    testing::ToolsTempDir tmp;
    fs::create_directories(tmp / "ours");
    fs::create_directory_symlink(tmp / "ours", tmp / "link");
    EXPECT_EQ(stores::if_own_folder(tmp / "ours"), tmp / "ours");
    EXPECT_TRUE(stores::if_own_folder(tmp / "link").empty());
    EXPECT_TRUE(stores::if_own_folder(tmp / "missing").empty());
    if (::geteuid() == 0) {
        fs::create_directories(tmp / "theirs");
        ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_TRUE(stores::if_own_folder(tmp / "theirs").empty());
    }
    // No RAM folder: nothing of it is swept (never a relative "kept" in the working folder).
    fs::create_directories(tmp / "kept/Job");
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    const auto folders = stores::save_folders(stores::Places{tmp / "data", {}, {}});
    fs::current_path(before);
    for (const fs::path& folder : folders) EXPECT_TRUE(folder.is_absolute()) << folder;
}

}  // namespace
}  // namespace nimbex
