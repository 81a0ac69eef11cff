/*
 * Computes SHA-256 digests through OpenSSL, and the keyed SipHash and seeded XXH64 hashes by hand.
 * Both hand-written hashes take full blocks first, then the leftover bytes together with the
 * length, then a final mix. They read input as little-endian and rely on unsigned arithmetic
 * wrapping at 64 bits, so a result is the same on every platform. Constants, rotation counts and
 * step order define the result: changing one changes the hashes and breaks comparison with stored
 * ones.
 */
#include "quillora/base/hash.hpp"

#include <openssl/evp.h>

#include <bit>
#include <cstdlib>
#include <cstring>

namespace quillora::base {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        // Only a broken crypto library gets here; an empty digest would corrupt identities.
        std::abort();
    }
    return digest;
}

namespace {

// The high half of each byte comes first, so 0x3F gives "3f" and the text is 64 characters long.
std::string hex_of(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (std::uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    return hex_of(sha256(bytes));
}

// Hashes the parts as one run of bytes without marking their borders: {"ab", "c"} gives the same
// text as "abc". A caller for whom the borders matter must put a separator in.
std::string sha256_hex(std::initializer_list<std::string_view> parts) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool done = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    // After a failure `done` stays false and skips the later calls, so a null context is never
    // used and one check at the end is enough.
    for (const std::string_view part : parts)
        done = done && EVP_DigestUpdate(context, part.data(), part.size()) == 1;
    done = done && EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    // Only a broken crypto library gets here, as in sha256.
    if (!done || length != digest.size()) std::abort();
    return hex_of(digest);
}

namespace {

// b must be from 1 to 63, since a shift by 64 would be undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    // Each comma finishes one step before the next, and later steps use values just changed, so
    // the order cannot be altered.
    void round() {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    }
};

std::uint64_t load_le64(const char* p) {
    std::uint64_t value = 0;
    // Starts at the last byte so that p[0] ends up lowest: 01 02 followed by six zeros gives
    // 0x0201. The cast keeps bytes from 0x80 up from being sign-extended.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(p[i]);
    return value;
}

}  // namespace

// C is the number of rounds for each 8-byte block and D the number at the end.
template <int C, int D>
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
    SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
               k1 ^ 0x7465646279746573ull};
    const std::size_t full = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) {
        const std::uint64_t m = load_le64(bytes.data() + i);
        s.v3 ^= m;
        for (int r = 0; r < C; ++r)
            s.round();
        s.v0 ^= m;
    }
    // The last block holds the length modulo 256 in its top byte and up to seven leftover bytes
    // below. For 13 bytes, full is 8, the top byte is 13 and five bytes fill shifts 0 to 32. It is
    // mixed in even when nothing is left over, so the length always counts.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
    for (std::size_t i = full; i < bytes.size(); ++i) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i]))
                << (8 * (i - full));
    }
    s.v3 ^= last;
    for (int r = 0; r < C; ++r)
        s.round();
    s.v0 ^= last;
    s.v2 ^= 0xFF;
    for (int r = 0; r < D; ++r)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

std::uint64_t read_le64(const char* p) {
    std::uint64_t value;
    // memcpy allows any alignment, which a cast pointer would not.
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    return value;
}

std::uint32_t read_le32(const char* p) {
    std::uint32_t value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    return value;
}

std::uint64_t xxh_round(std::uint64_t accumulator, std::uint64_t input) {
    accumulator += input * kPrime2;
    accumulator = rotl(accumulator, 31);
    return accumulator * kPrime1;
}

std::uint64_t xxh_merge(std::uint64_t hash, std::uint64_t accumulator) {
    hash ^= xxh_round(0, accumulator);
    return hash * kPrime1 + kPrime4;
}

}  // namespace

std::uint64_t xxh64(std::string_view bytes, std::uint64_t seed) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    std::uint64_t hash;
    if (bytes.size() >= 32) {
        // Four lanes over 32-byte stripes.
        std::uint64_t v1 = seed + kPrime1 + kPrime2;
        std::uint64_t v2 = seed + kPrime2;
        std::uint64_t v3 = seed;
        std::uint64_t v4 = seed - kPrime1;
        // Formed only for 32 bytes or more, or it would point before the input. The loop leaves 0
        // to 31 bytes for the steps below.
        const char* const last_stripe = end - 32;
        do {
            v1 = xxh_round(v1, read_le64(p));
            v2 = xxh_round(v2, read_le64(p + 8));
            v3 = xxh_round(v3, read_le64(p + 16));
            v4 = xxh_round(v4, read_le64(p + 24));
            p += 32;
        } while (p <= last_stripe);
        hash = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
        hash = xxh_merge(hash, v1);
        hash = xxh_merge(hash, v2);
        hash = xxh_merge(hash, v3);
        hash = xxh_merge(hash, v4);
    } else {
        hash = seed + kPrime5;
    }
    hash += static_cast<std::uint64_t>(bytes.size());
    // The tail goes in steps of 8, 4 and 1: of 47 bytes, one stripe takes 32, and the other 15 go
    // as 8, 4 and three single bytes.
    for (; p + 8 <= end; p += 8) {
        hash ^= xxh_round(0, read_le64(p));
        hash = rotl(hash, 27) * kPrime1 + kPrime4;
    }
    if (p + 4 <= end) {
        hash ^= static_cast<std::uint64_t>(read_le32(p)) * kPrime1;
        hash = rotl(hash, 23) * kPrime2 + kPrime3;
        p += 4;
    }
    for (; p < end; ++p) {
        hash ^= static_cast<std::uint64_t>(static_cast<unsigned char>(*p)) * kPrime5;
        hash = rotl(hash, 11) * kPrime1;
    }
    // Shifts and multiplications let the last bytes read affect all parts of the result.
    hash ^= hash >> 33;
    hash *= kPrime2;
    hash ^= hash >> 29;
    hash *= kPrime3;
    hash ^= hash >> 32;
    return hash;
}

// The template's body is in this source file, so other sources can link only to the variants
// instantiated here.
template std::uint64_t siphash<1, 3>(std::string_view, std::uint64_t, std::uint64_t);
template std::uint64_t siphash<2, 4>(std::string_view, std::uint64_t, std::uint64_t);

}  // namespace quillora::base
