// Valid inputs for every target, made from the engine's own torrents.

#include <cstring>

#include "fuzz_workspace.hpp"
#include "queries/info_hash.hpp"

namespace Kessling::Fuzzing {

namespace {

// Copies by iterators, so NUL bytes inside the text are kept.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a plain char above 127 can be.
std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Whole requests as browsers, players and other clients send them: every header they send, bodies,
// pipelined and kept-alive requests, and heads near and beyond the server's limit, so that the
// fuzzer starts from inputs of the length the server meets rather than from a few bytes.
std::vector<Bytes> RealisticHttpRequests() {
    // Each header fragment ends with its own line break, so fragments can be joined in any order.
    // A request then needs one more "\r\n" to close its head.
    const std::string host = "Host: 127.0.0.1:8080\r\n";
    const std::string chromium =
        "Connection: keep-alive\r\nsec-ch-ua: \"Chromium\";v=\"156\", \"Not?A_Brand\";v=\"8\"\r\nsec-ch-ua-mobile: ?0\r\n"
        "sec-ch-ua-platform: \"Linux\"\r\nUpgrade-Insecure-Requests: 1\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
        "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\nSec-Fetch-Dest: document\r\n"
        "Accept-Encoding: gzip, deflate, br, zstd\r\nAccept-Language: en-GB,en;q=0.9,de;q=0.8\r\n";
    const std::string media =
        "Connection: keep-alive\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0.0.0 Safari/537.36\r\n"
        "Accept-Encoding: identity;q=1, *;q=0\r\nAccept: */*\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\n"
        "Sec-Fetch-Dest: video\r\nReferer: http://127.0.0.1:8080/\r\nAccept-Language: en-GB,en;q=0.9\r\n";
    const std::string vlc = "Accept: */*\r\nAccept-Language: en_US\r\nUser-Agent: VLC/3.0.18 LibVLC/3.0.18\r\n";
    const std::string mpv = "User-Agent: libmpv\r\nAccept: */*\r\nConnection: close\r\nIcy-MetaData: 1\r\n";
    // The body is 341 bytes long: 39 before the run of x, 300 of them and 2 after. The POST
    // request takes its Content-Length from size(), so the text can change without breaking the
    // framing.
    const std::string body = "{\"name\":\"value\",\"list\":[1,2,3],\"text\":\"" + std::string(300, 'x') + "\"}";
    // Exchange returns the first answer only, so in the pipelined inputs the later requests
    // exercise the server without their answers being checked. In the one with both
    // Content-Length: 5 and chunked framing, the body "0\r\n\r\n" is exactly 5 bytes, so either
    // reading ends it at the same place and the following GET starts a second request. For a file
    // of 16385 bytes, "bytes=16000-" asks for the last 385 and "bytes=100-16384" runs to the last
    // byte.
    std::vector<std::string> requests = {
        "GET / HTTP/1.1\r\n" + host + chromium + "\r\n",
        "GET /kessling.js HTTP/1.1\r\n" + host + media + "\r\n",
        "GET /status.json HTTP/1.1\r\n" + host + media + "Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n",
        "GET /playlist.m3u HTTP/1.1\r\n" + host + vlc + "\r\n",
        "GET /files/2/file2.bin HTTP/1.1\r\n" + host + media + "Range: bytes=0-\r\n\r\n",
        "GET /files/2/file2.bin HTTP/1.1\r\n" + host + media + "Range: bytes=16000-\r\nIf-Range: \"x\"\r\n\r\n",
        "GET /files/1/file1.bin HTTP/1.1\r\n" + host + vlc + "Range: bytes=0-\r\n\r\n",
        "GET /files/2 HTTP/1.1\r\n" + host + mpv + "Range: bytes=100-16384\r\n\r\n",
        "HEAD /files/2/file2.bin HTTP/1.1\r\n" + host + vlc + "\r\n",
        "GET /subtitles/0.vtt HTTP/1.1\r\n" + host + media + "\r\n",
        "OPTIONS /files/2 HTTP/1.1\r\n" + host + "Origin: https://app.example\r\nAccess-Control-Request-Method: GET\r\n"
            "Access-Control-Request-Headers: range\r\n\r\n",
        "POST /files/0 HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        "PUT /files/0 HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "GET /files/2 HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
        "GET /files/0 HTTP/1.1\r\n" + host + "Range: bytes=0-0\r\n\r\nGET /files/1 HTTP/1.1\r\n" + host +
            "Range: bytes=-10\r\n\r\nGET /files/2 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
        "GET /files/2 HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n",
        "GET http://127.0.0.1:8080/files/2 HTTP/1.1\r\n" + host + "\r\n",
        "GET /files/2 HTTP/1.1\r\nHost: evil.example\r\n" + media + "\r\n",
        "GET /files/2 HTTP/1.1\r\n" + media + "\r\n",
        "GET /files/2 HTTP/1.1\r\n" + host + "Cookie: " + std::string(15000, 'c') + "\r\n\r\n",
        "GET /files/2 HTTP/1.1\r\n" + host + "Cookie: " + std::string(20000, 'c') + "\r\n\r\n",
    };
    std::vector<Bytes> inputs;
    for (const std::string& request : requests) inputs.push_back(Text(request));
    return inputs;
}

// What gmediarender sends (its search answer and description, trimmed to what the command reads)
// and the SOAP answers and faults renderers give.
void AddRendererAnswers(std::map<std::string, std::vector<Bytes>>& seeds) {
    auto& ssdp = seeds["ssdp_answer"];
    ssdp.push_back(Text("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nEXT:\r\n"
                        "LOCATION: http://192.0.2.5:49494/description.xml\r\nSERVER: Linux, UPnP/1.0, Portable SDK for UPnP devices/1.8.4\r\n"
                        "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
                        "USN: uuid:GMediaRender-1_0-000-000-002::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n"));
    // Has a LOCATION that cannot be fetched without a base, no USN, and the search term ssdp:all
    // where a device type would stand.
    ssdp.push_back(Text("HTTP/1.1 200 OK\r\nLocation: /relative.xml\r\nST: ssdp:all\r\n\r\n"));
    // An announcement a device multicasts by itself, so it opens with a request line instead of a
    // status line.
    ssdp.push_back(Text("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:alive\r\n\r\n"));

    const std::string service = "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
                                "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId><SCPDURL>/upnp/rendertransportSCPD.xml</SCPDURL>"
                                "<controlURL>/upnp/control/rendertransport1</controlURL></service>";
    // The second argument goes in before the closing tag, so it can hold a service list or a
    // device list with another device made by this same lambda.
    const auto device = [](const std::string& type, const std::string& inside) {
        return "<device><deviceType>urn:schemas-upnp-org:device:" + type + "</deviceType><friendlyName>Living Room TV</friendlyName>"
               "<modelName>gmediarender</modelName><UDN>uuid:GMediaRender-1_0-000-000-002</UDN>" + inside + "</device>";
    };
    auto& descriptions = seeds["upnp_description"];
    descriptions.push_back(Text("<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
                                "<minor>0</minor></specVersion>" + device("MediaRenderer:1", "<serviceList>" + service + "</serviceList>") +
                                "</root>"));
    // The renderer is nested inside a media server, so looking at the outer device alone does not
    // find it. Only root and URLBase carry the prefix; the elements inside belong to no namespace.
    // The control URL starts with a slash, so resolving it against URLBase drops the /x/ part.
    descriptions.push_back(Text("<r:root xmlns:r=\"urn:schemas-upnp-org:device-1-0\"><r:URLBase>http://192.0.2.5:8000/x/</r:URLBase>" +
                                device("MediaServer:1", "<deviceList>" + device("MediaRenderer:2", "<serviceList>" + service +
                                                                              "</serviceList>") + "</deviceList>") + "</r:root>"));
    // Well-formed markup without any device, for the path where nothing is found.
    descriptions.push_back(Text("<html><body>not a device</body></html>"));

    const auto envelope = [](const std::string& body) {
        return Text("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" + body + "</s:Body></s:Envelope>");
    };
    auto& soap = seeds["soap_answer"];
    soap.push_back(envelope("<u:GetTransportInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                            "<CurrentTransportState>PLAYING</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
                            "<CurrentSpeed>1</CurrentSpeed></u:GetTransportInfoResponse>"));
    // The times have fractions, so RelTime is 3.25 seconds of 30, and AbsTime holds a word where a
    // time is expected.
    soap.push_back(envelope("<u:GetPositionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><Track>1</Track>"
                            "<TrackDuration>0:00:30.000</TrackDuration><RelTime>0:00:03.250</RelTime><AbsTime>NOT_IMPLEMENTED</AbsTime>"
                            "</u:GetPositionInfoResponse>"));
    // A success answer with no values in it, written as a single self-closing element.
    soap.push_back(envelope("<u:PlayResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"/>"));
    // The faultstring is the same for every UPnP error; the actual reason is the code and
    // description inside detail.
    soap.push_back(envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>714</errorCode>"
                            "<errorDescription>Illegal MIME-type</errorDescription></UPnPError></detail></s:Fault>"));
}

}  // namespace

// WriteSeeds turns each key into a directory name and each position into a file number, so a key
// has to be spelled as its target is, and adding at the end of a list keeps the earlier numbers.
std::map<std::string, std::vector<Bytes>> SeedInputs() {
    std::map<std::string, std::vector<Bytes>> seeds;
    // These references stay valid while more keys are added below, because std::map does not move
    // its elements. A container that does would leave them dangling.
    auto& ids = seeds["torrent_id"];
    auto& requests = seeds["requests"];
    auto& bytes = seeds["add_bytes"];
    auto& magnets = seeds["add_magnet"];

    // Written with '@' so that the seed holds no path of the process that made it.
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
        // Swaps the workspace prefix for '@': with a workspace of /tmp/w, the file
        // /tmp/w/a.torrent becomes "@/a.torrent". This needs filePath to begin with exactly the
        // text Workspace() returns.
        const std::string torrentFile = "@" + sample.filePath.substr(Workspace().size());
        requests.push_back(JoinFields({"m" + sample.magnetLink, savePath + "/new"}));
        requests.push_back(JoinFields({"f" + torrentFile, savePath}));
        requests.push_back(JoinFields({"b" + std::string(sample.data.begin(), sample.data.end()), savePath}));
    }
    // The lenient readings of the base-16 conversion, and lengths around the valid ones.
    for (const std::string& piece : {std::string("1g"), std::string("-1"), std::string(" f"), std::string("zz")})
        ids.push_back(Text(Repeat(piece, 20)));
    // 64 digits is the length of a v2 hash in base 16, and the 39 on the next line is one short of
    // a v1 hash.
    ids.push_back(Text(std::string(64, '0')));
    ids.push_back(Text(std::string(39, 'A')));
    // Three edge cases follow: a link of blanks only, a file name without '@' and so not looked up
    // in the workspace, and torrent data of no bytes.
    requests.push_back(JoinFields({"m   ", savePath}));
    requests.push_back(JoinFields({"fmissing.torrent", "/"}));
    requests.push_back(JoinFields({"b", savePath}));
    // The hash has the right length of 40 but 'g' is no base-16 digit. The so field selects files
    // 0, 2, 3 and 4.
    magnets.push_back(Text("magnet:?xt=urn:btih:" + std::string(40, 'g') + "&dn=name&so=0,2-4"));

    auto& http = seeds["http_request"];
    auto& ranges = seeds["http_range"];
    auto& answers = seeds["http_handler"];
    // Adds the blank line that ends the head, so the headers passed in must be empty or end with
    // "\r\n".
    const auto request = [](const std::string& line, const std::string& headers) {
        return Text(line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    };
    http.push_back(request("GET /", ""));
    http.push_back(request("GET /files/2", ""));
    http.push_back(request("HEAD /files/1", ""));
    http.push_back(request("GET /files/9", ""));
    // Announces three body bytes that are not sent, so the server may wait for them; Exchange then
    // stops after 50 ms without an answer.
    http.push_back(request("POST /files/0", "Content-Length: 3\r\n"));
    // Each range feeds three targets. In "bytes=0-1,5-9,3-4" the last two touch, so ParseRange
    // expects them merged and sorted as 0-1 and 3-9; byte 2 keeps those apart. "bytes=-5" of 16385
    // bytes means 16380 to 16384.
    for (const std::string range : {"bytes=0-99", "bytes=-5", "bytes=16000-", "bytes=0-1,5-9,3-4", "bytes=999999-",
                                     "bytes=5-1", "items=0-1"}) {
        http.push_back(request("GET /files/2", "Range: " + std::string(range) + "\r\n"));
        // The length goes in front in the machine's own byte order, matching the memcpy with which
        // ParseRange reads it back.
        Bytes withLength(8);
        const std::int64_t length = 16385;
        std::memcpy(withLength.data(), &length, sizeof length);
        withLength.insert(withLength.end(), range.begin(), range.end());
        ranges.push_back(withLength);
        // These indices belong to the handler's own torrent: 0 has 1000 bytes, 2 is the huge file,
        // 1 is empty and 5 has 17 bytes, where "bytes=-5" means 12 to 16.
        for (const std::string path : {"/files/0", "/files/2", "/files/1", "/files/5"})
            answers.push_back(JoinFields({"GET", path, "Host: x\nRange: " + range}));
    }
    // 4294967296 is 2 to the power of 32, which becomes 0 if cut to 32 bits and would then name an
    // existing file. "00" and "-1" are further odd spellings of an index.
    for (const std::string method : {"GET", "HEAD", "POST", "DELETE"})
        for (const std::string path : {"/", "/files/0", "/files/00", "/files/-1", "/files/4294967296", "/x"})
            answers.push_back(JoinFields({method, path, "Host: x"}));
    http.push_back(Text("GET /files/1 HTTP/1.1\r\nRange: bytes=0-0\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    for (const Bytes& whole : RealisticHttpRequests()) http.push_back(whole);
    AddRendererAnswers(seeds);
    return seeds;
}

}  // namespace Kessling::Fuzzing
