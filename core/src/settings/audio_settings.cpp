#include "quillora/core/store/store.hpp"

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
    QUILLORA_TRY(const auto shows, list_subscriptions(SubscriptionOrder::Title));
    for (const auto& show : shows) {
        QUILLORA_TRY(auto settings, show_settings(show.id));
        if (settings.shorten_pauses != true) continue;
        settings.shorten_pauses.reset();
        QUILLORA_CHECK(set_show_settings(show.id, settings));
        changed = true;
    }
    return changed;
}

}  // namespace quillora::core
