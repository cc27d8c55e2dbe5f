#pragma once
// Starting a media player on a URL of the tool's HTTP server and waiting for it: the known
// players get the flags they need to read from HTTP, start at once and quit at the end; any other
// command gets the URL appended. The player shares the terminal, so its keys work as usual.

#include <sys/types.h>

#include <string>
#include <vector>

namespace Kessling::Tool {

// The players --player knows by name.
const std::vector<std::string>& KnownPlayers();

// The program and arguments that play the URL: a known player with its flags, or a command line
// (split at blanks, '…' and "…" quoting kept together, no shell involved) with the URL appended.
// Throws ToolError for an empty command.
std::vector<std::string> PlayerArguments(const std::string& player, const std::string& url);

// Throws ToolError saying plainly when the player's program is not installed (not on PATH), so
// that the command can tell before it fetches anything.
void RequireInstalled(const std::string& player);

class PlayerProcess {
public:
    // Throws ToolError as RequireInstalled does, or when the program cannot be started.
    explicit PlayerProcess(const std::vector<std::string>& arguments);
    // Ends a player still running (SIGTERM, then SIGKILL) and reaps it.
    ~PlayerProcess();
    PlayerProcess(const PlayerProcess&) = delete;
    PlayerProcess& operator=(const PlayerProcess&) = delete;

    // True once the player has exited; never blocks.
    bool Exited();
    // The player's exit code, 128 + the signal that ended it; valid once Exited().
    int ExitCode() const noexcept { return exitCode_; }
    // Asks the player to quit and waits for it a few seconds before killing it.
    void Terminate();

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int exitCode_ = -1;
};

}  // namespace Kessling::Tool
