// The listed episodes, show by show, with their index by id and their list order.

#include "quillora/desktop/listed_episodes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "quillora/base/permute.hpp"
#include "quillora/ui/turn_trace.hpp"

namespace quillora::desktop {

bool listed_before(const core::EpisodeListing& a, const core::EpisodeListing& b) {
    if (a.published_at != b.published_at)
        return a.published_at && (!b.published_at || *a.published_at > *b.published_at);
    return a.store_row > b.store_row;
}

ListedEpisodes::Entry::Entry(const Episode& e, std::uint32_t show_number)
    : episode(&e), store_row(e.store_row), show(show_number), dated(e.published_at.has_value()) {
    if (!dated) return;
    std::array<char, kDateBytes> bytes{};
    std::memcpy(bytes.data(), e.published_at->data(),
                std::min(bytes.size(), e.published_at->size()));
    for (std::size_t word = 0; word < date.size(); ++word) {
        std::uint64_t value;
        std::memcpy(&value, bytes.data() + word * 8, sizeof value);
        if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
        date[word] = value;
    }
}

bool ListedEpisodes::Entry::before(const Entry& other) const {
    if (dated != other.dated) return dated;
    if (dated) {
        for (std::size_t word = 0; word < date.size(); ++word) {
            if (date[word] != other.date[word]) return date[word] > other.date[word];
        }
        if (episode->published_at->size() > kDateBytes ||
            other.episode->published_at->size() > kDateBytes) {
            if (*episode->published_at != *other.episode->published_at)
                return *episode->published_at > *other.episode->published_at;
        }
    }
    return store_row > other.store_row;
}

ListedEpisodes::ListedEpisodes(std::vector<Episode> in_list_order) {
    // Each episode's block and its place there, in list order: the blocks grow while they are
    // filled, so the pointers are taken once they are full.
    std::vector<std::pair<Show*, std::size_t>> places;
    places.reserve(in_list_order.size());
    for (Episode& episode : in_list_order) {
        auto [found, added] = shows_.try_emplace(episode.subscription_id);
        Show& show = found->second;
        if (added) show.number = next_number_++;
        places.emplace_back(&show, show.episodes.size());
        show.episodes.push_back(std::move(episode));
    }
    entries_.reserve(places.size());
    for (const auto& [show, index] : places)
        entries_.emplace_back(show->episodes[index], show->number);
    by_id_.reserve(entries_.size());
    for (auto& [show_id, show] : shows_)
        index_show(show_id, show);
}

void ListedEpisodes::Gathering::expect(std::string_view show_id, std::size_t episodes) {
    shows_[std::string(show_id)].reserve(episodes);
}

void ListedEpisodes::Gathering::add(Episode episode) {
    // The show id is read before the episode moves.
    std::vector<Episode>& block = shows_[episode.subscription_id];
    block.push_back(std::move(episode));
}

void ListedEpisodes::Gathering::put_in_list_order(std::vector<Episode>& episodes) {
    // The records are large and their times are compared as text: their entries are sorted
    // instead, and each record then moves once, to its place, through one record held aside
    // per cycle of the order. A block that comes in order (a feed stored newest first) moves
    // nothing.
    std::vector<Entry> order;
    order.reserve(episodes.size());
    for (const Episode& episode : episodes)
        order.emplace_back(episode, 0);
    const auto before = [](const Entry& a, const Entry& b) { return a.before(b); };
    if (std::is_sorted(order.begin(), order.end(), before)) return;
    // Stored oldest first, as many feeds list their items: turned round.
    if (std::is_sorted(order.rbegin(), order.rend(), before)) {
        std::reverse(episodes.begin(), episodes.end());
        return;
    }
    std::sort(order.begin(), order.end(), before);
    // The record for place i is episodes[from[i]].
    std::vector<std::size_t> from(order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        from[i] = static_cast<std::size_t>(order[i].episode - episodes.data());
    order.clear();
    order.shrink_to_fit();
    base::move_to_places(episodes, std::move(from));
}

ListedEpisodes ListedEpisodes::Gathering::finish() && {
    ListedEpisodes list;
    std::size_t total = 0;
    for (auto& [show_id, episodes] : shows_) {
        // Each block is sorted and fitted to its size where it is: a few hundred records at a
        // time move, never the whole library. A block made room for ahead fits as it is; a show
        // made room for that brought no episode is not listed.
        if (episodes.empty()) continue;
        put_in_list_order(episodes);
        episodes.shrink_to_fit();
        total += episodes.size();
        Show& show = list.shows_[show_id];
        show.number = list.next_number_++;
        show.episodes = std::move(episodes);
    }
    shows_.clear();
    // Each show's entries come in list order: the order of the whole list is their merge, in
    // rounds that each merge neighbouring runs in pairs, so that each entry is compared about
    // once per round, as many rounds as halvings of the number of shows.
    list.entries_.reserve(total);
    std::vector<std::size_t> runs{0};
    for (const auto& [show_id, show] : list.shows_) {
        for (const Episode& episode : show.episodes)
            list.entries_.emplace_back(episode, show.number);
        runs.push_back(list.entries_.size());
    }
    const auto before = [](const Entry& a, const Entry& b) { return a.before(b); };
    const auto at = [&](std::size_t place) {
        return list.entries_.begin() + static_cast<std::ptrdiff_t>(place);
    };
    while (runs.size() > 2) {
        std::vector<std::size_t> merged{0};
        std::size_t run = 0;
        for (; run + 2 < runs.size(); run += 2) {
            std::inplace_merge(at(runs[run]), at(runs[run + 1]), at(runs[run + 2]), before);
            merged.push_back(runs[run + 2]);
        }
        // An odd run at the end waits for the next round.
        if (run + 1 < runs.size()) merged.push_back(runs.back());
        runs = std::move(merged);
    }
    list.by_id_.reserve(total);
    for (auto& [show_id, show] : list.shows_)
        list.index_show(show_id, show);
    return list;
}

std::uint64_t ListedEpisodes::Index::hash(std::string_view id) {
    return static_cast<std::uint64_t>(std::hash<std::string_view>{}(id));
}

core::EpisodeListing* ListedEpisodes::Index::find(std::string_view id) const {
    if (size_ == 0) return nullptr;
    const std::uint64_t h = hash(id);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = home(h);; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (!slot.episode) return nullptr;
        if (slot.hash == h && slot.episode->id == id) return slot.episode;
    }
}

void ListedEpisodes::Index::insert(std::uint64_t hash, Episode* episode) {
    reserve(size_ + 1);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = home(hash);; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (!slot.episode) {
            slot = {hash, episode};
            ++size_;
            return;
        }
        if (slot.hash == hash && slot.episode->id == episode->id) return;
    }
}

void ListedEpisodes::Index::erase(const Episode* episode) {
    if (size_ == 0) return;
    const std::uint64_t h = hash(episode->id);
    const std::size_t mask = slots_.size() - 1;
    std::size_t gap = home(h);
    while (slots_[gap].episode != episode) {
        if (!slots_[gap].episode) return;
        gap = (gap + 1) & mask;
    }
    // The slots after the gap that probing would no longer reach move back into it: each one
    // whose home does not lie after the gap, up to itself.
    for (std::size_t at = (gap + 1) & mask; slots_[at].episode; at = (at + 1) & mask) {
        const std::size_t own = home(slots_[at].hash);
        const bool reached = gap < at ? (gap < own && own <= at) : (gap < own || own <= at);
        if (reached) continue;
        slots_[gap] = slots_[at];
        gap = at;
    }
    slots_[gap] = {};
    --size_;
}

void ListedEpisodes::Index::reserve(std::size_t count) {
    // At most half full, so that probes stay short.
    if (2 * count <= slots_.size()) return;
    std::size_t capacity = 16;
    unsigned bits = 4;
    while (capacity < 2 * count) {
        capacity *= 2;
        ++bits;
    }
    if (capacity <= slots_.size()) return;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    shift_ = 64 - bits;
    const std::size_t mask = capacity - 1;
    for (const Slot& slot : old) {
        if (!slot.episode) continue;
        std::size_t at = home(slot.hash);
        while (slots_[at].episode)
            at = (at + 1) & mask;
        slots_[at] = slot;
    }
}

void ListedEpisodes::Index::clear() {
    slots_.clear();
    size_ = 0;
    shift_ = 64;
}

const core::EpisodeListing* ListedEpisodes::find(std::string_view id) const {
    return by_id_.find(id);
}

const std::vector<core::EpisodeListing>& ListedEpisodes::of_show(const std::string& show_id) const {
    static const std::vector<Episode> none;
    const auto found = shows_.find(show_id);
    return found == shows_.end() ? none : found->second.episodes;
}

void ListedEpisodes::index_show(const std::string& show_id, Show& show) {
    const std::string* newest = nullptr;
    for (Episode& episode : show.episodes) {
        by_id_.insert(Index::hash(episode.id), &episode);
        if (episode.published_at && (!newest || *episode.published_at > *newest))
            newest = &*episode.published_at;
    }
    tally_show(show_id, show.episodes.size(), newest);
}

void ListedEpisodes::tally_show(const std::string& show_id, std::size_t episodes,
                                const std::string* newest) {
    counts_[show_id] = episodes;
    if (newest) {
        newest_[show_id] = *newest;
    } else {
        newest_.erase(show_id);
    }
}

void ListedEpisodes::unindex_show(const std::string& show_id, const Show& show) {
    for (const Episode& episode : show.episodes)
        by_id_.erase(&episode);
    counts_.erase(show_id);
    newest_.erase(show_id);
}

void ListedEpisodes::Arrivals::add_show(const std::string& show_id, std::vector<Episode> episodes) {
    const auto [at, added] = shows_.try_emplace(show_id, blocks_.size());
    if (!added) return;
    const auto number = static_cast<std::uint32_t>(at->second);
    // The block's episodes stay where they are from here on, wherever the block goes.
    Block& block = blocks_.emplace_back();
    block.show_id = show_id;
    block.episodes = std::move(episodes);
    ids_.reserve(ids_.size() + block.episodes.size());
    entries_.reserve(entries_.size() + block.episodes.size());
    for (Episode& episode : block.episodes) {
        ids_.emplace_back(Index::hash(episode.id), &episode);
        if (episode.published_at && (!block.newest || *episode.published_at > *block.newest))
            block.newest = &*episode.published_at;
        entries_.emplace_back(episode, number);
    }
}

void ListedEpisodes::Arrivals::order() {
    const auto before = [](const Entry& a, const Entry& b) { return a.before(b); };
    const auto added = entries_.begin() + static_cast<std::ptrdiff_t>(ordered_);
    std::stable_sort(added, entries_.end(), before);
    std::inplace_merge(entries_.begin(), added, entries_.end(), before);
    const auto by_hash = [](const auto& a, const auto& b) { return a.first < b.first; };
    const auto added_ids = ids_.begin() + static_cast<std::ptrdiff_t>(ordered_ids_);
    std::sort(added_ids, ids_.end(), by_hash);
    std::inplace_merge(ids_.begin(), added_ids, ids_.end(), by_hash);
    ordered_ = entries_.size();
    ordered_ids_ = ids_.size();
}

std::vector<std::vector<core::EpisodeListing>> ListedEpisodes::replace_shows(
    std::map<std::string, std::vector<Episode>> shows) {
    Arrivals arrivals;
    for (auto& [show_id, episodes] : shows)
        arrivals.add_show(show_id, std::move(episodes));
    return replace_shows(std::move(arrivals));
}

std::vector<std::vector<core::EpisodeListing>> ListedEpisodes::replace_shows(Arrivals arrivals) {
    std::optional<ui::turn_trace::Scope> step(std::in_place, "order the arrivals");
    arrivals.order();
    step.emplace("the leaving shows");
    std::vector<std::vector<Episode>> replaced;
    // The places of the shows that had episodes leave the order in one pass.
    std::vector<bool> leaving(next_number_, false);
    bool any_leaving = false;
    for (const Arrivals::Block& block : arrivals.blocks_) {
        const auto found = shows_.find(block.show_id);
        if (found == shows_.end()) continue;
        leaving[found->second.number] = true;
        any_leaving = true;
    }
    if (any_leaving) {
        std::erase_if(entries_, [&](const Entry& entry) { return leaving[entry.show]; });
    }

    // Each block takes its show's place; the arriving entries learn the number of their show.
    step.emplace("the blocks");
    std::vector<std::uint32_t> numbers(arrivals.blocks_.size(), 0);
    for (std::size_t b = 0; b < arrivals.blocks_.size(); ++b) {
        Arrivals::Block& block = arrivals.blocks_[b];
        auto found = shows_.find(block.show_id);
        if (found != shows_.end()) {
            unindex_show(block.show_id, found->second);
            replaced.push_back(std::move(found->second.episodes));
            if (block.episodes.empty()) {
                shows_.erase(found);
                continue;
            }
        } else {
            if (block.episodes.empty()) continue;
            found = shows_.try_emplace(block.show_id).first;
            found->second.number = next_number_++;
        }
        // Moving the block keeps its episodes, and so the index entries and the newest time
        // that point into it.
        found->second.episodes = std::move(block.episodes);
        numbers[b] = found->second.number;
        tally_show(block.show_id, found->second.episodes.size(), block.newest);
    }
    // The ids' hashes were taken with the arrivals, and come in increasing order: they fill the
    // index front to back.
    step.emplace("the index");
    by_id_.reserve(by_id_.size() + arrivals.ids_.size());
    for (const auto& [hash, episode] : arrivals.ids_)
        by_id_.insert(hash, episode);
    std::vector<Entry>& incoming = arrivals.entries_;
    for (Entry& entry : incoming)
        entry.show = numbers[entry.show];

    // Merged from the back into the order's own storage. The listed places that go after an
    // arriving episode are a tail of what is left of the order, and move as one block. The tail
    // is found by steps that double back from its end, then by halving between the last two:
    // arrivals spread over the list are found near the end left, in memory just touched, rather
    // than by halving the whole list each time.
    step.emplace("merge the order");
    auto listed = static_cast<std::ptrdiff_t>(entries_.size());
    entries_.resize(entries_.size() + incoming.size());
    auto place = entries_.end();
    for (auto arriving = incoming.rbegin(); arriving != incoming.rend(); ++arriving) {
        const auto stays_before = [&](const Entry& entry) { return !arriving->before(entry); };
        // The tail begins within [low, high).
        std::ptrdiff_t low = 0, high = listed;
        for (std::ptrdiff_t step = 1;; step *= 2) {
            const std::ptrdiff_t probe = listed - step;
            if (probe < 0) break;
            if (stays_before(entries_[static_cast<std::size_t>(probe)])) {
                low = probe + 1;
                break;
            }
            high = probe;
        }
        const auto after =
            std::partition_point(entries_.begin() + low, entries_.begin() + high, stays_before);
        place = std::move_backward(after, entries_.begin() + listed, place);
        listed = after - entries_.begin();
        *--place = *arriving;
    }
    return replaced;
}

void ListedEpisodes::clear() {
    entries_.clear();
    by_id_.clear();
    shows_.clear();
    counts_.clear();
    newest_.clear();
    next_number_ = 0;
}

bool operator==(const ListedEpisodes& listed, const std::vector<core::EpisodeListing>& episodes) {
    return std::equal(listed.begin(), listed.end(), episodes.begin(), episodes.end());
}

}  // namespace quillora::desktop
