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

TEST(MediaSeconds, FromTheFirstBytesWhereTheContainerKeepsItsLengthThere) {
    TempDir dir;
    const auto moovLast = Media(dir, "last.mp4", 2);
    const auto moovFirst = Media(dir, "first.mp4", 2, "-movflags +faststart");
    const auto matroska = Media(dir, "movie.mkv", 2);
    const auto webm = Media(dir, "movie.webm", 2, "-c:v libvpx -b:v 1M");
    const auto head = [](const std::vector<std::uint8_t>& bytes) {
        return std::span<const std::uint8_t>(bytes.data(), std::min<std::size_t>(65536, bytes.size()));
    };
    EXPECT_NEAR(detail::MediaSecondsFromHead(head(moovFirst)), 2.0, 0.05);
    EXPECT_NEAR(detail::MediaSecondsFromHead(head(matroska)), 2.0, 0.05);
    EXPECT_NEAR(detail::MediaSecondsFromHead(head(webm)), 2.0, 0.05);
    // The index at the end: the head does not tell.
    EXPECT_EQ(detail::MediaSecondsFromHead(head(moovLast)), 0.0);
    // Cut short anywhere, or not media at all: 0, never a read past the bytes.
    for (const auto* bytes : {&moovFirst, &matroska})
        for (std::size_t n = 0; n < 600; n += 7)
            EXPECT_EQ(detail::MediaSecondsFromHead(std::span<const std::uint8_t>(bytes->data(), n)) > 0,
                      detail::MediaSecondsFromHead(std::span<const std::uint8_t>(bytes->data(), n)) == detail::MediaSecondsFromHead(head(*bytes)));
    EXPECT_EQ(detail::MediaSecondsFromHead(std::vector<std::uint8_t>(4096, 0x47)), 0.0);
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
        const std::int32_t index = pieces - 1;
        // The last deadline the file's last piece got: right behind the head's two pieces while
        // claimed as the tail, else its place in the reader's schedule (seconds on).
        const auto tailDeadline = [&] {
            std::int32_t last = -1;
            for (const EngineCall& call : fake.engine->Calls())
                if (call.kind == EngineCall::Kind::Deadline && call.piece == index) last = call.value;
            return last;
        };
        const std::int32_t asTail = 2 * detail::DeadlineStepMs;
        EXPECT_EQ(tailDeadline() == asTail, c.tailAtOpen) << c.what << ": " << tailDeadline();
        fake.Finish(0, 0);
        ASSERT_EQ(fake.ReadBytes(100).size(), 100u) << c.what;
        EXPECT_EQ(tailDeadline() <= asTail, c.tailAfterFirstBytes) << c.what << ": " << tailDeadline();
        if (!c.tailAfterFirstBytes) {
            EXPECT_GT(tailDeadline(), 1000) << c.what << ": the tail went back into the schedule";
        }
    }
}

}  // namespace
}  // namespace Kessling::Testing
