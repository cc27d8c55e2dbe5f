// Valid inputs for every target, made from the engine's own torrents.

#include <cstring>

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

    auto& http = seeds["http_request"];
    auto& ranges = seeds["http_range"];
    auto& answers = seeds["http_handler"];
    const auto request = [](const std::string& line, const std::string& headers) {
        return Text(line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    };
    http.push_back(request("GET /", ""));
    http.push_back(request("GET /files/2", ""));
    http.push_back(request("HEAD /files/1", ""));
    http.push_back(request("GET /files/9", ""));
    http.push_back(request("POST /files/0", "Content-Length: 3\r\n"));
    for (const std::string range : {"bytes=0-99", "bytes=-5", "bytes=16000-", "bytes=0-1,5-9,3-4", "bytes=999999-",
                                     "bytes=5-1", "items=0-1"}) {
        http.push_back(request("GET /files/2", "Range: " + std::string(range) + "\r\n"));
        Bytes withLength(8);
        const std::int64_t length = 16385;
        std::memcpy(withLength.data(), &length, sizeof length);
        withLength.insert(withLength.end(), range.begin(), range.end());
        ranges.push_back(withLength);
        for (const std::string path : {"/files/0", "/files/2", "/files/1", "/files/5"})
            answers.push_back(JoinFields({"GET", path, "Host: x\nRange: " + range}));
    }
    for (const std::string method : {"GET", "HEAD", "POST", "DELETE"})
        for (const std::string path : {"/", "/files/0", "/files/00", "/files/-1", "/files/4294967296", "/x"})
            answers.push_back(JoinFields({method, path, "Host: x"}));
    http.push_back(Text("GET /files/1 HTTP/1.1\r\nRange: bytes=0-0\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    return seeds;
}

}  // namespace Kessling::Fuzzing
