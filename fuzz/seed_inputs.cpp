// Valid inputs for every target, made from the engine's own torrents.

#include "fuzz_workspace.hpp"
#include "queries/info_hash.hpp"

namespace Kessling::Fuzzing {

namespace {

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

}  // namespace

std::map<std::string, std::vector<Bytes>> SeedInputs() {
    std::map<std::string, std::vector<Bytes>> seeds;
    auto& ids = seeds["torrent_id"];
    auto& requests = seeds["requests"];
    auto& bytes = seeds["add_bytes"];
    auto& magnets = seeds["add_magnet"];

    const std::string savePath = "@/save";
    for (const SampleTorrent& sample : SampleTorrents()) {
        const std::string id = detail::InfoHashToTorrentId(sample.hashes).ToString();
        ids.push_back(Text(id));
        ids.push_back(Text(LowerCase(id)));
        // A hybrid torrent is also named by its v1 hash alone.
        if (sample.hashes.has_v1() && sample.hashes.has_v2())
            ids.push_back(Text(detail::InfoHashToTorrentId(lt::info_hash_t(sample.hashes.v1)).ToString()));
        bytes.push_back(sample.data);
        magnets.push_back(Text(sample.magnetLink));
        const std::string torrentFile = "@" + sample.filePath.substr(Workspace().size());
        requests.push_back(JoinFields({"m" + sample.magnetLink, savePath + "/new"}));
        requests.push_back(JoinFields({"f" + torrentFile, savePath}));
        requests.push_back(JoinFields({"b" + std::string(sample.data.begin(), sample.data.end()), savePath}));
    }
    // The lenient readings of the base-16 conversion, and lengths around the valid ones.
    for (const std::string& piece : {std::string("1g"), std::string("-1"), std::string(" f"), std::string("zz")})
        ids.push_back(Text(Repeat(piece, 20)));
    ids.push_back(Text(std::string(64, '0')));
    ids.push_back(Text(std::string(39, 'A')));
    requests.push_back(JoinFields({"m   ", savePath}));
    requests.push_back(JoinFields({"fmissing.torrent", "/"}));
    requests.push_back(JoinFields({"b", savePath}));
    magnets.push_back(Text("magnet:?xt=urn:btih:" + std::string(40, 'g') + "&dn=name&so=0,2-4"));
    return seeds;
}

}  // namespace Kessling::Fuzzing
