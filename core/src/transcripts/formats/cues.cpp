// The cue reading shared by WebVTT and SRT: blocks, timing lines, timestamps and cue text.

#include "transcripts/formats/cues.hpp"

#include <algorithm>
#include <limits>

#include "quillora/base/ascii.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/transcripts/formats.hpp"

namespace quillora::core::transcripts {
namespace {

// A run of one or more ASCII digits as a number; none when empty, not all digits, or too big.
std::optional<std::int64_t> digits_value(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (!base::is_ascii_digit(c)) return std::nullopt;
        if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = text.find(from);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    while (at != std::string::npos) {
        out.append(text, done, at - done);
        out.append(to);
        done = at + from.size();
        at = text.find(from, done);
    }
    out.append(text, done, std::string::npos);
    text = std::move(out);
}

// The entities cue text may hold, replaced in this order; "&amp;" last so that an encoded
// entity is decoded only once.
constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
    {"&lt;", "<"}, {"&gt;", ">"},    {"&nbsp;", " "}, {"&lrm;", ""},
    {"&rlm;", ""}, {"&quot;", "\""}, {"&#39;", "'"},  {"&amp;", "&"},
};

}  // namespace

namespace {

// The line that starts at `start`, without its line feed and the carriage returns before it, and
// where the next line starts (past the end of `text` after the last line).
std::pair<std::string_view, std::size_t> line_at(std::string_view text, std::size_t start) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (line.ends_with('\r'))
        line.remove_suffix(1);
    return {line, end + 1};
}

bool has_arrow(std::string_view line) {
    return line.find("-->") != std::string_view::npos;
}

// Whether a cue starts at the first line from `start` on that holds more than white space: that
// line is a timing line, or a cue identifier with the timing line right under it.
bool cue_starts_at(std::string_view text, std::size_t start) {
    while (start <= text.size()) {
        const auto [line, next] = line_at(text, start);
        start = next;
        if (base::trim_white_space(line).empty()) continue;
        if (has_arrow(line)) return true;
        if (start > text.size()) return false;
        return has_arrow(line_at(text, start).first);
    }
    return false;
}

}  // namespace

std::vector<std::vector<std::string_view>> cue_blocks(std::string_view text) {
    std::vector<std::vector<std::string_view>> blocks;
    std::vector<std::string_view> block;
    // Whether the run of lines of white space being read ends the block; decided at its first
    // line, so that a long run is looked past once.
    std::optional<bool> run_ends_block;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto [line, next] = line_at(text, start);
        const std::size_t at = start;
        start = next;
        if (line.empty()) {
            if (!block.empty()) blocks.push_back(std::move(block));
            block.clear();
            run_ends_block.reset();
            continue;
        }
        if (!base::trim_white_space(line).empty()) {
            block.push_back(line);
            run_ends_block.reset();
            continue;
        }
        // A line of white space only is no empty line: inside a cue it is a blank line of its
        // text (caption writers put one under the timing line), which shows nothing and ends
        // nothing. Where a cue follows it, it stands between two cues, as in files that separate
        // their cues so.
        if (!run_ends_block) run_ends_block = cue_starts_at(text, at);
        if (*run_ends_block && !block.empty()) {
            blocks.push_back(std::move(block));
            block.clear();
        }
    }
    if (!block.empty()) blocks.push_back(std::move(block));
    return blocks;
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
    text = base::trim_white_space(text);
    std::int64_t fraction_ms = 0;
    const auto separator = text.find_first_of(".,");
    if (separator != std::string_view::npos) {
        const std::string_view fraction = text.substr(separator + 1);
        if (fraction.empty() || fraction.size() > 3) return std::nullopt;
        const auto digits = digits_value(fraction);
        if (!digits) return std::nullopt;
        static constexpr std::int64_t kScale[] = {0, 100, 10, 1};
        fraction_ms = *digits * kScale[fraction.size()];
        text = text.substr(0, separator);
    }
    std::optional<std::int64_t> parts[3];
    std::size_t count = 0;
    while (true) {
        if (count == 3) return std::nullopt;
        const auto colon = text.find(':');
        parts[count++] = digits_value(text.substr(0, colon));
        if (!parts[count - 1]) return std::nullopt;
        if (colon == std::string_view::npos) break;
        text = text.substr(colon + 1);
    }
    // One part is bare seconds ("7.380"), as some publishers write the cues of the first minute.
    const std::int64_t hours = count == 3 ? *parts[0] : 0;
    const std::int64_t minutes = count >= 2 ? *parts[count - 2] : 0;
    const std::int64_t seconds = *parts[count - 1];
    if (minutes >= 60 || seconds >= 60) return std::nullopt;
    constexpr std::int64_t kMaxHours = std::numeric_limits<std::int64_t>::max() / 3'600'000 - 1;
    if (hours > kMaxHours) return std::nullopt;
    return ((hours * 60 + minutes) * 60 + seconds) * 1000 + fraction_ms;
}

std::optional<std::pair<std::int64_t, std::int64_t>> parse_cue_timing(std::string_view line) {
    const auto arrow = line.find("-->");
    if (arrow == std::string_view::npos) return std::nullopt;
    const auto start = parse_timestamp(line.substr(0, arrow));
    if (!start) return std::nullopt;
    std::optional<std::int64_t> end;
    base::for_each_word(line.substr(arrow + 3), [&](std::string_view word) {
        end = parse_timestamp(word);
        return false;
    });
    if (!end) return std::nullopt;
    return std::pair{*start, *end};
}

std::string clean_cue_text(std::span<const std::string_view> lines) {
    std::string visible;
    bool in_tag = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0 && !in_tag) visible.push_back(' ');
        for (char c : lines[i]) {
            if (in_tag) {
                in_tag = c != '>';
            } else if (c == '<') {
                in_tag = true;
            } else {
                visible.push_back(c);
            }
        }
    }
    if (visible.find('&') != std::string::npos) {
        for (const auto& [entity, replacement] : kEntities)
            replace_all(visible, entity, replacement);
    }
    std::string text;
    text.reserve(visible.size());
    base::for_each_word(visible, [&](std::string_view word) {
        if (!text.empty()) text.push_back(' ');
        text.append(word);
    });
    return text;
}

std::optional<Segment> read_cue(const std::vector<std::string_view>& block, bool with_speaker) {
    std::size_t timing_line = 0;
    if (block[0].find("-->") == std::string_view::npos) {
        if (block.size() < 2 || block[1].find("-->") == std::string_view::npos) {
            return std::nullopt;
        }
        timing_line = 1;
    }
    const auto timing = parse_cue_timing(block[timing_line]);
    if (!timing) return std::nullopt;
    const auto lines = std::span(block).subspan(timing_line + 1);
    std::string text = clean_cue_text(lines);
    if (text.empty()) return std::nullopt;
    Segment segment{timing->first, timing->second, std::nullopt, std::move(text)};
    if (with_speaker) segment.speaker = voice_speaker(lines);
    return segment;
}

void sort_by_start(std::vector<Segment>& segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.start_ms < b.start_ms; });
}

}  // namespace quillora::core::transcripts
