// The episode detail's loads, its tab and its notes: the room that owns the detail record.

#include "detail_room.hpp"

#include <fmt/format.h>

#include "detail_views.hpp"
#include "player_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

namespace {

constexpr auto kSelectionRest = std::chrono::milliseconds(400);
constexpr std::size_t kTranscriptsKept = 6;

// Times past the end are not offered, so a length learnt later reads the notes again.
std::optional<std::int64_t> offered_duration(const core::EpisodeListing& episode) {
    return episode.duration_ms && *episode.duration_ms > 0 ? episode.duration_ms : std::nullopt;
}

bool notes_of(const DetailNotes& notes, const core::EpisodeListing& episode) {
    return notes.episode_id == episode.id && notes.summary == episode.summary &&
           notes.duration_ms == offered_duration(episode);
}

}  // namespace

DetailRoom::DetailRoom(Desktop& desktop, core::Store& store, const SettingsRecord& settings,
                       const LibraryListsRecord& lists, const PlaybackRecord& playback,
                       const FocusRecord& focus, const WorkersRecord& workers)
    : desktop_(desktop),
      store_(store),
      settings_(settings),
      lists_(lists),
      playback_(playback),
      focus_(focus),
      workers_(workers) {}

void DetailRoom::load_chapters(const std::string& episode_id,
                               std::optional<std::filesystem::path> database) {
    if (!detail_.begin_chapters(episode_id)) return;
    const bool started = desktop_.worker_starts().start_worker<core::ChaptersResult>(
        "Load chapters", "chapters",
        [database = database.value_or(settings_.database_path()),
         id = episode_id](base::Sender<core::ChaptersResult> sender) mutable {
            core::chapters_worker(std::move(sender), std::move(database), std::move(id));
        },
        [](Desktop& d, core::ChaptersResult result) {
            return d.detail_room().take_chapters_result(std::move(result));
        });
    if (!started) {
        detail_.finish_chapters(
            episode_id, ChaptersState{ChaptersState::Kind::Failed, {}, "could not start worker"});
    }
}

void DetailRoom::load_transcript(const std::string& episode_id) {
    if (!detail_.begin_transcript(episode_id)) return;
    const bool started = desktop_.worker_starts().start_worker<core::TranscriptResult>(
        "Load transcript", "transcript",
        [database = settings_.database_path(),
         id = episode_id](base::Sender<core::TranscriptResult> sender) mutable {
            core::transcript_worker(std::move(sender), std::move(database), std::move(id));
        },
        [](Desktop& d, core::TranscriptResult result) {
            return d.detail_room().take_transcript_result(std::move(result));
        });
    if (!started) {
        core::TranscriptResult failed;
        failed.episode_id = episode_id;
        failed.content = core::TranscriptFailed{"could not start worker"};
        detail_.finish_transcript(episode_id, std::move(failed));
    }
}

bool DetailRoom::poll_loads() {
    bool changed = false;
    detail_.follow_selection(lists_.selected_episode(), desktop_.now());
    // The playing episode's chapters come from the library it plays from, which need not be the
    // open one.
    if (playback_.playback().episode_id) {
        if (const auto playing = desktop_.player_room().player_database_path())
            load_chapters(*playback_.playback().episode_id, *playing);
    }
    if (detail_.settled_selection() &&
        desktop_.now() - detail_.selection_changed_at() >= kSelectionRest) {
        const std::string id = *detail_.settled_selection();
        load_chapters(id);
        if (!detail_.transcript_available().contains(id)) {
            // A failed look-up counts as no transcript; it is not worth a message.
            const bool available = store_.has_transcript(id).value_or(false);
            detail_.note_transcript_available(id, available);
            changed = available;
        }
        if (detail_.tab() == DetailTab::Transcript && detail_.transcript_available().at(id))
            load_transcript(id);
    }
    return changed;
}

bool DetailRoom::take_chapters_result(core::ChaptersResult result) {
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

bool DetailRoom::take_transcript_result(core::TranscriptResult result) {
    const std::string id = result.episode_id;
    detail_.finish_transcript(id, std::move(result));
    return true;
}

void DetailRoom::forget_old_transcripts() {
    if (detail_.transcripts().size() > kTranscriptsKept) {
        std::vector<std::string> removable;
        for (const auto& [id, state] : detail_.transcripts()) {
            if (!state || id == lists_.selected_episode() || id == playback_.playback().episode_id)
                continue;
            removable.push_back(id);
        }
        for (const auto& id : removable) {
            if (detail_.transcripts().size() <= kTranscriptsKept) break;
            detail_.drop_transcript(id);
        }
    }
}

void DetailRoom::read_notes(const core::EpisodeListing& episode) {
    if (detail_.shown_notes() && notes_of(*detail_.shown_notes(), episode)) return;
    const std::optional<std::int64_t> duration = offered_duration(episode);
    auto notes = std::make_shared<DetailNotes>();
    notes->reading = detail_.next_note_reading();
    notes->episode_id = episode.id;
    notes->summary = episode.summary;
    notes->duration_ms = duration;
    // The lists hold episodes without their notes: the shown one reads them once.
    if (auto record = store_.episode_by_id(episode.id)) {
        const std::vector<feed::notes::NoteBlock> blocks =
            feed::notes::parse(record->show_notes, false);
        notes->texts.reserve(blocks.size());
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            notes->texts.push_back(note_text_of(blocks[i], duration));
            const bool item = blocks[i].kind == feed::notes::NoteBlockKind::ListItem;
            if (item && !notes->groups.empty() && notes->groups.back().list &&
                notes->groups.back().last == i) {
                notes->groups.back().last = i + 1;
            } else {
                notes->groups.push_back({i, i + 1, item});
            }
        }
    } else {
        notes->error = record.error().to_string();
    }
    detail_.show_notes(std::move(notes));
}

std::shared_ptr<const DetailNotes> DetailRoom::notes(const core::EpisodeListing& episode) const {
    if (detail_.shown_notes() && notes_of(*detail_.shown_notes(), episode))
        return detail_.shown_notes();
    // Read before every frame for the episode the frame shows; an episode not read has no notes.
    static const auto unread = std::make_shared<const DetailNotes>();
    return unread;
}

void DetailRoom::show_tab(DetailTab tab) {
    detail_.show_tab(tab);
    focus_.detail_scroll().set_offset({0, 0});
    if (tab == DetailTab::Transcript && lists_.selected_episode()) {
        const auto listed = detail_.transcript_available().find(*lists_.selected_episode());
        if (listed != detail_.transcript_available().end() && listed->second)
            load_transcript(*lists_.selected_episode());
    }
    desktop_.notify();
}

void DetailRoom::cycle_tab() {
    if (!lists_.selected_episode()) return;
    const std::vector<DetailTab> tabs = detail_tabs(detail_, *lists_.selected_episode());
    std::size_t at = 0;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (tabs[i] == detail_.tab()) at = i;
    }
    show_tab(tabs[(at + 1) % tabs.size()]);
}

}  // namespace quillora::desktop
