#include "quillora/feed/notes.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "notes/blocks.hpp"
#include "notes/tokenizer.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/feed/address.hpp"

namespace quillora::feed::notes {
namespace {

bool is_block_tag(std::string_view name) {
    switch (name.size()) {
        case 1:
            return name == "p";
        case 2:
            return name == "br" || name == "ul" || name == "ol" || name == "tr" ||
                   (name[0] == 'h' && name[1] >= '1' && name[1] <= '6');
        case 3:
            return name == "div";
        case 5:
            return name == "table";
        case 6:
            return name == "header" || name == "footer";
        case 7:
            return name == "section" || name == "article";
        case 10:
            return name == "blockquote";
        default:
            return false;
    }
}

// Appends the words of `raw` joined by single spaces; true when there was at least one word.
bool append_collapsed(std::string& out, std::string_view raw) {
    bool any = false;
    base::for_each_word(raw, [&](std::string_view word) {
        if (any) out += ' ';
        out.append(word);
        any = true;
    });
    return any;
}

std::string collapse(std::string_view raw) {
    std::string out;
    append_collapsed(out, raw);
    return out;
}

// Whether collapsing the white space of `raw` (keeping one space at either end where it has
// some) leaves it as it is: ASCII whose only white space is single blanks. Most text of notes is,
// and is then taken as it stands rather than word by word. Told eight bytes at a time where it
// can: each text of the notes is looked at so.
bool is_collapsed(std::string_view raw) {
    char previous = '\0';
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
        constexpr std::uint64_t kBlanks = 0x2020202020202020ULL;
        // Added to an ASCII byte, sets its high bit when the byte is 0x0E or above.
        constexpr std::uint64_t kFromFourteen = 0x7272727272727272ULL;
        for (; i + 8 <= raw.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, raw.data() + i, 8);
            if (word & kHigh) return false;
            // A byte below 0x0E may be white space other than a blank: such a piece is read
            // byte by byte.
            if (~(word + kFromFourteen) & kHigh) break;
            // The blanks, each marked by its high bit; none may follow another.
            const std::uint64_t blanks = ~((word ^ kBlanks) + kLow) & kHigh;
            if ((blanks & (blanks << 8)) != 0 || (previous == ' ' && (blanks & 0x80) != 0)) {
                return false;
            }
            previous = raw[i + 7];
        }
    }
    for (; i < raw.size(); ++i) {
        const char c = raw[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || (byte >= 0x09 && byte <= 0x0D) || (c == ' ' && previous == ' ')) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool ends_with_two_line_feeds(std::string_view text) {
    return text.ends_with("\n\n");
}

class BlockBuilder {
  public:
    BlockBuilder(bool keep_line_breaks, BlockContent content,
                 const std::function<bool(NoteBlock&&)>& visit)
        : keep_line_breaks_(keep_line_breaks), content_(content), visit_(visit) {}

    // True once the visitor asked for no more blocks.
    bool stopped() const { return stopped_; }

    void text(std::string_view text) {
        if (link_) {
            link_->text.append(text);
            return;
        }
        open_paragraph_if_none();
        add_text(text);
    }

    void start_tag(std::string_view name, std::optional<std::string_view> href) {
        if (name == "a") {
            link_ = Link{href ? std::optional<std::string>(std::string(*href)) : std::nullopt, {}};
        } else if (name == "li") {
            finish_block();
            block_ = NoteBlock{NoteBlockKind::ListItem, {}};
        } else if (name == "br") {
            line_break();
        } else if (is_block_tag(name)) {
            finish_block();
        }
    }

    void end_tag(std::string_view name) {
        if (name == "a") {
            close_link();
        } else if (is_block_tag(name)) {
            finish_block();
        }
    }

    void finish() {
        close_link();
        finish_block();
    }

  private:
    struct Link {
        std::optional<std::string> href;
        std::string text;
    };

    void open_paragraph_if_none() {
        if (!block_) block_ = NoteBlock{NoteBlockKind::Paragraph, {}};
    }

    void line_break() {
        if (!block_) return;
        if (!keep_line_breaks_) {
            add_text(" ");
            return;
        }
        auto& runs = block_->runs;
        if (runs.empty()) return;
        if (runs.back().is_link()) {
            runs.push_back(NoteRun::plain("\n"));
            return;
        }
        std::string& text = runs.back().text;
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        if (!ends_with_two_line_feeds(text)) text += '\n';
    }

    void close_link() {
        if (!link_) return;
        Link link = std::move(*link_);
        link_.reset();
        std::string joined = collapse(link.text);
        open_paragraph_if_none();
        // The visible text of a link with an address is its own text where it has some: reading
        // the address would change nothing of it. A link run here and a plain run where the
        // address would not have read give the same text.
        if (link.href && content_ == BlockContent::TextOnly && !joined.empty()) {
            block_->runs.push_back(NoteRun::link(std::move(joined), {}));
            return;
        }
        if (link.href) {
            if (auto target = http_url(*link.href)) {
                block_->runs.push_back(NoteRun::link(joined.empty() ? *target : joined, *target));
                return;
            }
        }
        add_text(joined);
    }

    // Adds raw text to the open block, collapsing its white space to single spaces while
    // keeping one space at either end where the text had some.
    void add_text(std::string_view raw) {
        if (raw.empty()) return;
        std::string_view piece = raw;
        if (!is_collapsed(raw)) {
            // Only white space gives a single space.
            piece_.assign(base::leading_white_space(raw) > 0 ? 1 : 0, ' ');
            if (append_collapsed(piece_, raw) && base::trailing_white_space(raw) > 0) {
                piece_ += ' ';
            }
            piece = piece_;
        }
        auto& runs = block_->runs;
        if (runs.empty() || runs.back().is_link()) {
            runs.push_back(NoteRun::plain(std::string(piece)));
            return;
        }
        std::string& text = runs.back().text;
        if (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
            piece.remove_prefix(base::leading_white_space(piece));
        }
        text.append(piece);
    }

    void finish_block() {
        if (!block_) return;
        NoteBlock block = std::move(*block_);
        block_.reset();
        auto& runs = block.runs;
        if (!runs.empty() && !runs.front().is_link()) {
            std::string& text = runs.front().text;
            text.erase(0, base::leading_white_space(text));
        }
        if (!runs.empty() && !runs.back().is_link()) {
            std::string& text = runs.back().text;
            text.resize(text.size() - base::trailing_white_space(text));
        }
        std::erase_if(runs, [](const NoteRun& run) { return run.text.empty(); });
        if (!runs.empty() && !stopped_) stopped_ = !visit_(std::move(block));
    }

    bool keep_line_breaks_;
    BlockContent content_;
    const std::function<bool(NoteBlock&&)>& visit_;
    bool stopped_ = false;
    std::optional<NoteBlock> block_;
    std::optional<Link> link_;
    std::string piece_;
};

// The text of the blocks as BlockBuilder with BlockContent::TextOnly and without line breaks
// makes them, joined by line feeds (plain_text), made as the notes are read: each block's runs
// are written one after the other into one string rather than kept as runs of a block. A block's
// text is its runs' texts trimmed at either end, and only a plain run can begin or end with
// white space, so trimming the joined runs gives the same.
class PlainTextBuilder {
  public:
    // `notes_size`: the length of the notes, about which the text and its longest block are.
    explicit PlainTextBuilder(std::size_t notes_size) {
        out_.reserve(notes_size);
        block_.reserve(notes_size);
    }

    void text(std::string_view text) {
        if (in_link_) {
            link_text_.append(text);
            return;
        }
        block_open_ = true;
        add_text(text);
    }

    void start_tag(std::string_view name, std::optional<std::string_view> href) {
        if (name == "a") {
            in_link_ = true;
            link_has_href_ = href.has_value();
            if (href) link_href_.assign(*href);
            link_text_.clear();
        } else if (name == "li") {
            finish_block();
            block_open_ = true;
        } else if (name == "br") {
            if (block_open_) add_text(" ");
        } else if (is_block_tag(name)) {
            finish_block();
        }
    }

    void end_tag(std::string_view name) {
        if (name == "a") {
            close_link();
        } else if (is_block_tag(name)) {
            finish_block();
        }
    }

    std::string finish() {
        close_link();
        finish_block();
        return std::move(out_);
    }

  private:
    // A link's visible text is its own text where it has some, else its address where that
    // reads as one, else nothing; a link's run starts no plain run.
    void close_link() {
        if (!in_link_) return;
        in_link_ = false;
        joined_.clear();
        append_collapsed(joined_, link_text_);
        block_open_ = true;
        if (link_has_href_) {
            if (!joined_.empty()) {
                add_link_run(joined_);
                return;
            }
            if (auto target = http_url(link_href_)) {
                add_link_run(*target);
                return;
            }
        }
        add_text(joined_);
    }

    // A link's run never holds white space at either end, and is never empty.
    void add_link_run(std::string_view text) {
        block_.append(text);
        has_runs_ = true;
        last_run_is_link_ = true;
    }

    // BlockBuilder::add_text.
    void add_text(std::string_view raw) {
        if (raw.empty()) return;
        std::string_view piece = raw;
        if (!is_collapsed(raw)) {
            piece_.assign(base::leading_white_space(raw) > 0 ? 1 : 0, ' ');
            if (append_collapsed(piece_, raw) && base::trailing_white_space(raw) > 0) {
                piece_ += ' ';
            }
            piece = piece_;
        }
        if (has_runs_ && !last_run_is_link_ && (block_.back() == ' ' || block_.back() == '\n')) {
            piece.remove_prefix(base::leading_white_space(piece));
        }
        block_.append(piece);
        has_runs_ = true;
        last_run_is_link_ = false;
    }

    void finish_block() {
        if (!block_open_) return;
        block_open_ = false;
        const std::string_view text = base::trim_white_space(block_);
        if (!text.empty()) {
            if (!out_.empty()) out_ += '\n';
            out_.append(text);
        }
        block_.clear();
        has_runs_ = false;
        last_run_is_link_ = false;
    }

    std::string out_;
    // The open block's runs, written one after the other.
    bool block_open_ = false;
    std::string block_;
    bool has_runs_ = false;
    bool last_run_is_link_ = false;
    bool in_link_ = false;
    bool link_has_href_ = false;
    std::string link_href_;
    std::string link_text_;
    std::string joined_;
    std::string piece_;
};

// Hands a token to a builder of blocks or of plain text.
template <typename Builder>
void hand_token(const Token& token, Builder& builder) {
    switch (token.kind) {
        case TokenKind::Text:
            builder.text(token.text);
            break;
        case TokenKind::StartTag:
            builder.start_tag(token.name, token.href);
            break;
        case TokenKind::EndTag:
            builder.end_tag(token.name);
            break;
    }
}

}  // namespace

std::string plain_text_of(std::string_view notes) {
    Tokenizer tokenizer(notes);
    PlainTextBuilder builder(notes.size());
    while (const auto token = tokenizer.next())
        hand_token(*token, builder);
    return builder.finish();
}

void for_each_block(std::string_view notes, bool keep_line_breaks,
                    const std::function<bool(NoteBlock&&)>& visit, BlockContent content) {
    Tokenizer tokenizer(notes);
    BlockBuilder builder(keep_line_breaks, content, visit);
    while (!builder.stopped()) {
        const auto token = tokenizer.next();
        if (!token) {
            builder.finish();
            break;
        }
        hand_token(*token, builder);
    }
}

std::vector<NoteBlock> parse(std::string_view notes, bool keep_line_breaks) {
    std::vector<NoteBlock> blocks;
    for_each_block(notes, keep_line_breaks, [&](NoteBlock&& block) {
        blocks.push_back(std::move(block));
        return true;
    });
    return blocks;
}

}  // namespace quillora::feed::notes
