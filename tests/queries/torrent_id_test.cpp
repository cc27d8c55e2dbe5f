/*
 * Checks the text form of a torrent id and its conversion to and from the engine's hashes.
 * TorrentId tests only the length of its text, so a bad digit surfaces later, in ParseInfoHash.
 * Comparison, ordering and hashing ignore the case of letters while the text keeps it.
 * InfoHashToTorrentId prints a single hash even when two are present, so a hybrid does not survive
 * the round trip whole.
 */
#include <gtest/gtest.h>

#include <map>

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

// Needs exactly 40 digits: from_hex writes one byte for two digits straight into the 20 bytes of
// the hash.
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
    // Lengths just beside 40 and 64, and 1 as a short text that is not empty.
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

TEST(TorrentId, EqualityAndHashingIgnoreTheCaseOfLettersAndTheTextKeepsIt) {
    std::string lowerText = V1Text;
    for (auto& c : lowerText) c = static_cast<char>(std::tolower(c));
    std::string mixedText = V1Text;
    mixedText[1] = static_cast<char>(std::tolower(mixedText[1]));
    std::string otherText = V1Text;
    // The final 7 becomes 0; the test for '0' makes sure the digit changes whatever the constant
    // ends in.
    otherText.back() = otherText.back() == '0' ? '1' : '0';
    struct Case {
        std::string text;
        bool equal;
    };
    const Case cases[] = {{V1Text, true}, {lowerText, true}, {mixedText, true}, {otherText, false}, {std::string(V2Text), false}};
    const TorrentId upper(V1Text);
    for (const Case& c : cases) {
        const TorrentId id(c.text);
        EXPECT_EQ(id == upper, c.equal) << c.text;
        EXPECT_EQ(id != upper, !c.equal) << c.text;
        EXPECT_EQ(id.ToString(), c.text);
        // Only equal ids owe each other the same hash; unequal ones may collide, so they are not
        // compared.
        if (c.equal) EXPECT_EQ(id.GetHashCode(), upper.GetHashCode()) << c.text;
    }
    // The three texts that equal V1Text fold into one element and otherText makes the second. That
    // needs equal hashes as well as equality.
    std::unordered_set<TorrentId> set{TorrentId(V1Text), TorrentId(lowerText), TorrentId(mixedText), TorrentId(otherText)};
    EXPECT_EQ(set.size(), 2u);
}

TEST(TorrentId, OrdersByItsDigitsWhateverTheirCaseSoItKeysAMap) {
    const TorrentId low(std::string(40, '1'));
    const TorrentId high(std::string(39, '1') + "b");
    const TorrentId highUpper(std::string(39, '1') + "B");
    // These 64 ones begin with the 40 ones of low, so the shorter id sorts before this one.
    const TorrentId v2(std::string(64, '1'));
    EXPECT_LT(low, high);
    EXPECT_GT(high, low);
    EXPECT_TRUE((high <=> highUpper) == 0);
    EXPECT_LT(low, v2) << "a prefix orders first";
    EXPECT_LT(TorrentId(std::string(39, '1') + "9"), highUpper) << "digits before letters";
    std::map<TorrentId, int> keyed;
    keyed[high] = 1;
    // highUpper is the same key as high, so this overwrites the 1 with 2 and adds no entry.
    keyed[highUpper] = 2;
    keyed[low] = 3;
    EXPECT_EQ(keyed.size(), 2u);
    EXPECT_EQ(keyed.at(high), 2);
    EXPECT_EQ(keyed.begin()->first, low);
}

TEST(InfoHashConversion, PrintsTheV2HashWhenPresentElseTheV1Hash) {
    EXPECT_EQ(InfoHashToTorrentId(lt::info_hash_t(Sha1(V1Text))).ToString(), V1Text);
    EXPECT_EQ(InfoHashToTorrentId(lt::info_hash_t(Sha256(V2Text))).ToString(), V2Text);
    EXPECT_EQ(InfoHashToTorrentId(lt::info_hash_t(Sha1(V1Text), Sha256(V2Text))).ToString(), V2Text);
    // With neither hash present the v1 form is printed, 20 zero bytes as 40 zeros.
    EXPECT_EQ(InfoHashToTorrentId(lt::info_hash_t()).ToString(), std::string(40, '0'));
}

TEST(InfoHashConversion, RoundTripsKeepOnePart) {
    const lt::info_hash_t v1(Sha1(V1Text));
    const lt::info_hash_t v2(Sha256(V2Text));
    EXPECT_EQ(ParseInfoHash(InfoHashToTorrentId(v1)), v1);
    EXPECT_EQ(ParseInfoHash(InfoHashToTorrentId(v2)), v2);
    const lt::info_hash_t hybrid(Sha1(V1Text), Sha256(V2Text));
    // The text holds the v2 digits only, so parsing cannot bring back the v1 hash.
    EXPECT_EQ(ParseInfoHash(InfoHashToTorrentId(hybrid)), v2);
    EXPECT_EQ(ParseInfoHash(TorrentId("0123456789abcdef0123456789abcdef01234567")), v1);
}

TEST(InfoHashConversion, ReadsTwoHexadecimalDigitsPerByteAndRefusesAnythingElseNamingTheId) {
    struct Case {
        std::string pair;
        int byte;  // -1: the id is refused
    };
    // Signs, a leading blank and 0x are forms that general number parsers such as strtol take;
    // here both characters have to be hexadecimal digits, in upper or lower case.
    const Case cases[] = {{"fF", 0xFF}, {"0a", 0x0A}, {"A0", 0xA0}, {"00", 0x00},
                          {"1g", -1},   {"-1", -1},   {" f", -1},   {"+a", -1}, {"0x", -1}, {"g1", -1}};
    for (const Case& c : cases) {
        for (const std::size_t length : {40, 64}) {
            // The pair at the start and at the end, where a reader that stops early would not look.
            for (const bool atEnd : {false, true}) {
                const std::string zeros(length - 2, '0');
                const std::string text = atEnd ? zeros + c.pair : c.pair + zeros;
                const std::string what = "'" + text + "'";
                try {
                    const lt::info_hash_t parsed = ParseInfoHash(TorrentId(text));
                    const char* bytes = length == 40 ? parsed.v1.data() : parsed.v2.data();
                    // The last pair lands in byte 19 for 40 digits and in byte 31 for 64.
                    const std::size_t index = atEnd ? length / 2 - 1 : 0;
                    // Read as unsigned, 0xFF is 255; as a signed char it would be -1, the mark for
                    // refusal. No unsigned byte equals -1, so a bad pair that is accepted fails
                    // here.
                    EXPECT_EQ(static_cast<unsigned char>(bytes[index]), c.byte) << what;
                } catch (const ArgumentException& e) {
                    EXPECT_EQ(c.byte, -1) << what << " refused";
                    EXPECT_EQ(std::string(e.what()), "Invalid info hash format: " + text) << what;
                    EXPECT_EQ(e.ParamName(), "torrentId") << what;
                }
            }
        }
    }
}
