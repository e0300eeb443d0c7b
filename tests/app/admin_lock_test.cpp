// The admin lock store over a real settings store: verifiers, the lock and page list across
// restarts, and the factory reset that deletes the user data and keeps it deleted.
#include "src/app/admin_lock.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "src/app/app_controller.h"
#include "src/core/config_manager.h"
#include "src/core/logging_manager.h"
#include "src/core/update_checker.h"
#include "src/engine/usenet_downloader.h"
#include "src/engine/newznab_poller.h"
#include "src/utils/instance_folder.h"
#include "src/utils/remote_session.h"
#include "src/utils/json_util.h"
#include "src/utils/secure_fs.h"
#include "src/utils/sha256.h"
#include "tests/app/app_controller_test_util.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using testing::ToolsTempDir;

constexpr int kFast = 1000;  // iterations for verifiers made in tests

class AdminLockTest : public ::testing::Test {
protected:
    void TearDown() override { _FACTORY_RESET_DONE = false; }

    ToolsTempDir dir;
    ConfigManager config{dir.path()};
};

std::string sha256_hex(const std::string& s) {
    Sha256 h;
    h.update(s);
    return h.hex();
}

TEST_F(AdminLockTest, AnEmptyStoreHasNoPasswordAndLocksNothing) {
    AdminLock lock(&config, kFast);
    EXPECT_FALSE(lock.has_password());
    EXPECT_FALSE(lock.is_locked());
    EXPECT_FALSE(lock.is_tab_locked(7));
    EXPECT_EQ(lock.get_locked_tabs(), std::vector<int>{7});
    lock.lock();
    EXPECT_FALSE(config.get("admin_locked").is_boolean());
    log_capture_start();
    EXPECT_FALSE(lock.unlock(""));
    EXPECT_NE(log_capture_take().find("Admin unlock failed: wrong password."), std::string::npos);
    log_capture_stop();
    EXPECT_FALSE(lock.verify_password(""));
}

TEST_F(AdminLockTest, LockUnlockAndRestart) {
    AdminLock lock(&config, kFast);
    lock.set_password("s3cret pw");
    lock.lock();
    EXPECT_TRUE(lock.is_locked());
    EXPECT_FALSE(lock.is_tab_locked(0));
    EXPECT_TRUE(lock.is_tab_locked(7));  // the default list
    EXPECT_FALSE(lock.is_tab_locked(1));
    EXPECT_FALSE(lock.unlock("s3cret pw "));  // the dialogs trim; the store takes the text as given
    EXPECT_TRUE(lock.unlock("s3cret pw"));
    EXPECT_FALSE(lock.is_locked());
    EXPECT_FALSE(lock.is_tab_locked(7));
    // A new start of the program is locked again: the unlock is never stored.
    ConfigManager reloaded(dir.path());
    AdminLock after_restart(&reloaded, kFast);
    EXPECT_TRUE(after_restart.is_locked());
    after_restart.lock();
    EXPECT_TRUE(after_restart.is_locked());
}

TEST_F(AdminLockTest, PageListKeepsOrderAndDuplicatesButNeverAlwaysOpenPages) {
    AdminLock lock(&config, kFast);
    lock.set_locked_tabs({0, 7, 3, 7, 10});
    EXPECT_EQ(lock.get_locked_tabs(), (std::vector<int>{7, 3, 7}));
    EXPECT_EQ(config.get("admin_locked_tabs"), Json({7, 3, 7}));
    // A stored list that names an always-open page never locks it.
    config.set("admin_locked_tabs", Json({10, 1, 4}));
    lock.set_password("abcd");
    lock.lock();
    EXPECT_EQ(lock.get_locked_tabs(), std::vector<int>{1});
    EXPECT_FALSE(lock.is_tab_locked(10));
    EXPECT_TRUE(lock.is_tab_locked(1));
}

TEST_F(AdminLockTest, RemovingThePasswordClearsEverythingAndLeavesAnEmptyList) {
    AdminLock lock(&config, kFast);
    lock.set_password("abcd");
    lock.lock();
    lock.remove_password();
    EXPECT_FALSE(lock.has_password());
    EXPECT_FALSE(lock.is_locked());
    EXPECT_TRUE(lock.get_locked_tabs().empty());
    EXPECT_EQ(config.get("admin_locked"), Json(false));
    lock.set_password("efgh");
    lock.lock();
    EXPECT_TRUE(lock.is_locked());
    EXPECT_FALSE(lock.is_tab_locked(7));  // nothing chosen yet
}

TEST_F(AdminLockTest, VerifiersAreSaltedAndCarryTheirCount) {
    const std::string a = AdminLock::_hash("pässwörd"), b = AdminLock::_hash("pässwörd");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("pbkdf2_sha256$600000$", 0), 0u) << a;
    EXPECT_EQ(a.size(), std::string("pbkdf2_sha256$600000$").size() + 32 + 1 + 64);
    AdminLock lock(&config);
    config.set("admin_pw_hash", a);
    EXPECT_TRUE(lock.verify_password("pässwörd"));
    EXPECT_FALSE(lock.verify_password("passwörd"));
    // A verifier made with another count stays valid.
    config.set("admin_pw_hash", AdminLock::_hash("x1y2", 1234));
    EXPECT_TRUE(lock.verify_password("x1y2"));
}

TEST_F(AdminLockTest, MalformedVerifiersNeverMatch) {
    AdminLock lock(&config, kFast);
    const std::string good = AdminLock::_hash("pw12", kFast);
    const std::string key = good.substr(good.rfind('$') + 1), salt = good.substr(good.find('$', 15) + 1, 32);
    for (const std::string& stored : {std::string("pbkdf2_sha256$0$") + salt + "$" + key,
                                      std::string("pbkdf2_sha256$-5$") + salt + "$" + key,
                                      std::string("pbkdf2_sha256$abc$") + salt + "$" + key,
                                      std::string("pbkdf2_sha1$1000$") + salt + "$" + key,
                                      std::string("pbkdf2_sha256$1000$") + salt + "$",
                                      std::string("pbkdf2_sha256$1000$ABCDEF$") + key,
                                      std::string("pbkdf2_sha256$1000$abc$") + key,
                                      std::string("pbkdf2_sha256$1000$") + salt + "$" + key + "$x",
                                      sha256_hex("pw12").substr(1), std::string("plain text")}) {
        config.set("admin_pw_hash", stored);
        EXPECT_FALSE(lock.verify_password("pw12")) << stored;
    }
}

TEST_F(AdminLockTest, AnOlderUnsaltedVerifierIsAcceptedAndStoredSaltedAtUnlock) {
    config.set("admin_pw_hash", sha256_hex("legacy-pw"));
    config.set("admin_locked", true);
    AdminLock lock(&config, kFast);
    EXPECT_TRUE(lock.is_locked());
    EXPECT_FALSE(lock.unlock("legacy-PW"));
    EXPECT_EQ(config.get_str("admin_pw_hash"), sha256_hex("legacy-pw"));
    log_capture_start();
    EXPECT_TRUE(lock.unlock("legacy-pw"));
    const std::string logged = log_capture_take();
    log_capture_stop();
    EXPECT_EQ(logged.find("legacy-pw"), std::string::npos);  // no password in the log
    const std::string stored = config.get_str("admin_pw_hash");
    EXPECT_EQ(stored.rfind("pbkdf2_sha256$1000$", 0), 0u) << stored;
    AdminLock again(&config, kFast);
    EXPECT_TRUE(again.verify_password("legacy-pw"));
}

// Every folder and store filled, in the data folder, the RAM folder and the folders the settings
// chose outside, now and before: the reset deletes the data folder's stores and folders whole
// (the settings key and the update files among them), the ended working folders in the RAM
// folder, and elsewhere only what holds a secret (the kept volumes' passwords, delivery records
// that may hold one and the temporary files of saves, even those a live process wrote). Nothing
// it deleted is written back afterwards.
TEST_F(AdminLockTest, TheResetWithEveryFolderFilled) {
    ToolsTempDir other;
    const fs::path ram = other / "ram";
    const std::string live = std::to_string(::getpid());  // a live writer: this process
    const std::string init = "1";                          // a live writer that is not us
    const std::string hex = "-0123456789abcdef";
    config.update(Json{{"nzb_output_dir", (other / "nzbs").string()}, {"mapping_output_dir", (other / "maps").string()},
                       {"temp_dir", (other / "work").string()}, {"backup_nzb_dir", (other / "bnzb").string()},
                       {"dl_temp_dir", (other / "dl").string()}});
    const std::vector<std::string> gone = {
        "config.json", "config.enc", ".config_key", "chosen_folders.json", "nimbex.db", "nimbex.db-wal",
        "nimbex.db-shm", "nimbex.db-journal", "nimbex.db.bad-20260101-000000", "nimbex.db.bad-20260101-000000-wal",
        "dl_queue.json", "dl_queue.json.bad-20260101-000000", "rss_history.json", "rss_dismissed.json",
        "rss_preview.json", "newznab_history.json", "poll_timestamps.json", "known_hosts", "update_cache.json",
        "updates/nimbex-2.0.zip", "update_extract/src/main.py", "update_backup/nimbex-durudovo",
        ".dl_queue.json.tmp-" + live + hex, ".config.json.tmp-" + init + hex, "dl_temp/job1/part.bin",
        "dl_temp/nimbex_dl_d4.delivery/record.json", "dl_temp/nimbex_dl_d4.delivery/files/part.bin",
        "nzb_cache/Feed.nzb", "handover/20260101-000000-42/Job {{ Pw-1 }}.nzb",
        "handover/20260101-000000-42/.Job.nzb.tmp-" + init + hex, "dl_tmp/fetched.nzb", "nzb/Job {{ Pw-1 }}.nzb",
        "nzb/.Job.nzb.tmp-" + init + hex,
        "mappings/Job.txt", "backup_nzb/Unit.nzb", "backup_temp/Photos/x7Kq.7z.001", "temp/kept/Job/Job.7z.001",
        "temp/kept/Job/password.txt", "temp/kept/Job/.password.txt.tmp-" + live + hex,
        "temp/run-0a1b2c3d4e5f/task_3/Job.7z.001"};
    const std::vector<std::string> stays = {"logs/nimbex.log", "_Quarantine_/original.bin", "instance.lock"};
    for (const auto& name : gone) dir.write(name, "Pw-1");
    for (const auto& name : stays) dir.write(name, "x");
    // The folders the settings named before, as the record keeps them; the settings name others now.
    atomic_write_file(dir / "chosen_folders.json",
                      json_dump(Json{{"dl_temp_dir", Json::array({(other / "old dl").string()})},
                                     {"temp_dir", Json::array({(other / "old work").string()})},
                                     {"nzb_output_dir", Json::array({(other / "old nzbs").string()})}}));
    const std::vector<std::string> ram_gone = {"kept/Job/Job.7z.001", "kept/Job/password.txt",
                                               "run-0a1b2c3d4e5f/task_4/Job.7z.001", "run-0a1b2c3d4e5f.lock"};
    for (const auto& name : ram_gone) other.write("ram/" + name, "Pw-1");
    InstanceFolder running(ram);  // another data folder's instance, alive: its folder stays
    other.write(fs::relative(running.path() / "task_1" / "Up.7z.001", other.path()).string(), "x");
    const std::vector<std::string> outside_gone = {
        "nzbs/.Up.nzb.tmp-" + init + hex, "maps/.Up.txt.tmp-" + live + hex, "work/kept/Job/password.txt",
        "work/kept/Job/.password.txt.tmp-" + init + hex, "old work/kept/Old/password.txt",
        "old nzbs/.Old.nzb.tmp-" + init + hex, "dl/nimbex_dl_a1.delivery/record.json",
        "dl/nimbex_dl_a1.delivery/.record.json.tmp-" + init + hex, "old dl/nimbex_dl_b2.delivery/record.json"};
    const std::vector<std::string> outside_stays = {
        "nzbs/My own.nzb", "maps/Up.txt", "work/kept/Job/Job.7z.001", "old work/kept/Old/Old.7z.001",
        "old nzbs/Old.nzb", "bnzb/Unit.nzb", "linked/Mine.nzb",
        "old dl/nimbex_dl_b2.delivery/moved",
        "dl/nimbex_dl_c3/record.json",          // a downloaded file of that name, in a run's folder
        "dl/My notes.delivery/record.json"};   // and a folder of the user's
    for (const auto& name : outside_gone) other.write(name, "Pw-1");
    for (const auto& name : outside_stays) other.write(name, "x");
    other.write("dl/nimbex_dl_a1.delivery/files/data.bin", "x");
    fs::create_directory_symlink(other / "linked", dir / "nzb_cache" / "link");  // never followed

    log_capture_start();
    EXPECT_TRUE(AdminLock::factory_reset(dir.path(), &config, ram));
    const std::string logged = log_capture_take();
    log_capture_stop();

    for (const auto& name : gone) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const char* folder : {"dl_temp", "nzb_cache", "dl_tmp", "nzb", "mappings", "backup_nzb", "backup_temp", "temp",
                               "updates", "update_extract", "update_backup"})
        EXPECT_FALSE(fs::exists(dir / folder)) << folder;
    for (const auto& name : ram_gone) EXPECT_FALSE(fs::exists(ram / name)) << name;
    EXPECT_FALSE(fs::exists(ram / "kept"));
    EXPECT_TRUE(fs::exists(running.path() / "task_1" / "Up.7z.001"));
    for (const auto& name : stays) EXPECT_TRUE(fs::exists(dir / name)) << name;
    for (const auto& name : outside_gone) EXPECT_FALSE(fs::exists(other / name)) << name;
    for (const auto& name : outside_stays) EXPECT_TRUE(fs::exists(other / name)) << name;
    // That record could not be read: it went, and its files wait beside it.
    EXPECT_EQ(read_file(other / "dl/kept-nimbex_dl_a1/data.bin"), "x");
    EXPECT_TRUE(_FACTORY_RESET_DONE);
    EXPECT_NE(logged.find("FACTORY RESET initiated!"), std::string::npos);
    EXPECT_NE(logged.find("Deleted: " + (dir / "nimbex.db-wal").string()), std::string::npos);
    EXPECT_NE(logged.find("Deleted: " + (other / "work/kept/Job/password.txt").string()), std::string::npos);
    EXPECT_NE(logged.find("Deleted: " + (other / "old dl/nimbex_dl_b2.delivery/record.json").string()),
              std::string::npos);
    EXPECT_NE(logged.find("The files of that delivery are kept in " + (other / "dl/kept-nimbex_dl_a1").string()),
              std::string::npos);
    // The data folder's own download temp folder goes whole: nothing of it is kept aside first.
    EXPECT_EQ(logged.find("kept in " + (dir / "dl_temp").string()), std::string::npos);
    EXPECT_NE(logged.find("Factory reset complete. App will restart fresh."), std::string::npos);
    // The quitting program writes none of it again.
    config.set("language", "fr");
    config.save();
    EXPECT_FALSE(fs::exists(dir / "config.json"));
    AdminLock::factory_reset(dir.path(), &config, ram);  // a second run changes nothing
    EXPECT_TRUE(_FACTORY_RESET_DONE);
}

// A delivery record as the version before wrote it, in `base`: the NZB by its path, the job's
// note with its password; its files beside it, and what was staged in its result folder.
fs::path older_delivery(const fs::path& base, const std::string& id, const fs::path& out, const std::string& pw) {
    const fs::path d = base / (std::string(DL_TEMP_PREFIX) + id + ".delivery");
    const fs::path staging = out / id / ("." + std::string(DL_TEMP_PREFIX) + id + ".delivery");
    fs::create_directories(d / "files");
    fs::create_directories(staging);
    std::ofstream(d / "files" / "data.bin") << "fetched " + id;
    std::ofstream(staging / "staged.bin") << "staged " + id;
    const Json j{{"nzb", "/in/" + id + " {{ " + pw + " }}.nzb"},
                 {"output_dir", out.string()},
                 {"final_dir", (out / id).string()},
                 {"staging", staging.string()},
                 {"keep_archives", true},
                 {"staged", true},
                 {"job", {{"name", id}, {"size", 100}, {"password", pw}}}};
    atomic_write_file(d / "record.json", json_dump(j), 0600);
    return d;
}

// A record in a download temp folder the user chose that cannot be rewritten without its secrets
// (it cannot be read, or names no result folder) goes, once its files have left its folder under
// the first free kept- name beside it, which no later start takes for a run of its own; the log
// says where they are.
TEST_F(AdminLockTest, ARecordThatCannotBeRewrittenGoesAndItsFilesAreKept) {
    ToolsTempDir other;
    config.set("dl_temp_dir", (other / "dl").string());
    struct Case {
        std::string id, record, kept;
    };
    const Case cases[] = {
        {"x1", "{\"job\": {\"password\": \"Pw-1\"", "kept-nimbex_dl_x1"},        // cut short
        {"x2", "{\"job\": {\"password\": \"Pw-1\"}}", "kept-nimbex_dl_x2 (1)"},  // names no result folder
    };
    other.write("dl/kept-nimbex_dl_x2/earlier.bin", "kept before");  // a failed delivery's files
    for (const Case& c : cases) {
        other.write("dl/nimbex_dl_" + c.id + ".delivery/record.json", c.record);
        other.write("dl/nimbex_dl_" + c.id + ".delivery/files/sub/data.bin", "fetched " + c.id);
    }
    log_capture_start();
    AdminLock::factory_reset(dir.path(), &config, dir / "ram");
    const std::string logged = log_capture_take();
    log_capture_stop();
    for (const Case& c : cases) {
        const fs::path d = other / "dl" / ("nimbex_dl_" + c.id + ".delivery");
        EXPECT_FALSE(fs::exists(d / "record.json")) << c.id;
        EXPECT_FALSE(fs::exists(d / "files")) << c.id;
        EXPECT_EQ(read_file(other / "dl" / c.kept / "sub/data.bin"), "fetched " + c.id);
        EXPECT_TRUE(UsenetDownloader::is_kept_folder(other / "dl" / c.kept)) << c.id;
        EXPECT_NE(logged.find("The files of that delivery are kept in " + (other / "dl" / c.kept).string()),
                  std::string::npos) << c.id;
    }
    EXPECT_EQ(read_file(other / "dl/kept-nimbex_dl_x2/earlier.bin"), "kept before");
    EXPECT_EQ(logged.find("Pw-1"), std::string::npos);
    // A later start that uses the folder again leaves the kept files where they are.
    EXPECT_TRUE(UsenetDownloader::sweep_temp_dirs(other / "dl").empty());
    for (const Delivery& d : UsenetDownloader::ended_deliveries(other / "dl"))
        UsenetDownloader::finish_delivery(d, [](const std::string&) {});
    EXPECT_EQ(read_file(other / "dl/kept-nimbex_dl_x1/sub/data.bin"), "fetched x1");
}

// On a full disk the record cannot be rewritten: it goes, its files are kept beside it, and the
// log names the hidden folder in the result folder that holds what was staged already.
TEST_F(AdminLockTest, ARecordOnAFullDiskGoesAndItsFilesAreKept) {
    ToolsTempDir other;
    fs::create_directories(other / "full");
    if (::geteuid() != 0 || ::mount("tmpfs", (other / "full").c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{other / "full"};
    const fs::path d = older_delivery(other / "full", "x3", other / "out", "Pw-3");
    {
        std::ofstream filler(other / "full" / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    config.set("dl_temp_dir", (other / "full").string());
    log_capture_start();
    AdminLock::factory_reset(dir.path(), &config, dir / "ram");
    const std::string logged = log_capture_take();
    log_capture_stop();
    EXPECT_FALSE(fs::exists(d / "record.json"));
    EXPECT_EQ(read_file(other / "full/kept-nimbex_dl_x3/data.bin"), "fetched x3");
    const fs::path staging = other / "out/x3/.nimbex_dl_x3.delivery";
    EXPECT_EQ(read_file(staging / "staged.bin"), "staged x3");
    EXPECT_NE(logged.find("The files of that delivery are kept in " + (other / "full/kept-nimbex_dl_x3").string()),
              std::string::npos);
    EXPECT_NE(logged.find("Part of them waits in the hidden folder " + staging.string()), std::string::npos);
    EXPECT_EQ(logged.find("Pw-3"), std::string::npos);
}

// The record is written past the stores' gate only inside the reset, and only by its one taker:
// with the stores open, or while another holds the delivery, it stays as it is.
TEST_F(AdminLockTest, ARecordIsRewrittenOnlyInsideTheResetAndByItsOneTaker) {
    ToolsTempDir other;
    const fs::path d = older_delivery(other / "dl", "x4", other / "out", "Pw-4");
    const std::string before = read_file(d / "record.json");
    EXPECT_EQ(UsenetDownloader::forget_record_secrets(d).outcome, RecordScrub::Failed);
    EXPECT_EQ(read_file(d / "record.json"), before);

    config.set("dl_temp_dir", (other / "dl").string());
    auto held = UsenetDownloader::lock_delivery(d);
    ASSERT_TRUE(held);
    log_capture_start();
    EXPECT_FALSE(AdminLock::factory_reset(dir.path(), &config, dir / "ram"));
    const std::string logged = log_capture_take();
    log_capture_stop();
    EXPECT_EQ(read_file(d / "record.json"), before);
    EXPECT_TRUE(fs::exists(d / "files/data.bin"));
    EXPECT_NE(logged.find("Failed to take the password out of " + (d / "record.json").string()), std::string::npos);
    EXPECT_EQ(logged.find("Pw-4"), std::string::npos);

    held.reset();  // its taker is done: now it goes
    EXPECT_TRUE(AdminLock::factory_reset(dir.path(), &config, dir / "ram"));
    EXPECT_EQ(read_file(d / "record.json").find("Pw-4"), std::string::npos);
    const auto read = UsenetDownloader::read_delivery(d);
    ASSERT_TRUE(read && read->recorded);
    EXPECT_TRUE(read->staged);
    EXPECT_EQ(read->final_dir, other / "out/x4");
}

// A link in the RAM folder's place is no RAM folder of ours: nothing behind it is deleted.
TEST_F(AdminLockTest, TheResetDeletesNothingThroughALinkInTheRamFolderPlace) {
    ToolsTempDir other;
    for (const char* name : {"elsewhere/kept/Job/Job.7z.001", "elsewhere/kept/Job/password.txt"}) other.write(name, "x");
    fs::create_directory_symlink(other / "elsewhere", other / "ram");
    AdminLock::factory_reset(dir.path(), &config, other / "ram");
    EXPECT_TRUE(fs::exists(other / "elsewhere/kept/Job/Job.7z.001"));
    EXPECT_TRUE(fs::exists(other / "elsewhere/kept/Job/password.txt"));
}

// The stores close before anything is deleted: a save under way when the reset begins ends first,
// and its file is deleted with the others.
TEST_F(AdminLockTest, TheResetWaitsForASaveUnderWayBeforeItDeletes) {
    log_capture_start();
    std::promise<void> inside;
    std::thread saver([&] {
        while_stores_open([&] {
            inside.set_value();
            // Held until the reset waits at the gate; a reset that deleted first has deleted by then.
            std::string seen;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (seen.find("Closing the stores") == std::string::npos && std::chrono::steady_clock::now() < end) {
                seen += log_capture_take();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            atomic_write_file(dir / "dl_queue.json", "[{\"password\": \"Pw-2\"}]");
        });
    });
    inside.get_future().wait();
    AdminLock::factory_reset(dir.path(), &config, dir / "ram");
    saver.join();
    log_capture_stop();
    EXPECT_FALSE(fs::exists(dir / "dl_queue.json"));
}

// Every writer of a stored file goes through one gate: after the reset none of them brings a
// deleted file back or changes a kept one, until the program starts again.
TEST(FactoryResetWriters, NoStoredFileIsWrittenAfterAReset) {
    testing::ControllerFixture fx;
    AppController& controller = fx.make();
    const fs::path d = fx.data_dir;
    atomic_write_file(d / "update_cache.json", "{\"last_check\": 1}");
    atomic_write_file(d / "known_hosts", "old.example ssh-ed25519 AAAA\n");
    AdminLock::factory_reset(d, fx.config.get(), fx.tmp / "ram");
    struct Writer {
        const char* file;
        std::function<void()> write;
    };
    const Writer writers[] = {
        {"config.json", [&] { fx.config->set("language", "fr"); fx.config->save(); }},
        {"poll_timestamps.json", [&] { controller._save_poll_timestamps(); }},
        {"newznab_history.json", [&] { NewznabPoller p(d); p.mark_seen("g"); p._save_history(); }},
        {"rss_history.json", [&] { NewznabPoller p(d, Json::object(), RSS_HISTORY_FILE); p.mark_seen("g"); p._save_history(); }},
        {"update_cache.json", [&] { UpdateChecker("1.0", d, fx.app_root)._save_cache(); }},
        {"known_hosts", [&] { KnownHosts(d / "known_hosts").add("new.example", 22, "blob"); }},
    };
    for (const auto& w : writers) {
        const bool existed = fs::exists(d / w.file);
        const std::string before = existed ? read_file(d / w.file) : std::string();
        w.write();
        EXPECT_EQ(fs::exists(d / w.file), existed) << w.file;
        if (existed) {
            EXPECT_EQ(read_file(d / w.file), before) << w.file;
        }
    }
    _FACTORY_RESET_DONE = false;
}

}  // namespace
}  // namespace nimbex
