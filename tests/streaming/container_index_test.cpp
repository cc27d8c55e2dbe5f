// Where a media file keeps its index, from its name and from its first bytes, and the tail a
// stream claims for it: real files written by ffmpeg, one with its `moov` at the end (as ffmpeg
// writes by default), one with it at the start (+faststart), and a Matroska file.

#include <cstdlib>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "streaming/container_index.hpp"
#include "support/swarm.hpp"

namespace Kessling::Testing {
namespace {

using detail::IndexPlacement;
using ::testing::IsEmpty;

// A real media file made by ffmpeg: `seconds` of noise, which does not compress, so a second is
// about 3 MiB. Its bytes, or a test failure.
std::vector<std::uint8_t> Media(const TempDir& dir, const std::string& name, int seconds, const std::string& options = "") {
    const std::string path = dir / name;
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=duration=" + std::to_string(seconds) +
                                ":size=320x240:rate=25 -vf noise=alls=100:allf=t -c:v mpeg4 -q:v 1 " + options + " '" + path + "'";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "ffmpeg could not make " << name << " (scripts/install-deps.sh installs it)";
        return {};
    }
    return ReadFileBytes(path);
}

TEST(IndexPlacement, FromTheNameBeforeAnyByteIsThere) {
    const std::pair<const char*, IndexPlacement> cases[] = {
        {"movie.mp4", IndexPlacement::AtEnd},  {"dir/Clip.MOV", IndexPlacement::AtEnd}, {"a.m4v", IndexPlacement::AtEnd},
        {"a.3gp", IndexPlacement::AtEnd},      {"show.mkv", IndexPlacement::AtEnd},     {"talk.webm", IndexPlacement::AtEnd},
        {"song.mp3", IndexPlacement::Unknown}, {"mp4", IndexPlacement::Unknown},        {"dir.mp4/readme", IndexPlacement::Unknown},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(detail::IndexPlacementFromName(name), expected) << name;
}

TEST(IndexPlacement, FromTheFirstBytesOfFilesFfmpegWrote) {
    TempDir dir;
    const auto moovLast = Media(dir, "last.mp4", 1);
    const auto moovFirst = Media(dir, "first.mp4", 1, "-movflags +faststart");
    const auto matroska = Media(dir, "movie.mkv", 1);
    const auto head = [](const std::vector<std::uint8_t>& bytes, std::size_t n) {
        return std::span<const std::uint8_t>(bytes.data(), std::min(n, bytes.size()));
    };
    EXPECT_EQ(detail::IndexPlacementFromHead(head(moovLast, 65536)), IndexPlacement::AtEnd);
    EXPECT_EQ(detail::IndexPlacementFromHead(head(moovFirst, 65536)), IndexPlacement::AtStart);
    EXPECT_EQ(detail::IndexPlacementFromHead(head(matroska, 65536)), IndexPlacement::AtEnd);
    // Too little to tell, or not a container this knows.
    EXPECT_EQ(detail::IndexPlacementFromHead(head(moovLast, 20)), IndexPlacement::Unknown);
    EXPECT_EQ(detail::IndexPlacementFromHead(head(moovLast, 3)), IndexPlacement::Unknown);
    const std::vector<std::uint8_t> other(4096, 0x47);
    EXPECT_EQ(detail::IndexPlacementFromHead(other), IndexPlacement::Unknown);
    // A box that claims a size below its own header ends the walk instead of looping.
    std::vector<std::uint8_t> broken(moovLast.begin(), moovLast.begin() + 64);
    broken[28] = broken[29] = broken[30] = 0, broken[31] = 4;
    EXPECT_EQ(detail::IndexPlacementFromHead(broken), IndexPlacement::Unknown);
}

// The pieces not held whose last priority call is the top one.
std::vector<std::int32_t> Raised(EngineRecord& engine) {
    std::map<std::int32_t, std::int32_t> last;
    for (const EngineCall& call : engine.Calls())
        if (call.kind == EngineCall::Kind::Priority) last[call.piece] = call.value;
    std::vector<std::int32_t> raised;
    for (const auto& [piece, priority] : last)
        if (priority == 7 && !engine.held.at(static_cast<std::size_t>(piece))) raised.push_back(piece);
    return raised;
}

TEST(StreamTail, IsClaimedRightBehindTheHeadWhenTheIndexSitsAtTheEnd) {
    TempDir media;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> content;
        const char* name;
        bool tailAtOpen, tailAfterFirstBytes;
    };
    const Case cases[] = {
        {"MP4, moov last", Media(media, "last.mp4", 2), "movie.mp4", true, true},
        {"MP4, moov first", Media(media, "first.mp4", 2, "-movflags +faststart"), "movie.mp4", true, false},
        {"Matroska", Media(media, "movie.mkv", 2), "movie.mkv", true, true},
        {"MP4 under another name", Media(media, "other.mp4", 2), "movie.bin", false, true},
    };
    constexpr std::int32_t PieceLength = 256 * 1024;
    for (const Case& c : cases) {
        ASSERT_GT(c.content.size(), 6u << 20) << c.what << ": too short for a head, a read-ahead and a tail apart";
        const auto pieces = static_cast<std::int32_t>((c.content.size() + PieceLength - 1) / PieceLength);
        FakeStream fake({PieceLength, pieces, 0, 0, static_cast<std::int64_t>(c.content.size())}, std::chrono::milliseconds(500),
                        c.content, false, detail::IndexPlacementFromName(c.name));
        const std::int32_t tail = fake.impl->TailFirstPiece();
        std::vector<std::int32_t> tailPieces;
        for (std::int32_t p = tail; p < pieces; ++p) tailPieces.push_back(p);
        const auto hasTail = [&](const std::vector<std::int32_t>& raised) {
            return std::includes(raised.begin(), raised.end(), tailPieces.begin(), tailPieces.end());
        };
        const auto atOpen = Raised(*fake.engine);
        EXPECT_EQ(hasTail(atOpen), c.tailAtOpen) << c.what;
        if (c.tailAtOpen) EXPECT_TRUE(std::find(fake.engine->calls.begin(), fake.engine->calls.end(), Deadline(tail, 2 * detail::DeadlineStepMs)) !=
                                      fake.engine->calls.end()) << c.what << ": the tail comes right after the head's two pieces";

        fake.Finish(0, 0);
        ASSERT_EQ(fake.ReadBytes(100).size(), 100u) << c.what;
        const auto afterFirstBytes = Raised(*fake.engine);
        EXPECT_EQ(hasTail(afterFirstBytes), c.tailAfterFirstBytes) << c.what;
        if (!c.tailAfterFirstBytes) EXPECT_LT(afterFirstBytes.back(), tail) << c.what << ": the tail went back to the caller's priority";
    }
}

}  // namespace
}  // namespace Kessling::Testing
