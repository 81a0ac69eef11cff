// Re-reading the library into the root view, and the two status texts.

#include <fmt/format.h>

#include <system_error>

#include "quillora/base/unicode.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

// Assigns the value of a read, or hands its error on.
#define QUILLORA_READ_INTO(field, expression)                  \
    do {                                                       \
        auto read_value = (expression);                        \
        if (!read_value) return std::move(read_value).error(); \
        field = std::move(*read_value);                        \
    } while (false)

// The full form, episode listing included. reload_lists(false) leaves the listing and
// episodes_pending_ as they were.
base::Status Desktop::reload() {
    return reload_lists(true);
}

// Fills the fields one after another, each straight from the store. The first required read that
// fails returns its error at once: fields read before it hold new values, those after it the old
// ones, and neither the rows nor the sidebar are updated.
base::Status Desktop::reload_lists(bool with_episodes) {
    // Whether the active show was listed before, and with how many unplayed episodes: the
    // sidebar follows it when it appears, goes or changes group.
    bool listed_before = false;
    std::uint64_t unplayed_before = 0;
    // Must run before the subscriptions are read, which replaces the counts looked up here. With
    // no show selected, or one not listed, the pair stays false and 0.
    if (selected_show) {
        for (const auto& show : subscriptions) {
            if (show.id != *selected_show) continue;
            listed_before = true;
            unplayed_before = show.unplayed_count;
        }
    }
    QUILLORA_READ_INTO(subscriptions,
                       store.list_subscriptions(core::SubscriptionOrder::NewestEpisode));
    if (with_episodes) {
        // A failed read returns from inside the macro, so episodes_pending_ is cleared only once
        // the listing is really in.
        QUILLORA_READ_INTO(episodes, store.episode_listing());
        episodes_pending_ = false;
    }
    QUILLORA_READ_INTO(queue_ids, store.queue_ids());
    QUILLORA_READ_INTO(saved_ids, store.saved_episode_ids());
    QUILLORA_READ_INTO(counts, store.counts());
    QUILLORA_READ_INTO(default_speed, store.default_speed());
    QUILLORA_READ_INTO(media_key_policy, store.media_key_policy());
    QUILLORA_READ_INTO(next_episode_mode, store.next_episode_mode());
    QUILLORA_READ_INTO(directory_country, store.directory_country());
    QUILLORA_READ_INTO(live_search_enabled, store.live_search_enabled());
    // Pause shortening never stays on from one run to the next.
    (void)store.reset_shorten_pauses();
    {
        // Read after the reset above, so that shorten_pauses takes the value the reset left in the
        // store.
        auto audio = store.audio_defaults();
        if (!audio) return std::move(audio).error();
        level_speech = audio->level_speech;
        shorten_pauses = audio->shorten_pauses;
    }
    // Not a required read: on failure the former sync status stays and the reload goes on.
    if (auto status = store.sync_status(*tokens, token_store_path)) {
        sync_status = std::move(*status);
    }
    {
        auto rows_read = store.downloads();
        if (!rows_read) return std::move(rows_read).error();
        // Emptied only after the read has succeeded, so a failed one keeps the former records and
        // sizes.
        downloads.clear();
        downloaded_files.clear();
        for (auto& record : *rows_read)
            downloads[record.episode_id] = std::move(record);
        for (const auto& [id, record] : downloads) {
            if (record.status != core::DownloadStatus::Ready || !record.local_path) continue;
            std::error_code error;
            // The overload with an error code does not throw. A Ready download whose file is gone
            // from the disk gets no entry in downloaded_files but keeps its record in downloads.
            const auto size = std::filesystem::file_size(*record.local_path, error);
            if (!error) downloaded_files[id] = size;
        }
    }
    // Built anew each time, so a show that has recovered loses its text. A state that cannot be
    // read, or an error of white space alone, counts as no error.
    refresh_errors.clear();
    for (const auto& show : subscriptions) {
        auto state = store.feed_refresh_state(show.id);
        if (!state || !*state || !(*state)->error) continue;
        const std::string& stored = *(*state)->error;
        if (base::trim_white_space(stored).empty()) continue;
        refresh_errors[show.id] = refresh_error_text_for_stored(stored, show.title);
    }
    if (selected_show) {
        bool present = false;
        for (const auto& show : subscriptions)
            present = present || show.id == *selected_show;
        if (present) {
            auto settings = store.show_settings(*selected_show);
            // Reset before the result is looked at: if the read failed, no settings are held
            // rather than those of a show selected earlier.
            show_settings.reset();
            if (settings) show_settings.emplace(*selected_show, std::move(*settings));
        } else {
            // The selected show is no longer subscribed to, so the selection and its open settings
            // go with it, before the rows are rebuilt.
            selected_show.reset();
            show_settings_open = false;
            show_settings.reset();
        }
    } else {
        show_settings.reset();
    }
    QUILLORA_READ_INTO(continue_listening, store.continue_listening_listing(200));
    rebuild_rows();
    // Takes the values from before the reads. A show that had 3 unplayed episodes and now has 0
    // arrives here with true and 3, while subscriptions already holds the 0.
    update_sidebar_after_reload(listed_before, unplayed_before);
    return {};
}

#undef QUILLORA_READ_INTO

void Desktop::report_error(std::string text) {
    // Adds to an error already there instead of replacing it: "A" followed by "B" becomes "A" and
    // "B" on two lines, the newest last.
    if (error_line) {
        error_line = fmt::format("{}\n{}", *error_line, text);
    } else {
        error_line = std::move(text);
    }
}

}  // namespace quillora::desktop
