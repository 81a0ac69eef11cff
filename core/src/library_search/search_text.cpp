/*
 * Turns a query into lower-cased terms and LIKE patterns, and works out for an episode which field
 * matched and which excerpt to show. Matching runs on lower-cased copies, while the excerpt is cut
 * from the text as written; positions pass between the two as character counts, because
 * lower-casing can change byte lengths. The terms given to the matching functions must already be
 * lower-cased, as search_terms() leaves them.
 */
#include "library_search/search_text.hpp"

#include "quillora/base/unicode.hpp"

namespace quillora::core::library_search {
namespace {

constexpr std::size_t kSnippetContext = 50;
constexpr std::string_view kEllipsis = "\u2026";

// The byte offset where each character of `text` starts, and the text's size at the end.
std::vector<std::size_t> char_offsets(std::string_view text) {
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < text.size(); i += base::decode_utf8(text, i).length) {
        offsets.push_back(i);
    }
    // Gives n characters n + 1 entries, so that offsets[n] is a valid end and an empty text still
    // has one entry.
    offsets.push_back(text.size());
    return offsets;
}

struct Occurrence {
    std::size_t offset;  // in bytes of the lower-cased source
    std::size_t term;
};

std::optional<Occurrence> earliest_occurrence(std::string_view lowered,
                                              const std::vector<std::string>& terms) {
    std::optional<Occurrence> earliest;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const std::size_t at = lowered.find(terms[t]);
        if (at == std::string_view::npos) continue;
        // On a tie the term earlier in the query stays, and its length then decides where the
        // snippet ends.
        if (!earliest || at < earliest->offset) earliest = Occurrence{at, t};
    }
    return earliest;
}

}  // namespace

std::vector<std::string> search_terms(std::string_view query) {
    std::vector<std::string> terms;
    base::for_each_word(query,
                        [&](std::string_view word) { terms.push_back(base::to_lower(word)); });
    return terms;
}

std::string like_pattern(std::string_view term) {
    std::string pattern = "%";
    for (const char c : base::to_lower(term)) {
        // The escape character needs escaping too. The term 5%_a becomes %5\%\_a%.
        if (c == '\\' || c == '%' || c == '_') pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

bool contains_any(std::string_view lowered, const std::vector<std::string>& terms) {
    for (const auto& term : terms) {
        if (lowered.find(term) != std::string_view::npos) return true;
    }
    return false;
}

MatchedField matched_field(std::string_view title, std::string_view show_title,
                           const std::vector<std::string>& terms) {
    if (contains_any(base::to_lower(title), terms)) return MatchedField::Title;
    if (contains_any(base::to_lower(show_title), terms)) return MatchedField::Show;
    // Notes is what remains and is not tested here, so an empty list of terms also ends up here.
    return MatchedField::Notes;
}

std::optional<std::string> notes_snippet(std::string_view summary, std::string_view notes_text,
                                         const std::vector<std::string>& terms) {
    std::string lowered = base::to_lower(summary);
    std::string_view source = summary;
    if (!contains_any(lowered, terms)) {
        lowered = base::to_lower(notes_text);
        source = notes_text;
    }
    const auto found = earliest_occurrence(lowered, terms);
    if (!found) return std::nullopt;

    const auto offsets = char_offsets(source);
    const std::size_t n = offsets.size() - 1;
    const std::size_t c =
        std::min(base::count_chars(std::string_view(lowered).substr(0, found->offset)), n);
    const std::size_t m = std::max<std::size_t>(base::count_chars(terms[found->term]), 1);
    // A 5-character term at character 80 of 200 gives 30 to 135, with an ellipsis at both ends; at
    // character 10 the cut starts at 0 with none in front.
    const std::size_t from = c > kSnippetContext ? c - kSnippetContext : 0;
    const std::size_t to = std::min(c + m + kSnippetContext, n);

    std::string snippet;
    if (c > kSnippetContext) snippet += kEllipsis;
    snippet += base::collapse_white_space(
        base::to_utf8_lossy(source.substr(offsets[from], offsets[to] - offsets[from])));
    if (c + m + kSnippetContext < n) snippet += kEllipsis;
    return snippet;
}

}  // namespace quillora::core::library_search
