// The listed episodes, show by show, with their index by id and their list order.

#include "quillora/desktop/listed_episodes.hpp"

#include <algorithm>
#include <utility>

namespace quillora::desktop {

bool listed_before(const core::EpisodeListing& a, const core::EpisodeListing& b) {
    if (a.published_at != b.published_at)
        return a.published_at && (!b.published_at || *a.published_at > *b.published_at);
    return a.store_row > b.store_row;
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
        entries_.push_back({&show->episodes[index], show->number});
    by_id_.reserve(entries_.size());
    for (auto& [show_id, show] : shows_)
        index_show(show_id, show);
}

const core::EpisodeListing* ListedEpisodes::find(std::string_view id) const {
    const auto found = by_id_.find(id);
    return found == by_id_.end() ? nullptr : found->second;
}

const std::vector<core::EpisodeListing>& ListedEpisodes::of_show(const std::string& show_id) const {
    static const std::vector<Episode> none;
    const auto found = shows_.find(show_id);
    return found == shows_.end() ? none : found->second.episodes;
}

void ListedEpisodes::index_show(const std::string& show_id, Show& show) {
    const std::string* newest = nullptr;
    for (Episode& episode : show.episodes) {
        by_id_.emplace(episode.id, &episode);
        if (episode.published_at && (!newest || *episode.published_at > *newest))
            newest = &*episode.published_at;
    }
    counts_[show_id] = show.episodes.size();
    if (newest) {
        newest_[show_id] = *newest;
    } else {
        newest_.erase(show_id);
    }
}

void ListedEpisodes::unindex_show(const std::string& show_id, const Show& show) {
    for (const Episode& episode : show.episodes) {
        const auto found = by_id_.find(episode.id);
        if (found != by_id_.end() && found->second == &episode) by_id_.erase(found);
    }
    counts_.erase(show_id);
    newest_.erase(show_id);
}

std::vector<std::vector<core::EpisodeListing>> ListedEpisodes::replace_shows(
    std::map<std::string, std::vector<Episode>> shows) {
    std::vector<std::vector<Episode>> replaced;
    // The places of the shows that had episodes leave the order in one pass.
    std::vector<bool> leaving(next_number_, false);
    bool any_leaving = false;
    for (const auto& [show_id, episodes] : shows) {
        const auto found = shows_.find(show_id);
        if (found == shows_.end()) continue;
        leaving[found->second.number] = true;
        any_leaving = true;
    }
    if (any_leaving) {
        std::erase_if(entries_, [&](const Entry& entry) { return leaving[entry.show]; });
    }

    std::vector<Entry> incoming;
    for (auto& [show_id, episodes] : shows) {
        auto found = shows_.find(show_id);
        if (found != shows_.end()) {
            unindex_show(show_id, found->second);
            replaced.push_back(std::move(found->second.episodes));
            if (episodes.empty()) {
                shows_.erase(found);
                continue;
            }
            found->second.episodes = std::move(episodes);
        } else {
            if (episodes.empty()) continue;
            found = shows_.try_emplace(show_id).first;
            found->second.number = next_number_++;
            found->second.episodes = std::move(episodes);
        }
        Show& show = found->second;
        index_show(show_id, show);
        for (const Episode& episode : show.episodes)
            incoming.push_back({&episode, show.number});
    }
    std::stable_sort(incoming.begin(), incoming.end(), [](const Entry& a, const Entry& b) {
        return listed_before(*a.episode, *b.episode);
    });

    // Merged from the back into the order's own storage. The listed places that go after an
    // arriving episode are a tail of the order, found by halving, and move as one block.
    auto listed = static_cast<std::ptrdiff_t>(entries_.size());
    entries_.resize(entries_.size() + incoming.size());
    auto place = entries_.end();
    for (auto arriving = incoming.rbegin(); arriving != incoming.rend(); ++arriving) {
        const auto after = std::partition_point(
            entries_.begin(), entries_.begin() + listed,
            [&](const Entry& entry) { return !listed_before(*arriving->episode, *entry.episode); });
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
