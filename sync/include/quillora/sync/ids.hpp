#pragma once

// The identities every replicated thing is named by, and their orders. Texts compare bytewise on
// their UTF-8 bytes (std::string compares its chars as unsigned values), a proper prefix first.

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::sync {

// Bytewise order of two texts. Device ids are random, so their first bytes mostly decide, without
// a call to compare the rest.
inline std::strong_ordering compare_text(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
        return static_cast<unsigned char>(a[0]) <=> static_cast<unsigned char>(b[0]);
    }
    return a.compare(b) <=> 0;
}

// The sync identity of a show: its normalised feed address, opaque to the model.
using ShowKey = std::string;

// The sync identity of an episode: its show and its identity within the show's feed.
struct EpisodeKey {
    ShowKey show;
    std::string publisher_id;

    auto operator<=>(const EpisodeKey&) const = default;
};

// One listening session of an episode: the listening device and the session id it chose.
struct SessionKey {
    std::string device;
    std::string session;

    std::strong_ordering operator<=>(const SessionKey& other) const {
        if (auto order = compare_text(device, other.device); order != 0) return order;
        return compare_text(session, other.session);
    }
    bool operator==(const SessionKey&) const = default;
};

// The identity of one operation: its author and the author's sequence number (from 1).
struct Dot {
    std::string device;
    std::uint64_t seq = 0;

    std::strong_ordering operator<=>(const Dot& other) const {
        if (auto order = compare_text(device, other.device); order != 0) return order;
        return seq <=> other.seq;
    }
    bool operator==(const Dot&) const = default;
};

// The last-writer-wins order of a register write: the rank (one more than the total of the
// authoring operation's context), then the author, then its sequence number.
struct Stamp {
    std::uint64_t rank = 0;
    std::string device;
    std::uint64_t seq = 0;

    Dot dot() const { return Dot{device, seq}; }

    auto operator<=>(const Stamp&) const = default;
};

// Device to the highest sequence number applied from it, kept sorted by device. An absent device
// counts as 0; a stored entry of 0 means the same as an absent one.
class VersionVector {
  public:
    using Entry = std::pair<std::string, std::uint64_t>;

    VersionVector() = default;
    VersionVector(std::initializer_list<Entry> entries);
    // The vector of `entries` in any order, sorted once; of two entries of one device the later
    // counts.
    static VersionVector from_entries(std::vector<Entry> entries);

    std::uint64_t get(std::string_view device) const;
    // The sum of all counters, wrapping on overflow.
    std::uint64_t total() const;
    // Raises the counter of the dot's device to its seq; never lowers one.
    void record(const Dot& dot) { record(dot.device, dot.seq); }
    void record(std::string_view device, std::uint64_t seq);
    // Sets the counter of a device, replacing any earlier one (readers of stored vectors).
    void set(std::string_view device, std::uint64_t counter);
    // True when this vector's counter is at least the other's for every device of the other.
    bool dominates(const VersionVector& other) const;
    // True when the counter of the dot's device is at least its seq.
    bool covers(const Dot& dot) const { return covers(dot.device, dot.seq); }
    bool covers(std::string_view device, std::uint64_t seq) const { return get(device) >= seq; }

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

    bool operator==(const VersionVector&) const = default;

  private:
    std::vector<Entry>::iterator find_slot(std::string_view device);

    std::vector<Entry> entries_;  // sorted by device, each device once
};

}  // namespace quillora::sync
