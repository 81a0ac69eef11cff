/*
 * Checks Position::between, which makes a new queue position from two neighbours and a device
 * name, and the ordering that such positions rely on. A table fixes the exact result for each
 * rule, then two randomised tests check the properties the queue needs: a result lies strictly
 * between its neighbours, and it can itself serve as a neighbour later. Both random tests use
 * fixed seeds, so a failure repeats on the next run.
 */
#include "quillora/sync/position.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "ops.hpp"

namespace quillora::sync {
namespace {

using testing::position;

constexpr std::uint32_t max_digit = Position::largest_digit;

// With an open end the step is 65536, so 65536 becomes 131072. Between two digits the midpoint is
// taken, rounded down: 7 and 9 give 8, and an open left with 3 on the right gives 1. When no digit
// fits, as between 7 and 8, the left position is kept and a level is added. Near the top,
// 4294901759 + 65536 is exactly 4294967295, while 4294901760 would go one past what 32 bits hold,
// yet both must yield max_digit.
TEST(Position, BetweenNeighbours) {
    struct Case {
        std::optional<Position> left, right;
        Position expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, position({{65536, "d"}})},
        {position({{65536, "a"}}), std::nullopt, position({{131072, "d"}})},
        {std::nullopt, position({{65536, "a"}}), position({{32768, "d"}})},
        {position({{1, "a"}}), position({{2, "b"}}), position({{1, "a"}, {65536, "d"}})},
        {position({{5, "a"}}), position({{5, "b"}}), position({{5, "a"}, {65536, "d"}})},
        {position({{5, "a"}, {7, "x"}}), position({{5, "a"}, {9, "y"}}),
         position({{5, "a"}, {8, "d"}})},
        {position({{5, "a"}, {7, "x"}}), position({{5, "a"}, {8, "y"}}),
         position({{5, "a"}, {7, "x"}, {65536, "d"}})},
        {position({{5, "a"}}), position({{5, "a"}, {3, "y"}}), position({{5, "a"}, {1, "d"}})},
        {position({{5, "a"}}), position({{5, "a"}, {1, "y"}}),
         position({{5, "a"}, {0, "d"}, {65536, "d"}})},
        {std::nullopt, position({{0, "a"}, {5, "b"}}), position({{0, "a"}, {2, "d"}})},
        {position({{max_digit, "a"}}), std::nullopt, position({{max_digit, "a"}, {65536, "d"}})},
        {position({{4294901760, "a"}}), std::nullopt, position({{max_digit, "d"}})},
        {position({{4294901759, "a"}}), std::nullopt, position({{max_digit, "d"}})},
        {std::nullopt, position({{1, "a"}}), position({{0, "d"}, {65536, "d"}})},
        {position({{1, "a"}, {7, "x"}}), position({{2, "b"}}), position({{1, "a"}, {65543, "d"}})},
        {position({{max_digit, "a"}}), position({{max_digit, "b"}}),
         position({{max_digit, "a"}, {65536, "d"}})},
    };
    for (const auto& c : cases) {
        // between() takes pointers, with null for an open end, so each optional is turned into the
        // address of its content.
        const Position* left = c.left ? &*c.left : nullptr;
        const Position* right = c.right ? &*c.right : nullptr;
        // The case number comes from the distance between the row's address and the start of the
        // array, which works because the loop variable is a reference.
        EXPECT_EQ(Position::between(left, right, "d"), c.expected) << "case " << (&c - cases);
    }
}

// A level compares its digit first and its device second, and the first level that differs
// decides. So {5,a},{9,z} sorts before {5,b}, however large its second digit is.
TEST(Position, OrdersLevelByLevelWithPrefixesFirst) {
    EXPECT_LT(position({{5, "a"}}), position({{5, "a"}, {0, "b"}}));
    EXPECT_LT(position({{5, "a"}, {9, "z"}}), position({{5, "b"}}));
    EXPECT_GT(position({{6, "a"}}), position({{5, "z"}, {9, "z"}}));
    EXPECT_LT(Position{}, position({{0, "a"}}));
    EXPECT_LT(position({{65535, "a"}}), position({{65536, "a"}})) << "digits compare as numbers";
}

// Random positions with crowded digits, so that every rule of between() is reached.
Position random_position(std::mt19937& random) {
    // The values sit at the edges where between() changes its rule: 0 and 1 leave no room below,
    // and those near the maximum leave none for a full step above.
    static const std::uint32_t digits[] = {
        0, 1, 2, 3, 5, 65535, 65536, 4294901760, max_digit - 1, max_digit};
    static const char* devices[] = {"a", "b", "d"};
    Position result;
    const int levels = 1 + static_cast<int>(random() % 4);
    for (int level = 0; level < levels; ++level) {
        result.components.push_back({digits[random() % std::size(digits)], devices[random() % 3]});
    }
    return result;
}

bool usable(const Position& p) {
    // A last digit of 0 is refused because nothing may fit before it. Between {5,a} and
    // {5,a},{0,a}, device n finds no place, as {0,n} already sorts after {0,a}.
    return !p.empty() && p.components.back().digit != 0;
}

TEST(Position, BetweenLiesStrictlyBetweenItsNeighbours) {
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        std::optional<Position> left = random_position(random);
        std::optional<Position> right = random_position(random);
        // One round in ten has an open left end and another one in ten an open right end.
        if (round % 10 == 0) left.reset();
        if (round % 10 == 1) right.reset();
        // Random pairs come in either order, and swapping the wrong ones keeps them in use instead
        // of losing half the rounds.
        if (left && right && !(*left < *right)) std::swap(left, right);
        // This is checked after the swap, because it matters which position ended up on the right.
        // The left one may end in digit 0.
        if (right && !usable(*right)) continue;
        // After the swap this can only be true for equal positions, which have nothing between
        // them.
        if (left && right && !(*left < *right)) continue;

        const Position made =
            Position::between(left ? &*left : nullptr, right ? &*right : nullptr, "n");
        ASSERT_TRUE(usable(made));
        if (left) {
            ASSERT_LT(*left, made);
        }
        if (right) {
            ASSERT_LT(made, *right);
        }
    }
}

TEST(Position, RepeatedInsertionKeepsTheQueueOrdered) {
    std::mt19937 random(11);
    std::vector<Position> queue;
    for (int round = 0; round < 2000; ++round) {
        // The modulus is size + 1, so the index may equal the size, which means appending. In an
        // empty queue both neighbours are null.
        const std::size_t at = random() % (queue.size() + 1);
        const Position* left = at > 0 ? &queue[at - 1] : nullptr;
        const Position* right = at < queue.size() ? &queue[at] : nullptr;
        // Crowd the front and the end as well as the middle.
        Position made = Position::between(left, right, round % 2 ? "a" : "b");
        // The pointers into the queue end their use before this insert, which may reallocate the
        // vector and leave them dangling.
        queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(at), std::move(made));
    }
    // Comparing adjacent pairs is enough, since the order is transitive. A strict comparison also
    // rules out duplicates.
    for (std::size_t i = 1; i < queue.size(); ++i)
        ASSERT_LT(queue[i - 1], queue[i]);
    for (const auto& p : queue)
        ASSERT_TRUE(usable(p));
}

}  // namespace
}  // namespace quillora::sync
