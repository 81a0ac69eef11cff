// The episode detail's loads: the chapters of the playing episode are kept loaded; the chapters
// of the selected episode load once the selection has rested for 400 ms (moving quickly through
// a list starts no worker per row passed); a transcript loads only while its tab shows; at most
// six transcripts stay in memory.

#include <fmt/format.h>

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

namespace {

constexpr auto kSelectionRest = std::chrono::milliseconds(400);
constexpr std::size_t kTranscriptsKept = 6;

}  // namespace

void Desktop::start_chapters_fetch(const std::string& episode_id,
                                   std::optional<std::filesystem::path> database) {
    if (!detail_.begin_chapters(episode_id)) return;
    const bool started = start_worker<core::ChaptersResult>(
        "Load chapters", "chapters",
        [database = database.value_or(settings_state_.database_path()),
         id = episode_id](base::Sender<core::ChaptersResult> sender) mutable {
            core::chapters_worker(std::move(sender), std::move(database), std::move(id));
        },
        &Desktop::take_chapters_result);
    if (!started) {
        detail_.finish_chapters(
            episode_id, ChaptersState{ChaptersState::Kind::Failed, {}, "could not start worker"});
    }
}

void Desktop::start_transcript_fetch(const std::string& episode_id) {
    if (!detail_.begin_transcript(episode_id)) return;
    const bool started = start_worker<core::TranscriptResult>(
        "Load transcript", "transcript",
        [database = settings_state_.database_path(),
         id = episode_id](base::Sender<core::TranscriptResult> sender) mutable {
            core::transcript_worker(std::move(sender), std::move(database), std::move(id));
        },
        &Desktop::take_transcript_result);
    if (!started) {
        core::TranscriptResult failed;
        failed.episode_id = episode_id;
        failed.content = core::TranscriptFailed{"could not start worker"};
        detail_.finish_transcript(episode_id, std::move(failed));
    }
}

bool Desktop::poll_detail_prefetch() {
    bool changed = false;
    detail_.follow_selection(library_lists_.selected_episode(), now());
    // The playing episode's chapters come from the library it plays from, which need not be the
    // open one.
    if (playback_state_.playback().episode_id) {
        if (const auto playing = player_database_path())
            start_chapters_fetch(*playback_state_.playback().episode_id, *playing);
    }
    if (detail_.settled_selection() && now() - detail_.selection_changed_at() >= kSelectionRest) {
        const std::string id = *detail_.settled_selection();
        start_chapters_fetch(id);
        if (!detail_.transcript_available().contains(id)) {
            // A failed look-up counts as no transcript; it is not worth a message.
            const bool available = settings_state_.store().has_transcript(id).value_or(false);
            detail_.note_transcript_available(id, available);
            changed = available;
        }
        if (detail_.tab() == DetailTab::Transcript && detail_.transcript_available().at(id))
            start_transcript_fetch(id);
    }
    return changed;
}

bool Desktop::take_chapters_result(core::ChaptersResult result) {
    if (auto* list = std::get_if<std::vector<core::chapters::Chapter>>(&result.content)) {
        detail_.finish_chapters(result.episode_id,
                                ChaptersState{ChaptersState::Kind::Loaded, std::move(*list), {}});
    } else {
        detail_.finish_chapters(
            result.episode_id,
            ChaptersState{ChaptersState::Kind::Failed, {}, std::get<std::string>(result.content)});
    }
    return true;
}

bool Desktop::take_transcript_result(core::TranscriptResult result) {
    const std::string id = result.episode_id;
    detail_.finish_transcript(id, std::move(result));
    return true;
}

void Desktop::forget_old_transcripts() {
    if (detail_.transcripts().size() > kTranscriptsKept) {
        std::vector<std::string> removable;
        for (const auto& [id, state] : detail_.transcripts()) {
            if (!state || id == library_lists_.selected_episode() ||
                id == playback_state_.playback().episode_id)
                continue;
            removable.push_back(id);
        }
        for (const auto& id : removable) {
            if (detail_.transcripts().size() <= kTranscriptsKept) break;
            detail_.drop_transcript(id);
        }
    }
}

}  // namespace quillora::desktop
