/*
 * Builds on first use what the entry points share: a temporary directory, sample torrents made
 * from generated files, and one paused loopback session that holds them. Each is a function-local
 * static that asks for the ones it needs, so callers may start with any of them. Torrents added by
 * the inputs gather in the session until TrimSession empties it; RestoreSampleTorrents puts the
 * samples back.
 */
#include "fuzz_workspace.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include "kessling/session/torrent_session.hpp"
#include "session/session_state.hpp"
#include "support/loopback_config.hpp"

namespace Kessling::Fuzzing {

namespace {

namespace fs = std::filesystem;

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (fs::temp_directory_path() / "kessling-fuzz-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so it needs a writable buffer.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make the fuzz workspace");
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

Bytes WriteFile(const fs::path& path, std::size_t size, unsigned seed) {
    Bytes bytes(size);
    // Repeats every 251 bytes, which doesn't divide 16 KiB, so neighbouring pieces differ. Seed 1
    // starts 1, 132, 12.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) % 251);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // MakeSample hashes it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
}

struct Layout {
    const char* name;
    std::vector<std::size_t> fileSizes;  // one entry: a single-file torrent
    lt::create_flags_t flags;
};

SampleTorrent MakeSample(const fs::path& root, const Layout& layout, unsigned seed) {
    const fs::path content = root / "content" / layout.name;
    SampleTorrent sample;
    sample.contentRoot = (root / "content").string();
    std::map<std::string, Bytes> written;
    if (layout.fileSizes.size() == 1) {
        fs::create_directories(content.parent_path());
        written[content.string()] = WriteFile(content, layout.fileSizes[0], seed);
    } else {
        fs::create_directories(content);
        for (std::size_t i = 0; i < layout.fileSizes.size(); ++i) {
            const fs::path file = content / ("file" + std::to_string(i) + ".bin");
            written[file.string()] = WriteFile(file, layout.fileSizes[i], seed + static_cast<unsigned>(i));
        }
    }
    lt::file_storage files;
    lt::add_files(files, content.string());
    lt::create_torrent creator(files, 16 * 1024, layout.flags);
    // Paths in the file storage start with the torrent's own name, so hashing starts from the
    // parent directory.
    lt::set_piece_hashes(creator, content.parent_path().string());
    creator.set_creation_date(0);  // the same bytes on every run, so seeds stay comparable
    lt::bencode(std::back_inserter(sample.data), creator.generate());
    // Parsed back from the finished bytes, so the hashes and the file order are those of the
    // encoded torrent, not of the layout.
    const lt::torrent_info info(lt::span<const char>(reinterpret_cast<const char*>(sample.data.data()),
                                                     static_cast<std::ptrdiff_t>(sample.data.size())),
                                lt::from_span);
    sample.hashes = info.info_hashes();
    // Follows the engine's file indexes. A path not written above, such as a pad file, gets empty
    // contents from operator[], which keeps later indexes in step.
    for (const lt::file_index_t file : info.files().file_range())
        sample.fileContents.push_back(written[info.files().file_path(file, sample.contentRoot)]);
    sample.magnetLink = lt::make_magnet_uri(info) + "&x.pe=127.0.0.1:6881&tr=http%3A%2F%2F127.0.0.1%3A1%2Fannounce";
    sample.filePath = (root / (std::string(layout.name) + ".torrent")).string();
    std::ofstream(sample.filePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(sample.data.data()), static_cast<std::streamsize>(sample.data.size()));
    return sample;
}

// The sizes sit around the 16 KiB piece length: v1-multi holds 1 + 16384 + 16385 = 32770 bytes,
// two full pieces and a last one of 2 bytes.
std::vector<SampleTorrent> MakeSamples() {
    const fs::path root = Workspace();
    // 13 bytes with a short last piece, a file straddling pieces, an empty file in a multi-file set.
    const Layout layouts[] = {
        {"v1-single", {13}, lt::create_torrent::v1_only},
        {"v2-single", {40000}, lt::create_torrent::v2_only},
        {"hybrid-single", {50000}, {}},
        {"hybrid-multi", {20000, 0, 17000}, {}},
        {"v1-multi", {1, 16384, 16385}, lt::create_torrent::v1_only},
    };
    std::vector<SampleTorrent> samples;
    unsigned seed = 1;
    for (const Layout& layout : layouts) samples.push_back(MakeSample(root, layout, seed++));
    return samples;
}

std::unique_ptr<ITorrentSession> MakeSession() {
    auto session = TorrentSession::Create(Testing::LoopbackConfig());
    // Paused before any torrent is added, so none starts out active.
    detail::SessionAccess::Native(*session).pause();
    return session;
}

void AddSamples(ITorrentSession& session) {
    for (const SampleTorrent& sample : SampleTorrents()) {
        AddTorrentFromByteArrayRequest request(sample.data, sample.contentRoot);
        // Fits because contentRoot already holds every file in full, as MakeSample wrote it.
        request.SeedMode = true;
        session.AddTorrent(request);
    }
}

}  // namespace

const std::string& Workspace() {
    static const TemporaryDirectory directory;
    return directory.Path();
}

// A leading @ stands for the workspace, whose name changes with each run: "@/save" becomes the
// save directory below it. Other paths pass unchanged.
std::string ResolveWorkspacePath(const std::string& path) {
    return !path.empty() && path[0] == '@' ? Workspace() + path.substr(1) : path;
}

std::string SavePath() {
    static const std::string path = [] {
        const std::string save = Workspace() + "/save";
        fs::create_directories(save);
        return save;
    }();
    return path;
}

const std::vector<SampleTorrent>& SampleTorrents() {
    static const std::vector<SampleTorrent> samples = MakeSamples();
    return samples;
}

ITorrentSession& Session() {
    // Made after the workspace, so it is released before the workspace is removed at exit.
    static const std::unique_ptr<ITorrentSession> session = [] {
        SampleTorrents();
        SavePath();
        auto made = MakeSession();
        AddSamples(*made);
        return made;
    }();
    return *session;
}

// Needed after TrimSession has emptied the session, since that takes the samples out too.
void RestoreSampleTorrents() { AddSamples(Session()); }

void TrimSession() {
    static unsigned calls = 0;
    // Calls 1 to 255 return here; the 256th clears the session, which bounds its growth over a
    // long run.
    if (++calls % 256 != 0) return;
    lt::session& native = detail::SessionAccess::Native(Session());
    for (const lt::torrent_handle& handle : native.get_torrents()) native.remove_torrent(handle);
}

}  // namespace Kessling::Fuzzing
