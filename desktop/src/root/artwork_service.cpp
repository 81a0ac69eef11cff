// The artwork service: which passes of the artwork cache run and when (at most one at a time, a
// full pass before an episode pass, each page by page), and the preview images of shows that are
// not subscribed.

#include "root/artwork_service.hpp"

#include <fmt/format.h>

#include <iterator>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

namespace {

// Artwork addresses per page: each page's result reaches the poll quickly, and the lists show
// the new artwork page by page.
constexpr std::size_t kArtworkPageSize = 8;

// Adds `id` unless the list is full or holds it; gives whether the list still has room.
bool insert_bounded(std::vector<std::string>& ids, std::unordered_set<std::string>& seen,
                    const std::string& id) {
    if (ids.size() >= core::artwork::kMaxArtworkEpisodeIds) return false;
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
    return ids.size() < core::artwork::kMaxArtworkEpisodeIds;
}

}  // namespace

ArtworkService::ArtworkService(Desktop& desktop, WorkersRecord& workers,
                               const SettingsRecord& settings, const LibraryListsRecord& lists,
                               const PlaybackRecord& playback)
    : desktop_(desktop),
      workers_(workers),
      settings_(settings),
      lists_(lists),
      playback_(playback) {}

std::vector<std::string> ArtworkService::artwork_episode_ids() const {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    if (lists_.selected_episode() && !insert_bounded(ids, seen, *lists_.selected_episode()))
        return ids;
    if (playback_.playback().episode_id &&
        !insert_bounded(ids, seen, *playback_.playback().episode_id))
        return ids;
    for (const auto& id : lists_.queue_ids()) {
        if (!insert_bounded(ids, seen, id)) return ids;
    }
    for (const auto& id : lists_.saved_ids()) {
        if (!insert_bounded(ids, seen, id)) return ids;
    }
    for (const auto& row : lists_.rows()) {
        if (!insert_bounded(ids, seen, row.id)) return ids;
    }
    return ids;
}

void ArtworkService::restart_artwork_pass() {
    workers_.want_every_artwork();
    start_artwork_pass();
}

void ArtworkService::request_visible_artwork() {
    if (lists_.subscriptions().empty()) return;
    const auto ids = artwork_episode_ids();
    if (ids.empty()) return;
    const bool covered = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return workers_.artwork_requested_ids().contains(id);
    });
    if (covered) return;
    workers_.want_artwork_of_episodes();
    start_artwork_pass();
}

void ArtworkService::start_artwork_pass() {
    if (workers_.artwork_pass_running()) return;
    if (!settings_.media_dir()) {
        workers_.drop_artwork_wishes();
        return;
    }
    core::artwork::ArtworkScope scope;
    if (workers_.take_full_artwork_wish()) {
        // Every show's artwork, which covers the episodes'.
    } else if (workers_.take_episode_artwork_wish()) {
        auto ids = artwork_episode_ids();
        if (ids.empty()) return;
        scope = std::move(ids);
    } else {
        return;
    }
    // A new pass says nothing until one of its pages has fetched a cover.
    workers_.note_artwork_fetching(false);
    run_artwork_page(std::move(scope),
                     core::artwork::ArtworkPassRequest{std::nullopt, kArtworkPageSize});
}

void ArtworkService::run_artwork_page(core::artwork::ArtworkScope scope,
                                      core::artwork::ArtworkPassRequest request) {
    if (!settings_.media_dir()) return;
    core::artwork::ArtworkPageRequest page{std::move(scope), std::move(request)};
    // The worker of the pass under way takes it, with the store it has open.
    if (workers_.send_artwork_page(settings_.database_path(), *settings_.media_dir(), page)) {
        workers_.mark_artwork_pass_running(true);
        return;
    }
    auto [pages, receiver] = base::channel<core::artwork::ArtworkPageRequest>();
    (void)pages.send(std::move(page));
    // The job's work is copied into its thread's body: the receiver goes along shared.
    auto taken =
        std::make_shared<base::Receiver<core::artwork::ArtworkPageRequest>>(std::move(receiver));
    const bool started = desktop_.worker_starts().start_worker<core::artwork::ArtworkPassResult>(
        "Fetch artwork", "artwork",
        [database = settings_.database_path(), media = *settings_.media_dir(),
         taken](base::Sender<core::artwork::ArtworkPassResult> results) mutable {
            core::artwork::artwork_worker(std::move(database), std::move(media), std::move(*taken),
                                          std::move(results));
        },
        [](Desktop& d, core::artwork::ArtworkPassResult result) {
            return d.artwork().take_artwork_result(std::move(result));
        });
    workers_.mark_artwork_pass_running(started);
    if (started)
        workers_.keep_artwork_worker(settings_.database_path(), *settings_.media_dir(),
                                     std::move(pages));
}

bool ArtworkService::take_artwork_result(core::artwork::ArtworkPassResult result) {
    const bool was_fetching = workers_.artwork_fetching();
    workers_.mark_artwork_pass_running(false);
    if (!result.outcome) {
        desktop_.report_error(fmt::format("Fetch artwork: {}", result.outcome.error().to_string()));
        start_artwork_pass();
        if (!workers_.artwork_pass_running()) workers_.end_artwork_worker();
        return true;
    }
    const core::artwork::ArtworkPage& page = *result.outcome;
    if (page.downloaded > 0 || !page.failures.empty()) workers_.note_artwork_fetching(true);
    for (const auto& failure : page.cleanup_failures)
        desktop_.report_error(fmt::format("Could not remove old artwork: {}", failure));
    note_new_artwork(page);
    // The next pass takes the episodes of interest from the lists: with a reload on its way, it
    // starts once the lists are in.
    const auto next_pass = [this] {
        if (!desktop_.library_room().reload_pending()) {
            start_artwork_pass();
            return;
        }
        workers_.wait_for_reload(workers_.reload_requested(), [](Desktop& d, const base::Status&) {
            d.artwork().start_artwork_pass();
        });
    };
    if (workers_.full_artwork_pass_wanted()) {
        next_pass();
    } else if (page.more && page.next) {
        run_artwork_page(result.episode_ids,
                         core::artwork::ArtworkPassRequest{page.next, kArtworkPageSize});
    } else {
        if (result.episode_ids) workers_.note_artwork_requested(*result.episode_ids);
        next_pass();
    }
    // No page follows now (the next pass waits for the lists, or none is wished for): the
    // worker ends and closes its store.
    if (!workers_.artwork_pass_running()) workers_.end_artwork_worker();
    // A page that only found its files in place, or its failed covers still waiting out their
    // back-off, shows nothing new: the window is not drawn again for it. New files reach the
    // rows through the reload they asked for, which draws when it is in.
    // The status bar starts or stops saying that covers are being fetched.
    return page.changed_anything() || was_fetching != workers_.artwork_fetching();
}

void ArtworkService::note_new_artwork(const core::artwork::ArtworkPage& page) {
    // Only a new file changes what the lists read (the artwork path of its shows' rows); made
    // variants are found when the rows are drawn, and failed or skipped downloads change
    // nothing. The shows it changed are read again, not the whole library: a pass over every
    // show's artwork would otherwise read every list once per page.
    if (page.downloaded == 0) return;
    if (!page.changed_show_ids) {
        desktop_.library_room().reload(LibraryRoom::report_reload_failure("Reload artwork"));
        return;
    }
    for (const auto& show_id : *page.changed_show_ids)
        desktop_.library_room().note_show_changed(show_id, true);
    if (!page.changed_show_ids->empty()) desktop_.library_room().reload_changes();
}

void ArtworkService::request_preview_artwork(const std::vector<std::string>& urls, float points) {
    if (!settings_.media_dir() || urls.empty()) return;
    const std::unordered_map<std::string, std::filesystem::path> known(
        lists_.preview_artwork().begin(), lists_.preview_artwork().end());
    auto wanted = core::artwork::previews_to_fetch(urls, known);
    if (wanted.empty()) return;
    const std::uint32_t pixels = core::artwork::preview_pixel_size(points, lists_.scale_factor());
    // A few workers share the addresses, each taking the next one left; when one cannot start,
    // those already started fetch them all, and none that follows would fare better.
    auto queue = std::make_shared<core::artwork::PreviewQueue>();
    queue->urls.assign(std::make_move_iterator(wanted.begin()),
                       std::make_move_iterator(wanted.end()));
    for (std::size_t i = 0; i < core::artwork::kPreviewWorkers; ++i) {
        const bool started =
            desktop_.worker_starts().start_worker<core::artwork::PreviewArtworkResult>(
                "Fetch preview artwork", "artwork-preview",
                [media = *settings_.media_dir(), queue,
                 pixels](base::Sender<core::artwork::PreviewArtworkResult> results) mutable {
                    core::artwork::preview_artwork_worker(std::move(media), std::move(queue),
                                                          pixels, std::move(results));
                },
                [](Desktop& d, core::artwork::PreviewArtworkResult result) {
                    return d.library_room().take_preview_artwork(std::move(result));
                });
        if (!started) break;
    }
}

}  // namespace quillora::desktop
