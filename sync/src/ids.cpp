/*
 * Keeps a table of per-device counters as a vector sorted by compare_text on the device, with one
 * entry per device. The constructor, record and set place entries through find_slot, while
 * from_entries sorts once and collapses repeats. The binary searches in get and dominates rely on
 * that order, so an entry must never be added out of place.
 */
#include "quillora/sync/ids.hpp"

#include <algorithm>

namespace quillora::sync {

namespace {

bool device_less(const VersionVector::Entry& entry, std::string_view device) {
    return compare_text(entry.first, device) < 0;
}

}  // namespace

VersionVector::VersionVector(std::initializer_list<Entry> entries) {
    for (const auto& [device, counter] : entries)
        set(device, counter);
}

VersionVector VersionVector::from_entries(std::vector<Entry> entries) {
    // Stability keeps repeats of a device in input order, so the loop below lets the last one win:
    // {a:3, b:1, a:5} becomes {a:5, b:1}.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return compare_text(a.first, b.first) < 0;
    });
    VersionVector vector;
    vector.entries_.reserve(entries.size());
    for (auto& entry : entries) {
        if (!vector.entries_.empty() && vector.entries_.back().first == entry.first) {
            vector.entries_.back().second = entry.second;
        } else {
            vector.entries_.push_back(std::move(entry));
        }
    }
    return vector;
}

std::vector<VersionVector::Entry>::iterator VersionVector::find_slot(std::string_view device) {
    // Readers and the merge mostly append devices in ascending order.
    if (entries_.empty() || compare_text(entries_.back().first, device) < 0) return entries_.end();
    return std::lower_bound(entries_.begin(), entries_.end(), device, device_less);
}

std::uint64_t VersionVector::get(std::string_view device) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), device, device_less);
    // A device without an entry counts as 0, the same as one whose entry holds 0.
    return it != entries_.end() && it->first == device ? it->second : 0;
}

std::uint64_t VersionVector::total() const {
    std::uint64_t sum = 0;
    for (const auto& entry : entries_)
        sum += entry.second;
    return sum;
}

void VersionVector::record(std::string_view device, std::uint64_t seq) {
    auto it = find_slot(device);
    if (it != entries_.end() && it->first == device) {
        // Counters only rise here: recording 4 over 7 leaves 7. A seq of 0 for an unknown device
        // adds no entry.
        if (seq > it->second) it->second = seq;
    } else if (seq > 0) {
        entries_.emplace(it, std::string(device), seq);
    }
}

void VersionVector::set(std::string_view device, std::uint64_t counter) {
    auto it = find_slot(device);
    if (it != entries_.end() && it->first == device) {
        // Unlike record, this may lower a counter, and it stores a 0 as an entry of its own.
        it->second = counter;
    } else {
        entries_.emplace(it, std::string(device), counter);
    }
}

bool VersionVector::dominates(const VersionVector& other) const {
    // One walk over both sorted vectors, this one's taken in growing steps and then halved: an
    // entry of the other found after k of this vector's costs about log k comparisons, so a small
    // vector is checked against a large one without walking the large one whole.
    auto mine = entries_.begin();
    for (const auto& [device, counter] : other.entries_) {
        // A zero asks for nothing, so it is met even when this vector lacks the device.
        if (counter == 0) continue;
        std::size_t step = 1;
        auto low = mine;
        while (true) {
            const auto left = static_cast<std::size_t>(entries_.end() - low);
            const auto probe = low + static_cast<std::ptrdiff_t>(std::min(step, left));
            // From a fresh start the probes end after 1, 3 and then 7 entries. The end test comes
            // first so that an empty remainder never reads probe - 1.
            if (probe == entries_.end() || !device_less(*(probe - 1), device)) {
                mine = std::lower_bound(low, probe, device, device_less);
                break;
            }
            low = probe;
            step *= 2;
        }
        if (mine == entries_.end() || mine->first != device || mine->second < counter) {
            return false;
        }
    }
    return true;
}

}  // namespace quillora::sync
