/*
 * Pins down how version vectors count and how the identifier types sort. The vector tests build
 * small vectors through record(), set() or initializer lists and check lookups, totals, order and
 * dominance, with a device that is absent counting as 0 throughout. The order tests compare dots,
 * stamps and keys field by field, with texts taken as unsigned bytes. The last test ties the two
 * together, since an operation's rank follows from the total of its context.
 */
#include "quillora/sync/ids.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "ops.hpp"

namespace quillora::sync {
namespace {

TEST(VersionVector, CountsAbsentDevicesAsZero) {
    VersionVector vector;
    EXPECT_EQ(vector.get("d1"), 0u);
    EXPECT_EQ(vector.total(), 0u);

    vector.record(Dot{"d1", 0});
    EXPECT_TRUE(vector.empty()) << "a seq of 0 for an absent device inserts nothing";

    vector.record(Dot{"d2", 4});
    vector.record(Dot{"d1", 2});
    vector.record(Dot{"d2", 3});
    EXPECT_EQ(vector, (VersionVector{{"d1", 2}, {"d2", 4}})) << "record never lowers a counter";
    EXPECT_EQ(vector.total(), 6u);
}

TEST(VersionVector, TotalWrapsOnOverflow) {
    // The largest 64-bit value plus 2 wraps round to 1, as unsigned arithmetic does.
    const VersionVector vector{{"a", std::numeric_limits<std::uint64_t>::max()}, {"b", 2}};
    EXPECT_EQ(vector.total(), 1u);
}

TEST(VersionVector, KeepsDevicesSortedWhateverTheInsertionOrder) {
    VersionVector vector;
    // As bytes, "d10" sorts before "d2", because '1' is below '2'; a numeric order would swap
    // them.
    for (const char* device : {"d2", "b", "d10", "a", "d1"})
        vector.record(Dot{device, 1});
    std::vector<std::string> devices;
    for (const auto& entry : vector.entries())
        devices.push_back(entry.first);
    EXPECT_EQ(devices, (std::vector<std::string>{"a", "b", "d1", "d10", "d2"}));
}

TEST(VersionVector, Dominates) {
    struct Case {
        VersionVector holder, other;
        bool dominates;
    };
    // A holder dominates when each counter in `other` is at most its own. So the empty vector
    // dominates {d1: 0} but not {d1: 1}, and {a: 3, b: 1} fails against {a: 2, c: 1} on c alone.
    const Case cases[] = {
        {{{"a", 3}}, {}, true},
        {{}, {}, true},
        {{}, {{"d1", 0}}, true},
        {{}, {{"d1", 1}}, false},
        {{{"a", 3}, {"b", 1}}, {{"a", 2}}, true},
        {{{"a", 3}, {"b", 1}}, {{"a", 2}, {"c", 1}}, false},
        {{{"a", 3}, {"b", 1}}, {{"a", 3}, {"b", 2}}, false},
        {{{"b", 1}}, {{"a", 0}, {"b", 1}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.holder.dominates(c.other), c.dominates) << "case " << (&c - cases);
    }
}

// A small vector against a large one, with its entries at every distance from each other: found,
// missing between two entries, past the end, or below the holder's counter.
TEST(VersionVector, DominatesAgreesWithEachEntrysCounterAgainstALargeVector) {
    VersionVector holder;
    // Holds the 150 even names d000 to d298, with counters from 1 to 7. Zero padding makes byte
    // order match numeric order.
    for (int i = 0; i < 300; i += 2)
        holder.set(fmt::format("d{:03}", i), static_cast<std::uint64_t>(i % 7 + 1));
    const auto reference = [&](const VersionVector& other) {
        return std::all_of(other.entries().begin(), other.entries().end(),
                           [&](const auto& e) { return holder.get(e.first) >= e.second; });
    };
    // Odd names are missing from the holder, and names after d298 lie past its end. Counter 1 is
    // covered by each name held, while 7 is covered only where i % 7 is 6, as for d006.
    for (int first = 0; first < 302; ++first) {
        for (const int gap : {1, 2, 3, 7, 64, 130}) {
            for (const std::uint64_t counter : {1u, 7u}) {
                const VersionVector other{{fmt::format("d{:03}", first), counter},
                                          {fmt::format("d{:03}", first + gap), 1}};
                ASSERT_EQ(holder.dominates(other), reference(other))
                    << first << " " << gap << " " << counter;
            }
        }
    }
    EXPECT_TRUE(holder.dominates(holder));
}

TEST(Order, TextsCompareBytewise) {
    EXPECT_LT((Dot{"B", 1}), (Dot{"a", 1}));
    EXPECT_LT((Dot{"ab", 1}), (Dot{"abc", 1}));
    // é is 0xC3 0xA9: after every ASCII text that shares the prefix.
    EXPECT_LT((EpisodeKey{"s", "e~~"}), (EpisodeKey{"s", "e\xC3\xA9"}));
    EXPECT_LT((SessionKey{"d1", "zz"}), (SessionKey{"d2", "a"}));
    // Compared as signed char, 0xC3 would be negative and sort before "z".
    EXPECT_LT((Dot{"z", 9}), (Dot{"\xC3\xA9", 1})) << "bytes compare as unsigned values";
    EXPECT_LT((SessionKey{"~", "b"}), (SessionKey{"\xC3\xA9", "a"}));
}

TEST(Order, StampsAndDotsCompareFieldByField) {
    EXPECT_LT((Stamp{2, "z", 9}), (Stamp{3, "a", 1}));
    EXPECT_LT((Stamp{3, "a", 9}), (Stamp{3, "b", 1}));
    EXPECT_LT((Stamp{3, "a", 1}), (Stamp{3, "a", 2}));
    EXPECT_LT((Dot{"a", 10}), (Dot{"b", 1}));
    EXPECT_LT((Dot{"a", 2}), (Dot{"a", 10})) << "sequence numbers compare as numbers";
    EXPECT_EQ((Stamp{7, "d1", 5}).dot(), (Dot{"d1", 5}));
}

TEST(Order, OperationStampRanksAboveItsContext) {
    using testing::make_op;
    const Op first = make_op("d1", 1, {}, OpKind::Unsubscribe{"s1"});
    EXPECT_EQ(first.stamp(), (Stamp{1, "d1", 1}));
    // The context totals 4 + 2 = 6 and the rank is one more, 7. Rank is compared first, so the
    // operation sorts above those it has seen, whatever their device names.
    const Op later = make_op("d3", 1, {{"d1", 4}, {"d2", 2}}, OpKind::Unsubscribe{"s1"});
    EXPECT_EQ(later.stamp(), (Stamp{7, "d3", 1}));
    EXPECT_EQ(later.dot(), (Dot{"d3", 1}));
}

}  // namespace
}  // namespace quillora::sync
