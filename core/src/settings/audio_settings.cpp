#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {

Result<AudioProcessing> Store::audio_defaults() {
    AudioProcessing audio;
    QUILLORA_TRY(audio.level_speech, setting_flag(setting_keys::level_speech));
    QUILLORA_TRY(audio.shorten_pauses, setting_flag(setting_keys::shorten_pauses));
    return audio;
}

Result<AudioProcessing> Store::audio_processing(std::string_view subscription_id) {
    QUILLORA_TRY(const auto show, show_settings(subscription_id));
    QUILLORA_TRY(const auto global, audio_defaults());
    return AudioProcessing{show.level_speech.value_or(global.level_speech),
                           show.shorten_pauses.value_or(global.shorten_pauses)};
}

Result<bool> Store::reset_shorten_pauses() {
    bool changed = false;
    QUILLORA_TRY(const bool global, setting_flag(setting_keys::shorten_pauses));
    if (global) {
        QUILLORA_CHECK(set_setting_flag(setting_keys::shorten_pauses, false));
        changed = true;
    }
    // Only the shows that have it on, in the order of the show list by title: every reload of
    // the lists asks, and reading every show's settings would cost as much as the show list.
    std::vector<std::string> shows;
    QUILLORA_CHECK(for_each_row(
        connection_,
        "SELECT ss.subscription_id FROM subscription_settings ss "
        "JOIN subscriptions s ON s.id = ss.subscription_id WHERE ss.shorten_pauses = 1 "
        "ORDER BY COALESCE(ss.pinned, 0) DESC, s.title, s.id",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            shows.push_back(std::move(id));
            return Ok{};
        }));
    for (const auto& show : shows) {
        QUILLORA_TRY(auto settings, show_settings(show));
        settings.shorten_pauses.reset();
        QUILLORA_CHECK(set_show_settings(show, settings));
        changed = true;
    }
    return changed;
}

}  // namespace quillora::core
