#pragma once

// Every listed episode of the open library: held show by show, found by id, and walked in the
// order of the store's listing (newest publication first, undated last, of equal times the later
// stored first).
//
// A refresh changes a few shows at a time in a library of tens of thousands of episodes, and the
// window looks episodes up by id on every frame (the player bar, the detail). So the episodes live
// in one block per show, an index by id points into the blocks, and the list order is a compact
// array of pointers. Replacing some shows' episodes copies nothing of the others: it rebuilds
// those shows' blocks and index entries, drops their pointers from the order in one pass over
// the array and merges the new ones in by halving; a look-up by id or by show costs the same at
// any size of the library. The new blocks, their index entries and their places in order can be
// made ready away from the window (`Arrivals`, on the worker that read them): putting them in
// then links what was made and moves the order once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillora/core/episodes/episode.hpp"

namespace quillora::desktop {

// Whether `a` goes before `b` in the list: newest publication first, undated last, and of equal
// times the later stored first.
bool listed_before(const core::EpisodeListing& a, const core::EpisodeListing& b);

class ListedEpisodes {
  public:
    using Episode = core::EpisodeListing;
    using value_type = Episode;

  private:
    // One place in the list: the episode, the number of its show, and what orders it, so that
    // placing an episode compares the entries and reads an episode only when two publication
    // times begin alike past the part held here.
    struct Entry {
        Entry() = default;
        explicit Entry(const Episode& e, std::uint32_t show_number);
        // Whether this goes before `other` in the list (`listed_before` of their episodes).
        bool before(const Entry& other) const;

        // How many bytes of the publication time the entry holds: a time with its offset
        // ("2024-05-01T06:00:00+00:00", 25 bytes) or with fractions of a second fits whole, so
        // that two episodes of the same time (many shows publish on the hour) compare without
        // reading either episode.
        static constexpr std::size_t kDateBytes = 32;

        const Episode* episode = nullptr;
        std::int64_t store_row = 0;
        std::uint32_t show = 0;
        bool dated = false;
        // The start of the publication time, padded with zero bytes, as big-endian words: words
        // compare as the bytes do, a zero byte before every character of a time, as a shorter
        // text sorts before a longer one that it begins.
        std::array<std::uint64_t, kDateBytes / 8> date{};
    };

    // The episodes by id: an open-addressed table of each id's hash beside its episode, placed
    // by the hash's top bits and probed linearly. Hashes taken in increasing order fill it front
    // to back, as does growing it, so that taking in thousands of ids made ready elsewhere walks
    // memory in order rather than allocating and linking a node for each.
    class Index {
      public:
        static std::uint64_t hash(std::string_view id);
        std::size_t size() const { return size_; }
        // The episode with this id; none when it holds none.
        Episode* find(std::string_view id) const;
        // Adds an episode under its id, whose hash is given; an id held already keeps its own.
        void insert(std::uint64_t hash, Episode* episode);
        // Takes out this episode, when the index holds it under its id.
        void erase(const Episode* episode);
        // Makes room for this many without growing again.
        void reserve(std::size_t count);
        void clear();

      private:
        struct Slot {
            std::uint64_t hash = 0;
            Episode* episode = nullptr;
        };
        std::size_t home(std::uint64_t hash) const {
            return static_cast<std::size_t>(hash >> shift_);
        }
        std::vector<Slot> slots_;
        std::size_t size_ = 0;
        // 64 less the number of bits of a place.
        unsigned shift_ = 64;
    };

  public:
    // The episodes of some shows made ready to take the place of those listed: each show's
    // block, its index entries and its places in list order. Made on any thread; the list takes
    // it in with `replace_shows`. Moving keeps the pointers into its blocks; there is no copy.
    class Arrivals {
      public:
        Arrivals() = default;
        Arrivals(Arrivals&&) noexcept = default;
        Arrivals& operator=(Arrivals&&) noexcept = default;
        Arrivals(const Arrivals&) = delete;
        Arrivals& operator=(const Arrivals&) = delete;

        // Adds a show's episodes, given in list order; an empty list takes the show's episodes
        // out of the list. A show added twice keeps the first.
        void add_show(const std::string& show_id, std::vector<Episode> episodes);
        bool contains(const std::string& show_id) const { return shows_.contains(show_id); }
        bool empty() const { return blocks_.empty(); }
        // How many episodes arrive.
        std::size_t size() const { return entries_.size(); }
        // Puts the places of the shows added so far in list order, so that taking them in needs
        // no sort; `replace_shows` sorts what was added after.
        void order();

      private:
        friend class ListedEpisodes;
        struct Block {
            std::string show_id;
            std::vector<Episode> episodes;
            // The newest publication time of the show, when it has a dated episode.
            const std::string* newest = nullptr;
        };
        // The blocks in the order added; an entry's show is its block's place here.
        std::vector<Block> blocks_;
        std::unordered_map<std::string, std::size_t> shows_;
        // The hash of each arriving episode's id beside it, in increasing order once ordered.
        std::vector<std::pair<std::uint64_t, Episode*>> ids_;
        std::vector<Entry> entries_;
        // The entries and ids before these are in order.
        std::size_t ordered_ = 0;
        std::size_t ordered_ids_ = 0;
    };

    // Episodes given one at a time in any order, each put straight into its show's block;
    // `finish` puts the blocks and the list in list order. A reader that takes a listing row by
    // row builds the list with it without ever holding a second list of the episodes.
    class Gathering {
      public:
        // Makes room for this many episodes of the show, when its count is known ahead.
        void expect(std::string_view show_id, std::size_t episodes);
        void add(Episode episode);
        ListedEpisodes finish() &&;

      private:
        // Puts one show's block in list order.
        static void put_in_list_order(std::vector<Episode>& episodes);
        // Each show's episodes as they came, by show id.
        std::unordered_map<std::string, std::vector<Episode>> shows_;
    };

    // The list in order, one episode after the other.
    class const_iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Episode;
        using difference_type = std::ptrdiff_t;
        using pointer = const Episode*;
        using reference = const Episode&;

        const_iterator() = default;
        reference operator*() const { return *at_->episode; }
        pointer operator->() const { return at_->episode; }
        reference operator[](difference_type n) const { return *at_[n].episode; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(at_++); }
        const_iterator& operator--() {
            --at_;
            return *this;
        }
        const_iterator operator--(int) { return const_iterator(at_--); }
        const_iterator& operator+=(difference_type n) {
            at_ += n;
            return *this;
        }
        const_iterator& operator-=(difference_type n) {
            at_ -= n;
            return *this;
        }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return a.at_ - b.at_;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) = default;
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) = default;

      private:
        friend class ListedEpisodes;
        explicit const_iterator(std::vector<Entry>::const_iterator at) : at_(at) {}
        std::vector<Entry>::const_iterator at_;
    };
    using iterator = const_iterator;

    ListedEpisodes() = default;
    // The episodes of a listing, in its order.
    explicit ListedEpisodes(std::vector<Episode> in_list_order);
    // Moving keeps every pointer and index entry valid: the blocks and their episodes stay where
    // they are. A copy would point into the original, so there is none.
    ListedEpisodes(ListedEpisodes&&) noexcept = default;
    ListedEpisodes& operator=(ListedEpisodes&&) noexcept = default;
    ListedEpisodes(const ListedEpisodes&) = delete;
    ListedEpisodes& operator=(const ListedEpisodes&) = delete;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return const_iterator(entries_.begin()); }
    const_iterator end() const { return const_iterator(entries_.end()); }
    const Episode& front() const { return *entries_.front().episode; }
    const Episode& operator[](std::size_t i) const { return *entries_[i].episode; }

    // The listed episode with this id; none when it is not listed.
    const Episode* find(std::string_view id) const;
    // The show's episodes in list order; empty when it has none listed.
    const std::vector<Episode>& of_show(const std::string& show_id) const;
    // Of each show with episodes: how many it has, played or not, and its newest publication
    // time (shows with a dated episode only).
    const std::map<std::string, std::uint64_t>& episode_counts() const { return counts_; }
    const std::map<std::string, std::string>& newest() const { return newest_; }

    // Puts the episodes of some shows in place of those listed, each show's given in list order
    // (an empty list takes a show's episodes out). The other shows' episodes stay as they are.
    // Gives the blocks replaced, so that the caller decides where they are freed.
    std::vector<std::vector<Episode>> replace_shows(
        std::map<std::string, std::vector<Episode>> shows);
    std::vector<std::vector<Episode>> replace_shows(Arrivals arrivals);
    // Applies a change to the listed episode with this id, if any. The change keeps the
    // episode's id, show and place in the list (its publication time and store row).
    template <typename Change>
    void patch(std::string_view id, const Change& change) {
        if (Episode* found = by_id_.find(id)) change(*found);
    }
    void clear();

    // The list in order, as the store's listing gives it.
    friend bool operator==(const ListedEpisodes& listed, const std::vector<Episode>& episodes);

  private:
    struct Show {
        // Names the show in the entries of the list order.
        std::uint32_t number = 0;
        std::vector<Episode> episodes;
    };
    // Indexes a show's block and tallies it; its episodes are in list order.
    void index_show(const std::string& show_id, Show& show);
    void unindex_show(const std::string& show_id, const Show& show);
    void tally_show(const std::string& show_id, std::size_t episodes, const std::string* newest);

    // Keyed by show id; the nodes never move, nor the episodes in their blocks until a block is
    // replaced.
    std::unordered_map<std::string, Show> shows_;
    std::uint32_t next_number_ = 0;
    // Views into the ids of the episodes they point at.
    Index by_id_;
    // The list order, with the number of each episode's show beside it.
    std::vector<Entry> entries_;
    std::map<std::string, std::uint64_t> counts_;
    std::map<std::string, std::string> newest_;
};

}  // namespace quillora::desktop
