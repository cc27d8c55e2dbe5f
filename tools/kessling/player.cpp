/*
 * Turns a player name or command line into an argument list and runs it as a child process.
 * PlayerArguments builds the list, RequireInstalled checks its first word against PATH, and
 * PlayerProcess spawns the program and owns it until it is reaped. Exited is the polling step that
 * the destructor and Terminate both rely on.
 */
#include "player.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "text_format.hpp"
#include "tool_error.hpp"

extern char** environ;

namespace Kessling::Tool {

namespace {

// Flags before the URL. Each reads HTTP with ranges by itself; these make it start playing
// without waiting for a key and quit when the file ends, so the command ends with it.
const std::map<std::string, std::vector<std::string>>& PlayerFlags() {
    // Each list is a complete argv, program name first. A closing "--" ends the options, so the
    // URL appended after it cannot be read as one.
    static const std::map<std::string, std::vector<std::string>> flags = {
        {"mpv", {"mpv", "--force-window=immediate", "--"}},
        {"vlc", {"vlc", "--play-and-exit"}},
        {"ffplay", {"ffplay", "-autoexit", "-hide_banner", "-loglevel", "warning"}},
        {"mplayer", {"mplayer", "-really-quiet"}},
        // IINA's command-line front end returns at once unless asked to stay with the player.
        {"iina", {"iina", "--keep-running", "--"}},
    };
    return flags;
}

// Quotes may open anywhere in a word, and a backslash is an ordinary character. For example, mpv
// --title='a b'c "" gives three words: "mpv", "--title=a bc" and an empty one.
std::vector<std::string> SplitCommandLine(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that "" still counts as a word, while a run of blanks adds
    // none.
    bool inWord = false;
    char quote = 0;
    for (const char c : command) {
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote) throw ToolError("--player: a quote is not closed in '" + command + "'");
    if (inWord) words.push_back(word);
    return words;
}

bool IsExecutableFile(const std::string& path) {
    struct stat status {};
    // The regular-file test matters because directories usually pass X_OK as well.
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool IsInstalled(const std::string& program) {
    if (program.find('/') != std::string::npos) return IsExecutableFile(program);
    const char* path = std::getenv("PATH");
    std::string directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= directories.size()) {
        const std::size_t end = std::min(directories.find(':', start), directories.size());
        // An empty PATH entry means the current directory: in "/bin::/usr/bin" the second entry
        // starts and ends at 5 and becomes ".".
        const std::string directory = end > start ? directories.substr(start, end - start) : ".";
        if (IsExecutableFile(directory + "/" + program)) return true;
        start = end + 1;
    }
    return false;
}

void RequireProgram(const std::string& program) {
    if (!IsInstalled(program))
        throw ToolError("the player " + Printable(program) + " is not installed (no such program on PATH)");
}

}  // namespace

const std::vector<std::string>& KnownPlayers() {
    // Derived from the flags map, so a player added there appears here too, in alphabetical order.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const auto& [name, flags] : PlayerFlags()) all.push_back(name);
        return all;
    }();
    return names;
}

std::vector<std::string> PlayerArguments(const std::string& player, const std::string& url) {
    const auto known = PlayerFlags().find(player);
    // Only an exact name gets the built-in flags: "mpv" does, but "mpv --fs" is split as a command
    // line and runs just as written.
    std::vector<std::string> arguments = known != PlayerFlags().end() ? known->second : SplitCommandLine(player);
    if (arguments.empty()) throw ToolError("--player: no command given");
    arguments.push_back(url);
    return arguments;
}

// The URL does not affect the first word, so an empty one will do.
void RequireInstalled(const std::string& player) { RequireProgram(PlayerArguments(player, "").front()); }

PlayerProcess::PlayerProcess(const std::vector<std::string>& arguments) {
    const std::string& program = arguments.front();
    RequireProgram(program);
    std::vector<char*> argv;
    // argv needs writable strings, and its pointers lead into these copies, which must stay alive
    // and unresized until the spawn returns.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The player gets the default signal handling back, not the tool's ignored SIGPIPE.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without this flag the signal set above is ignored, and an ignored SIGPIPE would be inherited
    // by the player.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int failed = posix_spawnp(&pid_, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (failed != 0) throw ToolError("cannot start the player " + Printable(program) + ": " + std::strerror(failed));
}

PlayerProcess::~PlayerProcess() {
    if (!Exited()) Terminate();
}

bool PlayerProcess::Exited() {
    // A child can be reaped only once, and its pid may be reused afterwards, so the result is
    // remembered and waitpid is not called again.
    if (exited_) return true;
    int status = 0;
    const pid_t reaped = waitpid(pid_, &status, WNOHANG);
    if (reaped != pid_) return false;
    exited_ = true;
    // A player that returns 3 gives 3; one ended by SIGTERM (15) gives 143.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

void PlayerProcess::Terminate() {
    if (Exited()) return;
    // The child has not been reaped yet, so its pid cannot belong to another process.
    kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Exited()) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this waits without WNOHANG to leave no
            // zombie.
            waitpid(pid_, nullptr, 0);
            exited_ = true;
            exitCode_ = 128 + SIGKILL;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace Kessling::Tool
