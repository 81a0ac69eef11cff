/*
 * Builds the text that is indexed for an episode, once as a C++ call and once as an SQL function.
 * Both paths trim the summary with summary_rest and lay out the parts with join_parts, so they
 * give the same bytes for the same fields. That matters because search_index.cpp takes a changed
 * row out of its contentless index by building the old text again from the retired values. A
 * change to the form of the text therefore needs a new kLayout there.
 */
#include "library_search/indexed_text.hpp"

#include <sqlite3.h>

#include <cstring>

#include "quillora/feed/summary.hpp"

namespace quillora::core::library_search {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// What of `summary` the notes text does not hold.
std::string_view summary_rest(std::string_view summary, std::string_view notes_text) {
    if (summary.empty() || !feed::summary::is_summary_of(summary, notes_text)) return summary;
    if (!summary.ends_with(kEllipsis)) return {};
    const std::size_t space = summary.rfind(' ');
    // "one two…" leaves "two…"; a cut summary of a single word has no space and stays whole.
    return space == std::string_view::npos ? summary : summary.substr(space + 1);
}

std::string_view text_argument(sqlite3_value* value) {
    // The text is asked for before its size, since this call may convert the value to UTF-8 and
    // the byte count must be of that form. An SQL NULL becomes an empty view.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

// The parts of the indexed text, in order, with the line breaks between them.
template <typename Append>
void join_parts(std::string_view title, std::string_view rest, std::string_view notes_text,
                Append&& append) {
    append(title);
    append("\n");
    append(notes_text);
    append("\n");
    append(rest);
}

// The text is made in memory that SQLite takes over rather than copies: an index write makes one
// for every episode it takes in, a few kilobytes each.
void indexed_text_function(sqlite3_context* context, int, sqlite3_value** arguments) {
    const std::string_view title = text_argument(arguments[0]);
    const std::string_view notes_text = text_argument(arguments[2]);
    const std::string_view rest = summary_rest(text_argument(arguments[1]), notes_text);
    // The 2 counts the line breaks of join_parts, which are there even when all parts are empty,
    // so the size is never 0, for which sqlite3_malloc64 would return null.
    const std::size_t size = title.size() + notes_text.size() + rest.size() + 2;
    auto* text = static_cast<char*>(sqlite3_malloc64(size));
    if (text == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    char* end = text;
    join_parts(title, rest, notes_text, [&](std::string_view part) {
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!part.empty()) std::memcpy(end, part.data(), part.size());
        end += part.size();
    });
    sqlite3_result_text64(context, text, size, sqlite3_free, SQLITE_UTF8);
}

}  // namespace

std::string indexed_text(std::string_view title, std::string_view summary,
                         std::string_view notes_text) {
    const std::string_view rest = summary_rest(summary, notes_text);
    std::string text;
    text.reserve(title.size() + notes_text.size() + rest.size() + 2);
    join_parts(title, rest, notes_text, [&](std::string_view part) { text.append(part); });
    return text;
}

base::Status register_indexed_text(sqlite::Connection& db) {
    if (sqlite3_create_function_v2(db.handle(), "indexed_text", 3,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   indexed_text_function, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return base::Error(sqlite3_errmsg(db.handle())).context("register search text function");
    }
    return base::Ok{};
}

}  // namespace quillora::core::library_search
