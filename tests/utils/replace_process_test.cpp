// The restart's exec step: a program that re-executes itself through it keeps its pid and its
// arguments, and the new image holds only standard input, output and error.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "src/utils/process_runner.h"
#include "src/utils/system_utils.h"

namespace nimbex {
namespace {

TEST(ReplaceProcess, TheNewImageKeepsPidAndArgumentsAndOnlyStdio) {
    const std::string probe = std::string(NIMBEX_FAKE_TOOL_DIR) + "/reexec_probe";
    const auto result = ProcessRunner::run({probe, "a b", "", "--flag=x", "\xc3\xbc"}, {}, std::chrono::seconds(30));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::regex line(R"((before|after) pid=(\d+) fds=([0-9,]*) args=(.*))");
    std::smatch before, after;
    const std::string out = result.output;
    const size_t split = out.find('\n');
    ASSERT_NE(split, std::string::npos) << out;
    const std::string first = out.substr(0, split), second = out.substr(split + 1, out.find('\n', split + 1) - split - 1);
    ASSERT_TRUE(std::regex_match(first, before, line)) << out;
    ASSERT_TRUE(std::regex_match(second, after, line)) << out;
    EXPECT_EQ(before[1], "before");
    EXPECT_EQ(after[1], "after");
    EXPECT_EQ(before[2], after[2]);                       // the same process
    EXPECT_NE(before[3].str().find(",3"), std::string::npos);  // it held more than stdio
    EXPECT_EQ(after[3], "0,1,2");                           // only stdio survived the exec
    EXPECT_EQ(after[4], before[4]);                          // the arguments unchanged
    EXPECT_EQ(after[4], probe + "|a b||--flag=x|\xc3\xbc");
}

TEST(ReplaceProcess, AFailedExecReturnsItsReason) {
    const std::string error = system_utils::replace_process("/nonexistent/program", {"/nonexistent/program"});
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST(ReplaceProcess, TheRunningProgramIsARestartableFile) {
    std::string reason;
    const auto exe = system_utils::restart_executable(&reason);
    ASSERT_TRUE(exe) << reason;
    EXPECT_TRUE(exe->is_absolute());
}

}  // namespace
}  // namespace nimbex
