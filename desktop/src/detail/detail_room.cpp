// The episode detail's loads, its tab and its notes: the room that owns the detail record.

#include "detail_room.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "detail_views.hpp"
#include "player_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::desktop {

namespace {

// The selection must have stood still this long before poll_loads starts loads for it; a row left
// after 100 ms gets no chapters worker and no transcript look-up.
constexpr auto kSelectionRest = std::chrono::milliseconds(400);
constexpr std::size_t kTranscriptsKept = 6;

// Times past the end are not offered, so a length learnt later reads the notes again.
std::optional<std::int64_t> offered_duration(const core::EpisodeListing& episode) {
    // A missing, zero or negative length comes out as no duration, so an unknown length and a
    // stored 0 compare equal in notes_of.
    return episode.duration_ms && *episode.duration_ms > 0 ? episode.duration_ms : std::nullopt;
}

// The key deciding whether notes still fit an episode. It compares the listing's values, not
// whether the read succeeded, so notes carrying an error match too and a failed read is not
// repeated every frame.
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

// The record decides through begin_chapters whether a load is due, which lets poll_loads call this
// on every pass. The path is settled here, on the window's side, and moves into the job, so the
// worker never reads the settings.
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
    // No answer will arrive for a worker that did not start, so the failure is recorded here;
    // otherwise the load begun above would never be finished.
    if (!started) {
        detail_.finish_chapters(
            episode_id, ChaptersState{ChaptersState::Kind::Failed, {}, "could not start worker"});
    }
}

// Same shape as load_chapters, but always from the open library. Both poll_loads and show_tab call
// it, and begin_transcript turns away the calls that need no worker.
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

// The result reports only a transcript newly found to exist, which adds to what the pane can
// offer. Loads started here report through their own handlers when their answers come in.
bool DetailRoom::poll_loads() {
    bool changed = false;
    // This comes first because the rest test below reads the selection and the time of its last
    // change from the record.
    detail_.follow_selection(lists_.selected_episode(), desktop_.now());
    // The playing episode's chapters come from the library it plays from, which need not be the
    // open one.
    if (playback_.playback().episode_id) {
        // With no path known for the player's library nothing is loaded, rather than falling back
        // to the open library.
        if (const auto playing = desktop_.player_room().player_database_path())
            load_chapters(*playback_.playback().episode_id, *playing);
    }
    if (detail_.settled_selection() &&
        desktop_.now() - detail_.selection_changed_at() >= kSelectionRest) {
        const std::string id = *detail_.settled_selection();
        load_chapters(id);
        // The store is asked once per episode: the answer, even a false from a failed look-up, is
        // noted, and later passes find the id and skip the query.
        if (!detail_.transcript_available().contains(id)) {
            // A failed look-up counts as no transcript; it is not worth a message.
            const bool available = store_.has_transcript(id).value_or(false);
            detail_.note_transcript_available(id, available);
            changed = available;
        }
        // The at() relies on the block above having noted an answer for this id; without an entry
        // it would throw.
        if (detail_.tab() == DetailTab::Transcript && detail_.transcript_available().at(id))
            load_transcript(id);
    }
    return changed;
}

// The content holds either the chapters or an error text, and the two branches cover both. An
// empty chapter list still counts as loaded, not as failed.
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
    // The id is copied out first because the next call moves the whole result, and a reference
    // into it could then name an emptied string.
    const std::string id = result.episode_id;
    detail_.finish_transcript(id, std::move(result));
    return true;
}

// Trims the kept transcripts back to six where it can. With nine held, one selected, one playing
// and seven others loaded, three of the seven go. The selected, the playing and those without a
// result yet are never dropped, so the count can stay above six.
void DetailRoom::forget_old_transcripts() {
    if (detail_.transcripts().size() > kTranscriptsKept) {
        // Ids are gathered first and dropped afterwards, since dropping an entry inside the loop
        // would change the container being walked.
        std::vector<std::string> removable;
        for (const auto& [id, state] : detail_.transcripts()) {
            if (!state || id == lists_.selected_episode() || id == playback_.playback().episode_id)
                continue;
            removable.push_back(id);
        }
        for (const auto& id : removable) {
            // The size is read again after each drop, so dropping stops as soon as six remain.
            if (detail_.transcripts().size() <= kTranscriptsKept) break;
            detail_.drop_transcript(id);
        }
    }
}

namespace {

// How long a frame waits for the notes it shows; a read that takes longer is shown when in.
constexpr auto kNotesWait = std::chrono::milliseconds(4);
// How often the window looks for notes that a frame went without, until they are in: the poll
// that hands over the workers' results comes five times a second.
constexpr auto kNotesWatchInterval = std::chrono::milliseconds(8);

// The notes of `episode` as `store` holds them, parsed and split for the pane; `reading` is left
// for the window to number.
std::shared_ptr<DetailNotes> read_episode_notes(core::Store& store, const std::string& episode_id,
                                                const std::string& summary,
                                                std::optional<std::int64_t> duration) {
    // The key fields are filled before the store is asked, so the result can be matched to its
    // episode whether the read succeeds or fails.
    auto notes = std::make_shared<DetailNotes>();
    notes->episode_id = episode_id;
    notes->summary = summary;
    notes->duration_ms = duration;
    // The lists hold episodes without their notes: the shown one reads them once.
    if (auto record = store.episode_by_id(episode_id)) {
        const std::vector<feed::notes::NoteBlock> blocks =
            feed::notes::parse(record->show_notes, false);
        notes->texts.reserve(blocks.size());
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            notes->texts.push_back(note_text_of(blocks[i], duration));
            const bool item = blocks[i].kind == feed::notes::NoteBlockKind::ListItem;
            // Neighbouring list items share one group, whose end is exclusive. Paragraph, item,
            // item, paragraph gives the groups 0 to 1, 1 to 3 (a list) and 3 to 4; any other block
            // stands in a group of its own.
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
    return notes;
}

}  // namespace

// What a worker read for the pane, handed over to the frame that waits for it.
struct DetailRoom::NotesRead {
    std::filesystem::path database;
    std::string episode_id;
    std::string summary;
    std::optional<std::int64_t> duration_ms;
    std::mutex mutex;
    std::condition_variable done;
    std::shared_ptr<DetailNotes> notes;

    bool of(const core::EpisodeListing& episode, const std::filesystem::path& library) const {
        return database == library && episode_id == episode.id && summary == episode.summary &&
               duration_ms == offered_duration(episode);
    }
    void finish(std::shared_ptr<DetailNotes> read) {
        {
            const std::lock_guard lock(mutex);
            notes = std::move(read);
        }
        done.notify_all();
    }
    // Whether `shown` is what this read brought.
    bool brought(const std::shared_ptr<DetailNotes>& shown) {
        // Compares pointers, not contents: two reads of the same episode give different objects,
        // so an older read's answer does not pass for this one's.
        const std::lock_guard lock(mutex);
        return notes == shown;
    }
    // Returns null when the time runs out first. A wait of zero is a plain check. The condition is
    // tested before sleeping, so a worker that finished before the wait began is not missed.
    std::shared_ptr<DetailNotes> wait_for(std::chrono::milliseconds longest) {
        std::unique_lock lock(mutex);
        done.wait_for(lock, longest, [&] { return notes != nullptr; });
        return notes;
    }
};

// Runs before a frame and has three outcomes: the shown notes still fit and nothing happens, a
// matching read is already under way and is only checked, or a new read starts and the frame waits
// briefly for it.
void DetailRoom::read_notes(const core::EpisodeListing& episode) {
    if (detail_.shown_notes() && notes_of(*detail_.shown_notes(), episode)) return;
    const std::filesystem::path database = settings_.database_path();
    // A read under way for the episode as listed: shown if it is in by now, else when it is.
    if (notes_read_ && notes_read_->of(episode, database)) {
        if (auto read = notes_read_->wait_for(std::chrono::milliseconds(0)))
            (void)show_notes_of(read, episode);
        return;
    }
    auto read = std::make_shared<NotesRead>();
    read->database = database;
    read->episode_id = episode.id;
    read->summary = episode.summary;
    read->duration_ms = offered_duration(episode);
    // This replaces any earlier read. Its worker holds its own pointer and runs to the end, while
    // the watch set for it sees that another read took its place and stops.
    notes_read_ = read;
    JobOptions options;
    // Read here instead, below.
    options.could_not_start = [](Desktop&, const std::string&) {};
    options.window_waits = true;
    const bool started = desktop_.worker_starts().start_worker<std::shared_ptr<DetailNotes>>(
        "Read episode notes", "episode-notes",
        [read, reader = notes_reader_](base::Sender<std::shared_ptr<DetailNotes>> sender) {
            std::shared_ptr<DetailNotes> notes;
            if (auto store = reader->take(read->database)) {
                notes =
                    read_episode_notes(*store, read->episode_id, read->summary, read->duration_ms);
                reader->give_back(read->database, std::move(*store));
            } else {
                notes = std::make_shared<DetailNotes>();
                notes->episode_id = read->episode_id;
                notes->summary = read->summary;
                notes->duration_ms = read->duration_ms;
                notes->error = store.error().to_string();
            }
            // The waiting frame is served first, then the same object goes out through the sender.
            // Notes thus arrive by two ways, and show_notes_of ignores the second by comparing
            // pointers.
            read->finish(notes);
            (void)sender.send(std::move(notes));
        },
        [](Desktop& d, std::shared_ptr<DetailNotes> notes) {
            return d.detail_room().take_notes(notes);
        },
        std::move(options));
    if (!started) {
        // With no worker to wait for, the read is forgotten and the notes are read at once over
        // the window's own connection, which holds the frame until they are in.
        notes_read_.reset();
        (void)show_notes_of(
            read_episode_notes(store_, episode.id, episode.summary, offered_duration(episode)),
            episode);
        return;
    }
    // A read of 2 ms is normally shown in this very frame; one of 20 ms returns null here and is
    // left to the watch.
    if (auto notes = read->wait_for(kNotesWait)) {
        (void)show_notes_of(notes, episode);
    } else {
        watch_notes_read();
    }
}

void DetailRoom::watch_notes_read() {
    // Both pointers are weak so that a pending timer keeps neither the desktop nor a finished read
    // alive.
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    std::weak_ptr<NotesRead> watched = notes_read_;
    (void)desktop_.window().platform().executor().spawn_after(kNotesWatchInterval, [weak, watched] {
        const auto desktop = weak.lock();
        const auto read = watched.lock();
        if (!desktop || !read) return;
        DetailRoom& room = desktop->detail_room();
        // Shown by the poll meanwhile, or another episode's read took its place.
        if (room.notes_read_ != read) return;
        if (auto notes = read->wait_for(std::chrono::milliseconds(0))) {
            // This runs outside a frame, so a new frame must be asked for. The selection is
            // fetched afresh because it may have moved since the read began.
            if (room.show_notes_of(notes, desktop->selected_listing())) desktop->notify();
            return;
        }
        // Each timer fires once, so the watch sets itself again until the notes are in, the read
        // is replaced or dropped, or the desktop is gone.
        room.watch_notes_read();
    });
}

bool DetailRoom::take_notes(const std::shared_ptr<DetailNotes>& notes) {
    return show_notes_of(notes, desktop_.selected_listing());
}

// The one place where notes become the shown ones, reached from the waiting frame, the watch and
// the worker's answer. Notes of another episode are refused and the read under way stays as it is,
// so going back to its episode can still pick up its result.
bool DetailRoom::show_notes_of(const std::shared_ptr<DetailNotes>& notes,
                               const std::optional<core::EpisodeListing>& episode) {
    if (!episode || !notes_of(*notes, *episode)) return false;
    // This stands before the already-shown check so that a read is let go of as soon as its notes
    // are matched, whichever way they came.
    if (notes_read_ && notes_read_->brought(notes)) notes_read_.reset();
    // Already shown: the frame that waited for them took them.
    if (detail_.shown_notes() == notes) return false;
    // Numbered here rather than by the worker, because the counter belongs to the record, which
    // only the window's side touches.
    notes->reading = detail_.next_note_reading();
    detail_.show_notes(notes);
    return true;
}

std::shared_ptr<const DetailNotes> DetailRoom::notes(const core::EpisodeListing& episode) const {
    if (detail_.shown_notes() && notes_of(*detail_.shown_notes(), episode))
        return detail_.shown_notes();
    // Read before every frame for the episode the frame shows; an episode not read has no notes.
    static const auto unread = std::make_shared<const DetailNotes>();
    // One shared empty object, so callers get a pointer they can follow without a null check.
    return unread;
}

void DetailRoom::show_tab(DetailTab tab) {
    detail_.show_tab(tab);
    focus_.detail_scroll().set_offset({0, 0});
    if (tab == DetailTab::Transcript && lists_.selected_episode()) {
        // Looked up with find because the selection may not have rested long enough to have an
        // entry. In that case poll_loads starts the load once the answer is known.
        const auto listed = detail_.transcript_available().find(*lists_.selected_episode());
        if (listed != detail_.transcript_available().end() && listed->second)
            load_transcript(*lists_.selected_episode());
    }
    desktop_.notify();
}

void DetailRoom::cycle_tab() {
    if (!lists_.selected_episode()) return;
    const std::vector<DetailTab> tabs = detail_tabs(detail_, *lists_.selected_episode());
    // A current tab that this episode does not offer counts as the first, so the step goes to the
    // second. With three tabs, index 2 wraps round to 0.
    std::size_t at = 0;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (tabs[i] == detail_.tab()) at = i;
    }
    show_tab(tabs[(at + 1) % tabs.size()]);
}

}  // namespace quillora::desktop
