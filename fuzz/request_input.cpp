// Outside text and bytes into the three request constructors. The first byte picks the request
// ('m' magnet link, 'f' .torrent file, 'b' bytes; any other by its value), NUL bytes separate
// its two arguments, and a path that starts with '@' lies in the process's workspace.

#include "fuzz_checks.hpp"
#include "fuzz_workspace.hpp"
#include "kessling/management/add_torrent_requests.hpp"
#include "kessling/platform/exceptions.hpp"

namespace Kessling::Fuzzing {

namespace {

// The letters must be tested before the remainder is taken: 'm' is 109, and 109 % 3 = 1 would pick
// 'f'. Other bytes still reach a constructor, so a mutated selector is not wasted: 0 gives 'm', 1
// gives 'f' and 2 gives 'b'.
char RequestKind(std::uint8_t selector) {
    if (selector == 'm' || selector == 'f' || selector == 'b') return static_cast<char>(selector);
    return "mfb"[selector % 3];
}

// A refusal is a good outcome as long as it is an ArgumentException naming one of the two
// parameters. An exception of another type is not caught and leaves the entry point.
void Magnet(const std::string& link, const std::string& savePath) {
    try {
        const AddTorrentFromMagnetLinkRequest request(link, savePath);
        Require(request.MagnetLink() == link && request.SavePath() == savePath, "magnet request changed its arguments");
        Require(StartsWith(link, "magnet:"), "magnet request accepted a link without the magnet: scheme");
    } catch (const ArgumentException& error) {
        Require(error.ParamName() == "magnetLink" || error.ParamName() == "savePath", "magnet request named no argument");
    }
}

void File(const std::string& torrentFilePath, const std::string& savePath) {
    try {
        const AddTorrentFromTorrentFileRequest request(torrentFilePath, savePath);
        Require(request.TorrentFilePath() == torrentFilePath && request.SavePath() == savePath,
                "file request changed its arguments");
        // The suffix is compared with its case as written. The shortest name that passes is
        // ".torrent" itself, 8 characters long.
        Require(torrentFilePath.size() >= 8 && torrentFilePath.ends_with(".torrent"),
                "file request accepted a name without the .torrent suffix");
        Require(!request.SeedMode && !request.FilePriorities && !request.RenamedFiles && !request.HavePieces &&
                    request.MaxConnections == -1,
                "file request starts with settings given");
    } catch (const FileNotFoundException& error) {
        // The name compared is the path after '@' was resolved, since that is what the constructor
        // was given.
        Require(error.FileName() == torrentFilePath, "FileNotFoundException names another file");
    } catch (const ArgumentException& error) {
        Require(error.ParamName() == "torrentFilePath" || error.ParamName() == "savePath", "file request named no argument");
    }
}

void ByteArray(const std::string& data, const std::string& savePath) {
    const std::vector<std::uint8_t> bytes(data.begin(), data.end());
    try {
        const AddTorrentFromByteArrayRequest request(bytes, savePath);
        // Reaching this line with no bytes is a finding, because empty torrent data has to be
        // refused by the constructor.
        Require(!bytes.empty() && request.TorrentData() == bytes && request.SavePath() == savePath,
                "byte-array request changed its arguments");
        Require(!request.SeedMode, "byte-array request starts in seed mode");
    } catch (const ArgumentException& error) {
        Require(error.ParamName() == "torrentData" || error.ParamName() == "savePath", "byte-array request named no argument");
    }
}

}  // namespace

void RequestConstructors(Input input) {
    // Without a first byte there is no selector, and both subspan(1) and input[0] need one.
    if (input.empty()) return;
    const std::vector<std::string> fields = SplitFields(input.subspan(1), 2);
    const std::string first = ResolveWorkspacePath(fields[0]);
    const std::string savePath = ResolveWorkspacePath(fields[1]);
    switch (RequestKind(input[0])) {
        case 'm': return Magnet(first, savePath);
        case 'f': return File(first, savePath);
        // The torrent bytes are passed on as they came, not as the resolved text, because data
        // that happens to start with '@' is not a path. The save path is resolved for all three
        // kinds.
        default: return ByteArray(fields[0], savePath);
    }
}

}  // namespace Kessling::Fuzzing
