// The XML pull reader: every document gives events up to its end or an error, and then the same
// answer again.

#include "quillora/feed/xml_reader.hpp"

#include "support.hpp"

namespace xml = quillora::feed::xml;
using quillora::fuzz::require;

// Pulls events from one reader over the fuzzed bytes until an error or the end of input, counting
// the elements still open. The reader itself must keep start and end tags balanced: for
// `<a><b></b></a>` the count runs 1, 2, 1, 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    xml::PullReader reader(quillora::fuzz::text_of(data, size));
    std::size_t depth = 0;
    for (;;) {
        auto event = reader.next();
        if (!event) {
            // Depth is not checked here, since an error may come while elements are still open.
            require(!reader.next(), "an error is given again");
            break;
        }
        switch (event->kind) {
            case xml::EventKind::StartElement:
                ++depth;
                (void)event->attribute("href");
                for (const xml::Attribute& attribute : event->attributes)
                    require(!attribute.name.empty(), "an attribute has a name");
                break;
            case xml::EventKind::EndElement:
                // Checked before the decrement, because the unsigned count would wrap at zero.
                require(depth > 0, "an end tag closes an open element");
                --depth;
                break;
            case xml::EventKind::Text:
            case xml::EventKind::DocumentType:
                break;
            case xml::EventKind::EndOfInput: {
                require(depth == 0, "the input ends with every element closed");
                auto again = reader.next();
                require(again && again->kind == xml::EventKind::EndOfInput,
                        "the end of input is given again");
                // Returns directly, as a `break` would leave only the switch and the loop would go
                // on.
                return 0;
            }
        }
    }
    return 0;
}
