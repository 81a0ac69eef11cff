#include "library_search/indexed_text.hpp"

#include <sqlite3.h>

#include "quillora/feed/summary.hpp"

namespace quillora::core::library_search {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// What of `summary` the notes text does not hold.
std::string_view summary_rest(std::string_view summary, std::string_view notes_text) {
    if (summary.empty() || !feed::summary::is_summary_of(summary, notes_text)) return summary;
    if (!summary.ends_with(kEllipsis)) return {};
    const std::size_t space = summary.rfind(' ');
    return space == std::string_view::npos ? summary : summary.substr(space + 1);
}

std::string_view text_argument(sqlite3_value* value) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

void indexed_text_function(sqlite3_context* context, int, sqlite3_value** arguments) {
    try {
        const std::string text = indexed_text(
            text_argument(arguments[0]), text_argument(arguments[1]), text_argument(arguments[2]));
        sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    }
}

}  // namespace

std::string indexed_text(std::string_view title, std::string_view summary,
                         std::string_view notes_text) {
    const std::string_view rest = summary_rest(summary, notes_text);
    std::string text;
    text.reserve(title.size() + notes_text.size() + rest.size() + 2);
    text.append(title).append(1, '\n').append(notes_text).append(1, '\n').append(rest);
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
