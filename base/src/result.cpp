/*
 * Builds an error's text from its contexts, last stored first, followed by the message.
 */
#include "quillora/base/result.hpp"

namespace quillora::base {

std::string Error::to_string() const {
    std::string text;
    for (auto phrase = contexts_.rbegin(); phrase != contexts_.rend(); ++phrase) {
        text += *phrase;
        text += ": ";
    }
    text += message_;
    return text;
}

}  // namespace quillora::base
