/*
 * Loads the transcript or the chapters of one episode and sends the outcome through a channel, one
 * result per call. Each worker opens its own Store from the database path and takes its arguments
 * by value, so it does not use a connection of its caller. Errors become message text in the
 * content of the result, and the receiver tells success from failure by the type held there.
 */
#include "quillora/core/content_workers.hpp"

#include "quillora/core/store/store.hpp"

namespace quillora::core {
namespace {

TranscriptResult failed(std::string episode_id, std::string message) {
    return TranscriptResult{std::move(episode_id),
                            TranscriptFailed{std::move(message)},
                            {},
                            std::nullopt,
                            std::nullopt};
}

// Why no offer gave a transcript: the first recorded failure in ranked order.
std::string no_transcript_reason(Store& store, std::string_view episode_id) {
    // When the links cannot be read, or none has an error recorded, the general message below is
    // used.
    auto links = store.transcript_links(episode_id);
    if (links) {
        for (const transcripts::TranscriptLink& link : *links) {
            if (link.error) return *link.error;
        }
    }
    return std::string(kNoUsableTranscript);
}

TranscriptResult load_transcript(const std::filesystem::path& database, std::string episode_id) {
    auto store = Store::open_existing(database);
    if (!store) return failed(std::move(episode_id), store.error().to_string());
    auto transcript = store->transcript(episode_id);
    if (!transcript) return failed(std::move(episode_id), transcript.error().to_string());
    if (!*transcript) {
        // Made in a statement of its own because the next one moves `episode_id` away.
        std::string reason = no_transcript_reason(*store, episode_id);
        return failed(std::move(episode_id), std::move(reason));
    }
    transcripts::Transcript& loaded = **transcript;
    // TranscriptFailed only fills the place until one of the branches below sets the content.
    // `loaded` refers into `transcript`, and its body is still read after the address and language
    // are moved out.
    TranscriptResult result{std::move(episode_id), TranscriptFailed{}, std::move(loaded.url),
                            std::move(loaded.language), loaded.format};
    if (const auto* segments = loaded.body.segments()) {
        result.content = transcripts::paragraphs(*segments);
    } else {
        result.content = transcripts::display_lines(*loaded.body.text());
    }
    return result;
}

}  // namespace

void transcript_worker(base::Sender<TranscriptResult> sender, std::filesystem::path database,
                       std::string episode_id) {
    // A receiver that is gone no longer wants the result.
    (void)sender.send(load_transcript(database, std::move(episode_id)));
}

void chapters_worker(base::Sender<ChaptersResult> sender, std::filesystem::path database,
                     std::string episode_id) {
    // Copies the id, since store->chapters still needs it below.
    ChaptersResult result{episode_id, std::string()};
    auto store = Store::open_existing(database);
    if (!store) {
        result.content = store.error().to_string();
    } else if (auto chapters = store->chapters(episode_id)) {
        result.content = std::move(chapters).value();
    } else {
        result.content = chapters.error().to_string();
    }
    (void)sender.send(std::move(result));
}

}  // namespace quillora::core
