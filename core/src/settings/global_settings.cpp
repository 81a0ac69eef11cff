/*
 * Stores the global settings as text in a key-value table and converts them to and from their
 * types. Reading is lenient: a missing or unrecognised value gives the setting's default, and only
 * a failing query is an error. Speed and country are checked before they are written, so a refused
 * value leaves the stored one as it was. The flag accessors at the end take any key and also serve
 * the audio settings.
 */
#include <charconv>

#include "quillora/base/unicode.hpp"
#include "quillora/core/store/store.hpp"
#include "settings/show_setting_rows.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

using settings::is_valid_speed;

constexpr std::string_view kCountryCode = "country must be a two-letter code such as \"us\"";

constexpr double kDefaultSpeed = 1.0;
constexpr std::string_view kDefaultCountry = "us";

// Holds no value when the key has no row, which lets each getter choose its own default.
Result<std::optional<std::string>> stored_value(sqlite::Connection& db, std::string_view key) {
    return query_first<std::string>(db, "SELECT value FROM settings WHERE key = ?1", key);
}

Status store_value(sqlite::Connection& db, std::string_view key, std::string_view value) {
    return db.execute(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value);
}

// A decimal floating-point number, with an optional sign, filling the whole text.
std::optional<double> parse_decimal(std::string_view text) {
    // from_chars takes a leading minus but no plus.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    // "+-1" still has its plus here, so from_chars rejects it instead of reading -1. "1.5x" parses
    // as 1.5 but stops before the end, which the check below turns down.
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Accepts lower case only, so set_directory_country lowers its input before asking.
bool is_two_letter_code(std::string_view code) {
    return code.size() == 2 && code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z';
}

std::string_view flag_text(bool value) {
    return value ? "true" : "false";
}

}  // namespace

Result<double> Store::default_speed() {
    QUILLORA_TRY(const auto text, stored_value(connection_, setting_keys::playback_speed));
    if (!text) return kDefaultSpeed;
    const auto speed = parse_decimal(*text);
    // Text that does not parse and a speed outside the valid range are treated alike: playback
    // falls back to the default.
    return speed && is_valid_speed(*speed) ? *speed : kDefaultSpeed;
}

Status Store::set_default_speed(double speed) {
    if (!is_valid_speed(speed)) return settings::speed_range_error();
    // {fmt} writes the shortest text that reads back as the same number, here never with an
    // exponent, and a whole number without a fractional part.
    return store_value(connection_, setting_keys::playback_speed, fmt::format("{}", speed));
}

Result<MediaKeyPolicy> Store::media_key_policy() {
    QUILLORA_TRY(const auto text, stored_value(connection_, setting_keys::media_key_policy));
    // An optional without a value equals no text, so an unset policy reads as Skip, like any
    // unknown text.
    return text == "queue" ? MediaKeyPolicy::Queue : MediaKeyPolicy::Skip;
}

Status Store::set_media_key_policy(MediaKeyPolicy policy) {
    return store_value(connection_, setting_keys::media_key_policy,
                       policy == MediaKeyPolicy::Queue ? "queue" : "skip");
}

Result<std::string> Store::directory_country() {
    QUILLORA_TRY(auto text, stored_value(connection_, setting_keys::directory_country));
    if (text && is_two_letter_code(*text)) return std::move(*text);
    return std::string(kDefaultCountry);
}

Status Store::set_directory_country(std::string_view code) {
    std::string lowered(base::trim_white_space(code));
    // Changes ASCII letters only, whatever the locale. " US " is trimmed and stored as "us", while
    // "usa" fails the length test.
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!is_two_letter_code(lowered)) return Error(std::string(kCountryCode));
    return store_value(connection_, setting_keys::directory_country, lowered);
}

Result<NextEpisodeMode> Store::next_episode_mode() {
    QUILLORA_TRY(const auto text, stored_value(connection_, setting_keys::next_episode_mode));
    // The literal has to stay equal to what sync::next_episode_mode_name gives for SamePodcast,
    // since the setter writes that name; any other text reads as Queue.
    return text == "same_podcast" ? NextEpisodeMode::SamePodcast : NextEpisodeMode::Queue;
}

Status Store::set_next_episode_mode(NextEpisodeMode mode) {
    return store_value(connection_, setting_keys::next_episode_mode,
                       sync::next_episode_mode_name(mode));
}

Result<bool> Store::live_search_enabled() {
    QUILLORA_TRY(const auto text, stored_value(connection_, setting_keys::live_search_enabled));
    // On unless "false" is stored, so an unset value means enabled, the opposite of setting_flag.
    return text != "false";
}

Status Store::set_live_search_enabled(bool enabled) {
    return store_value(connection_, setting_keys::live_search_enabled, flag_text(enabled));
}

Result<bool> Store::setting_flag(std::string_view key) {
    QUILLORA_TRY(const auto text, stored_value(connection_, key));
    // Only the exact text "true" counts, so an unset flag is off.
    return text == "true";
}

Status Store::set_setting_flag(std::string_view key, bool value) {
    return store_value(connection_, key, flag_text(value));
}

}  // namespace quillora::core
