/*
 * Runs the built command's demo once from start to finish and checks its exit code, its silent
 * standard output and the summary it writes to standard error.
 */
#include "command_process.hpp"

#include <gtest/gtest.h>

namespace Kessling::Testing {
namespace {

TEST(DemoCommand, StreamsASmallSampleWithSeeksAndVerifiesEveryByte) {
    const CommandResult result =
        RunKessling({"demo", "--size", "2MiB", "--piece-size", "16KiB", "--rate", "2MiB", "--seeks", "2", "-q"});
    ASSERT_EQ(result.exitCode, 0) << result.error;
    // The report goes to standard error, leaving standard output empty.
    EXPECT_TRUE(result.output.empty());
    const std::string& summary = result.error;
    for (const char* line : {"time to metadata", "time to first byte", "first byte after seek 1",
                             "first byte after seek 2", "read throughput", "buffering events"})
        EXPECT_NE(summary.find(line), std::string::npos) << line << " missing from:\n" << summary;
    // Two seeks were asked for, so a third must not be reported.
    EXPECT_EQ(summary.find("first byte after seek 3"), std::string::npos) << summary;
    // 2MiB is 2097152 bytes, and every one must be counted.
    EXPECT_NE(summary.find("bytes verified              2097152 of 2097152\n"), std::string::npos) << summary;
    EXPECT_TRUE(summary.ends_with("\nverified\n")) << summary;
}

}  // namespace
}  // namespace Kessling::Testing
