// What the fetch's file writer believes of the sizes and offsets articles announce.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/engine/usenet_downloader.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

constexpr long long TiB = 1LL << 40;

struct Store {
    size_t index;
    size_t length;
    long long begin;      // 1-based, as "=ypart begin=" gives it
    long long file_size;  // "=ybegin size="
    bool accepted;
};

TEST(SegmentSink, AFileIsCompleteOnlyWhenItsPartsCoverTheSizeTheNzbAgreesWith) {
    struct Case {
        const char* name;
        long long nzb_bytes;  // 0: the NZB gives no sizes
        size_t segments;
        std::vector<Store> stores;
        bool complete;
    };
    const Case cases[] = {
        {"every part in place", 0, 2, {{0, 100, 1, 200, true}, {1, 100, 101, 200, true}}, true},
        {"sizes within the yEnc overhead", 212, 2, {{0, 100, 1, 200, true}, {1, 100, 101, 200, true}}, true},
        {"one byte of a claimed TiB, NZB silent", 0, 1, {{0, 1, 1, TiB, true}}, false},
        {"claimed TiB the NZB disagrees with", 300, 1, {{0, 1, 1, TiB, false}}, false},
        {"claimed size far below the NZB's", 10 << 20, 1, {{0, 100, 1, 100, false}}, false},
        {"parts announce different sizes", 0, 2, {{0, 100, 1, 200, true}, {1, 100, 101, 300, false}}, false},
        {"two parts at one offset leave a hole", 0, 2, {{0, 100, 1, 200, true}, {1, 100, 1, 200, true}}, false},
        {"a part placed near the end of a claimed TiB", 0, 2, {{0, 100, 1, TiB, true}, {1, 100, TiB - 99, TiB, false}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ToolsTempDir dir;
        SegmentSink sink;
        const size_t f = sink.add_file(dir / "f.bin", "f.bin", c.segments, c.nzb_bytes);
        long long arrived_end = 0;  // where the data that was taken ends
        for (const auto& s : c.stores) {
            const std::string data(s.length, 'd');
            bool accepted = true;
            try {
                sink.store(f, s.index, data, s.begin, s.file_size);
            } catch (const std::exception&) {
                accepted = false;
            }
            EXPECT_EQ(accepted, s.accepted) << "part " << s.index;
            if (accepted) arrived_end = std::max(arrived_end, s.begin - 1 + static_cast<long long>(s.length));
        }
        sink.close_all();
        EXPECT_EQ(sink.complete(f), c.complete);
        // Whatever was claimed, the file holds no more than the data that came: neither on the
        // disk nor in its apparent size (a file kept as ".incomplete" is no sparse giant).
        struct stat st {};
        if (::stat((dir / "f.bin").c_str(), &st) == 0) {
            EXPECT_LT(st.st_blocks * 512LL, 1LL << 20);
            EXPECT_LE(st.st_size, arrived_end);
        }
    }
}

}  // namespace
}  // namespace nimbex
