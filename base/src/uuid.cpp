/*
 * Makes random version 4 UUIDs as lowercase text of 36 characters, singly or in batches. Both ways
 * draw 16 bytes per UUID from the kernel and hand them to one formatter, which sets the fixed bits
 * and writes the digits. A batch draws its bytes together, which saves system calls.
 */
#include "quillora/base/uuid.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillora::base {

namespace {

// Fills `bytes` from the system random source; stops the process when it fails.
void fill_random(std::uint8_t* bytes, std::size_t size) {
    std::size_t filled = 0;
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from what is already filled.
    while (filled < size) {
        const ssize_t got = getrandom(bytes + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fputs(
                fmt::format("could not retrieve random bytes for uuid: {}\n", std::strerror(errno))
                    .c_str(),
                stderr);
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
}

// The UUID text of 16 random bytes.
std::string uuid_text(const std::uint8_t* random) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), random, bytes.size());
    // 0xAB becomes 0x4B: the low four bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kDigits[] = "0123456789abcdef";
    // Written in place: an import draws one for every new episode.
    std::string text(36, '-');
    char* out = text.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Groups of 4, 2, 2, 2 and 6 bytes: before byte 4, `out` steps from position 8 over the
        // hyphen to 9.
        if (i == 4 || i == 6 || i == 8 || i == 10) ++out;
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes.data(), bytes.size());
    return uuid_text(bytes.data());
}

std::vector<std::string> new_uuids_v4(std::size_t count) {
    std::vector<std::uint8_t> bytes(count * 16);
    fill_random(bytes.data(), bytes.size());
    std::vector<std::string> uuids;
    uuids.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        uuids.push_back(uuid_text(bytes.data() + i * 16));
    return uuids;
}

}  // namespace quillora::base
