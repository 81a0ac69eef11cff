#include "quillora/feed/summary.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "notes/blocks.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::feed::summary {

namespace {

// The text of one block: its runs' texts, links giving their visible text.
std::string block_text(notes::NoteBlock&& block) {
    std::string text = std::move(block.runs.front().text);
    for (std::size_t i = 1; i < block.runs.size(); ++i)
        text += block.runs[i].text;
    return text;
}

}  // namespace

std::vector<std::string> note_block_texts(std::string_view notes) {
    std::vector<std::string> texts;
    notes::for_each_block(
        notes, false,
        [&](notes::NoteBlock&& block) {
            texts.push_back(block_text(std::move(block)));
            return true;
        },
        notes::BlockContent::TextOnly);
    return texts;
}

std::string plain_text(std::string_view notes) {
    return notes::plain_text_of(notes);
}

namespace {

// Joins words into a summary until one does not fit.
class SummaryBuilder {
  public:
    // Adds `word`; false once it did not fit, when the summary is done.
    bool add(std::string_view word) {
        const std::size_t grown = length_ + (summary_.empty() ? 0 : 1) + base::count_chars(word);
        if (grown <= max_chars) {
            if (!summary_.empty()) summary_ += ' ';
            summary_.append(word);
            length_ = grown;
            return true;
        }
        if (length_ == max_chars) {
            const std::size_t space = summary_.rfind(' ');
            summary_.resize(space == std::string::npos ? 0 : space);
        }
        summary_ += "\u2026";
        cut_ = true;
        return false;
    }
    bool cut() const { return cut_; }
    std::string take() { return std::move(summary_); }

  private:
    std::string summary_;
    std::size_t length_ = 0;  // in characters
    bool cut_ = false;
};

}  // namespace

std::string from_notes(std::string_view notes) {
    SummaryBuilder summary;
    // Words never span blocks, so walking each block's words walks the words of the joined
    // text. Reading stops at the first word that does not fit.
    notes::for_each_block(
        notes, false,
        [&](notes::NoteBlock&& block) {
            base::for_each_word(block_text(std::move(block)),
                                [&](std::string_view word) { return summary.add(word); });
            return !summary.cut();
        },
        notes::BlockContent::TextOnly);
    return summary.take();
}

namespace {

// What a byte is to ascii_summary: part of an ASCII word, ASCII white space, or beyond ASCII.
enum class ByteKind : unsigned char { Word, Space, Other };

constexpr auto kByteKinds = [] {
    std::array<ByteKind, 256> kinds{};
    for (unsigned b = 0; b < 256; ++b) {
        kinds[b] = b >= 0x80                              ? ByteKind::Other
                   : b == ' ' || (b >= 0x09 && b <= 0x0D) ? ByteKind::Space
                                                          : ByteKind::Word;
    }
    return kinds;
}();

ByteKind kind_of(char c) {
    return kByteKinds[static_cast<unsigned char>(c)];
}

// A white-space byte of ASCII as a blank; any other byte as it is.
char as_blank(char c) {
    return static_cast<unsigned char>(c - '\t') <= '\r' - '\t' ? ' ' : c;
}

// Where the summary of a text ends in it, for a text that starts with a word and whose words up
// to the cut are ASCII with a single white-space byte between each two: each word then lies in
// the summary where it lies in the text, so the summary is the text up to `end` with its white
// space read as blanks, and the ellipsis when `cut`. Nothing for any other text (white space at
// the start or in runs, a character beyond ASCII), which ascii_summary walks word by word. The
// plain texts of notes are such texts: their blocks are collapsed and trimmed, one line each.
struct SpacedCut {
    std::size_t end = 0;
    bool cut = false;
};

// How many bytes from the start of `plain` lie in blocks of eight that each hold only bytes from
// '!' to '~', blanks and line feeds, no two of the latter side by side (within a block or across
// two), up to `limit`: the part of a text that the walk below would go through as words and
// single white-space bytes.
std::size_t single_spaced_prefix(std::string_view plain, std::size_t limit) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
    // The high bit of each byte of `word` (all under 0x80) that equals `byte`.
    const auto equal = [](std::uint64_t word, unsigned char byte) {
        const std::uint64_t diff = word ^ (kOnes * byte);
        return ~(((diff & kLow) + kLow) | diff) & kHigh;
    };
    std::size_t i = 0;
    bool space_before = false;
    for (; i + 8 <= plain.size() && i + 8 <= limit; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, plain.data() + i, 8);
        if (word & kHigh) break;
        // The bytes under '!', and those of them that are blanks or line feeds.
        const std::uint64_t low = ~((word & kLow) + kOnes * (0x80 - 0x21)) & kHigh;
        const std::uint64_t spaces = equal(word, ' ') | equal(word, '\n');
        if (low != spaces || (spaces & (spaces >> 8)) != 0) break;
        if (space_before && kind_of(plain[i]) == ByteKind::Space) break;
        space_before = kind_of(plain[i + 7]) == ByteKind::Space;
    }
    return i;
}

std::optional<SpacedCut> single_spaced_cut(std::string_view plain) {
    const std::size_t n = plain.size();
    if (n == 0) return SpacedCut{};
    if (kind_of(plain[0]) != ByteKind::Word) return std::nullopt;
    // The ends of the last word taken and of the one before it (0 for none).
    std::size_t last_end = 0;
    std::size_t before_last = 0;
    std::size_t i = 0;
    // Words and single white-space bytes checked eight bytes at a time: the walk takes up at the
    // word after the last white space in them that lies within the summary and has a word after
    // it, with the two last word ends as it would have found them.
    const std::size_t checked = single_spaced_prefix(plain, max_chars + 1);
    std::size_t last = checked;
    while (last > 0 && (last - 1 > max_chars || last == checked ||
                        kind_of(plain[last - 1]) != ByteKind::Space)) {
        --last;
    }
    if (last > 0) {
        last_end = last - 1;
        std::size_t before = last_end;
        while (before > 0 && kind_of(plain[before - 1]) != ByteKind::Space)
            --before;
        before_last = before > 0 ? before - 1 : 0;
        i = last;
    }
    while (true) {
        while (i < n && kind_of(plain[i]) == ByteKind::Word)
            ++i;
        if (i < n && kind_of(plain[i]) == ByteKind::Other) return std::nullopt;
        // With a single blank before each word, the summary with this word would end where the
        // word ends.
        if (i > max_chars) {
            // As ascii_summary cuts: a word that filled the summary exactly goes again.
            return SpacedCut{last_end == max_chars ? before_last : last_end, true};
        }
        before_last = last_end;
        last_end = i;
        if (i == n || i + 1 == n) return SpacedCut{last_end, false};
        ++i;
        if (kind_of(plain[i]) != ByteKind::Word) return std::nullopt;
    }
}

// from_plain_text for a text whose words up to where the summary is cut are ASCII, where a
// character is a byte and white space is ASCII's; nothing for any other, which the walk of
// SummaryBuilder makes. Most notes are such texts.
std::optional<std::string> ascii_summary(std::string_view plain) {
    if (const auto spaced = single_spaced_cut(plain)) {
        std::string summary(plain.substr(0, spaced->end));
        for (char& c : summary)
            c = as_blank(c);
        if (spaced->cut) summary += "\u2026";
        return summary;
    }
    std::string summary;
    const std::size_t n = plain.size();
    std::size_t i = 0;
    while (true) {
        while (i < n && kind_of(plain[i]) == ByteKind::Space)
            ++i;
        if (i == n) return summary;
        const std::size_t start = i;
        while (i < n && kind_of(plain[i]) == ByteKind::Word)
            ++i;
        if (i < n && kind_of(plain[i]) == ByteKind::Other) return std::nullopt;
        const std::string_view word = plain.substr(start, i - start);
        if (summary.size() + (summary.empty() ? 0 : 1) + word.size() <= max_chars) {
            if (!summary.empty()) summary += ' ';
            summary.append(word);
            continue;
        }
        // As SummaryBuilder::add cuts.
        if (summary.size() == max_chars) {
            const std::size_t space = summary.rfind(' ');
            summary.resize(space == std::string::npos ? 0 : space);
        }
        summary += "\u2026";
        return summary;
    }
}

// Whether ascii_summary(plain) would be `expected`, without making it: the same walk, each word
// compared where it would be appended. A word the cut drops again may differ; nothing for a text
// ascii_summary leaves to SummaryBuilder. The search index asks this of every episode it takes in.
std::optional<bool> is_ascii_summary(std::string_view plain, std::string_view expected) {
    constexpr std::string_view kEllipsis = "\u2026";
    if (const auto spaced = single_spaced_cut(plain)) {
        const std::size_t end = spaced->end;
        if (expected.size() != end + (spaced->cut ? kEllipsis.size() : 0)) return false;
        for (std::size_t k = 0; k < end; ++k) {
            if (expected[k] != as_blank(plain[k])) return false;
        }
        return !spaced->cut || expected.substr(end) == kEllipsis;
    }
    const std::size_t n = plain.size();
    std::size_t i = 0;
    // The summary so far is `size` bytes, its last blank at `last_blank`; `expected` starts with
    // its first `matched` bytes.
    std::size_t size = 0;
    std::size_t last_blank = std::string_view::npos;
    std::size_t matched = 0;
    bool cut = false;
    while (true) {
        while (i < n && kind_of(plain[i]) == ByteKind::Space)
            ++i;
        if (i == n) break;
        const std::size_t start = i;
        while (i < n && kind_of(plain[i]) == ByteKind::Word)
            ++i;
        if (i < n && kind_of(plain[i]) == ByteKind::Other) return std::nullopt;
        const std::string_view word = plain.substr(start, i - start);
        const std::size_t blank = size == 0 ? 0 : 1;
        if (size + blank + word.size() <= max_chars) {
            if (matched == size &&
                (blank == 0 || (size < expected.size() && expected[size] == ' '))) {
                if (expected.substr(size + blank).starts_with(word))
                    matched = size + blank + word.size();
            }
            if (blank) last_blank = size;
            size += blank + word.size();
            continue;
        }
        // As ascii_summary cuts.
        if (size == max_chars) size = last_blank == std::string_view::npos ? 0 : last_blank;
        cut = true;
        break;
    }
    if (matched < size) return false;
    if (!cut) return expected.size() == size;
    return expected.size() == size + kEllipsis.size() && expected.substr(size) == kEllipsis;
}

}  // namespace

std::string from_plain_text(std::string_view plain) {
    if (auto ascii = ascii_summary(plain)) return *std::move(ascii);
    SummaryBuilder summary;
    base::for_each_word(plain, [&](std::string_view word) { return summary.add(word); });
    return summary.take();
}

bool is_summary_of(std::string_view summary, std::string_view plain) {
    if (const auto ascii = is_ascii_summary(plain, summary)) return *ascii;
    constexpr std::string_view kEllipsis = "\u2026";
    // SummaryBuilder's walk: `at` bytes of `summary` are the words so far joined by blanks, of
    // `length` characters, the last blank at `last_blank`. A word that fills the summary to
    // max_chars exactly is dropped again when another word follows, so a mismatch there is
    // allowed until the walk tells (`dropped_if_cut`).
    std::size_t at = 0;
    std::size_t length = 0;
    std::size_t last_blank = std::string_view::npos;
    bool words = false;
    bool dropped_if_cut = false;
    bool cut = false;
    bool differs = false;
    base::for_each_word(plain, [&](std::string_view word) {
        const std::size_t grown = length + (words ? 1 : 0) + base::count_chars(word);
        if (grown > max_chars) {
            if (length == max_chars) at = last_blank == std::string_view::npos ? 0 : last_blank;
            cut = true;
            return false;
        }
        const std::size_t blank = at;
        const bool same = (!words || (at < summary.size() && summary[at] == ' ')) &&
                          summary.substr(at + (words ? 1 : 0)).starts_with(word);
        if (!same) {
            if (grown != max_chars) {
                differs = true;
                return false;
            }
            dropped_if_cut = true;
        }
        if (words) last_blank = blank;
        at += (words ? 1 : 0) + word.size();
        length = grown;
        words = true;
        return true;
    });
    if (differs || (dropped_if_cut && !cut)) return false;
    if (!cut) return summary.size() == at;
    return summary.size() == at + kEllipsis.size() && summary.substr(at) == kEllipsis;
}

}  // namespace quillora::feed::summary
