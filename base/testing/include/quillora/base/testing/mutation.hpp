#pragma once

// The seeded text mutator of the readers' mutation tests: a few random edits that reach a
// reader's corners (stray bytes, tokens of its syntax, cut and repeated stretches).

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace quillora::base::testing {

// Replaces a byte, inserts one of `tokens`, deletes or repeats a stretch, or cuts the rest; one to
// four edits. Repeating a stretch makes duplicates, deeper nesting and longer texts.
inline std::string mutate(std::string text, const std::vector<std::string>& tokens,
                          std::mt19937_64& random) {
    const auto pick = [&](std::size_t bound) {
        return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
    };
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
        const std::size_t at = pick(text.size() + 1);
        switch (pick(5)) {
            case 0:
                if (at < text.size()) text[at] = static_cast<char>(pick(256));
                break;
            case 1:
                if (!tokens.empty()) text.insert(at, tokens[pick(tokens.size())]);
                break;
            case 2:
                text.erase(at, pick(64));
                break;
            case 3:
                text.insert(at, text.substr(pick(text.size() + 1), pick(256)));
                break;
            default:
                text.resize(at);
                break;
        }
    }
    return text;
}

}  // namespace quillora::base::testing
