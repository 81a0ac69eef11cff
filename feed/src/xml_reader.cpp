#include "quillora/feed/xml_reader.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "quillora/base/ascii.hpp"

namespace quillora::feed::xml {

namespace {

// Input is handed to expat in pieces of this size, so the events of one piece are all that is
// ever held at once.
constexpr std::size_t kChunkSize = 64 * 1024;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
};

struct Record {
    EventKind kind;
    Span name;
    Span text;
    std::size_t first_attribute = 0;
    std::size_t attribute_count = 0;
    bool internal_subset = false;
};

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_name_start(char c) {
    return base::is_ascii_alpha(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

std::string_view local_part(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

std::optional<std::string_view> Event::attribute(std::string_view local_name) const {
    for (const auto& attr : attributes) {
        if (local_part(attr.name) == local_name) return attr.value;
    }
    return std::nullopt;
}

struct PullReader::Impl {
    std::string_view input;
    std::size_t fed = 0;  // bytes of input handed to expat so far
    // The first bytes of the input as expat reads them, with what it must not see blanked out
    // (same length, line breaks kept, so offsets and line numbers stay those of the input);
    // empty when nothing is blanked.
    std::string prolog;
    XML_Parser parser = nullptr;

    // Events of the piece being read, their strings in one arena.
    std::vector<Record> records;
    std::vector<std::pair<Span, Span>> attribute_spans;
    std::string arena;
    std::size_t cursor = 0;
    std::vector<Attribute> attributes;  // the views of the event last returned

    bool finished = false;
    std::optional<ReadError> error;

    // read_events: where each event goes as it is read, instead of the records; whether it
    // stopped the reading; the attributes of a start tag as expat holds them.
    const std::function<bool(const Event&)>* handler = nullptr;
    bool stopped = false;
    std::vector<Attribute> handed_attributes;

    // Where the text outside the root element starts, for telling what a late failure was about.
    int depth = 0;
    bool root_seen = false;
    bool root_closed = false;
    std::size_t after_root = 0;

    // Where the parser goes once the reading is done, when it is kept for the next document
    // (read_events); null to free it.
    XML_Parser* keep_in = nullptr;

    // `reused`: a parser kept from an earlier document, made ready for a new one here; null for
    // a new parser.
    explicit Impl(std::string_view document, XML_Parser reused = nullptr) : input(document) {
        prepare_prolog();
        // Naming UTF-8 here overrides whatever encoding the document declares. A reset parser
        // is as a new one, with its handlers cleared, but keeps its input buffer.
        if (reused && XML_ParserReset(reused, "UTF-8")) {
            parser = reused;
        } else {
            if (reused) XML_ParserFree(reused);
            parser = XML_ParserCreate("UTF-8");
        }
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &Impl::on_start, &Impl::on_end);
        XML_SetCharacterDataHandler(parser, &Impl::on_text);
        XML_SetStartDoctypeDeclHandler(parser, &Impl::on_doctype);
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~Impl() {
        if (keep_in && *keep_in == nullptr) {
            *keep_in = parser;
        } else {
            XML_ParserFree(parser);
        }
    }

    // Replaces input[from, to) with spaces in what expat reads, keeping line breaks.
    void blank(std::size_t from, std::size_t to) {
        if (prolog.size() < to) prolog.append(input.substr(prolog.size(), to - prolog.size()));
        for (std::size_t i = from; i < to; ++i) {
            if (prolog[i] != '\n' && prolog[i] != '\r') prolog[i] = ' ';
        }
    }

    // Byte-order marks and white space before the XML declaration, and a document type
    // declaration without an internal subset, are taken out of expat's sight.
    void prepare_prolog() {
        std::size_t i = 0;
        bool space = false;
        while (i < input.size()) {
            if (is_xml_space(input[i])) {
                space = true;
                ++i;
            } else if (input.substr(i).starts_with(kByteOrderMark)) {
                i += kByteOrderMark.size();
            } else {
                break;
            }
        }
        const bool declaration = input.substr(i).starts_with("<?xml") && i + 5 < input.size() &&
                                 (is_xml_space(input[i + 5]) || input[i + 5] == '?');
        if (!space) {
            input.remove_prefix(i);  // byte-order marks only
            i = 0;
        } else {
            // The declaration must come first, so it goes with what precedes it: it has been
            // read already for the encoding, and expat reads UTF-8 whatever it says.
            for (std::size_t k = 0; k < i; ++k) {
                if (input.substr(k).starts_with(kByteOrderMark))
                    blank(k, k + kByteOrderMark.size());
            }
            if (declaration) {
                auto end = input.find("?>", i);
                if (end != std::string_view::npos) blank(i, end + 2);
            }
        }
        // Comments, processing instructions (the declaration among them) and white space may
        // come before the document type declaration.
        while (i < input.size()) {
            std::string_view rest = input.substr(i);
            std::size_t end = std::string_view::npos;
            if (is_xml_space(rest.front())) {
                ++i;
                continue;
            } else if (rest.starts_with("<!--")) {
                end = rest.find("-->", 4);
                if (end != std::string_view::npos) end += 3;
            } else if (rest.starts_with("<?")) {
                end = rest.find("?>", 2);
                if (end != std::string_view::npos) end += 2;
            } else {
                break;
            }
            if (end == std::string_view::npos) return;
            i += end;
        }
        std::string_view rest = input.substr(i);
        if (!rest.starts_with("<!DOCTYPE") || rest.size() < 10 || !is_xml_space(rest[9])) return;
        std::size_t end = 9;
        while (end < rest.size() && rest[end] != '>') {
            const char c = rest[end];
            // An internal subset is left to expat, which reports the declaration and stops.
            if (c == '[') return;
            if (c == '"' || c == '\'') {
                end = rest.find(c, end + 1);
                if (end == std::string_view::npos) return;
            }
            ++end;
        }
        if (end == rest.size()) return;
        std::string_view name = rest.substr(10, end - 10);
        while (!name.empty() && is_xml_space(name.front()))
            name.remove_prefix(1);
        std::size_t name_end = 0;
        while (name_end < name.size() && !is_xml_space(name[name_end]))
            ++name_end;
        records.push_back(
            Record{EventKind::DocumentType, store(name.substr(0, name_end)), {}, 0, 0, false});
        blank(i, i + end + 1);
    }

    Span store(std::string_view text) {
        Span span{arena.size(), text.size()};
        arena.append(text);
        return span;
    }

    // Hands `event` to the handler; stops expat when the handler answers false.
    void hand(const Event& event) {
        if (!(*handler)(event)) {
            stopped = true;
            XML_StopParser(parser, XML_FALSE);
        }
    }

    static void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
        auto* self = static_cast<Impl*>(data);
        if (self->handler) {
            // Expat may report the end of an empty element after the handler stopped it.
            if (self->stopped) return;
            self->handed_attributes.clear();
            for (const XML_Char** a = atts; *a; a += 2)
                self->handed_attributes.push_back(Attribute{a[0], a[1]});
            ++self->depth;
            self->root_seen = true;
            self->hand(Event{EventKind::StartElement, name, {}, self->handed_attributes, false});
            return;
        }
        Record record{EventKind::StartElement, self->store(name), {}, 0, 0};
        record.first_attribute = self->attribute_spans.size();
        for (const XML_Char** a = atts; *a; a += 2) {
            Span attr_name = self->store(a[0]);
            self->attribute_spans.emplace_back(attr_name, self->store(a[1]));
        }
        record.attribute_count = self->attribute_spans.size() - record.first_attribute;
        self->records.push_back(record);
        ++self->depth;
        self->root_seen = true;
    }

    static void on_end(void* data, const XML_Char* name) {
        auto* self = static_cast<Impl*>(data);
        if (self->handler && self->stopped) return;
        if (!self->handler)
            self->records.push_back(Record{EventKind::EndElement, self->store(name), {}, 0, 0});
        if (--self->depth == 0) {
            self->root_closed = true;
            self->after_root = static_cast<std::size_t>(XML_GetCurrentByteIndex(self->parser) +
                                                        XML_GetCurrentByteCount(self->parser));
        }
        if (self->handler) self->hand(Event{EventKind::EndElement, name, {}, {}, false});
    }

    static void on_text(void* data, const XML_Char* text, int length) {
        auto* self = static_cast<Impl*>(data);
        std::string_view piece(text, static_cast<std::size_t>(length));
        if (self->handler) {
            if (!self->stopped) self->hand(Event{EventKind::Text, {}, piece, {}, false});
            return;
        }
        // Expat hands text over in pieces (at references, line ends and buffer edges); a run of
        // pieces is one text event. The last record's text is always at the end of the arena.
        if (!self->records.empty() && self->records.back().kind == EventKind::Text) {
            self->arena.append(piece);
            self->records.back().text.length += piece.size();
            return;
        }
        self->records.push_back(Record{EventKind::Text, {}, self->store(piece), 0, 0});
    }

    static void on_doctype(void* data, const XML_Char* name, const XML_Char*, const XML_Char*,
                           int) {
        auto* self = static_cast<Impl*>(data);
        // Stop before the declaration's internal subset is read: nothing it declares is used.
        if (self->handler) {
            if (self->stopped) return;
            self->hand(Event{EventKind::DocumentType, name, {}, {}, true});
            if (!self->stopped) XML_StopParser(self->parser, XML_FALSE);
            return;
        }
        self->records.push_back(Record{EventKind::DocumentType, self->store(name), {}, 0, 0, true});
        XML_StopParser(self->parser, XML_FALSE);
    }

    // Reads the next piece of input. Text still running at the end of the last piece is kept, so
    // the text of the next piece joins it as one event. It stays where it is in the arena, which
    // the next piece's text is appended to: a run of text longer than a piece is not copied again
    // at every piece. What lies before it is dropped once it is no longer than the run, so the
    // arena holds at most twice the run and each byte of the run is moved at most once.
    void refill() {
        const bool carried = cursor < records.size();
        Record running{};
        if (carried) running = records.back();
        records.clear();
        attribute_spans.clear();
        cursor = 0;
        if (!carried) {
            arena.clear();
        } else {
            if (running.text.offset >= running.text.length) {
                arena.erase(0, running.text.offset);
                running.text.offset = 0;
            }
            records.push_back(running);
        }
        // The blanked prolog is read in place of the input's first bytes.
        const bool in_prolog = fed < prolog.size();
        const char* source = in_prolog ? prolog.data() : input.data();
        std::size_t length = std::min(kChunkSize, (in_prolog ? prolog.size() : input.size()) - fed);
        bool last = fed + length == input.size();
        XML_Status status = XML_Parse(parser, source + fed, static_cast<int>(length), last);
        fed += length;
        if (status == XML_STATUS_ERROR) {
            fail();
        } else if (last) {
            finished = true;
        }
    }

    // Ends the reading at expat's failure: an error, unless expat was stopped or found no root.
    void fail() {
        finished = true;
        XML_Error code = XML_GetErrorCode(parser);
        // A document without any element simply ends; the caller decides what that means.
        bool no_root = code == XML_ERROR_NO_ELEMENTS && !root_seen;
        if (code != XML_ERROR_ABORTED && !no_root) error = describe_failure(code);
    }

    // Hands the whole input to expat for read_events: the blanked prolog, then the rest in one
    // final call (in pieces only beyond what one call takes). Expat counts lines and columns at
    // the end of every call but a final one, a tenth of its time on a large feed.
    void read_whole() {
        constexpr std::size_t kMostPerCall = std::size_t{1} << 30;
        std::size_t done = 0;
        do {
            const bool in_prolog = done < prolog.size();
            const char* source = in_prolog ? prolog.data() : input.data();
            const std::size_t length =
                std::min(kMostPerCall, (in_prolog ? prolog.size() : input.size()) - done);
            const bool last = done + length == input.size();
            if (XML_Parse(parser, source + done, static_cast<int>(length), last) ==
                XML_STATUS_ERROR) {
                fail();
                return;
            }
            done += length;
        } while (done < input.size());
        finished = true;
    }

    ReadError describe_failure(XML_Error code) const {
        std::string where = fmt::format(" at line {}, column {}", XML_GetCurrentLineNumber(parser),
                                        XML_GetCurrentColumnNumber(parser) + 1);
        std::string message = XML_ErrorString(code) + where;
        switch (code) {
            case XML_ERROR_UNDEFINED_ENTITY:
                return {ReadErrorKind::UndefinedEntity, message};
            case XML_ERROR_BAD_CHAR_REF:
                return {ReadErrorKind::BadCharacterReference, message};
            case XML_ERROR_DUPLICATE_ATTRIBUTE:
                return {ReadErrorKind::DuplicateAttribute, message};
            default:
                break;
        }
        if (depth == 0) {
            if (auto kind = classify_outside_root()) return {*kind, message};
        }
        return {ReadErrorKind::Syntax, message};
    }

    // Expat refuses anything but comments, processing instructions and white space around the
    // root element without saying what it found; look at the first such thing ourselves.
    std::optional<ReadErrorKind> classify_outside_root() const {
        // A blanked prolog holds nothing but prolog.
        std::string_view rest = input.substr(root_closed ? after_root : prolog.size());
        while (!rest.empty()) {
            if (is_xml_space(rest.front())) {
                rest.remove_prefix(1);
            } else if (rest.starts_with("<!--") || rest.starts_with("<?")) {
                auto close = rest.find(rest[1] == '!' ? "-->" : "?>");
                if (close == std::string_view::npos) return std::nullopt;
                rest.remove_prefix(close + (rest[1] == '!' ? 3 : 2));
            } else if (rest.starts_with("<![CDATA[")) {
                return ReadErrorKind::TextOutsideRoot;
            } else if (rest.front() == '<') {
                if (rest.size() > 1 && is_name_start(rest[1]) && root_closed) {
                    return ReadErrorKind::ElementAfterRoot;
                }
                return std::nullopt;
            } else {
                return ReadErrorKind::TextOutsideRoot;
            }
        }
        return std::nullopt;
    }

    std::string_view view(Span span) const { return {arena.data() + span.offset, span.length}; }

    bool needs_input() const {
        if (cursor == records.size()) return true;
        return cursor + 1 == records.size() && records.back().kind == EventKind::Text && !finished;
    }

    base::Result<Event, ReadError> next() {
        while (needs_input()) {
            if (finished) {
                if (error) return *error;
                return Event{};
            }
            refill();
        }
        const Record& record = records[cursor++];
        attributes.clear();
        for (std::size_t i = 0; i < record.attribute_count; ++i) {
            const auto& [name, value] = attribute_spans[record.first_attribute + i];
            attributes.push_back(Attribute{view(name), view(value)});
        }
        return Event{record.kind, view(record.name), view(record.text), attributes,
                     record.internal_subset};
    }
};

PullReader::PullReader(std::string_view document) : impl_(std::make_unique<Impl>(document)) {}

namespace {

// The parser that read_events keeps on each thread between documents: expat copies each document
// into an input buffer of its own, and a new parser allocates it anew, which the system then
// maps page by page (a feed of 300 KB took a buffer of 512 KB). Documents larger than this leave
// no parser behind, so that a thread keeps no larger buffer.
constexpr std::size_t kKeptParserDocument = std::size_t{1} << 20;

struct KeptParser {
    XML_Parser parser = nullptr;
    KeptParser() = default;
    KeptParser(const KeptParser&) = delete;
    KeptParser& operator=(const KeptParser&) = delete;
    ~KeptParser() {
        if (parser) XML_ParserFree(parser);
    }
};

thread_local KeptParser kept_parser;

}  // namespace

base::Result<void, ReadError> read_events(std::string_view document,
                                          const std::function<bool(const Event&)>& on_event) {
    // Taken while in use: a handler that reads another document makes a parser of its own.
    PullReader::Impl impl(document, std::exchange(kept_parser.parser, nullptr));
    if (document.size() <= kKeptParserDocument) impl.keep_in = &kept_parser.parser;
    // A document type declaration the prolog held.
    for (const Record& record : impl.records) {
        if (!on_event(Event{record.kind, impl.view(record.name), {}, {}, record.internal_subset}))
            return base::Ok{};
    }
    impl.records.clear();
    impl.handler = &on_event;
    impl.read_whole();
    if (impl.stopped) return base::Ok{};
    if (impl.error) return std::move(*impl.error);
    on_event(Event{});
    return base::Ok{};
}
PullReader::~PullReader() = default;

base::Result<Event, ReadError> PullReader::next() {
    return impl_->next();
}

}  // namespace quillora::feed::xml
