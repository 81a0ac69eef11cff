#include "quillora/feed/xml_reader.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "quillora/base/ascii.hpp"

namespace quillora::feed::xml {

namespace {

// Input is handed to expat in pieces of this size, so the events of one piece are all that is
// ever held at once.
constexpr std::size_t kChunkSize = 64 * 1024;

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
    XML_Parser parser = nullptr;

    // Events of the piece being read, their strings in one arena.
    std::vector<Record> records;
    std::vector<std::pair<Span, Span>> attribute_spans;
    std::string arena;
    std::size_t cursor = 0;
    std::vector<Attribute> attributes;  // the views of the event last returned

    bool finished = false;
    std::optional<ReadError> error;

    // Where the text outside the root element starts, for telling what a late failure was about.
    int depth = 0;
    bool root_seen = false;
    bool root_closed = false;
    std::size_t after_root = 0;

    explicit Impl(std::string_view document) : input(document) {
        if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
        // Naming UTF-8 here overrides whatever encoding the document declares.
        parser = XML_ParserCreate("UTF-8");
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &Impl::on_start, &Impl::on_end);
        XML_SetCharacterDataHandler(parser, &Impl::on_text);
        XML_SetStartDoctypeDeclHandler(parser, &Impl::on_doctype);
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~Impl() { XML_ParserFree(parser); }

    Span store(std::string_view text) {
        Span span{arena.size(), text.size()};
        arena.append(text);
        return span;
    }

    static void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
        auto* self = static_cast<Impl*>(data);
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
        self->records.push_back(Record{EventKind::EndElement, self->store(name), {}, 0, 0});
        if (--self->depth == 0) {
            self->root_closed = true;
            self->after_root = static_cast<std::size_t>(XML_GetCurrentByteIndex(self->parser) +
                                                        XML_GetCurrentByteCount(self->parser));
        }
    }

    static void on_text(void* data, const XML_Char* text, int length) {
        auto* self = static_cast<Impl*>(data);
        std::string_view piece(text, static_cast<std::size_t>(length));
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
        self->records.push_back(Record{EventKind::DocumentType, self->store(name), {}, 0, 0});
        // Stop before the declaration's internal subset is read: nothing it declares is used.
        XML_StopParser(self->parser, XML_FALSE);
    }

    // Reads the next piece of input. Text still running at the end of the last piece is kept, so
    // the text of the next piece joins it as one event.
    void refill() {
        std::string carried;
        if (cursor < records.size()) carried = view(records.back().text);
        records.clear();
        attribute_spans.clear();
        arena.clear();
        cursor = 0;
        if (!carried.empty()) records.push_back(Record{EventKind::Text, {}, store(carried), 0, 0});
        std::size_t length = std::min(kChunkSize, input.size() - fed);
        bool last = fed + length == input.size();
        XML_Status status = XML_Parse(parser, input.data() + fed, static_cast<int>(length), last);
        fed += length;
        if (status == XML_STATUS_ERROR) {
            finished = true;
            XML_Error code = XML_GetErrorCode(parser);
            // A document without any element simply ends; the caller decides what that means.
            bool no_root = code == XML_ERROR_NO_ELEMENTS && !root_seen;
            if (code != XML_ERROR_ABORTED && !no_root) error = describe_failure(code);
        } else if (last) {
            finished = true;
        }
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
        std::string_view rest = input.substr(root_closed ? after_root : 0);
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
        return Event{record.kind, view(record.name), view(record.text), attributes};
    }
};

PullReader::PullReader(std::string_view document) : impl_(std::make_unique<Impl>(document)) {}
PullReader::~PullReader() = default;

base::Result<Event, ReadError> PullReader::next() {
    return impl_->next();
}

}  // namespace quillora::feed::xml
