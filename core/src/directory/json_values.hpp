#pragma once

// Reading directory answers: the whole text as one JSON value, and the few ways the readers pick
// values out of it.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/json_value.hpp"
#include "quillora/base/result.hpp"

namespace quillora::core::directory {

using Json = base::json::Value;

// The text as one JSON value (white space may follow it), or the reader's error under `context`.
base::Result<Json> read_json(std::string_view text, std::string_view context);

// How a search or a lookup answer is refused.
struct ResultsAnswerRules {
    std::size_t max_bytes;
    std::string_view too_large;   // the error of a text over `max_bytes`
    std::string_view invalid;     // the context over the JSON reader's error
    std::string_view no_results;  // the error when there is no "results" array
};

// An answer whose "results" member is an array, checked by `rules`.
base::Result<Json> read_results_answer(std::string_view text, const ResultsAnswerRules& rules);

// The value reached by following object keys from `value`, as a JSON pointer of those keys
// would; null when some step is not an object or lacks the key.
const Json* find_path(const Json& value, std::initializer_list<std::string_view> keys);

// The string at that path, when there is one.
std::optional<std::string_view> string_at(const Json& value,
                                          std::initializer_list<std::string_view> keys);

// The string at that path trimmed of white space, when it is not empty after trimming.
std::optional<std::string> non_blank_at(const Json& value,
                                        std::initializer_list<std::string_view> keys);

// The address at that path as `feed::http_url` normalises it, when the value is a string that is
// not blank and the check accepts it.
std::optional<std::string> http_url_at(const Json& value,
                                       std::initializer_list<std::string_view> keys);

}  // namespace quillora::core::directory
