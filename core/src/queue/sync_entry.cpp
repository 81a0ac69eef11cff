/*
 * Converts a sync::Dot to the text "device:seq" and back, giving nullopt for text that does not
 * have that form.
 */
#include <fmt/format.h>

#include <charconv>

#include "quillora/core/queue/queue.hpp"

namespace quillora::core {

std::optional<sync::Dot> parse_sync_entry(std::string_view text) {
    // Splitting at the last colon lets the device part hold colons itself: "a:b:7" gives device
    // "a:b" and seq 7.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(colon + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // from_chars alone would take a leading minus sign or stop early at another character.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t seq = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    // With digits alone left, this turns down numbers too large for 64 bits.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return sync::Dot{std::string(text.substr(0, colon)), seq};
}

std::string sync_entry_text(const sync::Dot& dot) {
    return fmt::format("{}:{}", dot.device, dot.seq);
}

}  // namespace quillora::core
