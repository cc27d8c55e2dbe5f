#pragma once
// The command line of `kessling`: its subcommands, their options, and how the session options
// become a TorrentSessionConfig. Parsing is done by CLI11 and touches nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kessling/session/session_config.hpp"
#include "torrent_files.hpp"

namespace Kessling::Tool {

// Session options of `stream` and `serve`. A value left unset is not sent, so the engine's own
// default applies, as a user expects of a torrent client, beside the streaming profile
// (TorrentSessionConfig::ForStreaming) that every session of the command starts from.
struct SessionOptions {
    // Loopback only: listen on 127.0.0.1, DHT, LSD, UPnP and NAT-PMP off.
    bool local = false;
    std::optional<std::string> listenInterfaces;
    std::optional<std::string> outgoingInterfaces;
    std::optional<bool> dht;
    std::optional<bool> lsd;
    std::optional<bool> upnp;
    std::optional<bool> natPmp;
    std::optional<std::int32_t> downloadRateLimit;
    std::optional<std::int32_t> uploadRateLimit;
    std::optional<std::int32_t> maxConnections;
    std::optional<ServerProxyType> proxyType;
    std::optional<std::string> proxyHost;
    std::optional<std::int32_t> proxyPort;
    std::optional<std::string> proxyUser;
};

struct DemoOptions {
    std::int64_t sampleSize = 256LL * 1024 * 1024;
    std::int32_t pieceSize = 256 * 1024;
    // The seeder's upload limit in bytes per second; 0 means none, absent means "about 20 s".
    std::optional<std::int64_t> seederRate;
    std::int32_t seeks = 4;
    // v1 by default: a seeking, rate-limited download of a v2 torrent now and then stalls on a
    // piece here (and hybrid ones failed with "v1 and v2 hashes do not describe the same data"
    // before the stream kept the deadlines of pieces still ahead); the option reproduces that.
    TorrentVersion version = TorrentVersion::V1;
    bool quiet = false;
};

struct StreamOptions {
    std::string source;
    // A file number, name or glob pattern (SelectFiles); absent means the largest file.
    std::optional<std::string> file;
    // "-" is standard output, which must be asked for by name when it is a terminal.
    std::optional<std::string> output;
    // A known player's name or a command; the file is then played over HTTP instead of written.
    std::optional<std::string> player;
    // Where the download is kept; absent, it goes to a hidden directory beside the output (or in
    // the current directory), removed at the end, so the output is the one copy left.
    std::optional<std::string> savePath;
    std::int32_t timeoutSeconds = 120;
    bool quiet = false;
    SessionOptions session;
};

struct ServeOptions {
    std::string source;
    std::string bindAddress = "127.0.0.1";
    std::int32_t port = 8080;
    std::string savePath = ".";
    std::int32_t timeoutSeconds = 120;
    bool quiet = false;
    // Fetch every file at once rather than each when a client first asks for it.
    bool all = false;
    // Started on the URL of the file `file` selects (default: the largest); serving ends with it.
    std::optional<std::string> player;
    std::optional<std::string> file;
    // Names the server answers to besides localhost and the bound address (a Host check).
    std::vector<std::string> hostNames;
    // The one origin whose pages may read the server's answers (CORS); none when absent.
    std::optional<std::string> corsOrigin;
    SessionOptions session;
};

struct CastOptions {
    // Absent only with --list.
    std::optional<std::string> source;
    std::optional<std::string> file;
    // A renderer's friendly name or a unique prefix of it.
    std::optional<std::string> to;
    bool list = false;
    std::int32_t searchSeconds = 3;
    // Peers the server answers besides the renderer (addresses or networks).
    std::vector<std::string> allowedPeers;
    std::int32_t port = 0;
    std::string savePath = ".";
    std::int32_t timeoutSeconds = 120;
    bool quiet = false;
    SessionOptions session;
};

struct InfoOptions {
    std::string source;
    // A magnet link's metadata is fetched from its peers, for this long at most.
    std::int32_t timeoutSeconds = 120;
    bool quiet = false;
    SessionOptions session;
};

// --help anywhere, or --version: the text to print on standard output.
struct HelpRequest {
    std::string text;
};

using Command = std::variant<HelpRequest, DemoOptions, StreamOptions, ServeOptions, CastOptions, InfoOptions>;

// argv[0] is the program name. A usage error throws ToolError with ExitUsage and a one-line text.
Command ParseCommandLine(int argc, const char* const* argv);

// The proxy password never comes from the command line (where other users of the machine can
// read it); it is read from this environment variable when a proxy user is given.
inline constexpr const char* ProxyPasswordVariable = "KESSLING_PROXY_PASSWORD";

// The configuration the options ask for; proxyPassword may be null.
TorrentSessionConfig SessionConfigFrom(const SessionOptions& options, const char* proxyPassword);

// The streaming profile on loopback only, everything else off: what --local means, and what the
// demo's sessions use.
TorrentSessionConfig LocalSessionConfig(const std::string& listenInterface);

}  // namespace Kessling::Tool
