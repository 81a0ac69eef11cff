#pragma once

// The first pass over show notes: text, start tags and end tags, with comments, scripts and
// styles dropped and entities decoded.

#include <optional>
#include <string>
#include <string_view>

namespace quillora::feed::notes {

enum class TokenKind { Text, StartTag, EndTag };

// One token; views point into the notes or into the tokenizer's own buffers and stay valid
// until the next token.
struct Token {
    TokenKind kind;
    std::string_view text;                 // decoded text of a text token
    std::string_view name;                 // lower-case tag name
    std::optional<std::string_view> href;  // raw href of an "a" start tag
};

// Decodes the entities of one text segment: eleven HTML entities first, then XML's predefined
// entities and character references; when the XML step fails, the segment keeps the form of the
// first step. Appends the result to `out`.
void decode_entities(std::string_view segment, std::string& out);

class Tokenizer {
  public:
    explicit Tokenizer(std::string_view notes) : notes_(notes) {}

    // The next token, or nothing at the end (an unclosed comment or tag also ends the notes).
    std::optional<Token> next();

  private:
    std::optional<Token> text_token(std::string_view segment);

    std::string_view notes_;
    std::size_t pos_ = 0;
    std::string_view skipping_;  // "script" or "style" while such an element is dropped
    std::string name_;
    std::string decoded_;
};

}  // namespace quillora::feed::notes
