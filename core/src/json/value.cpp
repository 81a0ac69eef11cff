#include "json/value.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "quillora/base/unicode.hpp"

namespace quillora::core::json {
namespace {

constexpr int kMaxDepth = 128;

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest says what and
// where.
std::string without_exception_tag(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        const auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

}  // namespace

base::Result<nlohmann::json> parse_value(std::string_view text, DuplicateKeys duplicates) {
    std::optional<std::string> refusal;
    // One set of seen keys per open object (arrays hold an empty placeholder).
    std::vector<std::set<std::string>> keys;
    const bool refuse_duplicates = duplicates == DuplicateKeys::Refused;
    auto callback = [&](int depth, nlohmann::json::parse_event_t event,
                        nlohmann::json& parsed) -> bool {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                if (depth >= kMaxDepth && !refusal) refusal = "recursion limit exceeded";
                if (refuse_duplicates) keys.emplace_back();
                return !refusal;
            case Event::object_end:
            case Event::array_end:
                if (refuse_duplicates && !keys.empty()) keys.pop_back();
                return !refusal;
            case Event::key:
                if (refuse_duplicates && !keys.empty() && !refusal) {
                    const auto& key = parsed.get_ref<const std::string&>();
                    if (!keys.back().insert(key).second) {
                        refusal = fmt::format("duplicate field `{}`", key);
                    }
                }
                return !refusal;
            case Event::value:
                return !refusal;
        }
        return true;
    };
    try {
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback);
        if (refusal) return base::Error(*refusal);
        return value;
    } catch (const nlohmann::json::exception& error) {
        return base::Error(without_exception_tag(error.what()));
    }
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<double> number_or_numeric_text(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    std::string_view text = base::trim_white_space(value.get_ref<const std::string&>());
    // A leading "+" is accepted as decimal number texts allow it; a sign after it is not.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

std::optional<std::int64_t> seconds_to_ms(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    const double ms = std::round(seconds * 1000.0);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!(ms < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(ms);
}

}  // namespace quillora::core::json
