/*
 * Checks how a result carries a value or an error through several calls. Small functions build a
 * chain: a digit is parsed, digits are summed and the sum is tested for parity, each passing a
 * failure up with a context phrase. The tests then read the error at the top of the chain.
 */
#include "quillora/base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quillora::base {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Error::format("not a digit: {:?}", std::string(1, c));
    return c - '0';
}

Result<int> sum_of_digits(std::string_view text) {
    int sum = 0;
    for (char c : text) {
        // On failure this leaves the function with the error, so the digits after the first bad
        // one are not read.
        QUILLORA_TRY(int digit, parse_digit(c).context("read digit"));
        sum += digit;
    }
    return sum;
}

Status require_even(int n) {
    if (n % 2 != 0) return Error("odd number");
    return Ok{};
}

Status check_sum(std::string_view text) {
    QUILLORA_TRY(int sum, sum_of_digits(text));
    QUILLORA_CHECK(require_even(sum).context("check parity"));
    return {};
}

TEST(Result, CarriesValueOrError) {
    auto ok = sum_of_digits("123");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 6);

    auto bad = sum_of_digits("1x3");
    ASSERT_FALSE(bad);
    // message() gives the innermost text alone, without the phrase "read digit" that to_string()
    // would put before it.
    EXPECT_EQ(bad.error().message(), "not a digit: \"x\"");
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, ContextPhrasesPrintOutermostFirst) {
    auto result = sum_of_digits("a").context("open podcast database");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "open podcast database: read digit: not a digit: \"a\"");
    EXPECT_EQ(fmt::format("{}", result.error()), result.error().to_string());
}

TEST(Result, StatusPropagatesThroughChecks) {
    EXPECT_TRUE(check_sum("22"));
    auto odd = check_sum("21");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().to_string(), "check parity: odd number");
}

enum class Family { First, Second };

TEST(Result, ClosedFamiliesAndMoveOnlyValues) {
    Result<std::unique_ptr<int>, Family> owned = std::make_unique<int>(7);
    ASSERT_TRUE(owned);
    // The result must be moved from, since a unique_ptr can't be copied out of it.
    std::unique_ptr<int> taken = std::move(owned).value();
    EXPECT_EQ(*taken, 7);

    Result<std::string, Family> failed = Family::Second;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Family::Second);

    Result<void, Family> status = Family::First;
    EXPECT_EQ(status.error(), Family::First);
    // The extra parentheses keep the macro from splitting its argument at the comma.
    EXPECT_TRUE((Result<void, Family>{}));
}

}  // namespace
}  // namespace quillora::base
