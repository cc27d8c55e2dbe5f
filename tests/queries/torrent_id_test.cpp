#include <gtest/gtest.h>

#include <unordered_set>

#include <libtorrent/hex.hpp>

#include "kessling/platform/exceptions.hpp"
#include "queries/info_hash.hpp"

using namespace Kessling;
using detail::InfoHashToTorrentId;
using detail::ParseInfoHash;

namespace {

const std::string V1Text = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string V2Text = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

lt::sha1_hash Sha1(const std::string& hex) {
    lt::sha1_hash h;
    lt::aux::from_hex(hex, h.data());
    return h;
}
lt::sha256_hash Sha256(const std::string& hex) {
    lt::sha256_hash h;
    lt::aux::from_hex(hex, h.data());
    return h;
}

}  // namespace

TEST(TorrentId, AcceptsOnlyFortyOrSixtyFourCharactersOfAnyKind) {
    for (const std::size_t length : {39u, 41u, 63u, 65u, 1u}) {
        try {
            TorrentId id(std::string(length, 'A'));
            ADD_FAILURE() << "accepted length " << length;
        } catch (const ArgumentNullException&) {
            ADD_FAILURE() << "wrong kind for length " << length;
        } catch (const ArgumentException& e) {
            EXPECT_STREQ(e.what(), "Info hash must be either 40 (SHA1) or 64 (SHA256) characters long.");
            EXPECT_EQ(e.ParamName(), "");
        }
    }
    EXPECT_NO_THROW(TorrentId(std::string(40, 'z')));
    EXPECT_NO_THROW(TorrentId(std::string(64, ' ')));
    try {
        TorrentId id("");
        ADD_FAILURE() << "accepted empty text";
    } catch (const ArgumentNullException& e) {
        EXPECT_EQ(e.ParamName(), "infoHash");
    }
}

TEST(TorrentId, EqualityIsCaseSensitiveAndHashingFollowsIt) {
    const TorrentId upper(V1Text);
    const TorrentId same(V1Text);
    std::string lowerText = V1Text;
    for (auto& c : lowerText) c = static_cast<char>(std::tolower(c));
    const TorrentId lower(lowerText);
    EXPECT_TRUE(upper == same);
    EXPECT_FALSE(upper != same);
    EXPECT_FALSE(upper == lower);
    EXPECT_TRUE(upper != lower);
    EXPECT_EQ(lower.ToString(), lowerText);
    EXPECT_EQ(upper.GetHashCode(), same.GetHashCode());
    std::unordered_set<TorrentId> set{upper, same, lower};
    EXPECT_EQ(set.size(), 2u);
}

TEST(InfoHashConversion, PrintsTheV2HashWhenPresentElseTheV1Hash) {
    EXPECT_EQ(InfoHashToTorrentId(lt::info_hash_t(Sha1(V1Text))).ToString(), V1Text);
    EXPECT_EQ(InfoHashToTorrentId(lt::info_hash_t(Sha256(V2Text))).ToString(), V2Text);
    EXPECT_EQ(InfoHashToTorrentId(lt::info_hash_t(Sha1(V1Text), Sha256(V2Text))).ToString(), V2Text);
    EXPECT_EQ(InfoHashToTorrentId(lt::info_hash_t()).ToString(), std::string(40, '0'));
}

TEST(InfoHashConversion, RoundTripsKeepOnePart) {
    const lt::info_hash_t v1(Sha1(V1Text));
    const lt::info_hash_t v2(Sha256(V2Text));
    EXPECT_EQ(ParseInfoHash(InfoHashToTorrentId(v1)), v1);
    EXPECT_EQ(ParseInfoHash(InfoHashToTorrentId(v2)), v2);
    const lt::info_hash_t hybrid(Sha1(V1Text), Sha256(V2Text));
    EXPECT_EQ(ParseInfoHash(InfoHashToTorrentId(hybrid)), v2);
    EXPECT_EQ(ParseInfoHash(TorrentId("0123456789abcdef0123456789abcdef01234567")), v1);
}

TEST(InfoHashConversion, ReadsEachPairLenientlyAsBaseSixteen) {
    struct Case {
        std::string pair;
        unsigned char byte;
    };
    for (const Case& c : {Case{"1g", 0x01}, Case{"-1", 0xFF}, Case{" f", 0x0F}, Case{"+a", 0x0A}, Case{"fF", 0xFF}}) {
        const lt::info_hash_t parsed = ParseInfoHash(TorrentId(c.pair + std::string(38, '0')));
        EXPECT_EQ(static_cast<unsigned char>(parsed.v1[0]), c.byte) << "pair '" << c.pair << "'";
    }
    // The conversion's own error passes unchanged: it is no ArgumentException.
    for (const std::string& text : {std::string(40, 'g'), "  " + std::string(38, '0')}) {
        try {
            ParseInfoHash(TorrentId(text));
            ADD_FAILURE() << "parsed '" << text << "'";
        } catch (const ArgumentException&) {
            ADD_FAILURE() << "wrapped the conversion error";
        } catch (const std::invalid_argument&) {
        }
    }
}
