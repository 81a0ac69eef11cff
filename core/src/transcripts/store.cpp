// The transcript side of the store: the offers of an episode, and its transcript fetched,
// parsed and cached per offer.

#include "quillora/core/store/store.hpp"

#include "quillora/core/sidecar/sidecar.hpp"
#include "sidecar/files.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

using transcripts::Transcript;
using transcripts::TranscriptFormat;
using transcripts::TranscriptLink;

// The format of a downloaded offer: the offer's own, else the answer's type with the final
// address, else what the text looks like.
std::optional<TranscriptFormat> answer_format(const TranscriptLink& link,
                                              const sidecar::SidecarResponse& response,
                                              std::string_view text) {
    // Set when the offer's declared type or its address was recognised; the answer is then not
    // consulted.
    if (link.format) return link.format;
    if (response.content_type) {
        if (auto format = transcripts::format_for(*response.content_type, response.final_url)) {
            return format;
        }
    }
    return transcripts::sniff_format(text);
}

// Each step that fails ends the download with its error. The charset is applied first, because
// both the sniffing and the readers work on the decoded text.
Result<Transcript> download(const TranscriptLink& link) {
    QUILLORA_TRY(sidecar::SidecarResponse response,
                 sidecar::fetch_sidecar(link.url, sidecar::kTranscriptSidecarLimit, "transcript"));
    const std::string text = sidecar::sidecar_text(response.body, response.charset);
    const auto format = answer_format(link, response, text);
    if (!format) return Error("transcript type is not supported");
    QUILLORA_TRY(transcripts::TranscriptBody body, transcripts::parse(*format, text));
    // Keeps the offer's address, not the final one after redirects, and the format actually used,
    // even if the offer named none.
    return Transcript{link.url, *format, link.language, std::move(body)};
}

}  // namespace

// The left join keeps offers that have no cached row; their error is then empty. An unknown
// episode gives an empty list, not an error.
Result<std::vector<TranscriptLink>> Store::transcript_links(std::string_view episode_id) {
    QUILLORA_TRY(auto statement,
                 connection_.prepare(
                     "SELECT l.url, l.mime_type, l.language, l.rel, l.show_language, t.error "
                     "FROM episode_transcript_links l LEFT JOIN episode_transcripts t "
                     "ON t.episode_id = l.episode_id AND t.url = l.url "
                     "WHERE l.episode_id = ?1 ORDER BY l.position"));
    QUILLORA_CHECK(statement.bind(1, episode_id));
    std::vector<TranscriptLink> links;
    std::optional<std::string> show_language;
    while (true) {
        QUILLORA_TRY(const bool row, statement.step());
        if (!row) break;
        TranscriptLink link;
        QUILLORA_TRY(link.url, statement.get<std::string>(0));
        QUILLORA_TRY(link.mime_type, statement.get<std::string>(1));
        QUILLORA_TRY(link.language, statement.get<std::optional<std::string>>(2));
        QUILLORA_TRY(link.rel, statement.get<std::optional<std::string>>(3));
        QUILLORA_TRY(auto language, statement.get<std::optional<std::string>>(4));
        // The first language found stands for the show; store_transcript_links writes the same one
        // on all rows of an episode.
        if (!show_language) show_language = std::move(language);
        QUILLORA_TRY(link.error, statement.get<std::optional<std::string>>(5));
        // Worked out on each read and not stored, so a change to the format tables applies to
        // existing links too.
        link.format = transcripts::format_for(link.mime_type, link.url);
        links.push_back(std::move(link));
    }
    // The query's position order decides between offers that rank equal.
    transcripts::rank(links, show_language);
    return links;
}

// Tells whether a transcript is offered, not whether one was downloaded or can be read.
Result<bool> Store::has_transcript(std::string_view episode_id) {
    QUILLORA_TRY(auto statement,
                 connection_.prepare("SELECT EXISTS (SELECT 1 FROM episode_transcript_links "
                                     "WHERE episode_id = ?1)"));
    QUILLORA_CHECK(statement.bind(1, episode_id));
    // The row flag is not needed, as SELECT EXISTS yields exactly one row.
    QUILLORA_CHECK(statement.step());
    return statement.get<bool>(0);
}

Result<std::optional<Transcript>> Store::transcript(std::string_view episode_id) {
    QUILLORA_TRY(const bool exists,
                 query_flag(connection_, "SELECT EXISTS (SELECT 1 FROM episodes WHERE id = ?1)",
                            episode_id));
    // Keeps an unknown episode, which is an error, apart from one without offers, which gives
    // none.
    if (!exists) return Error("episode not found");
    QUILLORA_TRY(const auto links, transcript_links(episode_id));
    // Offers are tried from the best ranked down, and the first transcript ends the search, so
    // lower ones are not requested.
    for (const TranscriptLink& link : links) {
        // An empty result moves on to the next offer, while an error returned here ends the whole
        // search. The download runs only if the cache helper calls the lambda; the last two
        // arguments convert between a transcript and its stored text.
        QUILLORA_TRY(auto transcript,
                     sidecar::cached_for_a_day(
                         connection_, sidecar::kTranscriptCache, episode_id, link.url,
                         [&] { return download(link); }, transcripts::transcript_to_json,
                         transcripts::transcript_from_json));
        if (transcript) return transcript;
    }
    // Either there were no offers or none of them gave a transcript.
    return std::optional<Transcript>();
}

}  // namespace quillora::core
