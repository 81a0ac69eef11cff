#include "outbox/state_text.hpp"

#include <iterator>

#include "quillora/sync/state_json.hpp"

namespace quillora::core {
namespace {

// Where the episodes array opens in the state's text. Texts inside the JSON escape their
// quotation marks, so this can only be the state's own member.
constexpr std::string_view kEpisodesOpen = ",\"episodes\":[";
constexpr std::string_view kQueueAfterEpisodes = "],\"queue\":";

// One episode's [key, value] pair, cut from the text of a state that holds only that episode, so
// that it is exactly what the state writer writes for it.
std::string pair_text(const sync::EpisodeKey& key, const sync::EpisodeState& value) {
    sync::State one;
    one.episodes.emplace(key, value);
    const std::string text = sync::write_state_json(one);
    const std::size_t begin = text.find(kEpisodesOpen) + kEpisodesOpen.size();
    const std::size_t end = text.rfind(kQueueAfterEpisodes);
    return text.substr(begin, end - begin);
}

// The end of the compact JSON array or object that starts at `pos`.
std::size_t skip_composite(std::string_view text, std::size_t pos) {
    int depth = 0;
    bool in_string = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (in_string) {
            if (c == '\\') {
                ++pos;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
            return pos + 1;
        }
    }
    return pos;
}

// Lends a state without its episodes for as long as it lives.
class EpisodesAside {
  public:
    explicit EpisodesAside(sync::State& state) : state_(state) {
        std::swap(episodes_, state.episodes);
    }
    ~EpisodesAside() { std::swap(episodes_, state_.episodes); }
    EpisodesAside(const EpisodesAside&) = delete;
    EpisodesAside& operator=(const EpisodesAside&) = delete;

  private:
    sync::State& state_;
    decltype(sync::State::episodes) episodes_;
};

}  // namespace

EpisodeScope EpisodeScope::of(const sync::OpKind& kind) {
    using K = sync::OpKind;
    return std::visit(
        [](const auto& change) -> EpisodeScope {
            using T = std::decay_t<decltype(change)>;
            if constexpr (std::is_same_v<T, K::SetSaved> || std::is_same_v<T, K::SetCurrent> ||
                          std::is_same_v<T, K::SetPlayed> || std::is_same_v<T, K::Checkpoint>) {
                return {One{change.episode}};
            } else if constexpr (std::is_same_v<T, K::Unsubscribe>) {
                return {Show{change.show}};
            } else {
                return {None{}};
            }
        },
        kind.change);
}

void StateText::clear() {
    text_.clear();
    pair_starts_.clear();
    episodes_begin_ = episodes_end_ = 0;
}

void StateText::assign(sync::State& state) {
    text_ = sync::write_state_json(state);
    pair_starts_.clear();
    pair_starts_.reserve(state.episodes.size());
    std::size_t pos = text_.find(kEpisodesOpen) + kEpisodesOpen.size();
    episodes_begin_ = pos;
    if (text_[pos] != ']') {
        while (true) {
            pair_starts_.push_back(pos);
            pos = skip_composite(text_, pos);
            if (text_[pos] != ',') break;
            ++pos;
        }
    }
    episodes_end_ = pos;
}

void StateText::write_shell(sync::State& state, std::string& head, std::string& tail) {
    std::string shell;
    {
        EpisodesAside aside(state);
        shell = sync::write_state_json(state);
    }
    const std::size_t open = shell.find(kEpisodesOpen) + kEpisodesOpen.size();
    head = shell.substr(0, open);
    tail = shell.substr(open);  // from the closing bracket of the empty array
}

std::size_t StateText::pair_end(std::size_t index) const {
    return index + 1 < pair_starts_.size() ? pair_starts_[index + 1] - 1 : episodes_end_;
}

// The text is changed in place, within its capacity: the tail behind the episodes, then the
// changed pairs, then the head before them, each moving only the bytes that follow it.
void StateText::splice(sync::State& state, std::size_t at, std::size_t count,
                       const std::optional<std::string>& replacement) {
    std::string head;
    std::string tail;
    write_shell(state, head, tail);
    text_.replace(episodes_end_, std::string::npos, tail);

    // The bytes [from, to) that give way to `insert`, commas included.
    const std::size_t n = pair_starts_.size();
    std::size_t from = episodes_begin_;
    std::size_t to = episodes_begin_;
    std::string insert;
    std::size_t new_start = 0;  // of the replacement pair, when there is one
    if (replacement && count == 1) {
        from = pair_starts_[at];
        to = pair_end(at);
        insert = *replacement;
        new_start = from;
    } else if (replacement) {  // a new pair
        if (at < n) {
            from = to = pair_starts_[at];
            insert = *replacement + ",";
            new_start = from;
        } else {
            from = to = episodes_end_;
            insert = (n > 0 ? "," : "") + *replacement;
            new_start = from + (n > 0 ? 1 : 0);
        }
    } else if (count > 0) {  // pairs removed
        if (at + count < n) {
            from = pair_starts_[at];
            to = pair_starts_[at + count];
        } else {
            from = at > 0 ? pair_end(at - 1) : episodes_begin_;
            to = episodes_end_;
        }
    }
    text_.replace(from, to - from, insert);

    // Offsets behind the change move by its growth; sizes wrap around when it shrinks.
    const std::size_t grown = insert.size() - (to - from);
    std::vector<std::size_t> starts;
    starts.reserve(state.episodes.size());
    starts.insert(starts.end(), pair_starts_.begin(),
                  pair_starts_.begin() + static_cast<std::ptrdiff_t>(at));
    if (replacement) starts.push_back(new_start);
    for (std::size_t i = at + count; i < n; ++i)
        starts.push_back(pair_starts_[i] + grown);
    episodes_end_ += grown;

    const std::size_t head_grown = head.size() - episodes_begin_;
    text_.replace(0, episodes_begin_, head);
    for (std::size_t& offset : starts)
        offset += head_grown;
    episodes_begin_ += head_grown;
    episodes_end_ += head_grown;
    pair_starts_ = std::move(starts);
}

void StateText::update(sync::State& state, const EpisodeScope& changed) {
    if (text_.empty()) return assign(state);
    const std::size_t before = pair_starts_.size();
    const std::size_t after = state.episodes.size();
    const auto index_of = [&](auto it) {
        return static_cast<std::size_t>(std::distance(state.episodes.begin(), it));
    };
    std::visit(
        [&](const auto& scope) {
            using T = std::decay_t<decltype(scope)>;
            if constexpr (std::is_same_v<T, EpisodeScope::One>) {
                const auto it = state.episodes.find(scope.episode);
                if (it == state.episodes.end()) {
                    if (after != before) return assign(state);
                    return splice(state, 0, 0, std::nullopt);
                }
                if (after != before && after != before + 1) return assign(state);
                // Added when there is one pair more, else changed in place.
                splice(state, index_of(it), after - before == 1 ? 0 : 1,
                       pair_text(it->first, it->second));
            } else if constexpr (std::is_same_v<T, EpisodeScope::Show>) {
                if (after > before) return assign(state);
                const auto first = state.episodes.lower_bound(sync::EpisodeKey{scope.show, {}});
                splice(state, index_of(first), before - after, std::nullopt);
            } else {
                if (after != before) return assign(state);
                splice(state, 0, 0, std::nullopt);
            }
        },
        changed.scope);
}

}  // namespace quillora::core
