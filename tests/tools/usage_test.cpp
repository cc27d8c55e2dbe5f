/*
 * Runs the kessling program with chosen arguments and checks the texts and exit codes that a user
 * meets: help on standard output, misuse as a single line on standard error. Each check starts
 * from RunKessling and reads the result it returns, so the tests keep nothing between them and
 * their order does not matter.
 */
#include "command_process.hpp"

#include <gtest/gtest.h>

namespace Kessling::Testing {
namespace {

TEST(Usage, HelpOfEverySubcommandGoesToStandardOutputWithExitCode0) {
    for (const char* command : {"demo", "stream", "serve", "info"}) {
        const CommandResult result = RunKessling({command, "--help"});
        EXPECT_EQ(result.exitCode, 0) << command;
        // The usage line has to name the subcommand, so the main command's help in its place would
        // fail.
        EXPECT_NE(result.output.find(std::string("Usage: kessling ") + command), std::string::npos) << result.output;
        EXPECT_TRUE(result.error.empty()) << result.error;
    }
    EXPECT_NE(RunKessling({"--help"}).output.find("Subcommands:"), std::string::npos);
    EXPECT_NE(RunKessling({"help"}).output.find("Subcommands:"), std::string::npos);
    EXPECT_NE(RunKessling({"help", "serve"}).output.find("Usage: kessling serve"), std::string::npos);
}

TEST(Usage, HelpSpeaksOfValuesNotOfTheParsersTypes) {
    for (const char* command : {"demo", "stream", "serve", "cast", "info"}) {
        const std::string help = RunKessling({command, "--help"}).output;
        // Pieces of CLI11's default help that HelpFormatter takes out. This is a plain substring
        // search, so a description with a brace in it would fail too.
        for (const char* internal : {"ENUM", "{", "->", "Needs:", "Excludes:", "INT:", " TEXT", "SIZE ["})
            EXPECT_EQ(help.find(internal), std::string::npos) << command << " --help shows " << internal << ":\n" << help;
    }
}

TEST(Usage, AMisuseIsOneShortLineOnStandardErrorWithExitCode2) {
    // The second member is a fragment to be found in the message, not the whole of it.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "a command is needed: demo, stream, serve, cast or info (see --help)"},
        {{"strem", "x"}, "unknown command 'strem' (see --help)"},
        {{"help", "strem"}, "unknown command 'strem' (see --help)"},
        {{"--bogus"}, "unknown option '--bogus': a command comes first"},
        {{"stream", "x", "--bogus"}, "--bogus"},
        {{"stream", "x", "--file", "-1"}, "stream: --file: file numbers start at 0 (see --help)"},
        {{"stream", "x", "--timeout", "0"}, "stream: --timeout: must be a whole number from 1 (see --help)"},
        {{"stream", "x", "--player", "mpv", "--output", "o"}, "excludes"},
        {{"serve", "x", "--port", "port"}, "--port"},
    };
    for (const auto& [arguments, message] : cases) {
        const CommandResult result = RunKessling(arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.error.find(message), std::string::npos) << result.error;
        EXPECT_LT(result.error.size(), 120u) << result.error;
        EXPECT_TRUE(result.output.empty());
        // rfind from position 0 can match only at the very start.
        EXPECT_EQ(result.error.rfind("kessling: ", 0), 0u) << result.error;
        // The first newline must also be the last character, which proves there is exactly one
        // line.
        EXPECT_EQ(result.error.find('\n'), result.error.size() - 1) << result.error;
    }
}

}  // namespace
}  // namespace Kessling::Testing
