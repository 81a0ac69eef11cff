#pragma once

// The stored text of the merged state, kept up to date piece by piece. A large library's state
// text runs to megabytes, almost all of it the episodes array, while one operation changes at most
// the episode it names (or, for an unsubscribe, removes its show's episodes). StateText keeps the
// canonical text together with where each episode's [key, value] pair lies in it, so that after an
// operation only the rest of the state and the changed pairs are written again. The result is
// always byte for byte the text of sync::write_state_json.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillora/sync/op.hpp"
#include "quillora/sync/state.hpp"

namespace quillora::core {

// Which episodes of the state an operation may have changed.
struct EpisodeScope {
    struct None {};
    // The named episode may have been added or changed.
    struct One {
        sync::EpisodeKey episode;
    };
    // Episodes of the show may have been removed, and nothing else among the episodes changed.
    struct Show {
        sync::ShowKey show;
    };
    std::variant<None, One, Show> scope;

    // What State::apply can change among the episodes for an operation of this kind.
    static EpisodeScope of(const sync::OpKind& kind);
};

class StateText {
  public:
    // Writes the whole text of `state`.
    void assign(sync::State& state);
    // The text of `state`, which differs from the state of the current text at most in its
    // non-episode members and in the episodes of `changed`. Falls back to assign when the
    // episodes do not line up with that.
    void update(sync::State& state, const EpisodeScope& changed);

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    void clear();

  private:
    // Writes every member but the episodes into `head` and `tail`, around the episodes array.
    static void write_shell(sync::State& state, std::string& head, std::string& tail);
    // Rebuilds the text from the new shell and the pairs of the old text, with `count` pairs from
    // index `at` replaced by `replacement` (absent: removed).
    void splice(sync::State& state, std::size_t at, std::size_t count,
                const std::optional<std::string>& replacement);
    std::size_t pair_end(std::size_t index) const;

    std::string text_;
    std::size_t episodes_begin_ = 0;  // first byte inside the episodes array
    std::size_t episodes_end_ = 0;    // its closing bracket
    std::vector<std::size_t> pair_starts_;
};

}  // namespace quillora::core
