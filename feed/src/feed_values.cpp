#include "quillora/feed/feed_values.hpp"

#include <date/date.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "quillora/base/ascii.hpp"

namespace quillora::feed {

namespace {

// A point in time kept as whole seconds since 1970 plus nanoseconds, which covers the years 0 to
// 9999 that the stored form can write.
struct Instant {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
};

struct CivilTime {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int32_t nanos = 0;
    int offset_minutes = 0;  // east of UTC
};

std::optional<Instant> to_instant(const CivilTime& t) {
    date::year_month_day ymd{date::year{t.year}, date::month{t.month}, date::day{t.day}};
    if (!ymd.ok() || t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
    auto days = date::sys_days(ymd).time_since_epoch().count();
    std::int64_t seconds = std::int64_t{days} * 86400 + t.hour * 3600 + t.minute * 60 + t.second -
                           std::int64_t{t.offset_minutes} * 60;
    return Instant{seconds, t.nanos};
}

// Writes `value` as `width` decimal digits, with leading zeros.
void append_digits(std::string& text, std::int64_t value, int width) {
    char digits[9];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    text.append(digits, static_cast<std::size_t>(width));
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]+00:00", the digits written directly: a feed holds thousands of
// times, and formatting them through a format string cost more than reading them.
std::optional<std::string> format_utc(std::optional<Instant> instant) {
    if (!instant) return std::nullopt;
    std::int64_t day_count = instant->seconds / 86400;
    std::int64_t in_day = instant->seconds % 86400;
    if (in_day < 0) {
        --day_count;
        in_day += 86400;
    }
    date::year_month_day ymd{date::sys_days{date::days{day_count}}};
    int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) return std::nullopt;
    std::string text;
    text.reserve(35);
    append_digits(text, year, 4);
    text += '-';
    append_digits(text, static_cast<unsigned>(ymd.month()), 2);
    text += '-';
    append_digits(text, static_cast<unsigned>(ymd.day()), 2);
    text += 'T';
    append_digits(text, in_day / 3600, 2);
    text += ':';
    append_digits(text, in_day / 60 % 60, 2);
    text += ':';
    append_digits(text, in_day % 60, 2);
    std::int32_t nanos = instant->nanos;
    if (nanos % 1'000'000 == 0 && nanos != 0) {
        text += '.';
        append_digits(text, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0 && nanos != 0) {
        text += '.';
        append_digits(text, nanos / 1'000, 6);
    } else if (nanos != 0) {
        text += '.';
        append_digits(text, nanos, 9);
    }
    text += "+00:00";
    return text;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A small cursor over the date text.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : rest_(text) {}

    bool done() const { return rest_.empty(); }
    char peek() const { return rest_.empty() ? '\0' : rest_.front(); }

    void skip_spaces() {
        while (!rest_.empty() && is_space(rest_.front()))
            rest_.remove_prefix(1);
    }
    bool accept(char c) {
        if (peek() != c || rest_.empty()) return false;
        rest_.remove_prefix(1);
        return true;
    }
    // Between `min` and `max` decimal digits, as a number.
    std::optional<int> number(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
        std::size_t n = 0;
        int value = 0;
        while (n < max && n < rest_.size() && base::is_ascii_digit(rest_[n])) {
            value = value * 10 + (rest_[n] - '0');
            ++n;
        }
        if (n < min) return std::nullopt;
        rest_.remove_prefix(n);
        if (count) *count = n;
        return value;
    }
    std::string_view word() {
        std::size_t n = 0;
        while (n < rest_.size() && base::is_ascii_alpha(rest_[n]))
            ++n;
        auto w = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return w;
    }
    // Fractional seconds after a ".": any number of digits, kept to the nanosecond.
    std::optional<std::int32_t> fraction() {
        std::size_t count = 0;
        std::int32_t nanos = 0;
        while (!rest_.empty() && base::is_ascii_digit(rest_.front())) {
            if (count < 9) nanos = nanos * 10 + (rest_.front() - '0');
            ++count;
            rest_.remove_prefix(1);
        }
        if (count == 0) return std::nullopt;
        for (std::size_t i = count; i < 9; ++i)
            nanos *= 10;
        return nanos;
    }

  private:
    std::string_view rest_;
};

constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// "Jan", "jan", "January" or "Sept"; 1 to 12.
std::optional<unsigned> month_from_name(std::string_view word) {
    if (word.size() < 3) return std::nullopt;
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        std::string_view full = kMonths[i];
        if (base::equals_ignoring_ascii_case(word, full) ||
            base::equals_ignoring_ascii_case(word, full.substr(0, 3)) ||
            (i == 8 && base::equals_ignoring_ascii_case(word, "sept"))) {
            return static_cast<unsigned>(i + 1);
        }
    }
    return std::nullopt;
}

// RFC 2822 zone names, the obsolete North American ones included. Every other alphabetic zone
// (military letters, "UTC", local abbreviations) is read as UTC, as RFC 2822 asks.
int named_zone_offset_minutes(std::string_view name) {
    struct Zone {
        std::string_view name;
        int hours;
    };
    static constexpr Zone kZones[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                      {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    for (const auto& zone : kZones) {
        if (base::equals_ignoring_ascii_case(name, zone.name)) return zone.hours * 60;
    }
    return 0;
}

// "+hhmm", "+hh:mm" or "+hh" after the sign.
std::optional<int> numeric_offset(Scanner& in) {
    int sign = in.accept('-') ? -1 : (in.accept('+') ? 1 : 0);
    if (sign == 0) return std::nullopt;
    auto hours = in.number(2, 2);
    if (!hours) return std::nullopt;
    int minutes = 0;
    bool colon = in.accept(':');
    if (auto m = in.number(2, 2)) {
        minutes = *m;
    } else if (colon) {
        return std::nullopt;
    }
    if (*hours > 23 || minutes > 59) return std::nullopt;
    return sign * (*hours * 60 + minutes);
}

// "hh:mm" with optional ":ss" and, when `fractions` is set, optional ".fff".
bool read_clock(Scanner& in, CivilTime& t, bool fractions) {
    auto hour = in.number(1, 2);
    if (!hour || !in.accept(':')) return false;
    auto minute = in.number(2, 2);
    if (!minute) return false;
    t.hour = *hour;
    t.minute = *minute;
    if (in.accept(':')) {
        auto second = in.number(2, 2);
        if (!second) return false;
        t.second = *second;
        if (fractions && in.accept('.')) {
            auto nanos = in.fraction();
            if (!nanos) return false;
            t.nanos = *nanos;
        }
    }
    return true;
}

// A trailing comment such as "(UTC)" or "(Eastern Standard Time)"; false when it holds a control
// character other than a tab, which no date's comment holds (a date is sent back as a header).
bool skip_comment(Scanner& in) {
    in.skip_spaces();
    if (!in.accept('(')) return true;
    while (!in.done() && in.peek() != ')') {
        const auto byte = static_cast<unsigned char>(in.peek());
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
        in.accept(in.peek());
    }
    in.accept(')');
    return true;
}

}  // namespace

std::optional<std::string> parse_rfc2822_date(std::string_view text) {
    Scanner in(text);
    CivilTime t;
    in.skip_spaces();
    if (base::is_ascii_alpha(
            in.peek())) {  // the weekday is optional and not checked against the date
        in.word();
        in.skip_spaces();
        in.accept(',');
        in.skip_spaces();
    }
    auto day = in.number(1, 2);
    if (!day) return std::nullopt;
    in.skip_spaces();
    in.accept('-');  // "02-Jan-2024" is seen in the wild
    auto month = month_from_name(in.word());
    if (!month) return std::nullopt;
    in.skip_spaces();
    in.accept('-');
    std::size_t year_digits = 0;
    auto year = in.number(2, 4, &year_digits);
    if (!year) return std::nullopt;
    // Obsolete two- and three-digit years (RFC 2822, section 4.3).
    if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
    if (year_digits == 3) *year += 1900;
    t.year = *year;
    t.month = *month;
    t.day = static_cast<unsigned>(*day);
    in.skip_spaces();
    if (!read_clock(in, t, true)) return std::nullopt;
    in.skip_spaces();
    if (in.peek() == '+' || in.peek() == '-') {
        auto offset = numeric_offset(in);
        if (!offset) return std::nullopt;
        t.offset_minutes = *offset;
    } else if (base::is_ascii_alpha(in.peek())) {
        t.offset_minutes = named_zone_offset_minutes(in.word());
    }
    if (!skip_comment(in)) return std::nullopt;
    in.skip_spaces();
    if (!in.done()) return std::nullopt;
    return format_utc(to_instant(t));
}

std::optional<std::string> parse_rfc3339_date(std::string_view text) {
    Scanner in(text);
    CivilTime t;
    in.skip_spaces();
    auto year = in.number(4, 4);
    if (!year || !in.accept('-')) return std::nullopt;
    auto month = in.number(2, 2);
    if (!month || !in.accept('-')) return std::nullopt;
    auto day = in.number(2, 2);
    if (!day) return std::nullopt;
    t.year = *year;
    t.month = static_cast<unsigned>(*month);
    t.day = static_cast<unsigned>(*day);
    if (in.accept('T') || in.accept('t') || in.accept(' ')) {
        if (!read_clock(in, t, true)) return std::nullopt;
        if (in.accept('Z') || in.accept('z')) {
            t.offset_minutes = 0;
        } else if (in.peek() == '+' || in.peek() == '-') {
            auto offset = numeric_offset(in);
            if (!offset) return std::nullopt;
            t.offset_minutes = *offset;
        }
    }
    in.skip_spaces();
    if (!in.done()) return std::nullopt;
    return format_utc(to_instant(t));
}

std::optional<std::int64_t> parse_duration_ms(std::string_view text) {
    double seconds = 0;
    std::size_t parts = 0;
    while (true) {
        auto colon = text.find(':');
        std::string_view part = text.substr(0, colon);
        if (++parts > 3) return std::nullopt;
        // A leading "+" is a valid decimal number but from_chars does not take it.
        if (part.starts_with('+')) part.remove_prefix(1);
        double value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
            !std::isfinite(value) || value < 0) {
            return std::nullopt;
        }
        seconds = seconds * 60 + value;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    constexpr double kMaxSeconds = 9'223'372'036'854'776.0;  // the largest i64 / 1,000
    if (!(seconds <= kMaxSeconds)) return std::nullopt;
    double ms = seconds * 1000;
    // At the very top of the range the product rounds up to 2^63; keep it representable.
    constexpr double kTwoTo63 = 9'223'372'036'854'775'808.0;
    if (ms >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

}  // namespace quillora::feed
