/*
 * Parses directory answers and picks typed values out of them. The pickers build on each other:
 * find_path walks the keys, string_at adds the type check, non_blank_at trims, and http_url_at
 * validates. A missing key, a wrong type and a refused value therefore all end as an empty result,
 * not an error.
 */
#include "json_values.hpp"

#include "quillora/base/unicode.hpp"
#include "quillora/feed/address.hpp"

namespace quillora::core::directory {

base::Result<Json> read_json(std::string_view text, std::string_view context) {
    return base::json::parse_json(text).context(std::string(context));
}

base::Result<Json> read_results_answer(std::string_view text, const ResultsAnswerRules& rules) {
    // The size is checked before parsing, so an oversized text costs no parse; exactly max_bytes
    // is still accepted.
    if (text.size() > rules.max_bytes) return base::Error(std::string(rules.too_large));
    QUILLORA_TRY(Json answer, read_json(text, rules.invalid));
    const Json* results = find_path(answer, {"results"});
    if (!results || !results->is_array()) return base::Error(std::string(rules.no_results));
    return answer;
}

const Json* find_path(const Json& value, std::initializer_list<std::string_view> keys) {
    const Json* current = &value;
    for (const std::string_view key : keys) {
        // Checked at every step, because a key can only be looked up in an object. With no keys
        // the loop is skipped and the value itself is returned.
        if (!current->is_object()) return nullptr;
        const auto member = current->find(key);
        if (member == current->end()) return nullptr;
        current = &*member;
    }
    return current;
}

std::optional<std::string_view> string_at(const Json& value,
                                          std::initializer_list<std::string_view> keys) {
    const Json* found = find_path(value, keys);
    if (!found || !found->is_string()) return std::nullopt;
    // The view points into the JSON value, so it must not outlive or survive a change to it.
    return std::string_view(found->get_ref<const std::string&>());
}

std::optional<std::string> non_blank_at(const Json& value,
                                        std::initializer_list<std::string_view> keys) {
    const auto text = string_at(value, keys);
    if (!text) return std::nullopt;
    const std::string_view trimmed = base::trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> http_url_at(const Json& value,
                                       std::initializer_list<std::string_view> keys) {
    const auto text = non_blank_at(value, keys);
    if (!text) return std::nullopt;
    auto url = feed::http_url(*text);
    if (!url) return std::nullopt;
    return std::move(url).value();
}

}  // namespace quillora::core::directory
