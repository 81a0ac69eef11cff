// Chapters from timestamped lines of show notes ("00:00 Intro", "- [05:10] News").

#include "quillora/base/ascii.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/chapters/lists.hpp"
#include "quillora/feed/summary.hpp"

namespace quillora::core::chapters {
namespace {

// A list must start within the first five minutes to be a table of contents.
constexpr std::int64_t kLatestFirstStartMs = 300'000;

// Calls `visit` for each line of `text` (split at line feeds, a carriage return before one
// dropped).
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    // An empty line in the middle is visited, but a final line feed adds none: "a\n\nb\n" gives
    // "a", "" and "b". Empty text gives no call at all.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        visit(line);
        start = end + 1;
    }
}

// Compares only the first three bytes, so "<br>", "<BR/>" and "<br />" all match without looking
// for the closing bracket.
bool starts_with_line_break_tag(std::string_view rest) {
    return rest.size() >= 3 && rest[0] == '<' && base::ascii_lower(rest[1]) == 'b' &&
           base::ascii_lower(rest[2]) == 'r';
}

constexpr std::string_view kBullets[] = {"-", "*", "\u00B7", "\u2022", "\u2013", "\u2014"};
constexpr std::string_view kSeparators[] = {"-", ":", "|", "\u2013", "\u2014"};

// The length of the separator or white space character at the start of `text`, or 0.
std::size_t separator_length(std::string_view text) {
    // The count only shows that white space is there. The length of its first character is
    // returned, and the loop in notes_timestamp takes whatever follows.
    if (const std::size_t space = base::leading_white_space(text); space > 0) {
        return base::decode_utf8(text, 0).length;
    }
    for (std::string_view separator : kSeparators) {
        if (text.starts_with(separator)) return separator.size();
    }
    return 0;
}

// "mm:ss" (1 to 3 digits of minutes) or "h:mm:ss" (1 or 2 digits of hours) in milliseconds.
std::optional<std::int64_t> notes_time(std::string_view run) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto colon = run.find(':', start);
        // For the last part `colon` is npos; the count is then far too large, and substr cuts it
        // to the end of the run.
        parts.push_back(run.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // Does no checks of its own: the run holds only digits and colons, and the size tests come
    // before each call, so at most three digits arrive and the value cannot overflow.
    auto number = [](std::string_view digits) {
        std::int64_t value = 0;
        for (char c : digits)
            value = value * 10 + (c - '0');
        return value;
    };
    auto sixty = [&](std::string_view part) { return part.size() == 2 && number(part) < 60; };
    if (parts.size() == 3) {
        if (parts[0].empty() || parts[0].size() > 2 || !sixty(parts[1]) || !sixty(parts[2])) {
            return std::nullopt;
        }
        // "1:02:03" is (1 * 60 + 2) * 60 + 3 = 3723 seconds, so 3723000.
        return ((number(parts[0]) * 60 + number(parts[1])) * 60 + number(parts[2])) * 1000;
    }
    if (parts.size() == 2) {
        if (parts[0].empty() || parts[0].size() > 3 || !sixty(parts[1])) return std::nullopt;
        // The minutes have no upper limit besides their three digits: "125:30" is 7530 seconds, so
        // 7530000. "5:7" fails because seconds need two digits.
        return (number(parts[0]) * 60 + number(parts[1])) * 1000;
    }
    return std::nullopt;
}

// Times of day ("10:30 am") are not chapter starts.
bool is_clock_suffix(std::string_view title) {
    // The word must be the whole title or be followed by a space, so "am" and "PM show" match but
    // "Amazon deals" does not. The title must come without leading white space.
    std::string lower(title);
    base::lower_ascii_in_place(lower);
    for (std::string_view word : {"am", "pm", "a.m.", "p.m."}) {
        if (lower == word) return true;
        if (lower.starts_with(word) && lower.size() > word.size() && lower[word.size()] == ' ') {
            return true;
        }
    }
    return false;
}

}  // namespace

// Cuts the notes at break tags and at line feeds outside tags, then turns each piece into plain
// text by itself, so that these breaks stay line ends whatever the conversion does with white
// space. The result has no blank lines and no final line feed.
std::string notes_lines(std::string_view notes) {
    std::string lines;
    auto add_piece = [&](std::string_view piece) {
        for_each_line(feed::summary::plain_text(piece), [&](std::string_view line) {
            const std::string_view trimmed = base::trim_white_space(line);
            if (trimmed.empty()) return;
            if (!lines.empty()) lines.push_back('\n');
            lines.append(trimmed);
        });
    };
    bool in_tag = false;
    std::size_t piece_start = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const char c = notes[i];
        if (c == '<') {
            // The piece ends before the tag and the next one begins with it, so the conversion
            // gets the tag whole.
            if (starts_with_line_break_tag(notes.substr(i))) {
                add_piece(notes.substr(piece_start, i - piece_start));
                piece_start = i;
            }
            // A line feed between two attributes must not cut, or each piece would hold half a
            // tag.
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (c == '\n' && !in_tag) {
            add_piece(notes.substr(piece_start, i - piece_start));
            piece_start = i;
        }
    }
    // The rest after the last cut, or the whole notes when there was none.
    add_piece(notes.substr(piece_start));
    return lines;
}

// Takes the line apart from the left: white space, one bullet, an opening bracket, the time, the
// closing bracket, separators. What remains is the title. "- [05:10] News" gives 310000 and
// "News".
std::optional<NotesCandidate> notes_timestamp(std::string_view line) {
    line.remove_prefix(base::leading_white_space(line));
    for (std::string_view bullet : kBullets) {
        if (line.starts_with(bullet) && line.substr(bullet.size()).starts_with(' ')) {
            line.remove_prefix(bullet.size() + 1);
            line.remove_prefix(base::leading_white_space(line));
            break;
        }
    }
    char closing = 0;
    if (line.starts_with('(') || line.starts_with('[')) {
        closing = line[0] == '(' ? ')' : ']';
        line.remove_prefix(1);
    }
    std::size_t run = 0;
    while (run < line.size() && (base::is_ascii_digit(line[run]) || line[run] == ':'))
        ++run;
    const auto start_ms = notes_time(line.substr(0, run));
    if (!start_ms) return std::nullopt;
    line.remove_prefix(run);
    // A bracket that was opened must close right after the time: "(05:10 News" is no timestamp.
    if (closing != 0) {
        if (!line.starts_with(closing)) return std::nullopt;
        line.remove_prefix(1);
    } else if (line.starts_with(',') || line.starts_with('.')) {
        return std::nullopt;
    }
    bool separated = false;
    // Each pass removes one character, so " - News" takes three passes to reach the title.
    while (const std::size_t length = separator_length(line)) {
        line.remove_prefix(length);
        separated = true;
    }
    const std::string_view title = base::trim_white_space(line);
    // Without brackets something must part time and title: "05:10News" fails where "[05:10]News"
    // is accepted.
    if (title.empty() || (closing == 0 && !separated) || is_clock_suffix(title)) {
        return std::nullopt;
    }
    return NotesCandidate{*start_ms, std::string(title)};
}

std::vector<NotesCandidate> notes_timestamps(std::string_view lines) {
    std::vector<NotesCandidate> candidates;
    for_each_line(lines, [&](std::string_view line) {
        if (auto candidate = notes_timestamp(line)) candidates.push_back(std::move(*candidate));
    });
    return candidates;
}

std::vector<Chapter> chapters_from_notes(std::string_view lines,
                                         std::optional<std::int64_t> duration_ms) {
    const std::vector<NotesCandidate> candidates = notes_timestamps(lines);
    // front() needs a candidate, which the size test before it ensures.
    if (candidates.size() < 2 || candidates.front().start_ms > kLatestFirstStartMs) return {};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // One start that repeats or goes back rejects the whole list, not just that line.
        if (i > 0 && candidates[i].start_ms <= candidates[i - 1].start_ms) return {};
        // A duration of zero or less counts as unknown. With 600000, a chapter at "10:00" starts
        // at the very end and rejects the list.
        if (duration_ms && *duration_ms > 0 && candidates[i].start_ms >= *duration_ms) return {};
    }
    std::vector<Chapter> chapters;
    // The checks above cover all candidates, also those past kMaxChapters that are cut off here.
    const std::size_t count = std::min(candidates.size(), kMaxChapters);
    chapters.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        chapters.push_back(Chapter{candidates[i].start_ms, candidates[i].title, std::nullopt,
                                   std::nullopt, ChapterSource::Notes});
    }
    return chapters;
}

}  // namespace quillora::core::chapters
