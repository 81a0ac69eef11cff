#include "quillora/base/hash.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "quillora/base/uuid.hpp"

namespace quillora::base {
namespace {

TEST(Sha256, GivesLowerCaseHex) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A digest of parts is the digest of the parts joined, however they are cut.
TEST(Sha256, OfPartsIsTheDigestOfThemJoined) {
    EXPECT_EQ(sha256_hex({}), sha256_hex(""));
    EXPECT_EQ(sha256_hex({"a", "", "bc"}), sha256_hex("abc"));
    const std::string long_text(100'000, 'x');
    EXPECT_EQ(sha256_hex({std::string_view(long_text).substr(0, 63), "",
                          std::string_view(long_text).substr(63)}),
              sha256_hex(long_text));
}

TEST(SipHash, MatchesReferenceValues) {
    // SipHash-2-4 from its paper: key 00..0f, message 00..0e.
    std::string message;
    for (char c = 0; c < 15; ++c)
        message += c;
    EXPECT_EQ((siphash<2, 4>(message, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull)),
              0xa129ca6149be45e5ull);
    EXPECT_EQ((siphash<2, 4>("", 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull)),
              0x726fdb47dd0e0e31ull);

    // SipHash-1-3 with zero keys, as CPython computes it (PYTHONHASHSEED=0).
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"a", 0x407448d2b89b1813ull},
        {"abc", 0xc03bc3a0042630f2ull},
        {"12345678", 0x3489982430560a87ull},
        {"123456789012345", 0x43699fe13351339full},
        {"https://example.com/image.png\xff", 0x87455465d02b2b20ull},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(siphash13(bytes), expected) << bytes;
}

// XXH64's own values: short inputs, one that fills a stripe and leaves a tail of every size
// class, and longer ones over many stripes, with and without a seed.
TEST(Xxh64, GivesTheReferenceValues) {
    std::string bytes(300, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + 3);
    const struct {
        std::string_view bytes;
        std::uint64_t seed;
        std::uint64_t expected;
    } cases[] = {
        {"", 0, 0xef46db3751d8e999ull},
        {"", 1, 0xd5afba1336a3be4bull},
        {"a", 0, 0xd24ec4f1a98c6e5bull},
        {"abc", 0, 0x44bc2cf5ad770999ull},
        {"Nobody inspects the spammish repetition", 0, 0xfbcea83c8a378bf1ull},
        {"Nobody inspects the spammish repetition", 1, 0x43f425448d954db6ull},
        {std::string_view(bytes).substr(0, 35), 42, 0xc6d04b769111653dull},
        {std::string_view(bytes).substr(0, 64), 0x9E3779B97F4A7C15ull, 0x4af341f14e3a6fc9ull},
        {bytes, 0, 0x240004dbee0ba6dcull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xxh64(c.bytes, c.seed), c.expected) << c.bytes.size() << " bytes";
}

TEST(Uuid, IsRandomVersionFourText) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
    // Many at once: each of the same form, all different.
    const auto many = new_uuids_v4(1000);
    ASSERT_EQ(many.size(), 1000u);
    for (const auto& id : many) {
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1100u);
    EXPECT_TRUE(new_uuids_v4(0).empty());
}

}  // namespace
}  // namespace quillora::base
