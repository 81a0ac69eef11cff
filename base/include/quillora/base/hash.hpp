#pragma once

// Hashes with fixed outputs that other devices and stored file names rely on.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quillora::base {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// sha256_hex of the parts one after another, without joining them first.
std::string sha256_hex(std::initializer_list<std::string_view> parts);

// SipHash with `C` compression and `D` finalisation rounds over `bytes`, keyed by k0 and k1.
template <int C, int D>
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1);

// SipHash-1-3, the variant used for short file names.
inline std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
    return siphash<1, 3>(bytes, k0, k1);
}

// XXH64 of `bytes` with `seed`: a fast hash, not a cryptographic one, for telling whether large
// texts are the same as before.
std::uint64_t xxh64(std::string_view bytes, std::uint64_t seed = 0);

extern template std::uint64_t siphash<1, 3>(std::string_view, std::uint64_t, std::uint64_t);
extern template std::uint64_t siphash<2, 4>(std::string_view, std::uint64_t, std::uint64_t);

}  // namespace quillora::base
