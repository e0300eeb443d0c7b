// Tool verifier with an injected digest table and a temporary tool folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/logging_manager.h"
#include "src/core/security_manager.h"
#include "tests/support/tools_temp_dir.h"

namespace nimbex {
namespace {

using ::testing::HasSubstr;
using nimbex::testing::ToolsTempDir;

// SHA-256 of zero bytes, of the three bytes "abc" and of 65536 zero bytes. The tests compare them
// with what the verifier computes from real files, so each must stay paired with the content
// written for it.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kZeros64kSha = "de2f256064a0af797747c2b97505dc0b9f3df0de4f489eac731c23ae9ca9cc31";

// Builds a tool folder of four small files, all holding "abc", so the single digest kAbcSha fits
// every table entry. A test then spoils one file or one entry and runs a manager made by make().
// googletest creates a new fixture for each test, so changes to the folder do not carry over.
class SecurityManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bin());
        for (const char* name : {"7zz", "openvpn", "parpar", "wireguard"}) root.write(std::string(kBin) + "/" + name, "abc");
    }
    std::filesystem::path bin() const { return root / kBin; }
    // Gives the first `entries` names their digest: 4 matches the count in make(), while table(3)
    // drops wireguard and so produces the size mismatch.
    BinaryHashTable table(int entries = 4) const {
        std::vector<std::pair<std::string, std::string>> linux;
        for (const char* name : {"7zz", "openvpn", "parpar", "wireguard"}) {
            if (static_cast<int>(linux.size()) < entries) linux.emplace_back(name, kAbcSha);
        }
        return {{"linux", linux}};
    }
    // The last argument holds the number of entries expected per platform; for linux it must agree
    // with the default size of table().
    SecurityManager make(BinaryHashTable t) const {
        return SecurityManager(root.path(), std::move(t), {{"linux", 4}, {"windows", 10}});
    }

    static constexpr const char* kBin = "resources/bin/linux";
    ToolsTempDir root;
};

TEST_F(SecurityManagerTest, AllToolsMatch) {
    auto sm = make(table());
    EXPECT_EQ(sm.summary(), "SecurityManager [linux]: 0/4 binaries verified. Bin dir: " +
                                std::filesystem::canonical(bin()).string());
    // A path is handed out only after its tool has been verified, so this call must come before
    // verify_all().
    EXPECT_THROW(sm.get_binary_path("7zz"), std::runtime_error);
    log_capture_start();
    const auto verified = sm.verify_all();
    const std::string logged = log_capture_take();
    ASSERT_EQ(verified.size(), 4u);
    EXPECT_EQ(verified[0], std::make_pair(std::string("7zz"), true));
    EXPECT_EQ(verified[3].first, "wireguard");
    EXPECT_THAT(logged, HasSubstr("Starting binary integrity check for platform 'linux' (4 files expected)"));
    // The success line shows just the first 16 hex digits of the digest.
    EXPECT_THAT(logged, HasSubstr("\u2713 7zz: ba7816bf8f01cfea..."));
    EXPECT_THAT(logged, HasSubstr("\u2713 All 4 binaries passed integrity check."));
    EXPECT_EQ(sm.summary(), "SecurityManager [linux]: 4/4 binaries verified. Bin dir: " +
                                std::filesystem::canonical(bin()).string());
    EXPECT_EQ(sm.get_binary_path("parpar"), std::filesystem::canonical(bin()) / "parpar");
    EXPECT_EQ(sm.get_all_binary_paths().size(), 4u);
    EXPECT_EQ(sm.verify_all(), verified);  // a second run re-hashes and gives the same map
}

TEST_F(SecurityManagerTest, FailuresStopAtTheFirstBadTool) {
    // Missing openvpn: 7zz passed, parpar and wireguard never read.
    std::filesystem::remove(bin() / "openvpn");
    auto sm = make(table());
    try {
        sm.verify_all();
        // FAIL() returns from the test, so a run that throws nothing cannot slip past the checks
        // in the handler.
        FAIL();
    } catch (const BinaryMissingError& e) {
        EXPECT_EQ(e.binary_name, "openvpn");
        EXPECT_EQ(e.expected_path, sm.bin_dir() / "openvpn");
        EXPECT_EQ(std::string(e.what()), "MISSING BINARY: openvpn\n  Expected at: " + (sm.bin_dir() / "openvpn").string());
    }
    // What passed before the exception stays recorded: 7zz comes ahead of openvpn and is kept.
    ASSERT_EQ(sm.verified_binaries().size(), 1u);
    EXPECT_EQ(sm.verified_binaries()[0].first, "7zz");

    // A changed tool: integrity error with both digests, after a CRITICAL line.
    root.write(std::string(kBin) + "/openvpn", "abd");
    // "abd" is as long as "abc", so only the digest can reveal the change. A new manager starts
    // with nothing recorded from the run above.
    auto sm2 = make(table());
    log_capture_start();
    try {
        sm2.verify_all();
        FAIL();
    } catch (const BinaryIntegrityError& e) {
        EXPECT_EQ(e.binary_name, "openvpn");
        EXPECT_EQ(std::string(e.what()), "INTEGRITY VIOLATION: openvpn\n  Expected: " + kAbcSha + "\n  Actual:   " +
                                             SecurityManager::_compute_sha256(bin() / "openvpn"));
    }
    EXPECT_THAT(log_capture_take(), HasSubstr("INTEGRITY VIOLATION: openvpn (expected=" + kAbcSha));

    // A table of the wrong size fails before any file is read.
    std::filesystem::remove_all(bin());
    // The folder has to exist because the constructor throws without it. Left empty, it would give
    // a missing-tool message if any file were looked up before the count was checked.
    std::filesystem::create_directories(bin());
    auto sm3 = make(table(3));
    try {
        sm3.verify_all();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Hash table mismatch: expected 4 entries for linux, got 3");
    }
}

TEST_F(SecurityManagerTest, FileKindsAndDigests) {
    // Upper-case digests match; a link to a matching file passes; a folder or a dangling link is missing.
    auto t = table();
    t["linux"][0].second = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    std::filesystem::remove(bin() / "parpar");
    // The link leads to 7zz, whose content is also "abc", so the digest listed for parpar still
    // fits.
    std::filesystem::create_symlink(bin() / "7zz", bin() / "parpar");
    auto sm = make(t);
    EXPECT_NO_THROW(sm.verify_all());

    std::filesystem::remove(bin() / "wireguard");
    std::filesystem::create_directories(bin() / "wireguard");
    EXPECT_THROW(make(table()).verify_all(), BinaryMissingError);
    // remove() deletes a directory only when it is empty, as this one is; the name must be free
    // before the link can be created.
    std::filesystem::remove(bin() / "wireguard");
    std::filesystem::create_symlink(bin() / "gone", bin() / "wireguard");
    EXPECT_THROW(make(table()).verify_all(), BinaryMissingError);

    // Empty files and exactly one buffer of data hash correctly.
    root.write(std::string(kBin) + "/empty");
    // The count constructor keeps the zero bytes, which a plain C string would end at.
    root.write(std::string(kBin) + "/zeros", std::string(65536, '\0'));
    EXPECT_EQ(SecurityManager::_compute_sha256(bin() / "empty"), kEmptySha);
    EXPECT_EQ(SecurityManager::_compute_sha256(bin() / "zeros"), kZeros64kSha);
    // Letter case is ignored, but a matching prefix is not enough when the lengths differ.
    EXPECT_TRUE(SecurityManager::_secure_compare("ABC", "abc"));
    EXPECT_FALSE(SecurityManager::_secure_compare("abc", "abcd"));
}

TEST_F(SecurityManagerTest, VerifySingleOutsideTheTable) {
    auto sm = make(table());
    root.write(std::string(kBin) + "/extra", "");
    try {
        sm.verify_single("extra");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "No known hash for binary 'extra' on platform 'linux'");
    }
    // A digest passed by the caller stands in for the absent table entry, and the tool is then
    // recorded like any other.
    EXPECT_TRUE(sm.verify_single("extra", kEmptySha));
    EXPECT_EQ(sm.get_binary_path("extra"), sm.bin_dir() / "extra");
    // Only the successful call left an entry; the rejected one above added nothing.
    ASSERT_EQ(sm.get_all_binary_paths().size(), 1u);
    EXPECT_TRUE(sm.verify_single("extra", kEmptySha));
    EXPECT_EQ(sm.verified_binaries().size(), 1u);  // recorded once
}

TEST_F(SecurityManagerTest, RootResolutionAndMissingFolder) {
    // A root reached through a link and given relative resolves to the real absolute folder.
    ToolsTempDir other;
    std::filesystem::create_symlink(root.path(), other / "link");
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(other.path());
    // The relative root has meaning only while the working directory is `other`. That directory is
    // restored before bin_dir() is checked, so the path must have been resolved during
    // construction.
    SecurityManager sm(std::filesystem::path("link"), table(), {{"linux", 4}});
    std::filesystem::current_path(old);
    EXPECT_EQ(sm.bin_dir(), std::filesystem::canonical(root.path()) / "resources/bin/linux");
    EXPECT_EQ(sm.platform(), "linux");

    try {
        // Construction alone must throw here, with no verify call made.
        SecurityManager(other / "nowhere", table(), {{"linux", 4}});
        FAIL();
    } catch (const BinaryDirNotFoundError& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr("Binary directory not found: "));
    }
}

// Uses the constructor that takes only a root, so no table is injected. The expected size and
// position below follow the build's tool set and change with it.
TEST(SecurityManagerBuild, BuiltTableMatchesTheShippedTools) {
    // The table generated at build time describes the tool programs of the build's application root.
    SecurityManager sm(NIMBEX_TEST_APP_ROOT);
    const auto verified = sm.verify_all();
    // ASSERT stops the test on a wrong size, before the index below could run past the end.
    ASSERT_EQ(verified.size(), 5u);
    EXPECT_EQ(verified[1].first, "nimbex-vpn-helper");
}

}  // namespace
}  // namespace nimbex
