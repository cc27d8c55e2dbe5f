// Outside requests into the decision `kessling serve` makes for each: the method, the path and
// header lines ("Name: value", one a line), NUL-separated. The answer must agree with itself.

#include <algorithm>
#include <cstdio>

#include "fuzz_checks.hpp"
#include "http_handler.hpp"

namespace Kessling::Fuzzing {

namespace {

// Gaps in the indices, an empty file and one beyond 32-bit sizes.
const Tool::ServedTorrent& Torrent() {
    // The files are listed out of index order and the indices skip 3 and 4, so code that takes an
    // index for a position in the list picks the wrong file or none.
    static const Tool::ServedTorrent torrent{
        "name <&>", "Downloading", 0.5, 1000, 0, 2, {{5, "clip.mkv", 17}, {0, "movie.mp4", 1000}, {1, "empty.txt", 0}, {2, "huge.bin", 5LL << 30}}};
    return torrent;
}

// Splits on '\n' alone and drops any line without a colon, so an empty field gives no headers. "A:
// 1\nB:2" gives A with "1" and B with "2". Repeated names stay as separate entries, in order.
Tool::HttpHeaders Headers(const std::string& lines) {
    Tool::HttpHeaders headers;
    std::size_t start = 0;
    while (start <= lines.size()) {
        const std::size_t end = std::min(lines.find('\n', start), lines.size());
        const std::string line = lines.substr(start, end - start);
        const std::size_t colon = line.find(':');
        // At most one space after the colon is dropped. When the colon ends the line, line[colon +
        // 1] reads the string's terminating NUL, which is allowed, and the value is empty.
        if (colon != std::string::npos) headers.emplace_back(line.substr(0, colon), line.substr(colon + 1 + (line[colon + 1] == ' ')));
        start = end + 1;
    }
    return headers;
}

const Tool::ServedFile* FileOf(std::int32_t index) {
    for (const Tool::ServedFile& file : Torrent().files)
        if (file.index == index) return &file;
    return nullptr;
}

}  // namespace

void DecideHttpAnswer(Input input) {
    const std::vector<std::string> fields = SplitFields(input, 3);
    const Tool::HttpRequest request{fields[0], fields[1], Headers(fields[2])};
    // CORS on, so that the preflight answer is reached too.
    static const Tool::ServerPolicy policy{{"127.0.0.1", "media.example"}, false, "https://app.example"};
    const Tool::HttpResponse response = Tool::HandleHttpRequest(request, Torrent(), policy);
    // A status that HandleHttpRequest newly returns must be added here, or each such answer counts
    // as a finding.
    const std::vector<int> statuses{200, 204, 206, 400, 403, 404, 405, 416};
    Require(std::count(statuses.begin(), statuses.end(), response.status) == 1, "odd status " + std::to_string(response.status));

    std::int64_t total = 0;
    std::vector<Tool::FileSlice> slices;
    for (const Tool::BodyPart& part : response.body) {
        if (const auto* slice = std::get_if<Tool::FileSlice>(&part)) {
            const Tool::ServedFile* file = FileOf(slice->fileIndex);
            // The null test comes first because an unknown index has no size to compare with. The
            // later checks use FileOf without testing it again, so they depend on this one.
            Require(file && slice->offset >= 0 && slice->length >= 0 && slice->offset + slice->length <= file->size,
                    "a slice outside its file");
            slices.push_back(*slice);
            total += slice->length;
        } else {
            total += static_cast<std::int64_t>(std::get<std::string>(part).size());
        }
    }
    Require(response.ContentLength() == total, "Content-Length is not the body's length");
    // A zero-length slice, as empty.txt may give, carries no file data, yet it still counts as a
    // slice in the checks on method and status.
    const bool fileBytes = std::any_of(slices.begin(), slices.end(), [](const Tool::FileSlice& slice) { return slice.length > 0; });
    Require(response.HasFileData() == fileBytes, "HasFileData disagrees with the body");
    if (!slices.empty()) Require(request.method == "GET" || request.method == "HEAD", "file bytes for a " + request.method);

    const std::string* range = Tool::FindHeader(response.headers, "Content-Range");
    // For the first 100 bytes of movie.mp4 the header reads "bytes 0-99/1000": both ends are
    // inclusive, so the length is 99 - 0 + 1 = 100. An answer with several slices is left out, as
    // one header cannot name them all.
    if (response.status == 206 && slices.size() == 1) {
        Require(range != nullptr, "a single-range answer without Content-Range");
        long long first = 0, last = 0, size = 0;
        Require(std::sscanf(range->c_str(), "bytes %lld-%lld/%lld", &first, &last, &size) == 3 &&
                    first == slices[0].offset && last - first + 1 == slices[0].length &&
                    size == FileOf(slices[0].fileIndex)->size,
                "Content-Range does not name the bytes sent: " + *range);
    }
    if (response.status == 416) Require(range && range->rfind("bytes */", 0) == 0 && slices.empty(), "a 416 without bytes */size");
    if (response.status == 200 && !slices.empty())
        Require(slices.size() == 1 && slices[0].offset == 0 && slices[0].length == FileOf(slices[0].fileIndex)->size,
                "a 200 that is not the whole file");
}

}  // namespace Kessling::Fuzzing
