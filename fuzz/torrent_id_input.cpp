// Outside text as a torrent id: the constructor, the id's parsing, and every session operation
// that takes an id.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "fuzz_checks.hpp"
#include "fuzz_workspace.hpp"
#include "kessling/platform/exceptions.hpp"
#include "queries/info_hash.hpp"

namespace Kessling::Fuzzing {

namespace {

bool AllHexDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string UpperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::optional<TorrentId> Construct(const std::string& text) {
    const bool validLength = text.size() == 40 || text.size() == 64;
    try {
        TorrentId id(text);
        Require(validLength, "TorrentId accepted a text of length " + std::to_string(text.size()));
        Require(id.ToString() == text, "TorrentId changed its text");
        const TorrentId again(text);
        Require(again == id && again.GetHashCode() == id.GetHashCode(), "equal texts made unequal ids");
        return id;
    } catch (const ArgumentNullException& error) {
        Require(text.empty() && error.ParamName() == "infoHash", "ArgumentNullException for a text that is not empty");
    } catch (const ArgumentException&) {
        Require(!text.empty() && !validLength, "ArgumentException for a text of length 40 or 64");
    }
    return std::nullopt;
}

// A text of hexadecimal digits reads back as its upper-case form (an all-zero v2 hash counts as
// absent and reads back as forty zeros); any other text is refused as an argument naming it.
std::optional<lt::info_hash_t> Parse(const TorrentId& id) {
    const std::string& text = id.ToString();
    try {
        const lt::info_hash_t hashes = detail::ParseInfoHash(id);
        Require(AllHexDigits(text), "ParseInfoHash read an id that is not hexadecimal");
        const std::string expected = text.size() == 64 && !hashes.has_v2() ? std::string(40, '0') : UpperCase(text);
        Require(detail::InfoHashToTorrentId(hashes).ToString() == expected, "info hash did not round-trip");
        return hashes;
    } catch (const ArgumentException& error) {
        Require(!AllHexDigits(text), "hexadecimal id refused by ParseInfoHash");
        // what() is a C string: it names the id up to an inner NUL.
        Require(std::string(error.what()) == "Invalid info hash format: " + text.substr(0, text.find('\0')),
                "the refusal does not name the id");
    }
    return std::nullopt;
}

// Each operation answers with its result or with the failures its contract names: a malformed
// id (ArgumentException) and, for queries, a torrent not held.
template <class Operation>
void Expect(const char* name, Operation operation) {
    try {
        operation();
    } catch (const ArgumentException&) {
    } catch (const InvalidOperationException& error) {
        Require(dynamic_cast<const ObjectDisposedException*>(&error) == nullptr, std::string(name) + " on a live session said disposed");
    } catch (const std::exception& error) {
        throw FuzzFinding(std::string(name) + " failed outside its contract: " + error.what());
    }
}

void CallEveryOperation(const TorrentId& id) {
    ITorrentSession& session = Session();
    Expect("GetTorrentStatus", [&] { session.GetTorrentStatus(id); });
    Expect("GetTorrentInfo", [&] { session.GetTorrentInfo(id); });
    Expect("GetPeers", [&] { session.GetPeers(id); });
    Expect("SetTorrentDownloadRateLimit", [&] { session.SetTorrentDownloadRateLimit(id, 1 << 20); });
    Expect("SetTorrentUploadRateLimit", [&] { session.SetTorrentUploadRateLimit(id, 1 << 20); });
    Expect("SetTorrentMaxConnections", [&] { session.SetTorrentMaxConnections(id, 50); });
    Expect("SetFilePriority", [&] { session.SetFilePriority(id, 0, 4); });
    Expect("ForceReannounce", [&] { session.ForceReannounce(id); });
    Expect("StreamFile", [&] {
        auto stream = session.StreamFile(id, 0, std::chrono::milliseconds(0));
        if (stream) stream->Dispose();
    });
    Expect("PauseTorrent", [&] { session.PauseTorrent(id); });
    Expect("ResumeTorrents", [&] { session.ResumeTorrents({id, id}); });
    bool removed = false;
    Expect("RemoveTorrents", [&] { removed = session.RemoveTorrents({id}, false); });
    if (removed) RestoreSampleTorrents();
}

}  // namespace

void TorrentIdText(Input input) {
    const std::optional<TorrentId> id = Construct(std::string(input.begin(), input.end()));
    if (!id) return;
    Parse(*id);
    CallEveryOperation(*id);
}

}  // namespace Kessling::Fuzzing
