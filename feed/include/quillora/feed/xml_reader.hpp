#pragma once

// An XML pull reader over expat. The caller asks for one event at a time: start and end tags,
// text (character data, CDATA and resolved references merged), a document type declaration and
// the end of input. Comments, processing instructions and the XML declaration are skipped.
// read_events reads the same events in one pass, handing each to the caller as it is read.
//
// The reader takes no risks with outside documents: input is always read as UTF-8 whatever the
// declaration says, and only the five predefined entities and character references are resolved.
// A document type declaration without an internal subset (a bare name, or the public identifier
// of an old RSS version) is reported and then skipped unread: the XML parser never sees it, so it
// loads nothing from the network and no entity it might name becomes acceptable. Reading stops
// at a declaration with an internal subset, so nothing in it is ever declared or expanded.
// Namespace prefixes are left to the caller.
//
// White space and byte-order marks before the XML declaration, which some servers put there,
// are skipped.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::feed::xml {

enum class EventKind { StartElement, EndElement, Text, DocumentType, EndOfInput };

struct Attribute {
    std::string_view name;   // as written, prefix included
    std::string_view value;  // references resolved
};

// One event. Its views stay valid until the next call of PullReader::next.
struct Event {
    EventKind kind = EventKind::EndOfInput;
    std::string_view name;                  // element name as written (start and end tags)
    std::string_view text;                  // Text
    std::span<const Attribute> attributes;  // StartElement, in document order
    // DocumentType: whether reading stops here (the declaration has an internal subset, or the
    // reader could not find where it ends).
    bool internal_subset = false;

    // The value of the first attribute whose local name (the part after the first ":", or the
    // whole name) is `local_name`.
    std::optional<std::string_view> attribute(std::string_view local_name) const;
};

enum class ReadErrorKind {
    Syntax,
    UndefinedEntity,        // a named entity other than the five predefined ones
    BadCharacterReference,  // a reference to a character XML does not allow
    DuplicateAttribute,
    TextOutsideRoot,   // text before or after the root element
    ElementAfterRoot,  // a second root element
};

struct ReadError {
    ReadErrorKind kind;
    std::string message;  // what is wrong and where ("duplicate attribute at line 3, column 14")
};

class PullReader {
  public:
    // Reads `document`, which must outlive the reader.
    explicit PullReader(std::string_view document);
    ~PullReader();
    PullReader(const PullReader&) = delete;
    PullReader& operator=(const PullReader&) = delete;

    // The next event. After EndOfInput or an error, every further call gives the same answer.
    base::Result<Event, ReadError> next();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;

    friend base::Result<void, ReadError> read_events(
        std::string_view document, const std::function<bool(const Event&)>& on_event);
};

// Reads `document` as PullReader does, handing each event to `on_event` as it is read, up to
// EndOfInput, an error, or `on_event` answering false (reading stops there). The events are those
// of PullReader in the same order, except that a run of text may come as several Text events in
// a row, whose texts together are PullReader's one event. An event's views are valid during its
// call only. Returns the error when the document is not well-formed (after the events before it),
// else nothing. Cheaper than pulling: expat reads the document in one call, which spares it
// counting lines and columns at every piece, and no event is copied.
base::Result<void, ReadError> read_events(std::string_view document,
                                          const std::function<bool(const Event&)>& on_event);

}  // namespace quillora::feed::xml
