// The texts and questions the detail, its panes and the player bar share.

#include "detail_views.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quillora/base/unicode.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/player/sleep.hpp"

namespace quillora::desktop {

// Answers small questions about an episode for the views: which tabs it has, which chapter or
// transcript row a position falls in, and which bytes of its notes are links or times. The chapter
// lookup feeds the tab list. A notes block goes run by run through the time search, whose byte
// ranges are then moved onto the joined text. The remaining functions format labels and build a
// button; no state is kept between calls.
const std::vector<core::chapters::Chapter>& loaded_chapters(const DetailState& media,
                                                            const std::string& episode_id) {
    // Static because a reference to it is returned; a plain local vector would be gone by then.
    static const std::vector<core::chapters::Chapter> kNone;
    const auto found = media.chapters().find(episode_id);
    if (found == media.chapters().end() || found->second.kind != ChaptersState::Kind::Loaded)
        return kNone;
    // Refers into the store's own entry, so a caller must be done with it before that entry
    // changes.
    return found->second.chapters;
}

// Notes is added unconditionally, so the result is never empty. Chapters that are still loading
// and a loaded list without entries both come back empty from `loaded_chapters` and give no tab.
std::vector<DetailTab> detail_tabs(const DetailState& media, const std::string& episode_id) {
    std::vector<DetailTab> tabs{DetailTab::Notes};
    if (!loaded_chapters(media, episode_id).empty()) tabs.push_back(DetailTab::Chapters);
    // The value counts as well as the presence: an entry holding false gives no tab.
    const auto listed = media.transcript_available().find(episode_id);
    if (listed != media.transcript_available().end() && listed->second)
        tabs.push_back(DetailTab::Transcript);
    return tabs;
}

std::string_view detail_tab_name(DetailTab tab) {
    switch (tab) {
        case DetailTab::Notes:
            return "Notes";
        case DetailTab::Chapters:
            return "Chapters";
        case DetailTab::Transcript:
            return "Transcript";
    }
    return "Notes";
}

// The index of the first chapter that starts later is the count. With starts 0, 60000 and 120000,
// position 60000 gives 2 and 59999 gives 1. The result can be 0, so check it before subtracting 1
// to get an index.
std::size_t chapters_started(const std::vector<core::chapters::Chapter>& chapters,
                             std::int64_t position_ms) {
    const auto after = std::upper_bound(
        chapters.begin(), chapters.end(), position_ms,
        [](std::int64_t p, const core::chapters::Chapter& c) { return p < c.start_ms; });
    return static_cast<std::size_t>(after - chapters.begin());
}

// With starts 5000 and 9000, position 8999 gives row 0, 9000 gives row 1 and 4999 gives none. Only
// starts are compared, so a row stays the heard one through a pause that follows it.
std::optional<std::size_t> transcript_row_heard(
    const std::vector<core::transcripts::TranscriptParagraph>& rows, std::int64_t position_ms) {
    const auto after =
        std::upper_bound(rows.begin(), rows.end(), position_ms,
                         [](std::int64_t p, const core::transcripts::TranscriptParagraph& r) {
                             return p < r.start_ms;
                         });
    // Without this return, the subtraction below would wrap round to a huge unsigned index.
    if (after == rows.begin()) return std::nullopt;
    return static_cast<std::size_t>(after - rows.begin()) - 1;
}

namespace {

// The bytes of a multi-byte UTF-8 character are neither letter nor digit here, so such a character
// ends a word.
bool ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `rest` (already past the white space) starts with "am", "pm", "a.m" or "p.m" standing
// as a word of its own.
bool clock_suffix(std::string_view rest) {
    // The end of the text ends a word too. The "am" in "7:30 am," passes, the one in "7:30
    // amazing" does not.
    const auto word_ends = [&](std::size_t at) {
        return at >= rest.size() || !ascii_alnum(rest[at]);
    };
    if (rest.size() >= 2 && (lower(rest[0]) == 'a' || lower(rest[0]) == 'p') &&
        lower(rest[1]) == 'm' && word_ends(2))
        return true;
    // The last dot of "a.m." needs no test of its own, since a dot already ends the word.
    if (rest.size() >= 3 && (lower(rest[0]) == 'a' || lower(rest[0]) == 'p') && rest[1] == '.' &&
        lower(rest[2]) == 'm' && word_ends(3))
        return true;
    return false;
}

// The length in bytes of the Unicode white space at the start of `text`.
std::size_t white_space_prefix(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const base::DecodedChar decoded = base::decode_utf8(text, at);
        if (!base::is_white_space(decoded.value)) break;
        // A white space character can take several bytes, so the step is the decoded length.
        at += decoded.length;
    }
    return at;
}

// The position of "h:mm:ss", "m:ss" or "mmm:ss"; none for any other shape or an invalid time.
std::optional<std::int64_t> time_of(std::string_view candidate) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
        const std::size_t colon = candidate.find(':', from);
        // For the last part `colon` is npos; the length is then more than what is left, and
        // `substr` cuts it at the end.
        parts.push_back(candidate.substr(from, colon - from));
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    // Expects digits only, which the scan in `find_note_times` ensures. The size checks below come
    // before each call, so at most three digits arrive and the value cannot overflow.
    const auto number = [](std::string_view digits) {
        std::int64_t value = 0;
        for (const char c : digits)
            value = value * 10 + (c - '0');
        return value;
    };
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    if (parts.size() == 3) {
        if (parts[0].empty() || parts[0].size() > 2 || parts[1].size() != 2 || parts[2].size() != 2)
            return std::nullopt;
        hours = number(parts[0]);
        minutes = number(parts[1]);
        seconds = number(parts[2]);
    } else if (parts.size() == 2) {
        if (parts[0].empty() || parts[0].size() > 3 || parts[1].size() != 2) return std::nullopt;
        minutes = number(parts[0]);
        seconds = number(parts[1]);
    } else {
        return std::nullopt;
    }
    // Minutes may pass 59 when no hour is given: "90:00" is 5400000 ms, while "1:75:00" is
    // refused.
    if (seconds >= 60 || (minutes >= 60 && hours != 0)) return std::nullopt;
    return ((hours * 60 + minutes) * 60 + seconds) * 1000;
}

}  // namespace

std::vector<NoteTime> find_note_times(std::string_view text,
                                      std::optional<std::int64_t> duration_ms) {
    std::vector<NoteTime> found;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // A digit that continues a word, a decimal, a date or another time starts nothing: the "5"
        // in "1:23.5" is passed over because of the dot before it.
        const bool starts =
            ascii_digit(c) &&
            (i == 0 || !(ascii_alnum(text[i - 1]) || text[i - 1] == ',' || text[i - 1] == '.' ||
                         text[i - 1] == '/' || text[i - 1] == ':'));
        if (!starts) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && (ascii_digit(text[end]) || text[end] == ':'))
            ++end;
        std::size_t length = end - i;
        // Colons at the end are punctuation: "12:30: intro" leaves "12:30". The byte at `i` is a
        // digit, so at least one byte remains.
        while (length > 0 && text[i + length - 1] == ':')
            --length;
        const std::string_view candidate = text.substr(i, length);
        const std::size_t after = i + length;
        bool accepted = true;
        if (after < text.size()) {
            const char next = text[after];
            if (ascii_alnum(next)) accepted = false;
            // A dot or comma refuses the time only with a digit behind it, so "12:30." at the end
            // of a sentence still counts.
            if ((next == '.' || next == ',') && after + 1 < text.size() &&
                ascii_digit(text[after + 1]))
                accepted = false;
        }
        if (accepted) {
            const std::string_view rest = text.substr(after);
            if (clock_suffix(rest.substr(white_space_prefix(rest)))) accepted = false;
        }
        std::optional<std::int64_t> position = accepted ? time_of(candidate) : std::nullopt;
        // A position equal to the duration is kept, and a missing or zero duration sets no limit.
        if (position && duration_ms && *duration_ms > 0 && *position > *duration_ms)
            position.reset();
        if (position) found.push_back({i, after, *position});
        // Passes the whole candidate, accepted or not, so the results are in text order and never
        // overlap.
        i += std::max<std::size_t>(length, 1);
    }
    return found;
}

NoteText note_text_of(const feed::notes::NoteBlock& block,
                      std::optional<std::int64_t> duration_ms) {
    NoteText note;
    for (const feed::notes::NoteRun& run : block.runs) {
        // Taken before the run is appended, to turn offsets in the run into offsets in the block:
        // after "Intro " (6 bytes), a run "1:05" gives the span [6, 10).
        const std::size_t offset = note.text.size();
        note.text += run.text;
        // A link covers its whole run and is not searched for times, so spans never overlap.
        if (run.kind == feed::notes::NoteRunKind::Link) {
            note.spans.push_back({offset, note.text.size(), run.href, std::nullopt});
            continue;
        }
        for (const NoteTime& time : find_note_times(run.text, duration_ms))
            note.spans.push_back({offset + time.start, offset + time.end, {}, time.position_ms});
    }
    return note;
}

std::string sleep_timer_label(const std::optional<player::SleepStatus>& sleep) {
    if (!sleep) return "Sleep timer";
    if (sleep->remaining_ms) {
        // Rounds up, so "0:00" shows only when nothing is left: 724001 ms becomes 725 s, shown as
        // "12:05".
        const std::uint64_t seconds = (*sleep->remaining_ms + 999) / 1000;
        return fmt::format("Sleep timer: {}:{:02}", seconds / 60, seconds % 60);
    }
    return fmt::format("Sleep timer: {}", player::sleep::sleep_choice_label(sleep->choice));
}

std::string speed_text(double speed) {
    // Two decimals are all the speeds the player offers; the trailing zeros go.
    std::string text = fmt::format("{:.2f}", speed);
    // The decimal point stops the loop, so zeros of the whole part stay: "10.00" becomes "10."
    // here and "10" below.
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + "\u00d7";
}

// The button comes back without a click action; callers chain their own `on_click`.
ui::Element detail_button(std::string id, std::optional<Icon> icon, std::string label,
                          std::string_view key, const Theme& theme) {
    ButtonStyle style;
    style.padding_y = 3;
    style.padding_x = 8;
    style.gap = 4;
    style.border_width = 1;
    style.border_color = theme.border;
    style.fill = theme.foreground_04;
    style.text_size = 11;
    style.text_color = theme.light_foreground;
    style.hover = ui::StyleRefinement().bg(theme.foreground_09).text_color(theme.foreground);
    style.icon_color = theme.dark_foreground;
    style.label = ButtonLabel::NoWrap;
    return button(theme, style, std::move(id), icon, std::move(label), key);
}

}  // namespace quillora::desktop
