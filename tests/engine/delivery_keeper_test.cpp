// The keeper of deliveries on its own: a delivery that waits is tried again until it lands, tells
// each change once, and goes once released; a run's landing is held for its caller, and one
// another taker holds waits for that taker.
#include <gtest/gtest.h>

#include <fstream>

#include <QSignalSpy>

#include "src/engine/delivery_keeper.h"
#include "src/utils/paths.h"
#include "tests/engine/download_test_util.h"
#include "tests/support/qt_wait.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

namespace fs = std::filesystem;
using Stage = DeliveryKeeper::Stage;

struct KeeperFixture {
    KeeperFixture() {
        testing::qt_app();
        keeper.set_retry_interval(std::chrono::milliseconds(50));
    }
    // A run's temporary folder with one file, as a download leaves it.
    fs::path fetched(const std::string& id) const {
        const fs::path temp = base / (std::string(DL_TEMP_PREFIX) + id);
        fs::create_directories(temp);
        std::ofstream(temp / (id + ".bin")) << "fetched " << id;
        return temp;
    }
    Stage stage(const fs::path& dir) const {
        const auto st = keeper.status(dir);
        return st ? st->stage : Stage::Gone;
    }

    testing::ToolsTempDir tmp;
    fs::path base = tmp / "base", out = tmp / "out";
    DeliveryKeeper keeper{[this] { return std::vector<fs::path>{base}; }};
};

TEST(DeliveryKeeper, AWaitingDeliveryIsTriedAgainUntilItLandsAndGoesOnceReleased) {
    KeeperFixture fx;
    const Delivery d = UsenetDownloader::_begin_delivery(fx.fetched("a"), fx.out / "a", "/in/a.nzb", fx.out, true);
    QSignalSpy changes(&fx.keeper, &DeliveryKeeper::changed);
    const auto ended = fx.keeper.ended();
    ASSERT_EQ(ended.size(), 1u);
    fx.keeper.keep(ended[0], false);
    ASSERT_TRUE(testing::wait_until([&] { return changes.count() == 1; }));
    EXPECT_EQ(fx.stage(d.dir), Stage::WaitingFolder);
    // Tried again meanwhile, told once.
    testing::wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(fx.keeper.status(d.dir)->kept, std::vector<fs::path>{d.dir / "files"});

    fs::create_directories(fx.out);
    ASSERT_TRUE(testing::wait_until([&] { return changes.count() == 2; }));
    EXPECT_EQ(fx.stage(d.dir), Stage::Landed);
    EXPECT_EQ(fx.keeper.status(d.dir)->names, std::vector<std::string>{"a.bin"});
    // Held for its caller until it is released: no other taker finishes it meanwhile.
    EXPECT_EQ(UsenetDownloader::lock_delivery(d.dir), nullptr);
    EXPECT_TRUE(fx.keeper.release(d.dir));
    EXPECT_FALSE(fs::exists(d.dir));
    EXPECT_FALSE(fx.keeper.status(d.dir));
    EXPECT_EQ(paths::list_dir(fx.out / "a").size(), 1u);
}

TEST(DeliveryKeeper, ARunsLandingIsHeldForItsCallerOrWaitsForAnotherTaker) {
    for (const bool other_holds : {false, true}) {
        SCOPED_TRACE(other_holds ? "another taker holds it" : "landed");
        KeeperFixture fx;
        fs::create_directories(fx.out);
        const Delivery d =
            fx.keeper.begin(fx.fetched("r"), fx.out / "r", "/in/r.nzb", fx.out, true, {true, "r", 1.0, 9}, "key-r");
        std::shared_ptr<DeliveryLock> other = other_holds ? UsenetDownloader::lock_delivery(d.dir) : nullptr;
        QSignalSpy changes(&fx.keeper, &DeliveryKeeper::changed);
        const DeliveryKeeper::Landing landing = fx.keeper.land(d, [](const std::string&) {});
        EXPECT_EQ(landing.landed, !other_holds);
        EXPECT_EQ(landing.held, other_holds);
        if (other_holds) {
            EXPECT_EQ(fx.stage(d.dir), Stage::Held);
            other.reset();
            ASSERT_TRUE(testing::wait_until([&] { return fx.stage(d.dir) == Stage::Landed; }));
        } else {
            EXPECT_EQ(landing.names, std::vector<std::string>{"r.bin"});
            EXPECT_EQ(fx.stage(d.dir), Stage::Landed);
            // The run's end tells its caller: nothing comes through the keeper's signal.
            QCoreApplication::processEvents();
            EXPECT_EQ(changes.count(), 0);
        }
        const auto st = fx.keeper.status(d.dir);
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->owned);
        EXPECT_EQ(st->record.key, "key-r");
        EXPECT_TRUE(fx.keeper.release(d.dir));
        EXPECT_FALSE(fs::exists(d.dir));
        EXPECT_EQ(test::read_all(fx.out / "r" / "r.bin"), "fetched r");
    }
}

}  // namespace
}  // namespace nimbex
