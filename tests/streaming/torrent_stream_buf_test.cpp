// A TorrentStream read through std::istream.

#include <istream>
#include <iterator>

#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "kessling/streaming/torrent_stream_buf.hpp"

namespace Kessling::Testing {
namespace {

// Holds a whole six-piece file in the fake engine and drives one istream over it: a block read,
// seeks from each origin, a read to the end and a seek beyond it, with bytes checked against the
// fake's pattern.
TEST(TorrentStreamBuf, ReadsAndSeeksThroughTheStream) {
    // Five full pieces and a last one of 123 bytes, 82043 in all, so the file ends inside a piece.
    const std::int64_t length = 5 * 16384 + 123;
    FakeStream fake({16384, 6, 0, 0, length});
    fake.engine->Hold(0, 5);
    TorrentStreamBuf buf(*fake.stream, 1000);
    std::istream in(&buf);

    std::vector<char> head(1500);
    ASSERT_TRUE(in.read(head.data(), static_cast<std::streamsize>(head.size())));
    EXPECT_EQ(in.tellg(), 1500);
    EXPECT_EQ(std::vector<std::uint8_t>(head.begin(), head.end()), FakeStream::Expected(0, 1500));

    in.seekg(-20, std::ios_base::cur);  // back into bytes already fetched
    EXPECT_EQ(in.get(), ByteAt(1480));
    in.seekg(40000);
    EXPECT_EQ(in.get(), ByteAt(40000));
    in.seekg(-1, std::ios_base::end);
    EXPECT_EQ(in.get(), ByteAt(length - 1));
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());

    // The get at the end set failbit, and seekg moves nothing while that is set.
    in.clear();
    in.seekg(0);
    const std::vector<char> all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(std::vector<std::uint8_t>(all.begin(), all.end()) == FakeStream::Expected(0, length));

    in.clear();
    // One past the end is refused, and seekg reports that through failbit.
    in.seekg(length + 1);
    EXPECT_TRUE(in.fail());
}

}  // namespace
}  // namespace Kessling::Testing
