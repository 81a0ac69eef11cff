// Exporting the open library's subscriptions to an OPML file and subscribing to the feeds an OPML
// file lists. Each asks the platform for a file, then does the file and store work on a thread of
// its own with its own store connection, and sends its result over a channel that the poll drains;
// a result that comes after the root view is gone has nobody to go to and is dropped.

#include "quillora/core/opml/opml.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <set>

#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/feed/fetch.hpp"
#include "root/artwork_service.hpp"
#include "root/status_room.hpp"

namespace quillora::desktop {

namespace {

std::string summary_text(const OpmlImportSummary& summary) {
    std::string text = fmt::format("Subscriptions: {} added, {} already subscribed, {} failed.",
                                   summary.added, summary.already_subscribed, summary.failed);
    if (summary.skipped > 0) {
        text += fmt::format(" {} duplicate or invalid outlines skipped.", summary.skipped);
    }
    return text;
}

// Writes the subscriptions of the library at `database` to `target`. The file is replaced
// atomically, so an export that breaks off leaves an earlier file there whole.
base::Result<std::filesystem::path> export_opml_job(const std::filesystem::path& database,
                                                    const std::filesystem::path& target) {
    std::string text;
    {
        QUILLORA_TRY(core::Store store, core::Store::open_existing(database));
        QUILLORA_TRY(text, store.export_opml());
    }
    QUILLORA_CHECK(core::opml::write_file(target, text));
    return target;
}

// Subscribes the library at `database` to each feed of the OPML file at `source` that it does
// not have, fetching and importing each in turn. A feed that fails only counts as failed.
base::Result<OpmlImportSummary> import_opml_job(const std::filesystem::path& database,
                                                const std::filesystem::path& source) {
    // The read stops one byte past the reader's limit, so a huge file is never read whole.
    QUILLORA_TRY(const std::string text, core::opml::read_file(source));
    QUILLORA_TRY(core::Store store, core::Store::open_existing(database));
    QUILLORA_TRY(const core::opml::OpmlDocument document, core::opml::parse(text));
    QUILLORA_TRY(const auto shows, store.list_subscriptions(core::SubscriptionOrder::Title));
    std::set<std::string> subscribed;
    for (const auto& show : shows)
        subscribed.insert(show.feed_url);

    OpmlImportSummary summary;
    summary.skipped = document.skipped;
    for (const auto& entry : document.feeds) {
        if (subscribed.contains(entry.feed_url)) {
            summary.already_subscribed += 1;
            continue;
        }
        auto fetched = feed::fetch(entry.feed_url);
        if (!fetched) {
            summary.failed += 1;
            continue;
        }
        auto imported = store.import_opml(core::opml::export_({entry}));
        if (!imported) {
            summary.failed += 1;
            continue;
        }
        auto id = store.upsert_feed(entry.feed_url, *fetched);
        if (!id || !store.apply_synced_show_state(*id)) {
            // The subscription made above stays; its feed is fetched again by the next refresh.
            summary.failed += 1;
            continue;
        }
        if (imported->added == 1) {
            subscribed.insert(entry.feed_url);
            summary.added += 1;
        } else {
            summary.already_subscribed += 1;
        }
    }
    return summary;
}

const ui::FileFilter kOpmlFiles{"OPML files", {"*.opml", "*.xml"}};

std::optional<std::filesystem::path> home_directory() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return std::filesystem::path(home);
}

}  // namespace

void LibraryRoom::export_opml(std::filesystem::path database) {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    ui::SaveFileOptions options;
    options.prompt = "Export subscriptions (OPML)";
    options.directory = home_directory();
    options.suggested_name = std::string(core::opml::default_export_file_name);
    options.closed_text = "export file dialog closed";
    options.filters = {kOpmlFiles};
    desktop_.window().platform().dialogs().prompt_for_save(
        std::move(options), [weak, database = std::move(database)](ui::SaveFileAnswer answer) {
            const auto desktop = weak.lock();
            if (!desktop) return;
            if (!answer) {
                desktop->report_error(fmt::format("Export OPML: {}", answer.error().to_string()));
                desktop->notify();
                return;
            }
            if (!*answer) return;
            desktop->worker_starts().start_worker<base::Result<std::filesystem::path>>(
                "Export OPML", "opml-export",
                [database, target = std::move(**answer)](
                    base::Sender<base::Result<std::filesystem::path>> results) mutable {
                    (void)results.send(export_opml_job(database, target));
                },
                [](Desktop& d, base::Result<std::filesystem::path> result) {
                    return d.library_room().take_opml_exported(std::move(result));
                });
        });
}

void LibraryRoom::import_opml() {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    ui::OpenFileOptions options;
    options.prompt = "Import subscriptions (OPML)";
    options.directories = false;
    options.multiple = false;
    options.closed_text = "import file dialog closed";
    options.directory = lists_.opml_folder() ? lists_.opml_folder() : home_directory();
    options.filters = {kOpmlFiles};
    desktop_.window().platform().dialogs().prompt_for_open(
        std::move(options), [weak](ui::OpenFileAnswer answer) {
            const auto desktop = weak.lock();
            if (!desktop) return;
            if (!answer) {
                desktop->report_error(fmt::format("Import OPML: {}", answer.error().to_string()));
                desktop->notify();
                return;
            }
            if (!*answer || (*answer)->empty()) return;
            LibraryRoom& room = desktop->library_room();
            room.remember_opml_folder((*answer)->front().parent_path());
            // One import at a time: a file chosen while one runs is ignored.
            if (room.workers_.import_running()) return;
            const std::filesystem::path source = (*answer)->front();
            desktop->status_room().clear_error();
            desktop->status_room().set_notice("Importing subscriptions\u2026");
            desktop->notify();
            // The library open now, which may differ from the one open when the command came.
            const bool started =
                desktop->worker_starts().start_worker<base::Result<OpmlImportSummary>>(
                    "Import OPML", "opml-import",
                    [database = room.settings_state().database_path(),
                     source](base::Sender<base::Result<OpmlImportSummary>> results) mutable {
                        (void)results.send(import_opml_job(database, source));
                    },
                    [](Desktop& d, base::Result<OpmlImportSummary> summary) {
                        return d.library_room().take_opml_imported(std::move(summary));
                    });
            room.workers_.mark_import_running(started);
            // No import runs after all: the notice must not say one does.
            if (!started) desktop->status_room().clear_notice();
        });
}

bool LibraryRoom::take_opml_imported(base::Result<OpmlImportSummary> summary) {
    // The summary shows with the lists that hold what it counts; the import is over then.
    reload([summary = std::move(summary)](Desktop& d, const base::Status& loaded) {
        d.library_room().workers_.mark_import_running(false);
        if (!loaded) {
            d.report_error(fmt::format("Reload subscriptions: {}", loaded.error().to_string()));
        }
        if (summary) {
            d.status_room().set_notice(summary_text(*summary));
        } else {
            // The notice no longer tells of an import that runs.
            d.status_room().clear_notice();
            d.report_error(fmt::format("Import OPML: {}", summary.error().to_string()));
        }
        d.artwork().restart_artwork_pass();
        d.notify();
    });
    return true;
}

}  // namespace quillora::desktop
