/*
 * Turns the command line into the options of one subcommand, and session options into the engine's
 * configuration. ParseCommandLine builds a CLI11 app whose options write into local structs,
 * judges the first word itself, lets CLI11 parse, and returns the struct of the chosen command or
 * a HelpRequest; misuse ends in a ToolError with ExitUsage. The helpers before it hold the
 * options, validators and help layout that commands share. SessionConfigFrom comes into play
 * later, when a command creates its session, and counts on the contradictions that the parser has
 * already refused.
 */
#include "command_line.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <limits>
#include <map>

#include "kessling/version.hpp"
#include "player.hpp"
#include "text_format.hpp"
#include "tool_error.hpp"

namespace Kessling::Tool {

namespace {

// The largest signed 32-bit number, 2147483647 bytes per second, just short of 2 GiB. The constant
// is 64 bits wide to match the lower bound it is paired with in CLI::Range.
constexpr std::int64_t MaxRate = std::numeric_limits<std::int32_t>::max();

// Succeeds only if the whole text is one decimal integer: "12x" fails because reading stops before
// the end, and so do an empty text, a leading space or plus sign, and a number beyond long long.
// value may have changed even on failure ("12x" leaves 12 in it), so test the result before using
// it.
bool ReadInteger(const std::string& text, long long& value) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

// CLI11's own check prints the whole range of a double in its message.
CLI::Validator AtLeastOne() {
    // CLI11 takes an empty string from a validator as success and any other as the error text, so
    // the good case returns the empty one. "0", "-5" and "1.5" all get the message.
    return CLI::Validator(
        [](std::string& text) {
            long long value = 0;
            return ReadInteger(text, value) && value >= 1 ? std::string() : std::string("must be a whole number from 1");
        },
        "N>=1");
}

// Binds a --name/--no-name pair to a value that stays unset when neither is given.
CLI::Option* AddSwitch(CLI::App& command, const std::string& name, std::optional<bool>& target,
                       const std::string& help) {
    // The "!" makes CLI11 count --no-name as negative, so the sign tells the two apart: --dht
    // stores true and --no-dht stores false. The callback does not run when neither is given.
    // target is captured by reference and has to live until the parse is over.
    return command.add_flag_function(
        "--" + name + ",!--no-" + name, [&target](std::int64_t count) { target = count > 0; },
        help + " (--no-" + name + ": do not)");
}

// The callback runs only when the option was given, so an empty target tells "not given" apart
// from any value the user can type. As in AddSwitch, target is captured by reference and must
// outlive the parse.
template <class T>
CLI::Option* AddOptional(CLI::App& command, const std::string& name, std::optional<T>& target, const std::string& help) {
    return command.add_option_function<T>(name, [&target](const T& value) { target = value; }, help);
}

// Shared by stream, serve, cast and info; demo does not take these. Pointers are kept just for the
// options that the rules at the end tie together.
void AddSessionOptions(CLI::App& command, SessionOptions& options) {
    auto* local = command.add_flag("--local", options.local,
                                   "Loopback only: listen on 127.0.0.1, DHT, LSD, UPnP and NAT-PMP off (not with --listen, --dht, --lsd, "
                                   "--upnp, --natpmp or --proxy-type)");
    auto* listen = AddOptional(command, "--listen", options.listenInterfaces,
                               "Interfaces to listen on, as the engine writes them (0.0.0.0:6881,[::]:6881)")
                      ->option_text("ADDRESS:PORT,...");
    AddOptional(command, "--outgoing", options.outgoingInterfaces, "Interfaces for outgoing connections")->option_text("INTERFACES");
    auto* dht = AddSwitch(command, "dht", options.dht, "Use the DHT");
    auto* lsd = AddSwitch(command, "lsd", options.lsd, "Use local service discovery");
    auto* upnp = AddSwitch(command, "upnp", options.upnp, "Map the listen port through UPnP");
    auto* natPmp = AddSwitch(command, "natpmp", options.natPmp, "Map the listen port through NAT-PMP");
    // CLI11 puts a transform ahead of the checks, so 512KiB is already 524288 when Range sees it;
    // Range could not read the text with its unit. The false makes KB count 1024 bytes, the same
    // as KiB.
    AddOptional(command, "--download-limit", options.downloadRateLimit, "Session download limit, bytes per second (512KiB, 2MiB...)")
        ->option_text("SIZE")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(std::int64_t{0}, MaxRate));
    AddOptional(command, "--upload-limit", options.uploadRateLimit, "Session upload limit, bytes per second")
        ->option_text("SIZE")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(std::int64_t{0}, MaxRate));
    AddOptional(command, "--max-connections", options.maxConnections, "Session connection limit")
        ->check(AtLeastOne());
    // The word is replaced by its enumerator before conversion, and ignore_case lets SOCKS5 pass
    // for socks5. The kinds with a password are not offered here, because SessionConfigFrom
    // chooses them when a user name is given.
    const std::map<std::string, ServerProxyType> proxyTypes{{"socks4", ServerProxyType::Socks4},
                                                            {"socks5", ServerProxyType::Socks5},
                                                            {"http", ServerProxyType::Http},
                                                            {"i2p", ServerProxyType::I2pProxy}};
    auto* proxyType = AddOptional(command, "--proxy-type", options.proxyType, "Proxy kind (needs --proxy-host)")
                          ->option_text("socks4|socks5|http|i2p")
                          ->transform(CLI::CheckedTransformer(proxyTypes, CLI::ignore_case));
    auto* proxyHost = AddOptional(command, "--proxy-host", options.proxyHost, "Proxy host name or address")->option_text("HOST");
    AddOptional(command, "--proxy-port", options.proxyPort, "Proxy port")->check(CLI::Range(1, 65535));
    AddOptional(command, "--proxy-user", options.proxyUser,
                std::string("Proxy user name; the password is read from ") + ProxyPasswordVariable)->option_text("NAME");
    // A proxy type without a host would have nowhere to connect. SessionConfigFrom takes the type
    // as the sign that a proxy is wanted at all.
    proxyType->needs(proxyHost);
    // --local decides these itself; giving them as well is a contradiction, not an override.
    for (CLI::Option* option : {listen, dht, lsd, upnp, natPmp, proxyType}) local->excludes(option);
}

// Numbers start at 0; "-1" is a slip, not a name.
CLI::Validator FileSelectorCheck() {
    // Refuses the empty text and negative whole numbers and lets the rest through: 3, a name,
    // *.mkv, and also "-1.mkv", which ReadInteger does not accept as a number. Whether the torrent
    // has such a file cannot be known yet, so that is not decided here.
    return CLI::Validator(
        [](std::string& text) {
            long long value = 0;
            if (text.empty()) return std::string("give a file number, name or pattern");
            return ReadInteger(text, value) && value < 0 ? std::string("file numbers start at 0") : std::string();
        },
        "N|NAME|PATTERN");
}

// The player names are appended straight to help, so the text passed in has to end with its own
// separator, such as ": ". The option is returned so that a caller can add rules to it, as stream
// does.
CLI::Option* AddPlayerOption(CLI::App& command, std::optional<std::string>& player, const std::string& help) {
    std::string names;
    for (const std::string& name : KnownPlayers()) names += (names.empty() ? "" : ", ") + name;
    return AddOptional(command, "--player", player, help + names + ", or a command the URL is appended to")
        ->option_text("PLAYER");
}

// For commands that cannot do without a source; cast adds its own SOURCE, which is not required.
// The empty type name keeps "TEXT" out of the help.
void AddSourceArgument(CLI::App& command, std::string& source) {
    command.add_option("SOURCE", source, "A magnet link, an info hash, a .torrent file or its http(s) URL")
        ->required()
        ->type_name("");
}

// Help in the command's words: a value's kind as a word (SIZE, N, DIR), not CLI11's types and
// validator ranges, and no "Needs:"/"Excludes:" lists (the descriptions say so) or "{false}".
class HelpFormatter : public CLI::Formatter {
public:
    // Cuts each {...} group out of the name, so "--no-dht{false}" becomes "--no-dht". Every round
    // searches from the start again, until no opening brace is left.
    std::string make_option_name(const CLI::Option* option, bool positional) const override {
        std::string name = CLI::Formatter::make_option_name(option, positional);
        for (std::size_t open; (open = name.find('{')) != std::string::npos;)
            name.erase(open, name.find('}', open) - open + 1);
        return name;
    }
    // Chooses the word shown after an option's name. The option's own text wins; a flag, whose
    // type size is 0, gets nothing; otherwise the type name is cut at the first colon, where CLI11
    // begins the validators' descriptions, so "INT:N>=1" becomes INT and then N. Without a colon,
    // find gives npos and substr keeps the whole name.
    std::string make_option_opts(const CLI::Option* option) const override {
        if (!option->get_option_text().empty()) return " " + option->get_option_text();
        if (option->get_type_size() == 0) return {};
        std::string kind = option->get_type_name();
        kind = kind.substr(0, kind.find(':'));
        if (kind.empty()) return {};
        if (kind == "INT" || kind == "UINT") kind = "N";
        return " " + kind + (option->get_expected_max() > 1 ? " ..." : "");
    }
};

}  // namespace

// The app's options write by reference into the structs declared here, so building the app,
// parsing and copying the chosen struct into the result have to stay in this one function. An
// option that is not given leaves its member as the struct initialised it.
Command ParseCommandLine(int argc, const char* const* argv) {
    CLI::App app("Streams files out of torrents while they download.", "kessling");
    app.formatter(std::make_shared<HelpFormatter>());
    app.require_subcommand(1);
    app.set_version_flag("--version", "kessling " KESSLING_VERSION_STRING);

    DemoOptions demo;
    CLI::App* demoCommand = app.add_subcommand(
        "demo", "Seeds a generated sample from one local session, streams it into another, verifies every byte");
    // The bounds are 16384 and 68719476736 bytes. The shift is done on a 64-bit number because 64
    // << 30 does not fit in an int.
    demoCommand->add_option("--size", demo.sampleSize, "Sample size, 16KiB to 64GiB (default 256MiB)")
        ->option_text("SIZE")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(std::int64_t{16 * 1024}, std::int64_t{64} << 30));
    demoCommand->add_option("--piece-size", demo.pieceSize, "Piece size, a power of two from 16KiB to 64MiB (default 256KiB)")
        ->option_text("SIZE")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Validator(
            [](std::string& text) {
                // AsSizeValue has run before this check, so the text is a plain number by now:
                // 256KiB arrives as 262144.
                long long value = 0;
                if (!ReadInteger(text, value)) return std::string("must be a number");
                // A power of two has a single bit set, and value & (value - 1) clears the lowest
                // one: 32768 gives 0 and passes, 49152 leaves 32768 and fails. The test for value
                // > 0 comes first because 0 would pass the bit test as well.
                const bool powerOfTwo = value > 0 && (value & (value - 1)) == 0;
                return powerOfTwo && value >= 16 * 1024 && value <= 64 * 1024 * 1024
                           ? std::string()
                           : std::string("must be a power of two from 16KiB to 64MiB");
            },
            "POWER OF TWO"));
    // Optional, because leaving it out and giving 0 differ: the first takes the default rate, the
    // second means no limit.
    AddOptional(*demoCommand, "--rate", demo.seederRate,
                "Seeder upload limit in bytes per second, 0 for none (default: the sample size over 20 s)")
        ->option_text("SIZE")
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(std::int64_t{0}, MaxRate));
    demoCommand->add_option("--seeks", demo.seeks, "Seeks while streaming: 0, or 2 to 64 (default 4)")
        ->option_text("N")
        ->check(CLI::Validator(
            [](std::string& text) {
                long long value = 0;
                if (!ReadInteger(text, value)) return std::string("must be a number");
                // Every byte is read once, so a single seek could not come back for what it skipped.
                return value == 0 || (value >= 2 && value <= 64) ? std::string() : std::string("must be 0 or 2 to 64");
            },
            "0|2..64"));
    const std::map<std::string, TorrentVersion> versions{
        {"v1", TorrentVersion::V1}, {"v2", TorrentVersion::V2}, {"hybrid", TorrentVersion::Hybrid}};
    demoCommand->add_option("--torrent-version", demo.version, "The sample torrent's kind (default v1)")
        ->option_text("v1|v2|hybrid")
        ->transform(CLI::CheckedTransformer(versions, CLI::ignore_case));
    demoCommand->add_flag("-q,--quiet", demo.quiet, "No progress lines");

    StreamOptions stream;
    CLI::App* streamCommand = app.add_subcommand("stream", "Writes one file of a torrent, in order, while it downloads");
    AddSourceArgument(*streamCommand, stream.source);
    AddOptional(*streamCommand, "--file", stream.file,
                "The file to stream: its number in `kessling info`, its name, or a pattern such as '*.mkv' "
                "(default: the largest); the other files are not downloaded")
        ->check(FileSelectorCheck())
        ->option_text("N|NAME|PATTERN");
    auto* output = AddOptional(*streamCommand, "-o,--output", stream.output,
                               "Where the bytes go; - is standard output (the default, unless it is a terminal)")
                      ->option_text("PATH|-");
    // A player and an output are two destinations for the same bytes, so giving both is refused.
    // CLI11 applies an exclusion in both directions, so it is enough to state it on one of the
    // options.
    AddPlayerOption(*streamCommand, stream.player, "Play the file in a player instead, over a local HTTP server: ")
        ->excludes(output);
    AddOptional(*streamCommand, "--save-path", stream.savePath,
                "Keep the download in this directory (default: a hidden directory beside the output, or in the "
                "current directory, removed at the end)")->option_text("DIR");
    streamCommand->add_option("--timeout", stream.timeoutSeconds,
                              "Give up after this many seconds without progress (default 120)")
        ->check(AtLeastOne());
    streamCommand->add_flag("-q,--quiet", stream.quiet, "No progress lines");
    AddSessionOptions(*streamCommand, stream.session);

    ServeOptions serve;
    CLI::App* serveCommand = app.add_subcommand("serve", "Serves the files of a torrent over HTTP while it downloads");
    AddSourceArgument(*serveCommand, serve.source);
    serveCommand->add_option("--bind", serve.bindAddress, "Address to listen on (default 127.0.0.1)")->option_text("ADDRESS");
    serveCommand->add_option("--port", serve.port, "Port to listen on; 0 picks a free one (default 8080)")
        ->check(CLI::Range(0, 65535));
    serveCommand->add_option("--save-path", serve.savePath, "Directory the download is stored in (default: .)")->option_text("DIR");
    serveCommand->add_option("--timeout", serve.timeoutSeconds,
                             "A request gives up after this many seconds without data (default 120)")
        ->check(AtLeastOne());
    serveCommand->add_flag("-q,--quiet", serve.quiet, "No progress lines");
    serveCommand->add_flag("--all", serve.all, "Fetch every file at once (default: each file when a client asks for it)");
    // Values of a repeated option collect in hostNames. As the option has its own text,
    // HelpFormatter adds no " ..." to it, and the description has to say that it is repeatable.
    serveCommand->add_option("--host-name", serve.hostNames,
                             "A name clients reach the server by, besides localhost and the bound address (repeatable)")->option_text("NAME");
    AddOptional(*serveCommand, "--cors", serve.corsOrigin, "Let pages of this origin (or *) read the server's answers")->option_text("ORIGIN");
    AddPlayerOption(*serveCommand, serve.player, "Start a player on a file's URL and stop serving when it ends: ");
    AddOptional(*serveCommand, "--file", serve.file,
                "The file a player is taken to ask for first, whose head is fetched before any request, and the one "
                "--player plays: its number, name or pattern (default: the largest)")
        ->check(FileSelectorCheck())
        ->option_text("N|NAME|PATTERN");
    AddSessionOptions(*serveCommand, serve.session);

    CastOptions cast;
    CLI::App* castCommand = app.add_subcommand(
        "cast", "Plays a file of a torrent on a DLNA/UPnP renderer (a television) while it downloads");
    castCommand->footer(
        "Casting serves beyond loopback: the server listens on the one address that reaches the renderer,\n"
        "takes only that address as Host, and answers the renderer's address alone unless --allow adds others.");
    // Not marked as required, because --list works without a source; the check after the parse
    // asks for it in the other cases.
    castCommand->add_option("SOURCE", cast.source, "A magnet link, an info hash, a .torrent file or its http(s) URL")
        ->type_name("");
    auto* castList = castCommand->add_flag("--list", cast.list, "List the renderers that answer and exit");
    auto* castTo = AddOptional(*castCommand, "--to", cast.to, "The renderer: its friendly name or a unique prefix of it")->option_text("NAME");
    AddOptional(*castCommand, "--file", cast.file,
                "The file to play: its number, name or pattern (default: the largest)")
        ->check(FileSelectorCheck())
        ->option_text("N|NAME|PATTERN");
    castCommand->add_option("--search-time", cast.searchSeconds, "Seconds to wait for renderers to answer (default 3)")
        ->check(CLI::Range(1, 60));
    castCommand->add_option("--allow", cast.allowedPeers,
                            "Also answer this address or network (192.0.2.0/24) besides the renderer (repeatable)")->option_text("ADDRESS");
    castCommand->add_option("--port", cast.port, "Port to serve on; 0 picks a free one (default 0)")->check(CLI::Range(0, 65535));
    castCommand->add_option("--save-path", cast.savePath, "Directory the download is stored in (default: .)")->option_text("DIR");
    castCommand->add_option("--timeout", cast.timeoutSeconds,
                            "Give up after this many seconds without progress or playback (default 120)")
        ->check(AtLeastOne());
    castCommand->add_flag("-q,--quiet", cast.quiet, "No progress lines");
    AddSessionOptions(*castCommand, cast.session);
    // --list returns before a renderer is chosen, so a --to beside it would have no effect.
    castList->excludes(castTo);

    InfoOptions info;
    CLI::App* infoCommand = app.add_subcommand("info", "Shows what a .torrent file or a magnet link describes");
    AddSourceArgument(*infoCommand, info.source);
    infoCommand->add_option("--timeout", info.timeoutSeconds,
                            "For a magnet link: give up fetching its file list from peers after this many seconds "
                            "(default 120)")
        ->check(AtLeastOne());
    infoCommand->add_flag("-q,--quiet", info.quiet, "No progress lines");
    AddSessionOptions(*infoCommand, info.session);

    // CLI11 takes an unknown word for a stray argument of the main command and says only that a
    // subcommand is required; a user who typed "strem" wants to hear about that word.
    std::vector<const char*> arguments(argv, argv + argc);
    // Has to come before arguments[1] is read below, which exists only from argc 2 on.
    if (argc < 2) throw ToolError("a command is needed: demo, stream, serve, cast or info (see --help)", ExitUsage);
    const auto requireCommand = [&](const std::string& word) {
        // With a filter, get_subcommands searches the registered subcommands; without one, as in
        // the error handler below, it gives those met during the parse. The comparison is exact,
        // so "Stream" is unknown.
        if (app.get_subcommands([&](const CLI::App* command) { return command->get_name() == word; }).empty())
            throw ToolError("unknown command '" + Printable(word) + "' (see --help)", ExitUsage);
    };
    const std::string first = arguments[1];
    if (first == "help") {
        // "help" and "help stream" as "--help" and "stream --help".
        arguments.erase(arguments.begin() + 1);
        // With "help" erased, index 1 is the word that followed it, if there was one. It is
        // checked here so that "help strem" gets the same message as "strem".
        if (arguments.size() > 1) requireCommand(arguments[1]);
        // Goes in after the command, or after the program name when there is no command. "kessling
        // help stream" has 2 entries left and becomes "kessling stream --help"; "kessling help"
        // has 1 and becomes "kessling --help". The min keeps the position inside the vector.
        arguments.insert(arguments.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(arguments.size())), "--help");
    } else if (first[0] != '-') {
        // An empty first argument comes here too: first[0] of an empty string is the null
        // character, not a dash, so it is refused as an unknown command.
        requireCommand(first);
    } else if (first != "-h" && first != "--help" && first != "--version") {
        // The main command has only the help and version options, so "--quiet stream" is refused
        // here with a hint about the order.
        throw ToolError("unknown option '" + Printable(first) + "': a command comes first: demo, stream, serve, cast or info (see --help)",
                        ExitUsage);
    }

    try {
        // The three CallFor types derive from CLI::ParseError, so their handlers have to stand
        // before the general one; otherwise a request for help would be reported as misuse.
        app.parse(static_cast<int>(arguments.size()), arguments.data());
    } catch (const CLI::CallForHelp&) {
        // app.help() hands over to the subcommand that was parsed, if there is one, so "stream
        // --help" gives the help of stream.
        return HelpRequest{app.help()};
    } catch (const CLI::CallForAllHelp&) {
        return HelpRequest{app.help("", CLI::AppFormatMode::All)};
    } catch (const CLI::CallForVersion&) {
        return HelpRequest{app.version() + "\n"};
    } catch (const CLI::ParseError& error) {
        // Puts the name of the command reached in front, as in "stream: --file: file numbers start
        // at 0". It stays empty when the parse failed before a command, and with several the last
        // one stands.
        std::string where;
        for (const CLI::App* command : app.get_subcommands()) where = command->get_name() + ": ";
        throw ToolError(where + error.what() + " (see --help)", ExitUsage);
    }
    if (app.got_subcommand(demoCommand)) return demo;
    if (app.got_subcommand(streamCommand)) return stream;
    if (app.got_subcommand(serveCommand)) return serve;
    if (app.got_subcommand(castCommand)) {
        // "Required unless --list" is a rule across two options, so it is checked by hand once the
        // parse has filled both.
        if (!cast.list && !cast.source) throw ToolError("cast: SOURCE is required unless --list is given (see --help)", ExitUsage);
        return cast;
    }
    // require_subcommand(1) lets no parse succeed without a subcommand, so with the other four
    // ruled out this is info.
    return info;
}

// Starts from the streaming defaults, listens just where told, and turns off peer discovery by DHT
// and LSD and port mapping by UPnP and NAT-PMP. Each is set to false outright, so the result does
// not hang on what ForStreaming chose for them.
TorrentSessionConfig LocalSessionConfig(const std::string& listenInterface) {
    TorrentSessionConfig config = TorrentSessionConfig::ForStreaming();
    config.ListenInterfaces = Optional<std::string>::Some(listenInterface);
    config.DhtSettings.EnableDht = Optional<bool>::Some(false);
    config.EnableLsd = Optional<bool>::Some(false);
    config.EnableUpnp = Optional<bool>::Some(false);
    config.EnableNatPmp = Optional<bool>::Some(false);
    return config;
}

// Lays the options that were given over a base, so one left out keeps the base's value. With
// --local the base is the loopback one, where port 0 lets the system choose; the parser has
// refused the options that would undo it below. proxyPassword may be null, which is what getenv
// returns for an unset variable.
TorrentSessionConfig SessionConfigFrom(const SessionOptions& options, const char* proxyPassword) {
    TorrentSessionConfig config =
        options.local ? LocalSessionConfig("127.0.0.1:0") : TorrentSessionConfig::ForStreaming();
    // Carries a std::optional over to the library's Optional and leaves the target alone when the
    // source is empty. decltype(from) is a reference to const, which has no member types, so
    // decay_t strips it before value_type is read.
    const auto copy = [](const auto& from, auto& to) {
        using Value = typename std::decay_t<decltype(from)>::value_type;
        if (from) to = Optional<Value>::Some(*from);
    };
    copy(options.listenInterfaces, config.ListenInterfaces);
    copy(options.outgoingInterfaces, config.OutgoingInterfaces);
    copy(options.dht, config.DhtSettings.EnableDht);
    copy(options.lsd, config.EnableLsd);
    copy(options.upnp, config.EnableUpnp);
    copy(options.natPmp, config.EnableNatPmp);
    copy(options.downloadRateLimit, config.BandwidthSettings.DownloadRateLimit);
    copy(options.uploadRateLimit, config.BandwidthSettings.UploadRateLimit);
    copy(options.maxConnections, config.BandwidthSettings.MaxConnections);
    if (options.proxyType) {
        ServerProxyType type = *options.proxyType;
        // The engine has separate kinds for a proxy with a login, so a user name turns Socks5 into
        // Socks5Password and Http into HttpPassword. Socks4 and I2pProxy keep their kind, and the
        // user name is still copied below.
        if (options.proxyUser && type == ServerProxyType::Socks5) type = ServerProxyType::Socks5Password;
        if (options.proxyUser && type == ServerProxyType::Http) type = ServerProxyType::HttpPassword;
        config.ProxySettings.ProxyType = type;
        copy(options.proxyHost, config.ProxySettings.Host);
        copy(options.proxyPort, config.ProxySettings.Port);
        copy(options.proxyUser, config.ProxySettings.Username);
        // A password counts only together with a user name. The null test has to stay, since a
        // std::string cannot be built from a null pointer.
        if (options.proxyUser && proxyPassword)
            config.ProxySettings.Password = Optional<std::string>::Some(proxyPassword);
    }
    // The command fetches only the files asked for, so a torrent often has everything it wants
    // for a while; the engine would then drop its seeds and, once a file is asked for, wait up to
    // its reconnect time (a minute) before it asks them again.
    config.EngineSettings.push_back(EngineSetting{"close_redundant_connections", false});
    return config;
}

}  // namespace Kessling::Tool
