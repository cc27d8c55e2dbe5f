#include "command_process.hpp"

#include <gtest/gtest.h>

namespace Kessling::Testing {
namespace {

TEST(Usage, HelpOfEverySubcommandGoesToStandardOutputWithExitCode0) {
    for (const char* command : {"demo", "stream", "serve", "info"}) {
        const CommandResult result = RunKessling({command, "--help"});
        EXPECT_EQ(result.exitCode, 0) << command;
        EXPECT_NE(result.output.find(std::string("Usage: kessling ") + command), std::string::npos) << result.output;
        EXPECT_TRUE(result.error.empty()) << result.error;
    }
    EXPECT_NE(RunKessling({"--help"}).output.find("Subcommands:"), std::string::npos);
}

TEST(Usage, AMisuseIsOneLineOnStandardErrorWithExitCode2) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"stream", "x", "--bogus"}, {"serve", "x", "--port", "port"}}) {
        const CommandResult result = RunKessling(arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_TRUE(result.output.empty());
        EXPECT_EQ(result.error.rfind("kessling: ", 0), 0u) << result.error;
        EXPECT_EQ(result.error.find('\n'), result.error.size() - 1) << result.error;
    }
}

}  // namespace
}  // namespace Kessling::Testing
